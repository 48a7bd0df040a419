#include "engine/prompt.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "engine/agent.h"
#include "foundation/console.h"
#include "foundation/sandbox.h"
#include "foundation/strbuf.h"
#include "test_support.h"
#include "tools/registry.h"
#include "tools/tool.h"

using kivtest::ScopedEnv;
using kivtest::TempDir;

namespace {

std::string take(char *p)
{
    std::string s = p ? p : "";
    free(p);
    return s;
}

void replace_all(std::string &s, const std::string &from, const std::string &to)
{
    for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
        s.replace(pos, from.size(), to);
}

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
    std::string s = kivtest::read_file(KIV_SOURCE_DIR "/tests/fixtures/prompt/" + name);
    char os[256];
    plat_os_version(os, sizeof os);
    replace_all(s, "@OS@", os);
    replace_all(s, "@DATE@", today());
    replace_all(s, "@WORKSPACE@", workspace);
    replace_all(s, "@SANDBOX@", sandbox_kind_name(sandbox_kind()));
    return s;
}

AgentConfig *new_config(const std::string &workspace)
{
    auto *cfg = static_cast<AgentConfig *>(calloc(1, sizeof(AgentConfig)));
    snprintf(cfg->workspace, sizeof cfg->workspace, "%s", workspace.c_str());
    cfg->approval = APPROVAL_AUTO;
    return cfg;
}

struct ConfigPtr {
    AgentConfig *p;
    explicit ConfigPtr(const std::string &ws) : p(new_config(ws)) {}
    ~ConfigPtr() { free(p); }
    AgentConfig *operator->() { return p; }
};

} // namespace

TEST(SystemPrompt, FullProfileNativeWithEveryTool)
{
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
    replace_all(expected, "@TOOLS@", take(tool_list_prompt(cfg.p)));
    EXPECT_EQ(take(prompt_build_system(cfg.p, PROTO_CTL_HEREDOC, nullptr, nullptr)), expected);
}

TEST(SystemPrompt, MinimalProfiles)
{
    TempDir ws;
    ConfigPtr cfg(ws.path());
    cfg->tool_profile = TOOL_PROFILE_MINIMAL;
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
    notes += "\xe4\xb8\xad";
    notes += "tail";
    std::string p = take(prompt_build_system(nullptr, PROTO_NATIVE_EOS, notes.c_str(), nullptr));
    std::string head = "(from the workspace's AGENTS.md; follow them):\n";
    size_t at = p.find(head);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(p.substr(at + head.size()), std::string(16383, 'a') + "\n");
}

TEST(SystemPrompt, EnvironmentNamesTheGitBranchAndTheApprovalWithoutShell)
{
    TempDir ws;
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
    EXPECT_EQ(branch(repo), "main");
    ASSERT_EQ(git(repo, "commit --allow-empty -m one"), 0);
    ASSERT_EQ(git(repo, "checkout -b topic"), 0);
    EXPECT_EQ(branch(repo), "topic");
    EXPECT_EQ(branch(repo + "/a/b/c"), "topic");

    ASSERT_EQ(git(repo, "checkout --detach"), 0);
    std::string head = kivtest::read_file(repo + "/.git/HEAD");
    EXPECT_EQ(branch(repo), "detached at " + head.substr(0, 12));
    EXPECT_EQ(head.find_first_not_of("0123456789abcdef"), 40u);

    // A linked worktree has a ".git" file naming an absolute git directory.
    ASSERT_EQ(git(repo, "worktree add -b wt-branch '" + t.at("linked") + "'"), 0);
    ASSERT_EQ(kivtest::read_file(t.at("linked/.git")).rfind("gitdir: /", 0), 0u);
    EXPECT_EQ(branch(t.at("linked")), "wt-branch");
}

TEST_F(GitBranch, HandMadeLayouts)
{
    TempDir t;
    const std::string long_head = "ref: refs/heads/" + std::string(120, 'b');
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
            gitdir = dir + "/meta/git";
        }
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
    for (int i = 1; i <= 7; i++)
        deep += "/d" + std::to_string(i);
    ASSERT_EQ(system(("mkdir -p '" + deep + "/d8'").c_str()), 0);
    EXPECT_EQ(branch(deep), "top");
    EXPECT_EQ(branch(deep + "/d8"), "<none>");
    EXPECT_EQ(branch(t.path() + "/missing/../missing"), "top");
}

TEST(ProjectNotes, AgentsMdBeforeKivMdAndTheirLimits)
{
    TempDir ws;
    const char *name = "x";
    EXPECT_EQ(prompt_read_project_notes(ws.path().c_str(), &name), nullptr);
    EXPECT_EQ(name, nullptr);

    ws.write("KIV.md", "\xef\xbb\xbfkiv notes \xff\n");
    EXPECT_EQ(take(prompt_read_project_notes(ws.path().c_str(), &name)), "kiv notes ?\n");
    EXPECT_STREQ(name, "KIV.md");

    ws.write("AGENTS.md", std::string(20000, 'n'));
    EXPECT_EQ(take(prompt_read_project_notes(ws.path().c_str(), &name)), std::string(16384, 'n'));
    EXPECT_STREQ(name, "AGENTS.md");

    // An empty AGENTS.md gives no notes (KIV.md is not looked at then).
    ws.write("AGENTS.md", "");
    EXPECT_EQ(prompt_read_project_notes(ws.path().c_str(), &name), nullptr);
    EXPECT_EQ(name, nullptr);

    // A FIFO is not a file: reading it would block.
    unlink(ws.at("AGENTS.md").c_str());
    ASSERT_EQ(mkfifo(ws.at("AGENTS.md").c_str(), 0600), 0);
    EXPECT_EQ(take(prompt_read_project_notes(ws.path().c_str(), &name)), "kiv notes ?\n");
    EXPECT_STREQ(name, "KIV.md");
}

TEST(ProjectNotes, HashIsEmptyWithoutNotesAndChangesWithThem)
{
    char a[24], b[24], none[24];
    prompt_notes_hash("one", a);
    prompt_notes_hash("two", b);
    prompt_notes_hash("", none);
    EXPECT_EQ(strlen(a), 16u);
    EXPECT_STRNE(a, b);
    EXPECT_STREQ(none, "");
}
