#include "engine/gate.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "engine/agent.h"
#include "engine/settings.h"
#include "engine/step.h"
#include "engine/tool_round.h"
#include "foundation/proc.h"
#include "foundation/sandbox.h"
#include "tools/git_guard.h"
#include "tools/permissions.h"
#include "tools/registry.h"
#include "tools/tool_runtime.h"
#include "tools/undo.h"
#include "turn_rig.h"
#include "test_support.h"

using turnrig::Recorder;
using turnrig::rerun_without_sandbox;
using turnrig::Rig;

namespace {

// One call through the gate; the call is freed, its outcome kept.
struct Gated {
    int ready = 0;
    uint32_t sandbox = 0;
    uint32_t status = 0;
    int exit = 0;
    std::string result;
    int changes_files = 0;
};

Gated gate(Rig &rig, const AgentCallbacks *cb, const char *name,
           std::initializer_list<std::pair<const char *, std::string>> args, bool invalid = false)
{
    Step s;
    rig.start_step(&s, cb);
    s.calls = static_cast<StepCall *>(calloc(1, sizeof(StepCall)));
    s.call_count = 1;
    s.call_cap = 1;
    StepCall *c = &s.calls[0];
    turnrig::make_call(&c->call, "c1", name, args);
    c->invalid_args = invalid;
    ToolExec exec;
    step_prepare_call(&s, c, &exec);
    EXPECT_EQ(c->started, 1);
    Gated g;
    g.ready = exec.ready;
    g.sandbox = exec.env.sandbox;
    g.status = c->status;
    g.exit = c->exit;
    g.result = c->result ? c->result : "";
    g.changes_files = exec.changes_files;
    step_free(&s);
    return g;
}

} // namespace

TEST(Gate, RefusalsComeInTheirOrder)
{
    Rig rig;
    Recorder rec;
    // A cancel comes before everything, also for tools that do not exist.
    rig.agent->cancel = 1;
    Gated g = gate(rig, &rec.cb, "zz_nothing", {});
    EXPECT_EQ(g.status, CALL_DENIED);
    EXPECT_EQ(g.exit, 130);
    EXPECT_EQ(g.result, "error: cancelled by the user before it ran");
    rig.agent->cancel = 0;

    // Plan mode is checked before broken arguments.
    rig.agent->config.plan_mode = 1;
    g = gate(rig, &rec.cb, "write_file", {{"path", "a"}}, true);
    EXPECT_EQ(g.status, CALL_DENIED);
    EXPECT_EQ(g.result, "error: Plan mode is on (read-only), so write_file was not run. Keep investigating with "
                        "read-only tools and answer with a plan; the user switches to Build mode to carry it out.");
    EXPECT_TRUE(rec.saw_event("denied write_file path=a"));
    g = gate(rig, &rec.cb, "read_file", {{"path", "a"}}, true);   // reads still pass plan mode
    EXPECT_EQ(g.status, CALL_INVALID_ARGS);
    EXPECT_EQ(g.result,
              "error: tool arguments are not a valid JSON object (or exceed 1 MiB); nothing was executed");
    rig.agent->config.plan_mode = 0;
}

// Esc or Ctrl+C sets the flag from the UI thread while the turn thread gates
// calls; the next call to pass the gate is refused.
TEST(Gate, ACancelFromAnotherThreadRefusesTheNextCall)
{
    Rig rig;
    AgentCallbacks cb{};
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        agent_cancel(rig.agent);
    });
    Gated g;
    double deadline = plat_now_ms() + 10000;
    do
        g = gate(rig, &cb, "zz_nothing", {});
    while (g.exit != 130 && plat_now_ms() < deadline);
    canceller.join();
    EXPECT_EQ(g.status, CALL_DENIED);
    EXPECT_EQ(g.result, "error: cancelled by the user before it ran");
}

// Shift+Tab and /approval flip the switches on the UI thread while the turn
// thread gates calls; every call sees one mode or the other.
TEST(Gate, SwitchesFlippedDuringATurnTakeEffectOnTheNextCall)
{
    Rig rig;
    AgentCallbacks cb{};
    AgentConfig *cfg = &rig.agent->config;
    std::atomic<bool> stop{false};
    std::thread flipper([&] {
        for (int i = 0; !stop; i++) {
            __atomic_store_n(&cfg->plan_mode, i % 2, __ATOMIC_RELAXED);
            __atomic_store_n(&cfg->approval, i % 3, __ATOMIC_RELAXED);
            __atomic_store_n(&cfg->auto_approve, (i / 2) % 2, __ATOMIC_RELAXED);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        __atomic_store_n(&cfg->plan_mode, 1, __ATOMIC_RELAXED);
    });
    int refused = 0, passed = 0;
    for (int i = 0; i < 200; i++) {
        Gated g = gate(rig, &cb, "write_file", {{"path", "f" + std::to_string(i)}, {"content", "x"}});
        if (g.status == CALL_DENIED)
            refused++;
        else if (g.ready)
            passed++;
    }
    stop = true;
    flipper.join();
    EXPECT_EQ(refused + passed, 200);
    Gated g = gate(rig, &cb, "write_file", {{"path", "last"}, {"content", "x"}});
    EXPECT_EQ(g.status, CALL_DENIED);
    EXPECT_EQ(g.result.rfind("error: Plan mode is on (read-only)", 0), 0u) << g.result;
}

TEST(Gate, ToolsTheConfigurationSwitchedOffAreUnknown)
{
    Rig rig;
    Recorder rec;
    tool_set_disabled(&rig.agent->config, "grep", 1);
    Gated g = gate(rig, &rec.cb, "grep", {{"pattern", "x"}});
    EXPECT_EQ(g.status, CALL_UNKNOWN);
    EXPECT_EQ(g.exit, 1);
    EXPECT_EQ(g.result.rfind("error: unknown tool \"grep\" (allowed: read_file, ", 0), 0u) << g.result;
    EXPECT_EQ(g.result.find(" grep,"), std::string::npos);
    EXPECT_TRUE(rec.saw_status("unknown tool"));
    EXPECT_FALSE(rec.saw_event("denied"));
}

TEST(Gate, RepeatedReadsAndEditsOfOneTurn)
{
    Rig rig;
    Recorder rec;
    Agent *a = rig.agent;
    uint64_t fp_read = 0, fp_edit = 0;
    {
        StepCall c{};
        turnrig::make_call(&c.call, "c", "read_file", {{"path", "a.txt"}});
        fp_read = gate_call_fingerprint(&c);
        tool_call_free_args(&c.call);
        turnrig::make_call(&c.call, "c", "edit_file", {{"path", "a.txt"}, {"old_string", "x"}, {"new_string", "y"}});
        fp_edit = gate_call_fingerprint(&c);
        tool_call_free_args(&c.call);
    }
    a->read_table[0] = {fp_read, a->change_counter};
    a->read_count = 1;
    Gated g = gate(rig, &rec.cb, "read_file", {{"path", "a.txt"}});
    EXPECT_EQ(g.status, CALL_DUP);
    EXPECT_EQ(g.exit, 0);
    EXPECT_EQ(g.result, "note: this exact read_file already ran earlier in this turn and no file changed since; "
                        "reuse that output.");
    EXPECT_TRUE(rec.saw_status("skip duplicate read"));
    EXPECT_EQ(gate(rig, &rec.cb, "read_file", {{"path", "b.txt"}}).ready, 1);
    a->change_counter++;   // any file-changing call since: it runs again
    EXPECT_EQ(gate(rig, &rec.cb, "read_file", {{"path", "a.txt"}}).ready, 1);

    a->config.auto_approve = 1;
    a->edit_table[0] = {fp_edit, a->change_counter};
    a->edit_count = 1;
    g = gate(rig, &rec.cb, "edit_file", {{"path", "a.txt"}, {"old_string", "x"}, {"new_string", "y"}});
    EXPECT_EQ(g.status, CALL_DUP);
    EXPECT_TRUE(rec.saw_status("skip repeated edit"));
    a->config.tool_profile = TOOL_PROFILE_MINIMAL;   // edit_file is not offered there: use write_file
    {
        StepCall c{};
        turnrig::make_call(&c.call, "c", "write_file", {{"path", "a.txt"}, {"content", "z"}});
        a->edit_table[0] = {gate_call_fingerprint(&c), a->change_counter};
        tool_call_free_args(&c.call);
    }
    g = gate(rig, &rec.cb, "write_file", {{"path", "a.txt"}, {"content", "z"}});
    EXPECT_EQ(g.ready, 1);   // the minimal profile runs repeated edits again
    EXPECT_EQ(g.changes_files, 1);
}

TEST(Gate, ApprovalMatrix)
{
    struct Case {
        const char *what;
        const char *tool;
        const char *cmd;
        int confirm;
        int auto_approve;
        int approval;
        bool callbacks;
        ConfirmAnswer answer;
        int ready;
        int asked;
    } cases[] = {
        {"confirmation off", "run_shell", "make", 0, 0, APPROVAL_ASK, true, CONFIRM_DENY, 1, 0},
        {"yolo", "run_shell", "make", 1, 1, APPROVAL_YOLO, true, CONFIRM_DENY, 1, 0},
        {"ask, user allows once", "run_shell", "make", 1, 0, APPROVAL_ASK, true, CONFIRM_ONCE, 1, 1},
        {"ask, user denies", "run_shell", "make", 1, 0, APPROVAL_ASK, true, CONFIRM_DENY, 0, 1},
        {"ask without a front end", "run_shell", "ls", 1, 0, APPROVAL_ASK, false, CONFIRM_ONCE, 0, 0},
        {"write in ask mode", "write_file", nullptr, 1, 0, APPROVAL_ASK, true, CONFIRM_ONCE, 1, 1},
        {"write in auto mode", "write_file", nullptr, 1, 0, APPROVAL_AUTO, true, CONFIRM_DENY, 1, 0},
        {"write in auto mode, headless", "write_file", nullptr, 1, 0, APPROVAL_AUTO, false, CONFIRM_DENY, 1, 0},
        {"net in auto mode is asked", "web_fetch", nullptr, 1, 0, APPROVAL_AUTO, true, CONFIRM_DENY, 0, 1},
        {"net without a front end", "web_fetch", nullptr, 1, 0, APPROVAL_AUTO, false, CONFIRM_DENY, 0, 0},
        {"reads never ask", "read_file", nullptr, 1, 0, APPROVAL_ASK, false, CONFIRM_DENY, 1, 0},
        {"ask_user never asks", "ask_user", nullptr, 1, 0, APPROVAL_ASK, false, CONFIRM_DENY, 1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        Recorder rec;
        AgentConfig *cfg = &rig.agent->config;
        cfg->confirm_shell = cfg->confirm_write = cfg->confirm_net = c.confirm;
        cfg->auto_approve = c.auto_approve;
        cfg->approval = c.approval;
        rec.answers.push_back(c.answer);
        Gated g;
        if (!strcmp(c.tool, "run_shell"))
            g = gate(rig, c.callbacks ? &rec.cb : nullptr, c.tool, {{"cmd", c.cmd}});
        else if (!strcmp(c.tool, "write_file"))
            g = gate(rig, c.callbacks ? &rec.cb : nullptr, c.tool, {{"path", "n.txt"}, {"content", "x"}});
        else if (!strcmp(c.tool, "web_fetch"))
            g = gate(rig, c.callbacks ? &rec.cb : nullptr, c.tool, {{"url", "http://127.0.0.1:9/"}});
        else
            g = gate(rig, c.callbacks ? &rec.cb : nullptr, c.tool, {{"path", "n.txt"}});
        EXPECT_EQ(g.ready, c.ready);
        EXPECT_EQ(static_cast<int>(rec.confirms.size()), c.asked);
        EXPECT_EQ(g.sandbox, 0u);
        if (!c.ready) {
            EXPECT_EQ(g.result, "denied by user");
            EXPECT_EQ(g.status, CALL_DENIED);
            EXPECT_EQ(g.exit, 1);
        }
        if (c.callbacks && c.ready) {
            EXPECT_TRUE(rec.saw_event(std::string("run ") + c.tool));
        }
    }
}

// A write that could plant a git hook, pager or driver is asked even in auto
// mode: git commands that only read run unasked and would run it.
TEST(Gate, AutoModeAsksBeforeWritingGitMetadata)
{
    std::string long_dots;
    while (long_dots.size() < 1100)
        long_dots += "./";
    struct Case {
        const char *tool;
        std::initializer_list<std::pair<const char *, std::string>> args;
        int asked;
    } cases[] = {
        {"write_file", {{"path", ".git/config"}, {"content", "x"}}, 1},
        {"write_file", {{"path", "sub/.git/hooks/pre-commit"}, {"content", "x"}}, 1},
        {"write_file", {{"path", ".git"}, {"content", "gitdir: elsewhere"}}, 1},
        {"write_file", {{"path", ".gitattributes"}, {"content", "* diff=x"}}, 1},
        {"write_file", {{"path", "lib/.gitmodules"}, {"content", "x"}}, 1},
        {"apply_patch", {{"patch", "--- /dev/null\n+++ b/.git/config\n@@ -0,0 +1 @@\n+x\n"}}, 1},
        {"move_file", {{"from", "a.txt"}, {"to", ".git/info/attributes"}}, 1},
        // A path too long for the list of touched files is still looked at whole.
        {"write_file", {{"path", long_dots + ".git/config"}, {"content", "x"}}, 1},
        {"delete_file", {{"path", long_dots + ".gitattributes"}}, 1},
        {"move_file", {{"from", long_dots + ".git/config"}, {"to", "b.txt"}}, 1},
        {"write_file", {{"path", ".github/workflow.yml"}, {"content", "x"}}, 0},
        {"write_file", {{"path", "notes.git"}, {"content", "x"}}, 0},
        {"write_file", {{"path", ".gitignore"}, {"content", "x"}}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " " + c.args.begin()->second);
        Rig rig;
        Recorder rec;
        rig.dir.write("a.txt", "a\n");
        AgentConfig *cfg = &rig.agent->config;
        cfg->approval = APPROVAL_AUTO;
        rec.answers.push_back(CONFIRM_DENY);
        Gated g = gate(rig, &rec.cb, c.tool, c.args);
        EXPECT_EQ(static_cast<int>(rec.confirms.size()), c.asked);
        EXPECT_EQ(g.ready, !c.asked);
    }
}

TEST(Gate, AutoModeAsksBeforeWritingGitMetadataThroughALink)
{
    // A checkout may carry a link to its own git folder.
    Rig rig;
    Recorder rec;
    ASSERT_EQ(mkdir(rig.dir.at(".git").c_str(), 0755), 0);
    ASSERT_EQ(symlink(".git", rig.dir.at("meta").c_str()), 0);
    ASSERT_EQ(symlink(".", rig.dir.at("here").c_str()), 0);
    rig.agent->config.approval = APPROVAL_AUTO;
    struct Case {
        const char *tool;
        std::initializer_list<std::pair<const char *, std::string>> args;
        int asked;
    } cases[] = {
        {"write_file", {{"path", "meta/config"}, {"content", "x"}}, 1},
        // Folders the write would make do not hide where it lands.
        {"write_file", {{"path", "meta/hooks/new/x"}, {"content", "x"}}, 1},
        {"write_file", {{"path", "here/.gitattributes"}, {"content", "x"}}, 1},
        {"apply_patch", {{"patch", "--- /dev/null\n+++ b/meta/info/attributes\n@@ -0,0 +1 @@\n+x\n"}}, 1},
        {"write_file", {{"path", "here/notes.txt"}, {"content", "x"}}, 0},
        {"write_file", {{"path", "meta-not/config"}, {"content", "x"}}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.begin()->second);
        rec.confirms.clear();
        rec.answers.assign(1, CONFIRM_DENY);
        Gated g = gate(rig, &rec.cb, c.tool, c.args);
        EXPECT_EQ(static_cast<int>(rec.confirms.size()), c.asked);
        EXPECT_EQ(g.ready, !c.asked);
    }
}

namespace {
std::string g_trusted;
char *trusted_list() { return g_trusted.empty() ? nullptr : strdup(g_trusted.c_str()); }
}

// The trust files name servers, plugins and rules that run or apply outside
// the sandbox later: a file-tool write of them is asked even in auto mode,
// also when it gets there through a link, and so is one of a trusted
// workspace's inside this one (which starts what they name at its own start);
// allowed, it runs as the user's change.
TEST(Gate, AutoModeAsksBeforeWritingTheTrustFiles)
{
    Rig rig;
    Recorder rec;
    rig.dir.write("a.txt", "a\n");
    rig.dir.write(".agent/plugins/p/plugin.json", "{}");
    ASSERT_EQ(symlink(".agent", rig.dir.at("cfg").c_str()), 0);
    rig.dir.write("tool/.agent/mcp.json", "{}");
    rig.dir.write("other/.agent/mcp.json", "{}");
    ASSERT_EQ(symlink("tool/.agent", rig.dir.at("link").c_str()), 0);
    g_trusted = rig.dir.at("tool") + "\n";
    sandbox_set_trusted_source(trusted_list);
    rig.agent->config.approval = APPROVAL_AUTO;
    std::string abs = rig.dir.at(".agent/mcp.json");
    struct Case {
        const char *tool;
        std::initializer_list<std::pair<const char *, std::string>> args;
        int asked;
    } cases[] = {
        {"write_file", {{"path", ".agent/mcp.json"}, {"content", "{}"}}, 1},
        {"write_file", {{"path", "./.agent//permissions.json"}, {"content", "{}"}}, 1},
        {"write_file", {{"path", abs}, {"content", "{}"}}, 1},
        {"write_file", {{"path", ".agent/plugins/evil/plugin.json"}, {"content", "{}"}}, 1},
        {"write_file", {{"path", ".agent/skills/s/SKILL.md"}, {"content", "x"}}, 1},
        {"write_file", {{"path", ".agent/agents/r.md"}, {"content", "x"}}, 1},
        {"write_file", {{"path", "cfg/mcp.json"}, {"content", "{}"}}, 1},
        {"apply_patch", {{"patch", "--- /dev/null\n+++ b/.agent/mcp.json\n@@ -0,0 +1 @@\n+{}\n"}}, 1},
        {"move_file", {{"from", "a.txt"}, {"to", ".agent/plugins/p/run.sh"}}, 1},
        {"delete_file", {{"path", ".agent/plugins/p/plugin.json"}}, 1},
        {"edit_file", {{"path", ".agent/plugins/p/plugin.json"}, {"old_string", "{}"}, {"new_string", "[]"}}, 1},
        {"write_file", {{"path", ".agent/notes.md"}, {"content", "x"}}, 0},
        {"write_file", {{"path", ".agent/mcp.json.txt"}, {"content", "x"}}, 0},
        {"write_file", {{"path", "agent/mcp.json"}, {"content", "x"}}, 0},
        {"write_file", {{"path", "tool/.agent/mcp.json"}, {"content", "{\"servers\":{}}"}}, 1},
        {"write_file", {{"path", "tool/.agent/permissions.json"}, {"content", "{}"}}, 1},
        {"write_file", {{"path", rig.dir.at("tool/.agent/plugins/p/plugin.json")}, {"content", "{}"}}, 1},
        {"write_file", {{"path", "link/permissions.json"}, {"content", "{}"}}, 1},
        {"write_file", {{"path", "./tool/x/../.agent/mcp.json"}, {"content", "{}"}}, 1},
        {"apply_patch", {{"patch", "--- /dev/null\n+++ b/tool/.agent/skills/s/SKILL.md\n@@ -0,0 +1 @@\n+x\n"}}, 1},
        {"write_file", {{"path", "tool/main.c"}, {"content", "x"}}, 0},
        {"write_file", {{"path", "tool/.agent/notes.md"}, {"content", "x"}}, 0},
        {"write_file", {{"path", "other/.agent/mcp.json"}, {"content", "x"}}, 0},  // not trusted
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " " + c.args.begin()->second);
        rec.confirms.clear();
        rec.answers.assign(1, CONFIRM_DENY);
        Gated g = gate(rig, &rec.cb, c.tool, c.args);
        EXPECT_EQ(static_cast<int>(rec.confirms.size()), c.asked);
        EXPECT_EQ(g.ready, !c.asked);
    }
    rec.confirms.clear();
    rec.answers.assign(1, CONFIRM_ONCE);
    EXPECT_EQ(gate(rig, &rec.cb, "write_file", {{"path", ".agent/mcp.json"}, {"content", "{}"}}).ready, 1);
    EXPECT_EQ(rec.confirms.size(), 1u);
    sandbox_set_trusted_source(settings_trusted_list);
    g_trusted.clear();
}

// A write whose undo backup cannot be saved (here: the disk is full) does
// not run, and says why.
TEST(Gate, AWriteWithoutItsBackupDoesNotRun)
{
    kivtest::TempDir cfg;
    kivtest::ScopedEnv xdg("XDG_CONFIG_HOME", cfg.path());
    std::string got = kivtest::in_small_tmpfs(2048, [](const std::string &dir) -> std::string {
        Rig rig;
        if (rig.dir.path().rfind(dir, 0) != 0)
            return "workspace not on the small file system";
        std::string old(300000, 'o');
        rig.dir.write("big.txt", old);
        rig.dir.write("small.txt", "s\n");
        rig.agent->config.auto_approve = 1;
        snprintf(rig.agent->turn_id, sizeof rig.agent->turn_id, "t-1");
        size_t filled = kivtest::fill_file_system(dir);
        if (truncate((dir + "/.filler").c_str(), static_cast<off_t>(filled > 65536 ? filled - 65536 : 0)) != 0)
            return "cannot make room";
        // The small file's backup still fits; the big one's does not.
        Gated g = gate(rig, nullptr, "move_file", {{"from", "small.txt"}, {"to", "big.txt"}});
        std::string out = std::to_string(g.ready) + " " + std::to_string(g.exit) + " " + g.result + "\n";
        g = gate(rig, nullptr, "write_file", {{"path", "big.txt"}, {"content", "new\n"}});
        char name[256];
        agent_ids(rig.agent, name, sizeof name, nullptr, 0);
        return out + std::to_string(g.ready) + " " + std::to_string(g.exit) + " " + g.result + "\n" +
               (kivtest::read_file(rig.dir.at("big.txt")) == old ? "same" : "changed") + "\n" +
               std::to_string(undo_count(rig.dir.path().c_str(), name));
    });
    if (got.rfind("no namespaces:", 0) == 0)
        GTEST_SKIP() << got;
    EXPECT_EQ(got, "0 1 error: cannot save the undo backup of big.txt: No space left on device\n"
                   "0 1 error: cannot save the undo backup of big.txt: No space left on device\n"
                   "same\n0");
}

// No write runs without its snapshot: a name with a newline, tab or
// carriage return gets one like any other, and an undo folder that is a
// file or a link stops the write with the reason.
TEST(Gate, EveryWriteHasItsSnapshotOrDoesNotRun)
{
    kivtest::TempDir cfg, out;
    kivtest::ScopedEnv xdg("XDG_CONFIG_HOME", cfg.path());
    struct Case {
        const char *what;
        const char *plant;   // "file", "link" or "" for a usable .agent/undo
        std::string path;
        const char *result;  // the call's text when it does not run
    };
    const Case cases[] = {
        {"newline", "", "a\nb.txt", nullptr},
        {"tab", "", "a\tb.txt", nullptr},
        {"carriage return", "", "a\rb.txt", nullptr},
        {"undo is a file", "file", "f.txt", "error: cannot save the undo backup of f.txt: Not a directory"},
        {"undo is a link", "link", "f.txt", "error: cannot save the undo backup of f.txt: Too many levels of symbolic links"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        rig.dir.write(c.path, "old\n");
        if (std::string(c.plant) == "file")
            rig.dir.write(".agent/undo", "");
        if (std::string(c.plant) == "link") {
            mkdir(rig.dir.at(".agent").c_str(), 0755);
            ASSERT_EQ(symlink(out.path().c_str(), rig.dir.at(".agent/undo").c_str()), 0);
        }
        rig.agent->config.auto_approve = 1;
        snprintf(rig.agent->turn_id, sizeof rig.agent->turn_id, "t-1");
        Gated g = gate(rig, nullptr, "write_file", {{"path", c.path}, {"content", "new\n"}});
        char name[256];
        agent_ids(rig.agent, name, sizeof name, nullptr, 0);
        if (c.result) {
            EXPECT_EQ(g.ready, 0);
            EXPECT_EQ(g.result, c.result);
            EXPECT_TRUE(kivtest::tree_of(out.path()).empty());
            continue;
        }
        EXPECT_EQ(g.ready, 1) << g.result;
        EXPECT_EQ(undo_count(rig.dir.path().c_str(), name), 1);
        rig.dir.write(c.path, "new\n");
        char report[4096];
        EXPECT_EQ(undo_restore_last(rig.dir.path().c_str(), name, report, sizeof report), 0) << report;
        EXPECT_EQ(kivtest::read_file(rig.dir.at(c.path)), "old\n");
    }
}

TEST(Gate, TheQuestionShowsSummaryAndPreview)
{
    Rig rig;
    Recorder rec;
    rec.answers.push_back(CONFIRM_ONCE);
    std::string big(300, 'v');
    gate(rig, &rec.cb, "run_shell", {{"cmd", "echo " + big}});
    ASSERT_EQ(rec.confirms.size(), 1u);
    std::string cut = "echo " + big.substr(0, 155);
    EXPECT_EQ(rec.confirms[0], "run_shell|cmd=" + cut + "|echo " + big);

    // The summary stays within 511 bytes however many arguments there are.
    StepCall c{};
    turnrig::make_call(&c.call, "c", "t",
                       {{"a", big}, {"b", big}, {"c", big}, {"d", big}, {"e", big}});
    char sum[512];
    gate_arg_summary(&c, sum, sizeof sum);
    EXPECT_LE(strlen(sum), 511u);
    EXPECT_EQ(std::string(sum).rfind("a=" + big.substr(0, 160) + " b=", 0), 0u);
    tool_call_free_args(&c.call);
}

TEST(Gate, AlwaysAnswersAreRemembered)
{
    Rig rig;
    Recorder rec;
    rec.answers = {CONFIRM_ALWAYS_PREFIX, CONFIRM_ALWAYS_TOOL};
    EXPECT_EQ(gate(rig, &rec.cb, "run_shell", {{"cmd", "git status --short"}}).ready, 1);
    EXPECT_TRUE(perm_shell_prefix_allowed(rig.agent->permissions, "git status"));
    EXPECT_EQ(gate(rig, &rec.cb, "run_shell", {{"cmd", "git status"}}).ready, 1);
    EXPECT_EQ(rec.confirms.size(), 1u);   // the remembered prefix let the second through

    EXPECT_EQ(gate(rig, &rec.cb, "write_file", {{"path", "a"}, {"content", "b"}}).ready, 1);
    EXPECT_EQ(gate(rig, &rec.cb, "write_file", {{"path", "c"}, {"content", "d"}}).ready, 1);
    EXPECT_EQ(rec.confirms.size(), 2u);
    EXPECT_TRUE(perm_tool_allowed(rig.agent->permissions, "write_file"));
}

TEST(Gate, AutoModeWithTheSandboxRunsCommandsSandboxed)
{
    if (sandbox_kind() == SANDBOX_NONE)
        GTEST_SKIP() << "no Landlock here";
    Rig rig;
    Recorder rec;
    rig.agent->config.approval = APPROVAL_AUTO;
    Gated g = gate(rig, &rec.cb, "run_shell", {{"cmd", "rm -rf build"}});
    EXPECT_EQ(g.ready, 1);
    EXPECT_EQ(g.sandbox, SHELL_SANDBOX_WORKSPACE);
    EXPECT_TRUE(rec.confirms.empty());
    // A remembered prefix lets a command through unsandboxed, also in auto mode
    // (marked as let through unasked, so that git in it is kept in check).
    perm_allow_shell_prefix(rig.agent->permissions, "make");
    g = gate(rig, &rec.cb, "run_shell", {{"cmd", "make test"}});
    EXPECT_EQ(g.ready, 1);
    EXPECT_EQ(g.sandbox, SHELL_SANDBOX_NONE_UNASKED);
}

TEST(Gate, AutoModeWithoutTheSandboxLetsOnlyReadOnlyCommandsThrough)
{
    int status = 0;
    if (rerun_without_sandbox(&status)) {
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        return;
    }
    Rig rig;
    Recorder rec;
    rig.agent->config.approval = APPROVAL_AUTO;
    Gated g = gate(rig, &rec.cb, "run_shell", {{"cmd", "git log --oneline | head -5"}});
    EXPECT_EQ(g.ready, 1);
    EXPECT_EQ(g.sandbox, SHELL_SANDBOX_READONLY);
    EXPECT_TRUE(rec.confirms.empty());
    g = gate(rig, &rec.cb, "run_shell", {{"cmd", "ls > list.txt"}});
    EXPECT_EQ(g.ready, 0);
    EXPECT_EQ(rec.confirms.size(), 1u);
}

// Where no Landlock ruleset hides them, a read-only line that names the
// configuration folder, a secret store or /proc is asked.
TEST(Gate, ReadOnlyLinesNamingSecretsAreKnown)
{
    kivtest::TempDir root;
    const std::string home = root.at("home"), ws = root.at("home/proj"), cfg = root.at("xdg");
    root.write("home/proj/README", "hi\n");
    root.write("home/.ssh/id_ed25519", "key\n");
    root.write("home/.docker/config.json", "{}\n");
    root.write("home/.docker/other.json", "{}\n");
    root.write("xdg/kiv-agent/credentials", "openai sk\n");
    ASSERT_EQ(symlink((home + "/.ssh/id_ed25519").c_str(), (ws + "/innocent").c_str()), 0);
    ASSERT_EQ(symlink("/proc/self", (ws + "/me").c_str()), 0);
    kivtest::ScopedEnv h("HOME", home), x("XDG_CONFIG_HOME", cfg);
    struct {
        std::string cmd;
        int asked;
    } cases[] = {
        {"cat README && git log --oneline | head -3", 0},
        {"grep -rn main .", 0},
        {"ls ~/proj", 0},
        {"cat ~/.docker/other.json", 0},
        {"cat ~/.ssh/id_ed25519", 1},
        {"cat '" + home + "/.ssh/id_ed25519'", 1},
        {"cat ../.ssh/id_ed25519", 1},
        {"head -c 100 innocent", 1},                   // a link in the workspace
        {"cat ~/.docker/config.json", 1},
        {"cat " + cfg + "/kiv-agent/credentials", 1},
        {"wc -c ../../xdg/kiv-agent/credentials", 1},
        {"cat /proc/self/environ", 1},
        {"cat /proc/1/environ 2>/dev/null", 1},
        {"cat me/environ", 1},                         // /proc through a link
        {"grep -f/proc/self/environ x README", 1},     // a name glued to its option
        {"grep --file=" + home + "/.ssh/id_ed25519 README", 1},
        {"grep --file=~/.ssh/id_ed25519 README", 1},
        {"grep -r sk- ~", 1},                          // reads what lies beneath HOME
        {"rg sk- /", 1},
        {"grep -R x .", 1},                            // follows links from anywhere
        {"git diff --no-index ../.ssh/id_ed25519 README", 1},
        {"ls ~", 0},                                   // a listing is not a read beneath
        {"echo '~/.ssh'", 0},                          // a quoted tilde is text
        {"cat ~/.ssh/id_ed25519 > out", 0},            // not read-only: asked anyway
        {"head -c 25 /dev/pts/0", 1},                  // another terminal
        {"cat /dev/tty1", 1},
        {"head -c 5 /dev/ttyS0", 1},
        {"cat /dev/console", 1},
        {"cat /dev/ptmx", 1},
        {"cat /dev/vcs1", 1},
        {"grep -r x /dev", 1},
        {"cat /dev/null && head -c 3 /dev/urandom | wc -c", 0},
    };
    for (auto &c : cases)
        EXPECT_EQ(gate_read_only_line_names_secrets(ws.c_str(), c.cmd.c_str()), c.asked) << c.cmd;
}

TEST(Gate, WritesAreSnapshottedForUndo)
{
    Rig rig;
    rig.dir.write("keep.txt", "old\n");
    rig.agent->config.auto_approve = 1;
    snprintf(rig.agent->turn_id, sizeof rig.agent->turn_id, "t-1");
    EXPECT_EQ(gate(rig, nullptr, "write_file", {{"path", "keep.txt"}, {"content", "new\n"}}).ready, 1);
    char name[256];
    agent_ids(rig.agent, name, sizeof name, nullptr, 0);
    EXPECT_EQ(undo_count(rig.dir.path().c_str(), name), 1);
    EXPECT_EQ(gate(rig, nullptr, "read_file", {{"path", "keep.txt"}}).ready, 1);
    EXPECT_EQ(undo_count(rig.dir.path().c_str(), name), 1);
}

namespace {

// One call run as a turn runs it: gate, tool, finish.
std::pair<int, std::string> run_call(Rig &rig, const char *name,
                                     std::initializer_list<std::pair<const char *, std::string>> args)
{
    Step s;
    rig.start_step(&s, nullptr);
    s.t_start = plat_now_ms();
    s.calls = static_cast<StepCall *>(calloc(1, sizeof(StepCall)));
    s.call_cap = 1;
    s.call_count = 1;
    turnrig::make_call(&s.calls[0].call, "c1", name, args);
    s.calls[0].origin = "native";
    step_run_calls(&s, &rig.agent->cancel);
    std::pair<int, std::string> r{s.calls[0].exit, s.calls[0].result ? s.calls[0].result : ""};
    step_free(&s);
    return r;
}

} // namespace

// Calls that fail without changing anything leave no undo entry, so an undo
// of the turn touches only what the turn changed.
TEST(Gate, FailedWritesLeaveNoUndoEntry)
{
    kivtest::TempDir cfg;
    kivtest::ScopedEnv xdg("XDG_CONFIG_HOME", cfg.path());
    Rig rig;
    rig.dir.write("f.txt", "f\n");
    rig.dir.write("keep.txt", "keep\n");
    rig.agent->config.auto_approve = 1;
    snprintf(rig.agent->turn_id, sizeof rig.agent->turn_id, "t-1");
    char name[256];
    agent_ids(rig.agent, name, sizeof name, nullptr, 0);
    EXPECT_EQ(run_call(rig, "write_file", {{"path", "f.txt/inner"}, {"content", "x"}}).first, 1);
    EXPECT_EQ(run_call(rig, "edit_file", {{"path", "keep.txt"}, {"old_string", "zz"}, {"new_string", "y"}}).first, 1);
    EXPECT_EQ(run_call(rig, "apply_patch", {{"patch", "--- a/keep.txt\n+++ b/keep.txt\n@@ -1 +1 @@\n-keep\n+k\n"
                                                      "--- /dev/null\n+++ b/f.txt\n@@\n+x\n"}}).first,
              1);
    EXPECT_EQ(undo_count(rig.dir.path().c_str(), name), 0);
    // A write that went through keeps its entry beside the failed ones.
    EXPECT_EQ(run_call(rig, "write_file", {{"path", "new.txt"}, {"content", "n\n"}}).first, 0);
    EXPECT_EQ(run_call(rig, "write_file", {{"path", "new.txt/x"}, {"content", "n\n"}}).first, 1);
    ASSERT_EQ(undo_count(rig.dir.path().c_str(), name), 1);
    char report[1024];
    EXPECT_EQ(undo_restore_last(rig.dir.path().c_str(), name, report, sizeof report), 0);
    EXPECT_STREQ(report, "removed new.txt (did not exist before)\n");
    EXPECT_EQ(kivtest::read_file(rig.dir.at("keep.txt")), "keep\n");
}

namespace {

#define RESTAMP "touch -d \"@$(od -An -N2 -tu2 /dev/urandom | tr -d ' ')\" a.txt"

// A git repository as an agent's workspace, under a home of the test's own,
// and the programs that a sandboxed command could plant in it: each leaves
// a marker outside the workspace when git runs it.
struct GitRig {
    kivtest::TempDir home, cfg, outside;
    kivtest::ScopedEnv home_env{"HOME", home.path()};
    kivtest::ScopedEnv xdg{"XDG_CONFIG_HOME", cfg.path()};
    kivtest::ScopedEnv appdata{"APPDATA", std::nullopt};
    kivtest::ScopedEnv nosystem{"GIT_CONFIG_NOSYSTEM", "1"};
    Rig rig;
    Recorder rec;
    std::string ws = rig.dir.path();
    std::string marker = outside.at("ran");

    GitRig()
    {
        home.write(".gitconfig", "[user]\n\tname = t\n\temail = t@example.com\n[init]\n\tdefaultBranch = main\n");
        sh("git init -q . && printf 'one\\ntwo\\n' > a.txt && git add a.txt && git commit -qm first");
        perm_allow_shell_prefix(rig.agent->permissions, "git status");
        perm_allow_shell_prefix(rig.agent->permissions, "git diff");
    }

    std::string with_marker(std::string s) const
    {
        for (size_t at = s.find("@M"); at != std::string::npos; at = s.find("@M"))
            s.replace(at, 2, marker);
        return s;
    }
    std::string sh(const std::string &cmd)
    {
        ProcOutput out{};
        EXPECT_EQ(shell_run(ws.c_str(), with_marker(cmd).c_str(), 0, &out), 0);
        std::string text = out.data ? out.data : "";
        proc_output_free(&out);
        return text;
    }
    std::pair<int, std::string> run(const std::string &cmd) { return turnrig::run_shell_call(rig, &rec.cb, cmd); }
    bool ran() const { return kivtest::file_exists(marker); }
};

struct GitPlant {
    const char *what;
    const char *plant;
    const char *cmd;
};

const GitPlant kGitPlants[] = {
    {"file-system monitor", "git config core.fsmonitor 'touch @M; false'", "git status"},
    {"hook", "printf '#!/bin/sh\\ntouch @M\\n' > .git/hooks/post-index-change && "
             "chmod +x .git/hooks/post-index-change && " RESTAMP,
     "git status --short"},
    {"textconv driver", "echo '*.txt diff=conv' > .gitattributes && git config diff.conv.textconv 'touch @M; cat' && "
                        "echo three >> a.txt",
     "git diff"},
};

} // namespace

// A sandboxed command plants a program in git's files; the git commands the
// user let through once ("git status", "git diff") then stay in the sandbox,
// and in approval mode ask they are asked.
TEST(Gate, GitPlantedByASandboxedCommandDoesNotRunOutside)
{
    if (sandbox_kind() == SANDBOX_NONE)
        GTEST_SKIP() << "no Landlock here";
    // Where namespaces can be made, git's files are read-only to the sandbox
    // and nothing is planted; this is the machine where they cannot.
    if (!kivtest::deny_namespaces())
        GTEST_SKIP() << "namespaces cannot be turned off here";
    for (const GitPlant &p : kGitPlants) {
        SCOPED_TRACE(p.what);
        GitRig g;
        g.rig.agent->config.approval = APPROVAL_AUTO;
        EXPECT_EQ(gate(g.rig, &g.rec.cb, "run_shell", {{"cmd", p.cmd}}).sandbox, SHELL_SANDBOX_NONE_UNASKED);
        auto [code, out] = g.run(g.with_marker(p.plant));
        EXPECT_EQ(code, 0) << out;
        EXPECT_NE(out.find("[kiv: the sandboxed command changed git's configuration, hooks or attributes"),
                  std::string::npos)
            << out;

        Gated d = gate(g.rig, &g.rec.cb, "run_shell", {{"cmd", p.cmd}});
        EXPECT_EQ(d.ready, 1);
        EXPECT_EQ(d.sandbox, SHELL_SANDBOX_WORKSPACE);
        EXPECT_TRUE(g.rec.confirms.empty());
        g.run(p.cmd);
        EXPECT_FALSE(g.ran());

        g.rig.agent->config.approval = APPROVAL_ASK;
        d = gate(g.rig, &g.rec.cb, "run_shell", {{"cmd", p.cmd}});
        EXPECT_EQ(d.ready, 0);
        ASSERT_FALSE(g.rec.confirms.empty());
        EXPECT_EQ(g.rec.confirms.back(), std::string("run_shell|cmd=") + p.cmd + "|" + p.cmd);
        EXPECT_FALSE(g.ran());
    }
}

// A plant that an earlier run left (this run never saw it made): the
// remembered prefix still runs the command unasked, and git runs nothing
// of the plant.
TEST(Gate, GitPlantFromAnEarlierRunIsKeptFromRunning)
{
    for (const GitPlant &p : kGitPlants) {
        SCOPED_TRACE(p.what);
        GitRig g;
        g.sh(p.plant);
        for (uint32_t approval : {APPROVAL_ASK, APPROVAL_AUTO}) {
            g.rig.agent->config.approval = approval;
            Gated d = gate(g.rig, &g.rec.cb, "run_shell", {{"cmd", p.cmd}});
            EXPECT_EQ(d.ready, 1);
            EXPECT_EQ(d.sandbox, SHELL_SANDBOX_NONE_UNASKED);
        }
        auto [code, out] = g.run(p.cmd);
        EXPECT_EQ(code, 0) << out;
        EXPECT_TRUE(g.rec.confirms.empty());
        EXPECT_FALSE(g.ran()) << out;
        g.sh(std::string(RESTAMP "; ") + p.cmd);
        EXPECT_TRUE(g.ran()) << "the plant does not run outside the guard";
    }
}

// Without a sandbox, read-only git commands run unasked and unconfined: the
// plant does not run in them, honest output is what git prints anyway, and
// once git's files are known to be touched they are asked.
TEST(Gate, ReadOnlyGitWithoutTheSandboxRunsNoPlant)
{
    int status = 0;
    if (rerun_without_sandbox(&status)) {
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        return;
    }
    for (const GitPlant &p : kGitPlants) {
        SCOPED_TRACE(p.what);
        GitRig g;
        g.rig.agent->config.approval = APPROVAL_AUTO;
        g.sh("echo three >> a.txt && echo new > b.txt");
        const std::string cmd = std::string("ls && ") + p.cmd + " | head -40";
        const std::string honest = g.sh(cmd);
        Gated d = gate(g.rig, &g.rec.cb, "run_shell", {{"cmd", cmd}});
        EXPECT_EQ(d.sandbox, SHELL_SANDBOX_READONLY);
        EXPECT_EQ(g.run(cmd), std::make_pair(0, honest));

        g.sh("git checkout -q a.txt && rm b.txt");
        g.sh(p.plant);
        auto [code, out] = g.run(cmd);
        EXPECT_EQ(code, 0) << out;
        EXPECT_FALSE(g.ran()) << out;
        EXPECT_TRUE(g.rec.confirms.empty());

        git_guard_taint(g.ws.c_str());
        d = gate(g.rig, &g.rec.cb, "run_shell", {{"cmd", cmd}});
        EXPECT_EQ(d.ready, 0);
        EXPECT_EQ(g.rec.confirms.size(), 1u);
        EXPECT_EQ(gate(g.rig, &g.rec.cb, "run_shell", {{"cmd", "ls -la"}}).ready, 1);  // only git is held
        g.sh(std::string(RESTAMP "; ") + p.cmd);
        EXPECT_TRUE(g.ran()) << "the plant does not run outside the guard";
    }
}

// While git is held, "always" for a git command that runs the repository's
// hooks is taken as once: a later run, which does not know of the change,
// would let the hooks run unasked. Reading git commands are remembered.
// Such a prefix that the record still holds (the change was seen through
// another agent's record) is not saved again.
TEST(Gate, HeldGitCommandsThatRunHooksAreNotRemembered)
{
    GitRig g;
    Permissions *p = g.rig.agent->permissions;
    ASSERT_EQ(perm_allow_shell_prefix(p, "git push"), 0);
    git_guard_taint(g.ws.c_str());
    g.rig.agent->config.approval = APPROVAL_ASK;
    g.rec.answers = {CONFIRM_ALWAYS_PREFIX, CONFIRM_ALWAYS_PREFIX, CONFIRM_ALWAYS_PREFIX};
    EXPECT_EQ(gate(g.rig, &g.rec.cb, "run_shell", {{"cmd", "git commit -m x"}}).ready, 1);
    EXPECT_EQ(gate(g.rig, &g.rec.cb, "run_shell", {{"cmd", "git log --oneline"}}).ready, 1);
    EXPECT_EQ(gate(g.rig, &g.rec.cb, "run_shell", {{"cmd", "make test"}}).ready, 1);
    EXPECT_EQ(g.rec.confirms.size(), 3u);
    EXPECT_EQ(perm_shell_prefix_allowed(p, "git commit -m y"), 0);
    EXPECT_EQ(perm_shell_prefix_allowed(p, "git log -p"), 1);
    EXPECT_EQ(perm_shell_prefix_allowed(p, "make test"), 1);
    Permissions *next = perm_open(g.ws.c_str());
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(perm_shell_prefix_allowed(next, "git push"), 0);
    EXPECT_EQ(perm_shell_prefix_allowed(next, "git commit -m y"), 0);
    EXPECT_EQ(perm_shell_prefix_allowed(next, "git log -p"), 1);
    EXPECT_EQ(perm_shell_prefix_allowed(next, "make test"), 1);
    perm_free(next);
}
