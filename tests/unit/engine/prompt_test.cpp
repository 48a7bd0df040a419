/*
 * Checks the text the model is given: the system prompt, the environment block, the project notes
 * and the later notes about changed context. The first tests call the prompt builders directly and
 * compare whole texts with fixture files whose placeholders are filled in at run time. The later
 * ones drive a real agent on a session file in a temporary workspace. There the state stored in a
 * message's meta is what the next check compares against, so the order of setting changes and
 * calls within a test matters. Section texts registered with the prompt builder stay registered,
 * and show up while their tools are offered.
 */
#include "engine/prompt.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "engine/agent.h"
#include "engine/transcript.h"
#include "foundation/console.h"
#include "foundation/sandbox.h"
#include "foundation/strbuf.h"
#include "test_support.h"
#include "tools/registry.h"
#include "tools/tool.h"

using kivtest::ScopedEnv;
using kivtest::TempDir;

namespace {

// Takes ownership of a heap string and frees it after copying. Null becomes an empty string, so a
// test that must tell the two apart compares the raw pointer instead.
std::string take(char *p)
{
    std::string s = p ? p : "";
    free(p);
    return s;
}

// The search goes on after the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty: it would match at every position and
// the loop would not end.
void replace_all(std::string &s, const std::string &from, const std::string &to)
{
    for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
        s.replace(pos, from.size(), to);
}

// Uses local time, so the result follows the TZ setting of the running test.
std::string today()
{
    time_t now = time(nullptr);
    struct tm tm {};
    localtime_r(&now, &tm);
    char day[16];
    strftime(day, sizeof day, "%Y-%m-%d", &tm);
    return day;
}

// A fixture with the values of this machine and run filled in.
std::string fixture(const std::string &name, const std::string &workspace)
{
    // A placeholder the fixture doesn't contain is simply not replaced, so one helper serves the
    // full and the minimal texts alike.
    std::string s = kivtest::read_file(KIV_SOURCE_DIR "/tests/fixtures/prompt/" + name);
    char os[256];
    plat_os_version(os, sizeof os);
    replace_all(s, "@OS@", os);
    replace_all(s, "@DATE@", today());
    replace_all(s, "@WORKSPACE@", workspace);
    replace_all(s, "@SANDBOX@", sandbox_kind_name(sandbox_kind()));
    return s;
}

// Returns a zeroed heap block that the caller must free. Zero leaves the tool lists empty, plan
// mode off and the sub-agent depth at 0, so each test sets just what it is about.
AgentConfig *new_config(const std::string &workspace)
{
    auto *cfg = static_cast<AgentConfig *>(calloc(1, sizeof(AgentConfig)));
    snprintf(cfg->workspace, sizeof cfg->workspace, "%s", workspace.c_str());
    cfg->approval = APPROVAL_AUTO;
    return cfg;
}

// Owns the block from new_config for the length of a test. Its free matches the calloc there, and
// p is passed on without giving up ownership.
struct ConfigPtr {
    AgentConfig *p;
    explicit ConfigPtr(const std::string &ws) : p(new_config(ws)) {}
    ~ConfigPtr() { free(p); }
    AgentConfig *operator->() { return p; }
};

} // namespace

TEST(SystemPrompt, FullProfileNativeWithEveryTool)
{
    // Fixes the time zone, as the environment text and the fixture both carry a date.
    ScopedEnv tz("TZ", "UTC");
    TempDir ws;
    ConfigPtr cfg(ws.path());
    EXPECT_EQ(take(prompt_build_system(cfg.p, PROTO_NATIVE_EOS, nullptr, nullptr)), fixture("full_native.txt", ws.path()));
    // native-inc is a native protocol too
    EXPECT_EQ(take(prompt_build_system(cfg.p, PROTO_NATIVE_INC, nullptr, nullptr)), fixture("full_native.txt", ws.path()));
}

TEST(SystemPrompt, FullProfileCtlWithThreeToolsAndNotesFromKivMd)
{
    TempDir ws;
    ConfigPtr cfg(ws.path());
    // The list starts and ends with a comma, so each name, the first and last included, stands
    // between two commas.
    snprintf(cfg->allowed_tools, sizeof cfg->allowed_tools, "%s", ",read_file,apply_patch,write_file,");
    cfg->approval = APPROVAL_ASK;
    EXPECT_EQ(take(prompt_build_system(cfg.p, PROTO_CTL, "Use tabs.\n", "KIV.md")),
              fixture("full_ctl_three_tools.txt", ws.path()));
}

TEST(SystemPrompt, FullProfileHeredocSubAgentInPlanMode)
{
    TempDir ws;
    ConfigPtr cfg(ws.path());
    snprintf(cfg->disabled_tools, sizeof cfg->disabled_tools, "%s", ",grep,edit_file,todo_write,ask_user,");
    cfg->subagent_depth = 1;
    cfg->role_prompt = "Be brief.";
    cfg->plan_mode = 1;
    cfg->auto_approve = 1;
    std::string expected = fixture("full_heredoc_subagent_plan.txt", ws.path());
    // The tool list comes from the same configuration, so the disabled tools and the sub-agent
    // depth have to be set before this. The fixture then checks the text around the list, not the
    // wording of each tool.
    replace_all(expected, "@TOOLS@", take(tool_list_prompt(cfg.p)));
    EXPECT_EQ(take(prompt_build_system(cfg.p, PROTO_CTL_HEREDOC, nullptr, nullptr)), expected);
}

TEST(SystemPrompt, MinimalProfiles)
{
    TempDir ws;
    ConfigPtr cfg(ws.path());
    cfg->tool_profile = TOOL_PROFILE_MINIMAL;
    // The empty workspace turns a @WORKSPACE@ placeholder into nothing.
    EXPECT_EQ(take(prompt_build_system(cfg.p, PROTO_NATIVE_EOS, nullptr, nullptr)), fixture("minimal_native.txt", ""));
    cfg->plan_mode = 1;
    EXPECT_EQ(take(prompt_build_system(cfg.p, PROTO_XML, "Always run make check.\n", "AGENTS.md")),
              fixture("minimal_xml_notes_plan.txt", ""));
    // Without a configuration there is no plan-mode paragraph and no environment.
    EXPECT_EQ(take(prompt_build_system(nullptr, PROTO_CTL, nullptr, nullptr)), fixture("no_config_ctl.txt", ""));
}

TEST(SystemPrompt, NotesAreCutAtSixteenKibWithoutSplittingACharacter)
{
    // 16383 ASCII bytes and then a 3-byte character: the character does not fit.
    std::string notes(16383, 'a');
    // The limit is 16384 bytes, so just the first of these three bytes would fit. The cut moves
    // back to 16383 to keep the text valid UTF-8, and "tail" is lost with the character.
    notes += "\xe4\xb8\xad";
    notes += "tail";
    std::string p = take(prompt_build_system(nullptr, PROTO_NATIVE_EOS, notes.c_str(), nullptr));
    // The file name was passed as null, and the heading falls back to AGENTS.md.
    std::string head = "(from the workspace's AGENTS.md; follow them):\n";
    size_t at = p.find(head);
    ASSERT_NE(at, std::string::npos);
    // The notes are the last part of the prompt here, so the rest of the string is exactly the cut
    // text and the newline that closes it.
    EXPECT_EQ(p.substr(at + head.size()), std::string(16383, 'a') + "\n");
}

TEST(SystemPrompt, EnvironmentNamesTheGitBranchAndTheApprovalWithoutShell)
{
    TempDir ws;
    // A HEAD file alone is enough to name the branch, so this needs no git program. The branch
    // name itself contains a slash and has to come back whole, not just its last part.
    ws.write(".git/HEAD", "ref: refs/heads/feature/x\n");
    ConfigPtr cfg(ws.path());
    snprintf(cfg->disabled_tools, sizeof cfg->disabled_tools, "%s", ",run_shell,");
    StrBuf sb{};
    ASSERT_EQ(prompt_environment(&sb, cfg.p), 0);
    std::string env = take(sb_detach(&sb));
    EXPECT_NE(env.find("\n- Workspace: " + ws.path() + " (git: feature/x)\n- Approval: auto (edits run; risky "
                       "commands need confirmation)\n"),
              std::string::npos)
        << env;
    EXPECT_EQ(env.find("C:/"), std::string::npos);
}

TEST(SystemPrompt, ApprovalTexts)
{
    // auto_approve wins over the approval mode, as the first row shows. A value outside the known
    // modes, such as 7, reads as yolo.
    struct Case {
        int auto_approve, approval;
        const char *text;
    } cases[] = {
        {1, APPROVAL_ASK, "yolo (no confirmations)"},
        {0, APPROVAL_ASK, "ask (the user confirms writes and commands)"},
        {0, APPROVAL_AUTO, "auto (edits run; risky commands need confirmation)"},
        {0, APPROVAL_YOLO, "yolo (no confirmations)"},
        {0, 7, "yolo (no confirmations)"},
    };
    for (const Case &c : cases) {
        AgentConfig cfg{};
        cfg.auto_approve = c.auto_approve;
        cfg.approval = c.approval;
        EXPECT_STREQ(prompt_approval_text(&cfg), c.text);
    }
}

// Branches of real repositories made by git itself.
class GitBranch : public ::testing::Test {
  protected:
    static bool have_git() { return system("git --version >/dev/null 2>&1") == 0; }
    // Runs git in dir and returns the shell's status, 0 for success. The user's and the system's
    // git settings are shut out and the name, mail and first branch are given here, so commits
    // work and the branch is "main" on every machine. args goes into the shell command as it is,
    // so callers quote paths themselves.
    static int git(const std::string &dir, const std::string &args)
    {
        std::string cmd = "cd '" + dir + "' && GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 git -c user.name=t -c "
                          "user.email=t@t -c init.defaultBranch=main " + args + " >/dev/null 2>&1";
        return system(cmd.c_str());
    }
    static std::string branch(const std::string &dir)
    {
        char out[128];
        return git_branch_name(dir.c_str(), out) == 0 ? out : "<none>";
    }
};

TEST_F(GitBranch, RepositoryFolderSubfolderDetachedHeadAndWorktree)
{
    if (!have_git())
        GTEST_SKIP() << "git is not installed";
    TempDir t;
    std::string repo = t.at("repo");
    ASSERT_EQ(system(("mkdir -p '" + repo + "/a/b/c'").c_str()), 0);
    ASSERT_EQ(git(repo, "init"), 0);
    // There is no commit yet, but HEAD already names the branch that the first commit will create.
    EXPECT_EQ(branch(repo), "main");
    ASSERT_EQ(git(repo, "commit --allow-empty -m one"), 0);
    ASSERT_EQ(git(repo, "checkout -b topic"), 0);
    EXPECT_EQ(branch(repo), "topic");
    // The subfolder has no .git of its own, so the name comes from a folder above it.
    EXPECT_EQ(branch(repo + "/a/b/c"), "topic");

    ASSERT_EQ(git(repo, "checkout --detach"), 0);
    std::string head = kivtest::read_file(repo + "/.git/HEAD");
    EXPECT_EQ(branch(repo), "detached at " + head.substr(0, 12));
    // Makes sure that HEAD really held a bare 40-digit hash, so the check above tested the
    // detached form and not a branch reference.
    EXPECT_EQ(head.find_first_not_of("0123456789abcdef"), 40u);

    // A linked worktree has a ".git" file naming an absolute git directory.
    ASSERT_EQ(git(repo, "worktree add -b wt-branch '" + t.at("linked") + "'"), 0);
    // Confirms the layout the next check depends on: .git must be a file with an absolute path
    // here. The relative form is covered by the hand-made layouts.
    ASSERT_EQ(kivtest::read_file(t.at("linked/.git")).rfind("gitdir: /", 0), 0u);
    EXPECT_EQ(branch(t.at("linked")), "wt-branch");
}

TEST_F(GitBranch, HandMadeLayouts)
{
    TempDir t;
    const std::string long_head = "ref: refs/heads/" + std::string(120, 'b');
    // A bare hash needs at least 12 characters: 11 give no name, 12 are shown whole. A null
    // expected value stands for the long branch, where 120 letters are cut to 100. Line ends may
    // be LF or CRLF.
    struct Case {
        const char *name;
        const char *git_file;   // content of a ".git" file, or NULL for a folder
        const char *head;       // HEAD content, or NULL for none
        const char *expected;
    } cases[] = {
        {"folder", nullptr, "ref: refs/heads/dev\r\n", "dev"},
        {"relative gitdir", "gitdir: meta/git\r\n", "ref: refs/heads/rel\n", "rel"},
        {"gitdir without its line", "nothing here\n", "ref: refs/heads/x\n", "<none>"},
        {"short detached head", nullptr, "abcdef01234\n", "<none>"},
        {"twelve characters", nullptr, "abcdef012345\n", "detached at abcdef012345"},
        {"no head", nullptr, nullptr, "<none>"},
        {"long branch", nullptr, long_head.c_str(), nullptr},
    };
    std::string long_name(100, 'b');
    for (const Case &c : cases) {
        std::string dir = t.at(c.name);
        std::string gitdir = dir + "/.git";
        if (c.git_file) {
            t.write(std::string(c.name) + "/.git", c.git_file);
            // A relative gitdir is resolved against the folder that holds the .git file. HEAD is
            // put here for the file without a gitdir line too, which shows that this folder is not
            // found by chance.
            gitdir = dir + "/meta/git";
        }
        // write takes a path inside the temporary folder, so that folder's path and the slash
        // after it are cut off first.
        if (c.head)
            t.write(gitdir.substr(t.path().size() + 1) + "/HEAD", c.head);
        else
            ASSERT_EQ(system(("mkdir -p '" + gitdir + "'").c_str()), 0);
        EXPECT_EQ(branch(dir), c.expected ? c.expected : long_name) << c.name;
    }
}

TEST_F(GitBranch, LooksAtMostSevenFoldersUp)
{
    TempDir t;
    t.write(".git/HEAD", "ref: refs/heads/top\n");
    std::string deep = t.path();
    // The last folder made here, d7, is seven steps below the one with .git, which is just within
    // reach. From d8 it would take an eighth step.
    for (int i = 1; i <= 7; i++)
        deep += "/d" + std::to_string(i);
    ASSERT_EQ(system(("mkdir -p '" + deep + "/d8'").c_str()), 0);
    EXPECT_EQ(branch(deep), "top");
    EXPECT_EQ(branch(deep + "/d8"), "<none>");
    // The starting folder need not exist: the search still climbs to a parent that has a .git.
    EXPECT_EQ(branch(t.path() + "/missing/../missing"), "top");
}

TEST(ProjectNotes, AgentsMdBeforeKivMdAndTheirLimits)
{
    TempDir ws;
    // Starts as a non-null value to show that the call resets it when there are no notes.
    const char *name = "x";
    EXPECT_EQ(prompt_read_project_notes(ws.path().c_str(), &name), nullptr);
    EXPECT_EQ(name, nullptr);

    // The three leading bytes are a UTF-8 byte order mark, which is dropped. The byte 0xff can't
    // occur in UTF-8 and is replaced by a question mark.
    ws.write("KIV.md", "\xef\xbb\xbfkiv notes \xff\n");
    EXPECT_EQ(take(prompt_read_project_notes(ws.path().c_str(), &name)), "kiv notes ?\n");
    EXPECT_STREQ(name, "KIV.md");

    // Both files exist now and AGENTS.md wins. Its 20000 bytes are cut to 16384, the same limit
    // the prompt builder keeps.
    ws.write("AGENTS.md", std::string(20000, 'n'));
    EXPECT_EQ(take(prompt_read_project_notes(ws.path().c_str(), &name)), std::string(16384, 'n'));
    EXPECT_STREQ(name, "AGENTS.md");

    // An empty AGENTS.md gives no notes (KIV.md is not looked at then).
    ws.write("AGENTS.md", "");
    EXPECT_EQ(prompt_read_project_notes(ws.path().c_str(), &name), nullptr);
    EXPECT_EQ(name, nullptr);

    // A FIFO is not a file: reading it would block.
    unlink(ws.at("AGENTS.md").c_str());
    // Unlike an empty AGENTS.md, one that is not a regular file is passed over, and KIV.md is read
    // in its place.
    ASSERT_EQ(mkfifo(ws.at("AGENTS.md").c_str(), 0600), 0);
    EXPECT_EQ(take(prompt_read_project_notes(ws.path().c_str(), &name)), "kiv notes ?\n");
    EXPECT_STREQ(name, "KIV.md");
}

TEST(ProjectNotes, HashIsEmptyWithoutNotesAndChangesWithThem)
{
    // A hash takes 16 characters and the terminating zero, so 24 bytes are enough.
    char a[24], b[24], none[24];
    prompt_notes_hash("one", a);
    prompt_notes_hash("two", b);
    prompt_notes_hash("", none);
    EXPECT_EQ(strlen(a), 16u);
    EXPECT_STRNE(a, b);
    EXPECT_STREQ(none, "");
    // FNV-1a over the notes' bytes alone, from the usual start value, so the
    // meta of sessions stays comparable across versions.
    EXPECT_STREQ(a, "3822b9513ee0e701");
}

// ---- the agent's system message, notes and task list ----

namespace {

// An agent on a fresh session in a workspace of its own.
struct AgentFixture {
    // The members come before the agent on purpose. The environment is set before the constructor
    // body creates the agent, and the destructor body frees the agent before the variables are
    // restored and the workspace goes away.
    TempDir ws;
    ScopedEnv tz{"TZ", "UTC"};
    ScopedEnv notes_on{"KIV_NO_PROJECT_NOTES", std::nullopt};
    ScopedEnv metrics_off{"KIV_METRICS", "0"};
    Agent *agent = nullptr;

    // cfg ends with the constructor, so tests change settings later through agent->config. A test
    // that uses f.agent checks it for null first if creation itself is in question.
    explicit AgentFixture(uint32_t protocol = PROTO_NATIVE_EOS, int approval = APPROVAL_AUTO)
    {
        AgentConfig cfg{};
        snprintf(cfg.workspace, sizeof cfg.workspace, "%s", ws.path().c_str());
        snprintf(cfg.session_file, sizeof cfg.session_file, "%s", ws.at("s.jsonl").c_str());
        snprintf(cfg.provider, sizeof cfg.provider, "openai");
        snprintf(cfg.model, sizeof cfg.model, "zz-unknown-model");
        cfg.protocol = protocol;
        cfg.approval = approval;
        agent = agent_create(&cfg);
    }
    ~AgentFixture() { agent_free(agent); }
    AgentFixture(const AgentFixture &) = delete;
    AgentFixture &operator=(const AgentFixture &) = delete;

    int count() { return transcript_count(agent->transcript); }
    // The index has to be in range, as the result is dereferenced without a check. last()
    // therefore needs at least one message, which the system message provides.
    const Message &at(int i) { return *transcript_get(agent->transcript, i); }
    const Message &last() { return at(count() - 1); }
    // The append call takes over the meta string, so it gets a heap copy and nothing is freed
    // here. A failed ASSERT returns from this helper alone, and the calling test goes on.
    void add(uint32_t role, const char *content, const char *meta = nullptr)
    {
        ASSERT_EQ(agent_append_message(agent, role, content, nullptr, nullptr, nullptr, meta ? strdup(meta) : nullptr,
                                       nullptr, 0, 0, nullptr),
                  0);
    }
    // The conversation as the file holds it.
    std::string file() { return kivtest::read_file(ws.at("s.jsonl")); }
};

// Builds the state exactly as it is stored, since the tests compare whole strings: the order of
// the keys and the missing spaces both matter. notes is the hash of the project notes, not their
// text, and is empty when there are none. Nothing is escaped, so the arguments must not contain
// quotes or backslashes.
std::string state_json(int plan, const std::string &approval, const std::string &branch, const std::string &notes)
{
    return "{\"plan\":" + std::to_string(plan) + ",\"approval\":\"" + approval + "\",\"branch\":\"" + branch +
           "\",\"day\":\"" + today() + "\",\"notes\":\"" + notes + "\"}";
}

// These repeat the wording of prompt_approval_text, because the state stores the mode as that text
// and not as a number.
const char AUTO[] = "auto (edits run; risky commands need confirmation)";
const char ASK[] = "ask (the user confirms writes and commands)";

} // namespace

TEST(SystemMessage, FreshSessionGetsOneStablePromptAndNoFirstNote)
{
    AgentFixture f;
    ASSERT_NE(f.agent, nullptr);
    ASSERT_EQ(f.count(), 1);
    EXPECT_EQ(f.at(0).role, MSG_ROLE_SYSTEM);
    EXPECT_EQ(std::string(f.at(0).meta),
              "{\"protocol\":\"native-eos\",\"pv\":2,\"tools\":0,\"state\":" + state_json(0, AUTO, "", "") + "}");
    EXPECT_EQ(std::string(f.at(0).content), fixture("full_native.txt", f.ws.path()));
    // The state in the system message is what the model was told: no note.
    EXPECT_EQ(agent_note_context_changes(f.agent), 0);
    // Calling it again with nothing changed must not add a second system message.
    EXPECT_EQ(agent_ensure_system_message(f.agent), 0);
    EXPECT_EQ(f.count(), 1);
}

TEST(SystemMessage, PlanModeAndApprovalReachTheModelAsNotes)
{
    AgentFixture f;
    std::string system = f.at(0).content;
    // Neither setting is part of what forces a new system message, so the text at the head stays
    // the same. The model hears of both through a note at the end of the conversation.
    f.agent->config.plan_mode = 1;
    f.agent->config.approval = APPROVAL_ASK;
    ASSERT_EQ(agent_ensure_system_message(f.agent), 0);
    EXPECT_EQ(std::string(f.at(0).content), system);
    EXPECT_EQ(std::string(f.at(0).content).find("PLAN MODE"), std::string::npos);

    // The result is 1 because one message was added. Both changes share it, a line each, and it
    // carries the new state in full.
    ASSERT_EQ(agent_note_context_changes(f.agent), 1);
    ASSERT_EQ(f.count(), 2);
    EXPECT_EQ(f.last().role, MSG_ROLE_USER);
    EXPECT_EQ(std::string(f.last().content),
              "[kiv] Plan mode is now ON: you may only read and research; tools that change files or run shell "
              "commands are refused. Investigate, then answer with a concrete step-by-step plan: files to touch, what "
              "to change, how to verify. The user switches to Build mode to carry it out.\n"
              "[kiv] Approval mode is now ask (the user confirms writes and commands).");
    EXPECT_EQ(std::string(f.last().meta), "{\"kind\":\"note\",\"state\":" + state_json(1, ASK, "", "") + "}");
    EXPECT_TRUE(msg_is_note(&f.last()));
    // Told once: the newest state is the note's.
    EXPECT_EQ(agent_note_context_changes(f.agent), 0);

    // Approval is still ask, as the last note said, so this note has a single line.
    f.agent->config.plan_mode = 0;
    ASSERT_EQ(agent_note_context_changes(f.agent), 1);
    EXPECT_STREQ(f.last().content, "[kiv] Plan mode is now OFF (Build mode): every tool is available again.");
    // A system message rebuilt in plan mode still has no PLAN MODE paragraph.
    f.agent->config.plan_mode = 1;
    // The protocol change forces a rebuild while plan mode is on. The new head records plan 0,
    // which matches its text: the model has not been told of plan mode there.
    f.agent->config.protocol = PROTO_CTL;
    ASSERT_EQ(agent_ensure_system_message(f.agent), 0);
    EXPECT_EQ(std::string(f.at(0).content).find("PLAN MODE"), std::string::npos);
    EXPECT_NE(std::string(f.at(0).meta).find("\"plan\":0"), std::string::npos);
}

TEST(SystemMessage, ProtocolChangeRewritesTheHeadAndDropsOtherSystemMessages)
{
    AgentFixture f;
    f.add(MSG_ROLE_USER, "first");
    f.add(MSG_ROLE_SYSTEM, "stray system text");
    f.add(MSG_ROLE_ASSISTANT, "answer");
    // Values set by hand to show what a rewrite resets. The first call must keep the window start
    // at 2. The rewrite must bring it back to 0, set rebased and drop the stored tools text.
    f.agent->window_start = 2;
    f.agent->rebased = 0;
    f.agent->tools_json = strdup("[]");
    // The same protocol and profile keep everything.
    ASSERT_EQ(agent_ensure_system_message(f.agent), 0);
    EXPECT_EQ(f.count(), 4);
    EXPECT_EQ(f.agent->window_start, 2);

    f.agent->config.protocol = PROTO_CTL;
    ASSERT_EQ(agent_ensure_system_message(f.agent), 0);
    // Four messages become three: the head is replaced, the stray system message goes, and the
    // user and assistant messages keep their order.
    ASSERT_EQ(f.count(), 3);
    EXPECT_EQ(f.at(0).role, MSG_ROLE_SYSTEM);
    EXPECT_NE(std::string(f.at(0).content).find("How to call tools: write CTL frames"), std::string::npos);
    EXPECT_EQ(std::string(f.at(0).meta).rfind("{\"protocol\":\"ctl\",\"pv\":2,\"tools\":0,", 0), 0u);
    EXPECT_STREQ(f.at(1).content, "first");
    EXPECT_STREQ(f.at(2).content, "answer");
    EXPECT_EQ(f.agent->window_start, 0);
    EXPECT_EQ(f.agent->rebased, 1);
    EXPECT_EQ(f.agent->tools_json, nullptr);
    // The file holds the same three lines.
    std::string file = f.file();
    // One line for each message shows that the session file was written anew. Had the new head
    // just been appended, the old lines would still be there.
    EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 3);
    EXPECT_NE(file.find("\"content\":\"first\""), std::string::npos);
    EXPECT_EQ(file.find("stray system text"), std::string::npos);

    // A tool profile change and a system message of another layout also rewrite.
    f.agent->config.tool_profile = TOOL_PROFILE_MINIMAL;
    ASSERT_EQ(agent_ensure_system_message(f.agent), 0);
    EXPECT_EQ(std::string(f.at(0).content).rfind("You are KIV-Agent, a coding assistant", 0), 0u);
    EXPECT_NE(std::string(f.at(0).meta).find("\"tools\":1"), std::string::npos);
}

TEST(SystemMessage, SessionWithoutSystemMessageGetsOneAtItsHead)
{
    TempDir ws;
    ScopedEnv metrics_off("KIV_METRICS", "0");
    // The session starts with a user message and has a system message of layout 1 after it.
    // Creating the agent drops that one and puts a layout 2 message first, so the count is still
    // two.
    ws.write("s.jsonl", "{\"role\":\"user\",\"content\":\"hi\"}\n{\"role\":\"system\",\"content\":\"old\","
                        "\"meta\":{\"protocol\":\"native-eos\",\"pv\":1,\"tools\":0}}\n");
    AgentConfig cfg{};
    snprintf(cfg.workspace, sizeof cfg.workspace, "%s", ws.path().c_str());
    snprintf(cfg.session_file, sizeof cfg.session_file, "%s", ws.at("s.jsonl").c_str());
    Agent *a = agent_create(&cfg);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(transcript_count(a->transcript), 2);
    EXPECT_EQ(transcript_get(a->transcript, 0)->role, MSG_ROLE_SYSTEM);
    EXPECT_NE(std::string(transcript_get(a->transcript, 0)->meta).find("\"pv\":2"), std::string::npos);
    EXPECT_STREQ(transcript_get(a->transcript, 1)->content, "hi");
    agent_free(a);
}

TEST(ContextNotes, BranchDayAndProjectNotes)
{
    AgentFixture f;
    // An older state with another day and branch.
    f.add(MSG_ROLE_USER, "old note",
          "{\"kind\":\"note\",\"state\":{\"plan\":0,\"approval\":\"auto (edits run; risky commands need "
          "confirmation)\",\"branch\":\"old\",\"day\":\"2000-01-01\"}}");
    // The stored state has the current approval text and no notes key, so neither is mentioned.
    // The workspace has no .git, and an empty branch is told as "(none)".
    ASSERT_EQ(agent_note_context_changes(f.agent), 1);
    EXPECT_EQ(std::string(f.last().content),
              "[kiv] The git branch is now (none).\n[kiv] Today's date is now " + today() + ".");

    f.ws.write(".git/HEAD", "ref: refs/heads/work\n");
    f.ws.write("KIV.md", "Use tabs.\n");
    // The agent holds the notes it has read, so a changed file has to be reloaded before the
    // comparison can see it.
    agent_reload_project_notes(f.agent);
    ASSERT_EQ(agent_note_context_changes(f.agent), 1);
    char hash[24];
    // The hash covers the file's text with its last newline, although the note shown to the model
    // leaves that newline out.
    prompt_notes_hash("Use tabs.\n", hash);
    EXPECT_EQ(std::string(f.last().content),
              "[kiv] The git branch is now work.\n[kiv] The workspace's KIV.md changed; follow these project "
              "instructions from now on:\nUse tabs.");
    EXPECT_EQ(std::string(f.last().meta), "{\"kind\":\"note\",\"state\":" + state_json(0, AUTO, "work", hash) + "}");

    // Removing the file is told once, naming the file that was read.
    unlink(f.ws.at("KIV.md").c_str());
    // The file is gone by now, so its name in the note comes from what was known before the
    // reload.
    agent_reload_project_notes(f.agent);
    ASSERT_EQ(agent_note_context_changes(f.agent), 1);
    EXPECT_STREQ(f.last().content, "[kiv] The workspace's KIV.md was removed; its earlier instructions no longer apply.");
    EXPECT_EQ(agent_note_context_changes(f.agent), 0);

    // KIV_NO_PROJECT_NOTES=1 keeps notes out.
    f.ws.write("AGENTS.md", "Be careful.\n");
    {
        // The last state already had no notes, so keeping AGENTS.md out is no change and adds no
        // message. When the scope ends the variable is restored, and the next reload finds the
        // file.
        ScopedEnv off("KIV_NO_PROJECT_NOTES", "1");
        agent_reload_project_notes(f.agent);
        EXPECT_EQ(agent_project_notes(f.agent), nullptr);
        EXPECT_EQ(agent_note_context_changes(f.agent), 0);
    }
    agent_reload_project_notes(f.agent);
    ASSERT_EQ(agent_note_context_changes(f.agent), 1);
    EXPECT_EQ(std::string(f.last().content).rfind("[kiv] The workspace's AGENTS.md changed;", 0), 0u);
}

TEST(ContextNotes, NotesOfTheWorkspaceJoinTheSystemPromptUnderTheirFileName)
{
    TempDir ws;
    ScopedEnv on("KIV_NO_PROJECT_NOTES", std::nullopt);
    ScopedEnv metrics_off("KIV_METRICS", "0");
    ws.write("KIV.md", "Run make check.\n");
    AgentConfig cfg{};
    snprintf(cfg.workspace, sizeof cfg.workspace, "%s", ws.path().c_str());
    snprintf(cfg.session_file, sizeof cfg.session_file, "%s", ws.at("s.jsonl").c_str());
    Agent *a = agent_create(&cfg);
    ASSERT_NE(a, nullptr);
    std::string system = transcript_get(a->transcript, 0)->content;
    // The empty line at the end of the searched text belongs to the check: more of the prompt
    // follows the notes here.
    EXPECT_NE(system.find("\nProject instructions (from the workspace's KIV.md; follow them):\nRun make check.\n\n"),
              std::string::npos);
    agent_free(a);
}

TEST(TaskList, ReloadTakesTheNewestTodoResultWithTaskLines)
{
    AgentFixture f;
    auto add_result = [&](const char *tool, const char *content) {
        ASSERT_EQ(agent_append_message(f.agent, MSG_ROLE_TOOL, content, "c1", tool, nullptr, nullptr, nullptr, 0, 0,
                                       nullptr),
                  0);
    };
    // With no tool results in the session there is no task list, which is null and not an empty
    // string.
    agent_reload_todo(f.agent);
    EXPECT_EQ(agent_todo_text(f.agent), nullptr);
    // Just three lines should survive. The header, "[]no" and "[?] no" don't have the form of a
    // task line, and the carriage return after "read" is removed.
    add_result("todo_write", "[tool todo_write id=c1 exit=0]\n[x] read\r\n[~] edit\n[ ] test\n[]no\n[?] no");
    add_result("read_file", "[ ] not a task list");
    add_result("todo_write", "error: nothing");
    agent_reload_todo(f.agent);
    ASSERT_NE(agent_todo_text(f.agent), nullptr);
    EXPECT_STREQ(agent_todo_text(f.agent), "[x] read\n[~] edit\n[ ] test\n");
}

TEST(TranscriptHelpers, AppendCutsIdsAndTakesTheMeta)
{
    AgentFixture f;
    std::string long_id(100, 'i');
    // The append call takes ownership, so the test doesn't free this.
    char *meta = strdup("{\"kind\":\"tool_result\"}");
    // Null content is stored as an empty string, and the id of 100 characters is cut to 63. The
    // same shortened id must appear in the file.
    ASSERT_EQ(agent_append_message(f.agent, MSG_ROLE_USER, nullptr, long_id.c_str(), "read_file", nullptr, meta,
                                   nullptr, 0, 1, nullptr),
              0);
    EXPECT_STREQ(f.last().content, "");
    EXPECT_EQ(std::string(f.last().tool_call_id), std::string(63, 'i'));
    EXPECT_STREQ(f.last().meta, "{\"kind\":\"tool_result\"}");
    std::string file = f.file();
    // The file ends in a newline, so the search starts one character before it and finds the end
    // of the line above.
    std::string last_line = file.substr(file.rfind('\n', file.size() - 2) + 1);
    EXPECT_EQ(last_line, "{\"role\":\"user\",\"content\":\"\",\"tool_call_id\":\"" + std::string(63, 'i') +
                             "\",\"tool_name\":\"read_file\",\"meta\":{\"kind\":\"tool_result\"}}\n");
}

namespace {

// Sections return heap strings, or null to add nothing to the prompt. section_a puts its argument
// in the text to show that it is given the workspace path.
char *section_b(const char *) { return strdup("[section b]\n"); }
char *section_b2(const char *) { return strdup("[section b, second]\n"); }
char *section_a(const char *workspace) { return strdup(("[section a for " + std::string(workspace) + "]\n").c_str()); }
char *section_none(const char *) { return nullptr; }

} // namespace

// Sections handed in from above the engine sit together after the protocol
// text, in the order first registered, each only while its tool is offered;
// the same tool again swaps the function in its place.
TEST(SystemPrompt, RegisteredSectionsFollowTheirToolsInRegistrationOrder)
{
    TempDir ws;
    ConfigPtr cfg(ws.path());
    const std::string notes = "Use tabs.\n";
    std::string without = take(prompt_build_system(cfg.p, PROTO_NATIVE_EOS, notes.c_str(), "KIV.md"));

    // A missing tool name, a missing function and a name of 64 characters are each refused with
    // -1.
    EXPECT_EQ(prompt_register_section(nullptr, section_b), -1);
    EXPECT_EQ(prompt_register_section("zz_sec_b", nullptr), -1);
    EXPECT_EQ(prompt_register_section(std::string(64, 'z').c_str(), section_b), -1);
    // Registered as b, a, none, while the tools below are registered as a, b, none. The two orders
    // differ so that the result shows which of them decides.
    ASSERT_EQ(prompt_register_section("zz_sec_b", section_b), 0);
    ASSERT_EQ(prompt_register_section("zz_sec_a", section_a), 0);
    ASSERT_EQ(prompt_register_section("zz_sec_none", section_none), 0);
    // Not offered yet: nothing changes.
    EXPECT_EQ(take(prompt_build_system(cfg.p, PROTO_NATIVE_EOS, notes.c_str(), "KIV.md")), without);

    for (const char *name : {"zz_sec_a", "zz_sec_b", "zz_sec_none"}) {
        ToolDef d{};
        // The shared owner lets all three tools be removed with one call at the end, so they don't
        // reach other tests.
        d.owner = "test:sections";
        d.name = name;
        d.description = "a tool of the tests";
        d.schema_json = "{\"type\":\"object\",\"properties\":{}}";
        d.handler = [](const ToolEnv *, const ToolCall *, ToolResult *) { return 0; };
        ASSERT_EQ(tool_register(&d), 0);
    }
    // The texts sit in one place before the notes; the rest is unchanged.
    auto expect_inserted = [&](const std::string &texts) {
        std::string with = take(prompt_build_system(cfg.p, PROTO_NATIVE_EOS, notes.c_str(), "KIV.md"));
        size_t at = with.find(texts);
        ASSERT_NE(at, std::string::npos) << with;
        EXPECT_LT(at, with.find(notes));
        EXPECT_EQ(with.substr(0, at) + with.substr(at + texts.size()), without);
    };
    const std::string a = "[section a for " + ws.path() + "]\n";
    expect_inserted("[section b]\n" + a);
    // A disabled tool takes its section out of the prompt, though the section stays registered and
    // returns when the tool is enabled.
    tool_set_disabled(cfg.p, "zz_sec_b", 1);
    expect_inserted(a);
    tool_set_disabled(cfg.p, "zz_sec_b", 0);
    // Registering the same tool again replaces its function but keeps its place, so b still comes
    // before a.
    ASSERT_EQ(prompt_register_section("zz_sec_b", section_b2), 0);
    expect_inserted("[section b, second]\n" + a);
    // The sections themselves remain registered. With their tools gone they add nothing, and the
    // prompt is back to its first form.
    EXPECT_EQ(tool_unregister_owner("test:sections"), 3);
    EXPECT_EQ(take(prompt_build_system(cfg.p, PROTO_NATIVE_EOS, notes.c_str(), "KIV.md")), without);
}
