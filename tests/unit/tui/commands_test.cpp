/*
 * Sends slash commands and key actions to a test screen and checks what they leave behind: notices
 * in the transcript, the agent's configuration, saved settings, and files on disk. The tests that
 * dispatch build a Cmds rig, pass lines through run() to cmd_dispatch, and read the replies back
 * with last() or notices(). Transcript, configuration and settings carry over from step to step
 * within a test, so the order of the steps matters. Where one command's replies must be told from
 * earlier ones, item_count is taken first and used as the starting index.
 */
#include "tui/commands.h"

#include "engine/settings.h"
#include "foundation/sandbox.h"
#include "tools/permissions.h"
#include "tui/handlers.h"
#include "tui/layout.h"
#include "tui/turn_thread.h"
#include "tui_rig.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Commands answer by adding notice items to the transcript, so replies are read from tui->items;
// run() gives back only the quit flag.
struct Cmds : ScreenRig {
    // The texts of the notices added since index from.
    std::vector<std::string> notices(int from = 0) const
    {
        std::vector<std::string> out;
        // A null text becomes an empty string, since building a std::string from a null pointer is
        // undefined. The notice still takes its place in the result, so positions counted from
        // either end stay right.
        for (int i = from; i < tui->item_count; i++)
            if (tui->items[i].kind == ITEM_NOTICE)
                out.push_back(tui->items[i].text ? tui->items[i].text : "");
        return out;
    }
    // Empty when the transcript holds no notice. It searches the whole transcript, so after a
    // command that adds none it still shows the notice of an earlier one.
    std::string last() const
    {
        auto n = notices();
        return n.empty() ? "" : n.back();
    }
    int run(const char *line)
    {
        // Starts at 0, so a command that leaves the flag alone counts as not quitting.
        int quit = 0;
        cmd_dispatch(get(), line, &quit);
        return quit;
    }
};

// An exact name wins over longer names with the same start: "skill" is found although "sk" is
// ambiguous. Prefixes are matched against names and not aliases: "clear" leads to "new", but "cle"
// finds nothing. The empty word finds nothing and is not ambiguous, though each name starts with
// it.
TEST(CommandsLookup, NamesAliasesAndPrefixes)
{
    struct Case {
        const char *word;
        const char *name;   // NULL: none
        int ambiguous;
    } cases[] = {
        {"help", "help", 0},     {"he", "help", 0},      {"?", "help", 0},       {"s", nullptr, 1},
        {"q", "quit", 0},        {"exit", "quit", 0},    {"cle", nullptr, 0},    {"clear", "new", 0},
        {"perms", "permissions", 0}, {"max", "max-steps", 0}, {"", nullptr, 0},  {"zzz", nullptr, 0},
        {"skill", "skill", 0},   {"sk", nullptr, 1},
    };
    for (const Case &c : cases) {
        // -1 is neither of the expected values, so a lookup that forgets to set the flag fails
        // even where no command is found.
        int amb = -1;
        const SlashCommand *r = cmd_lookup(c.word, &amb);
        if (c.name) {
            ASSERT_NE(r, nullptr) << c.word;
            EXPECT_STREQ(r->name, c.name) << c.word;
        } else {
            EXPECT_EQ(r, nullptr) << c.word;
        }
        EXPECT_EQ(amb, c.ambiguous) << c.word;
    }
    // Pins the size of the table: adding or removing a command means changing this number too.
    EXPECT_EQ(cmd_table_count, 39);
}

TEST(CommandsDispatch, UnknownAmbiguousAndBusy)
{
    Cmds c;
    c.run("/s");
    EXPECT_EQ(c.last(), "Ambiguous command /s (try /help)");
    // Only the command word goes into the message; the argument "x" is left out.
    c.run("/frob x");
    EXPECT_EQ(c.last(), "Unknown command /frob (try /help)");
    // Setting the flag by hand makes the dispatcher act as during a turn. /model is then refused,
    // while /max-steps and /q still work.
    c->busy = 1;
    c.run("/model gpt-x");
    EXPECT_EQ(c.last(), "/model is not available while the agent is working (Esc cancels the turn)");
    // The refusal has to come before any change, so the model is still the one the rig started
    // with.
    EXPECT_STREQ(agent_config(c.agent)->model, "zz-test-model");
    c.run("/max-steps 7");
    EXPECT_EQ(c.last(), "(max steps per turn: 7)");
    EXPECT_EQ(c.run("/q"), 1);
    // Put back before the rig goes out of scope, so its teardown does not meet a turn marked as
    // running.
    c->busy = 0;
}

// The turn thread's gate reads the remembered rules and adds to them, so the
// user sees or resets them only between turns.
TEST(CommandsDispatch, PermissionsWaitForTheTurn)
{
    Cmds c;
    Permissions *p = agent_permissions(c.agent);
    // The rule must exist first: without it, a refused reset and a completed one would leave the
    // same state.
    ASSERT_EQ(perm_allow_tool(p, "write_file"), 0);
    c->busy = 1;
    c.run("/permissions reset");
    EXPECT_EQ(c.last(), "/permissions is not available while the agent is working (Esc cancels the turn)");
    EXPECT_EQ(perm_tool_allowed(p, "write_file"), 1);
    c->busy = 0;
    c.run("/permissions reset");
    EXPECT_EQ(c.last(), "(saved permission rules cleared)");
    EXPECT_EQ(perm_tool_allowed(p, "write_file"), 0);
}

TEST(CommandsDispatch, ArgumentTrimmedAndStatusBackToTheQueueHint)
{
    Cmds c;
    tui_set_status(c.get(), "old status");
    c->queue[0] = strdup("waiting");
    c->queue_count = 1;
    // Blanks before the name and around the argument go, the newline included, while the blank
    // inside the title stays: the name is "rename" and the argument "My title".
    c.run("/  rename   My title  \n");
    EXPECT_EQ(c.last(), "(session renamed to \"My title\")");
    // The queue holds one message, so its hint takes the place of "old status" once the command
    // has run.
    EXPECT_STREQ(c->status, "1 queued · empty Enter sends the next one");
    EXPECT_STREQ(c->session_label, "My title");
    // No argument means an empty title, which clears the one set above.
    c.run("/rename");
    EXPECT_EQ(c.last(), "(session title cleared)");
}

// /sandbox says in one paragraph what the sandbox covers and what not,
// commands a remembered prefix lets through among the latter.
TEST(CommandsSandbox, SaysWhatItCoversAndWhatNot)
{
    Cmds c;
    int from = c->item_count;
    c.run("/sandbox");
    auto n = c.notices(from);
    ASSERT_FALSE(n.empty());
    // The outcome depends on the machine. Without a sandbox only the first notice is checked and
    // the paragraph below is not looked at.
    if (sandbox_kind() == SANDBOX_NONE) {
        EXPECT_EQ(n[0], "Shell sandbox: none (rule-based approval)");
        return;
    }
    EXPECT_EQ(n[0], "Shell sandbox: landlock");
    // Stops the test here if the paragraph is absent, because the loop below reads n[1].
    ASSERT_GE(n.size(), 2u);
    for (const char *part : {"write only the workspace and $TMPDIR/kiv-agent-sandbox", "a trusted workspace inside",
                             "other terminals or command servers", "Not covered: reading the rest of the system",
                             "those a remembered prefix lets through, also in approval auto."})
        EXPECT_NE(n[1].find(part), std::string::npos) << part << " in " << n[1];
}

TEST(CommandsApproval, LabelsModesAndSaving)
{
    Cmds c;
    // Points at the agent's live configuration: writing through it sets the starting mode, and
    // reading it shows what a command changed.
    AgentConfig *cfg = agent_config(c.agent);
    cfg->approval = APPROVAL_ASK;
    c.run("/approval auto");
    EXPECT_EQ(c.last(), "(approval auto · rules: edits run, shell runs in the sandbox or by safe rules, else asks)");
    Settings s{};
    // Loaded anew after each command under test, to see what was saved and not just what the
    // configuration in memory holds.
    ASSERT_EQ(settings_load(&s), 0);
    EXPECT_STREQ(s.approval, "auto");
    c.run("/approval yolo");
    EXPECT_EQ(c.last(), "(approval YOLO: shell, writes and web run without asking)");
    ASSERT_EQ(settings_load(&s), 0);
    EXPECT_STREQ(s.approval, "auto");   // yolo is never saved
    c.run("/approval sometimes");
    EXPECT_EQ(c.last(), "Usage: /approval ask|auto|yolo");
    // /yolo twice lands on auto, not on the mode before.
    cfg->approval = APPROVAL_ASK;
    // The mode is held in approval and auto_approve together, and the yolo step above may have
    // left the flag set, so both are put back before /yolo is tried.
    cfg->auto_approve = 0;
    c.run("/yolo");
    EXPECT_EQ(c.last(), "(approval yolo: shell, writes and web run without asking)");
    c.run("/yolo");
    EXPECT_EQ(cfg->approval, APPROVAL_AUTO);
    EXPECT_EQ(cfg->auto_approve, 0);

    // The approval action: auto-approve first falls back to ask.
    cfg->auto_approve = 1;
    // approval is still auto here, from which the next step would be yolo. Getting ask shows that
    // the flag is looked at before the mode.
    EXPECT_EQ(tui_run_action(c.get(), ACT_APPROVAL, 0), 0);
    EXPECT_EQ(cfg->approval, APPROVAL_ASK);
    EXPECT_STREQ(c->status, "approval: ask");
    // Two steps from ask: first auto, then yolo, which also sets auto_approve. That flag is what
    // sends the following step back to ask.
    tui_run_action(c.get(), ACT_APPROVAL, 0);
    tui_run_action(c.get(), ACT_APPROVAL, 0);
    EXPECT_EQ(cfg->approval, APPROVAL_YOLO);
    EXPECT_EQ(cfg->auto_approve, 1);
    EXPECT_STREQ(c->status, "approval: YOLO");
}

TEST(CommandsActions, ModeScrollTogglesAndQuit)
{
    Cmds c;
    AgentConfig *cfg = agent_config(c.agent);
    tui_run_action(c.get(), ACT_MODE, 0);
    EXPECT_EQ(cfg->plan_mode, 1);
    EXPECT_STREQ(c->status, "Plan mode: read-only tools, answers with a plan");
    tui_run_action(c.get(), ACT_MODE, 0);
    EXPECT_STREQ(c->status, "Build mode: all tools");
    // Quitting is told to the caller by the return value -2; the approval action, for one, returns
    // 0.
    EXPECT_EQ(tui_run_action(c.get(), ACT_QUIT, 0), -2);

    // scroll is 0 at the newest lines and grows upwards. Scrolling down from 1 must stop at 0 and
    // not go negative.
    c->scroll = 1;
    tui_run_action(c.get(), ACT_SCROLL_DOWN, 0);
    EXPECT_EQ(c->scroll, 0);
    tui_run_action(c.get(), ACT_TOP, 0);
    tui_run_action(c.get(), ACT_BOTTOM, 0);
    EXPECT_EQ(c->scroll, 0);

    // Two thoughts, to show that the action opens the later one and leaves the earlier one folded.
    int t1 = c.add(ITEM_THOUGHT, "a");
    int t2 = c.add(ITEM_THOUGHT, "b", "");
    tui_run_action(c.get(), ACT_TOGGLE_THOUGHT, 0);
    EXPECT_EQ(c->items[t2].expanded, 1);
    EXPECT_STREQ(c->items[t2].title, "Thought");
    EXPECT_EQ(c->last_thought_item, t2);
    EXPECT_EQ(c->items[t1].expanded, 0);
    // Tool cards have their own last index, so the thoughts added before do not get in the way.
    int card = c.card("run_shell", "done", "x");
    tui_run_action(c.get(), ACT_TOGGLE_TOOL, 0);
    EXPECT_EQ(c->items[card].expanded, 1);
    EXPECT_EQ(c->last_tool_item, card);
    // The input was empty until now, so the inserted newline is all it holds.
    tui_run_action(c.get(), ACT_NEWLINE, 0);
    EXPECT_STREQ(c->input, "\n");
}

TEST(CommandsShared, IndentedNoticeLines)
{
    Cmds c;
    int from = c->item_count;
    // The text ends in a newline, which must not produce an empty fourth notice.
    tui_notice_lines(c.get(), ("a\n" + std::string(1000, 'x') + "\nb\n").c_str());
    std::vector<std::string> n = c.notices(from);
    ASSERT_EQ(n.size(), 3u);
    EXPECT_EQ(n[0], "  a");
    // A long line is cut: of 1000 characters 900 remain, plus the two blanks of indent that the
    // short lines show too.
    EXPECT_EQ(n[1].size(), 902u);
    EXPECT_EQ(n[2], "  b");
}

TEST(CommandsHandlers, SessionsRenameNewDelete)
{
    Cmds c;
    std::string first;
    {
        char name[128];
        agent_session_name(c.agent, name, sizeof name);
        // Kept as a string beyond the block, because /new changes which session the agent reports.
        first = name;
    }
    c.run("/new");
    char second[128];
    agent_session_name(c.agent, second, sizeof second);
    EXPECT_NE(first, second);
    c.run(("/session " + first).c_str());
    EXPECT_EQ(c.last(), "(switched to " + first + ")");
    c.run("/session no-such-session");
    EXPECT_EQ(c.last(), "Error: cannot switch to session 'no-such-session'");
    // The failed switch must leave the agent in the session chosen by the step before it.
    char now[128];
    agent_session_name(c.agent, now, sizeof now);
    EXPECT_EQ(first, now);
}

TEST(CommandsHandlers, ExportWritesBelowTheWorkspaceOrAtAnAbsolutePath)
{
    Cmds c;
    c.run("/export notes/out.md");
    // A relative path is joined to the workspace, and the notice gives the full result.
    std::string rel = c.ws() + "/notes/out.md";
    EXPECT_EQ(c.last(), "(exported to " + rel + ")");
    EXPECT_TRUE(kivtest::file_exists(rel));
    std::string abs = c.dir.at("elsewhere/x.md");
    c.run(("/export " + abs).c_str());
    EXPECT_TRUE(kivtest::file_exists(abs));
    // Without an argument the file goes to the exports folder under .agent.
    c.run("/export");
    EXPECT_TRUE(kivtest::file_exists(c.ws() + "/.agent/exports/s1.md"));
}

TEST(CommandsHandlers, ExportBelowTheAgentFolderNeverFollowsALink)
{
    // Links a cloned repository could plant: the exports folder pointing
    // outside, and the export file itself pointing at a file outside.
    struct Case {
        const char *name;
        bool folder_link;
    } cases[] = {{"folder", true}, {"file", false}};
    for (const Case &k : cases) {
        // Each case gets a new rig, since the link left by the first would make the second one's
        // mkdir fail.
        Cmds c;
        std::string outside = c.dir.at(std::string("outside-") + k.name);
        // In both cases a write that followed the link would end in this file: through the linked
        // folder, or through the linked s1.md.
        c.dir.write(std::string("outside-") + k.name + "/s1.md", "keep me");
        std::string exports = c.ws() + "/.agent/exports";
        if (k.folder_link) {
            ASSERT_EQ(symlink(outside.c_str(), exports.c_str()), 0);
        } else {
            ASSERT_EQ(mkdir(exports.c_str(), 0755), 0);
            ASSERT_EQ(symlink((outside + "/s1.md").c_str(), (exports + "/s1.md").c_str()), 0);
        }
        c.run("/export");
        EXPECT_EQ(c.last(), "Error: cannot write " + exports + "/s1.md") << k.name;
        // The error alone is not enough: opening the target for writing could empty it before the
        // export gives up, so its content is compared too.
        EXPECT_EQ(kivtest::read_file(outside + "/s1.md"), "keep me") << k.name;
        // A relative target elsewhere is still the user's to choose.
        c.run("/export notes/out.md");
        EXPECT_TRUE(kivtest::file_exists(c.ws() + "/notes/out.md")) << k.name;
    }
}

TEST(CommandsHandlers, DiffQuotesThePathAndNeedsGit)
{
    Cmds c;
    c.run("/diff");
    EXPECT_EQ(c.last(), "/diff needs a git repository");
    // Commits "a" and then changes the file to "b" without staging it, so there is exactly one
    // changed line to show. The identity is set in the repository, so the commit works on a
    // machine without a global one.
    if (system(("cd '" + c.ws() + "' && git init -q . && git config user.email t@e && git config user.name t && "
                "printf 'a\\n' > f.txt && git add f.txt && git commit -qm x && printf 'b\\n' > f.txt")
                   .c_str()) != 0)
        GTEST_SKIP() << "git is not usable here";
    // A path with a quote and a command substitution stays one argument.
    c.run("/diff f.txt'$(touch pwned)'");
    EXPECT_FALSE(kivtest::file_exists(c.ws() + "/pwned"));
    // Taken after the odd path was tried, so that the items from that call are not counted.
    int before = c->item_count;
    c.run("/diff f.txt");
    bool card = false;
    for (int i = before; i < c->item_count; i++)
        if (c->items[i].kind == ITEM_TOOL && strcmp(c->items[i].tool_name, "diff") == 0) {
            card = true;
            EXPECT_NE(strstr(c->items[i].text, "+b"), nullptr);
            EXPECT_STREQ(c->items[i].title, "git diff");
            EXPECT_EQ(c->items[i].expanded, 1);
        }
    EXPECT_TRUE(card);
    // Two blanks of indent, then git's short status " M": the blank first column means nothing is
    // staged, the M means the working file is modified.
    EXPECT_EQ(c.notices(before)[1], "   M f.txt");
}

// The view runs git unasked and outside the sandbox: nothing that the
// workspace's git files name runs for it.
TEST(CommandsHandlers, DiffRunsNoProgramTheWorkspaceNames)
{
    Cmds c;
    kivtest::TempDir outside;
    const std::string marker = outside.at("ran");
    // Both planted settings touch the same marker: a text converter chosen by .gitattributes, and
    // a file system monitor. They come after the commit, so the setup's own add and commit do not
    // create the marker.
    if (system(("cd '" + c.ws() + "' && git init -q . && git config user.email t@e && git config user.name t && "
                "printf 'a\\n' > f.txt && git add f.txt && git commit -qm x && printf 'b\\n' > f.txt && "
                "echo '* diff=conv' > .gitattributes && git config diff.conv.textconv 'touch " + marker + "; cat' && "
                "git config core.fsmonitor 'touch " + marker + "; false'")
                   .c_str()) != 0)
        GTEST_SKIP() << "git is not usable here";
    int before = c->item_count;
    c.run("/diff");
    // Has to be checked before the plain git diff at the end, which creates the marker on purpose.
    EXPECT_FALSE(kivtest::file_exists(marker));
    bool card = false;
    for (int i = before; i < c->item_count; i++)
        if (c->items[i].kind == ITEM_TOOL && strcmp(c->items[i].tool_name, "diff") == 0)
            card = strstr(c->items[i].text, "+b") != nullptr;
    // The change must still be shown; a view that printed nothing would pass the marker check as
    // well.
    EXPECT_TRUE(card);
    ASSERT_EQ(system(("cd '" + c.ws() + "' && git diff >/dev/null").c_str()), 0);
    EXPECT_TRUE(kivtest::file_exists(marker)) << "the plant does not run outside the guard";
}

TEST(CommandsHandlers, ThinkingDetailsAttachAndTodo)
{
    Cmds c;
    // Added before the command, to show that /thinking on also opens thoughts already in the
    // transcript.
    int t = c.add(ITEM_THOUGHT, "x");
    c.run("/thinking on");
    EXPECT_EQ(c.last(), "(thinking expanded by default)");
    EXPECT_EQ(c->items[t].expanded, 1);
    Settings s{};
    ASSERT_EQ(settings_load(&s), 0);
    EXPECT_EQ(s.show_thinking, 1);
    c.run("/details");
    EXPECT_EQ(c.last(), "tool details: expanded");
    c.run("/attach");
    EXPECT_EQ(c.last(), "No images picked. Usage: /attach <path>");
    c.run("/attach /no/such/file.png");
    // Finding the text at position 0 means the notice starts with it. The reason after "Error: "
    // is left open.
    EXPECT_EQ(c.last().rfind("Error: ", 0), 0u);
    c.run("/todo");
    EXPECT_EQ(c.last(), "(no tasks yet)");
    c->todo = strdup("[x] one\n[ ] two");
    c.run("/todo");
    // Tasks are listed one notice per line, so last() sees only the second.
    EXPECT_EQ(c.last(), "  [ ] two");
}

} // namespace

namespace {

TEST(CommandsExtensions, SkillsInitPluginsMcpAndAgents)
{
    Cmds c;
    c.run("/skills list");
    EXPECT_EQ(c.last().rfind("No skills. Add <dir>/SKILL.md", 0), 0u);
    c.dir.write("ws/.agent/skills/greet/SKILL.md",
                "---\nname: greet\ndescription: Say hello nicely\n---\nSay hello.\n");
    // The skill file was written after the rig was built, so it is found only by reading the
    // folders again.
    c.run("/skills reload");
    std::vector<std::string> n = c.notices();
    // One skill gives three notices: the reload result, the heading, and a line for the skill.
    // They are counted from the end because earlier notices are still in the list.
    EXPECT_EQ(n[n.size() - 3], "(skills reloaded: 1 found)");
    EXPECT_EQ(n[n.size() - 2], "Skills (1):");
    EXPECT_EQ(c.last().rfind("  greet ", 0), 0u);
    c.run("/skill greet the team");
    // The command leaves its prompt in cmd_prompt instead of showing it; the words after the
    // skill's name go in as the task.
    ASSERT_NE(c->cmd_prompt, nullptr);
    EXPECT_EQ(std::string(c->cmd_prompt).rfind("Use the \"greet\" skill for this task.", 0), 0u);
    EXPECT_NE(strstr(c->cmd_prompt, "the team"), nullptr);
    c.run("/skill nope");
    EXPECT_EQ(c.last(), "No skill named 'nope' (/skills lists them)");
    c.run("/init");
    // /init replaces the prompt that /skill left there.
    EXPECT_EQ(std::string(c->cmd_prompt).rfind("Analyze this repository and write an AGENTS.md", 0), 0u);

    c.run("/mcp");
    EXPECT_EQ(c.last().rfind("No MCP servers.", 0), 0u);
    c.run("/plugins");
    n = c.notices();
    // Second from the end, because another notice follows the one about trust.
    EXPECT_EQ(n[n.size() - 2], "Workspace not trusted (/plugins trust)");
    c.run("/plugins trust");
    // Trust is looked up in the settings by workspace path, so the command must have recorded it
    // there.
    EXPECT_TRUE(settings_workspace_trusted(c.ws().c_str()));
    n = c.notices();
    EXPECT_EQ(n[n.size() - 2], "Workspace trusted: .agent/plugins and .agent/mcp.json will load.");
    EXPECT_EQ(c.last().rfind("(extensions reloaded", 0), 0u);

    // The agents picker: Enter on the first row (a role) fills the input.
    ungetch('\r');
    // The picker reads its key inside this call, so Enter had to be queued beforehand; otherwise
    // nothing would end it.
    c.run("/agents");
    EXPECT_EQ(std::string(c->input).rfind("Use the ", 0), 0u);
    EXPECT_NE(strstr(c->input, " agent (task tool) to "), nullptr);
}

} // namespace
