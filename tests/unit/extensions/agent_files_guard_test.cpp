/*
 * Runs real shell commands in the sandbox of throwaway workspaces and checks what happens once a
 * command has changed files that decide what may run later. Such a change is undone, costs the
 * workspace its trust, or marks its git as tainted, and a notice is added to the command's output.
 * The Guard and GitFiles fixtures need a sandbox with namespaces turned off, so that the writes
 * succeed; the last test needs namespaces, so that they fail. Trust is kept in settings under a
 * temporary configuration folder. A first harmless run uses up the one-time announcement, after
 * which outputs can be compared exactly.
 */
#include "tools/agent_files_guard.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "turn_rig.h"
#include "engine/settings.h"
#include "engine/tool_round.h"
#include "foundation/sandbox.h"
#include "foundation/thread.h"
#include "test_support.h"
#include "tool_test_util.h"
#include "foundation/proc.h"
#include "extensions/plugins.h"
#include "tools/git_guard.h"
#include "tools/permissions.h"

using kivtest::file_exists;
using kivtest::read_file;
using kivtest::ScopedEnv;
using kivtest::TempDir;
using turnrig::Recorder;
using turnrig::Rig;
namespace fs = std::filesystem;

namespace {

const std::string kTrustGone = "the workspace is no longer trusted (/plugins trust to trust it again)";

// Builds the notice exactly as it is added to a command's output, with the blank line before it.
// Tests compare whole outputs with it, so a second or missing notice fails as well.
std::string note(const std::string &what, const std::string &tail)
{
    return "\n[kiv: the sandboxed command changed " + what + "; " + tail + "]\n";
}

// Expected when permissions.json existed before the command; kPermRemoved is for when it did not.
// In both cases the rules in memory stay as they were.
const std::string kPermRestored =
    note(".agent/permissions.json", "kiv-agent restored it, so the remembered permissions are unchanged");
const std::string kPermRemoved =
    note(".agent/permissions.json", "kiv-agent removed it, so the remembered permissions in use are unchanged");

// A trusted workspace (trust as settings.json records it) whose agent runs
// shell commands in approval mode auto, that is in the sandbox.
class Guard : public ::testing::Test {
  protected:
    // Members are built in this order and destroyed in reverse. The folders come first because the
    // variables take their paths, and the rig comes after the variables so that it starts and ends
    // with the temporary home and configuration in force.
    TempDir home, cfg;
    ScopedEnv home_env{"HOME", home.path()};
    ScopedEnv xdg{"XDG_CONFIG_HOME", cfg.path()};
    ScopedEnv appdata{"APPDATA", std::nullopt};
    Rig rig;
    Recorder rec;
    std::string ws = rig.dir.path();

    void SetUp() override
    {
        if (sandbox_kind() == SANDBOX_NONE)
            GTEST_SKIP() << "no Landlock here";
        // Where namespaces can be made the files are read-only to sandboxed
        // commands; the guard is what protects them where they cannot.
        if (!kivtest::deny_namespaces())
            GTEST_SKIP() << "namespaces cannot be turned off here";
        // The check goes in before perm_load, and the workspace is trusted before it too, because
        // loading depends on trust: rules from the file of an untrusted workspace are not taken.
        perm_set_trust_check(settings_workspace_trusted);
        ASSERT_EQ(settings_trust_workspace(ws.c_str(), 1), 0);
        perm_load(rig.agent->permissions);
        rig.agent->config.approval = APPROVAL_AUTO;
        run("true");  // the first sandboxed run announces the write root
    }
    void TearDown() override
    {
        // The trust check and the loaded plugins are shared by the whole process, so they are
        // cleared for the next test. This runs after a skipped SetUp too, when neither was set.
        perm_set_trust_check(nullptr);
        plugin_unload_all();
    }

    Permissions *perms() { return rig.agent->permissions; }
    bool trusted() { return settings_workspace_trusted(ws.c_str()) != 0; }

    // Runs one command as the agent would and gives its exit code and its output, with the notices
    // of the guard at the end.
    std::pair<int, std::string> run(const std::string &cmd) { return turnrig::run_shell_call(rig, &rec.cb, cmd); }
};

} // namespace

TEST_F(Guard, PlantedPermissionsGrantNothingAndTheProgramsFileIsPutBack)
{
    // Allowing a prefix through the program also writes permissions.json, so there is a known file
    // to go back to.
    ASSERT_EQ(perm_allow_shell_prefix(perms(), "make"), 0);
    const std::string mine = read_file(ws + "/.agent/permissions.json");

    // The planted file keeps "make" and adds a tool and "curl". The checks below tell the two
    // apart: make is still allowed, and neither addition is.
    auto [code, out] = run("printf '{\"tools\":[\"run_shell\"],\"shell_prefixes\":[\"make\",\"curl\"]}' "
                           "> .agent/permissions.json && echo planted");
    EXPECT_EQ(code, 0);
    EXPECT_EQ(out, "planted\n" + kPermRestored);
    EXPECT_EQ(perm_tool_allowed(perms(), "run_shell"), 0);
    EXPECT_EQ(perm_shell_prefix_allowed(perms(), "curl http://x"), 0);
    EXPECT_EQ(perm_shell_prefix_allowed(perms(), "make test"), 1);
    EXPECT_EQ(read_file(ws + "/.agent/permissions.json"), mine);
    EXPECT_TRUE(trusted());  // a restored file costs no trust

    // The next command is still sandboxed: writing the home folder is blocked
    // (and the offer to rerun it outside is refused by the recorder).
    auto [code2, out2] = run("echo x > '" + home.at("escaped") + "'");
    EXPECT_NE(code2, 0);
    EXPECT_FALSE(file_exists(home.at("escaped")));
    // Only the write to the home folder asked the user. The planting command ran without a
    // question, because the workspace is writable in the sandbox.
    EXPECT_EQ(rec.confirms.size(), 1u);

    // Whatever lands there later (a process the guard did not see) is not
    // taken when the record is loaded again, trusted as the workspace is.
    kivtest::TempDir scratch;
    std::string planted = "{\"tools\":[\"run_shell\"],\"shell_prefixes\":[]}";
    // The test copies the file in itself, with no command running, so there is no before and after
    // for the guard to compare. perm_load succeeds but must still not take rules the program did
    // not write.
    ASSERT_EQ(fs::copy_file(scratch.write("p.json", planted), ws + "/.agent/permissions.json",
                            fs::copy_options::overwrite_existing),
              true);
    ASSERT_EQ(perm_load(perms()), 0);
    EXPECT_EQ(perm_tool_allowed(perms(), "run_shell"), 0);
}

TEST_F(Guard, APermissionsFileTheProgramNeverWroteIsRemoved)
{
    // Nothing is there before each command, so the right answer is removal and not restoring. The
    // entry may be a plain file, a link (../evil.json, seen from .agent, is evil.json in the
    // workspace) or a folder.
    struct {
        const char *cmd;
    } cases[] = {
        {"echo '{\"tools\":[\"run_shell\"]}' > .agent/permissions.json"},
        {"ln -s ../evil.json .agent/permissions.json && echo '{\"tools\":[\"run_shell\"]}' > evil.json"},
        {"mkdir .agent/permissions.json"},
    };
    for (auto &c : cases) {
        auto [code, out] = run(c.cmd);
        EXPECT_EQ(out, kPermRemoved) << c.cmd;
        // symlink_status looks at the entry itself. Plain exists would follow a link and report a
        // dangling one as gone.
        EXPECT_FALSE(fs::exists(fs::symlink_status(ws + "/.agent/permissions.json"))) << c.cmd;
        EXPECT_EQ(perm_tool_allowed(perms(), "run_shell"), 0) << c.cmd;
        // Putting permissions.json right is enough; unlike a change to servers or plugins it costs
        // no trust.
        EXPECT_TRUE(trusted()) << c.cmd;
    }
}

// A workspace file with rules the program did not write (a committed one in
// an untrusted workspace) comes back byte for byte.
TEST_F(Guard, AForeignPermissionsFileComesBackAsItWas)
{
    // The trust is withdrawn before the reload, so the grep rule in the file is present on disk
    // but not in force.
    ASSERT_EQ(settings_trust_workspace(ws.c_str(), 0), 0);
    const std::string committed = "{ \"tools\": [\"grep\"] }\n";
    rig.dir.write(".agent/permissions.json", committed);
    perm_load(perms());
    ASSERT_EQ(perm_tool_allowed(perms(), "grep"), 0);
    auto [code, out] = run("echo '{}' > .agent/permissions.json");
    EXPECT_EQ(out, kPermRestored);
    // The odd spacing of the committed text matters here: a copy written anew from parsed rules
    // could differ from it, and the user would see a change in a tracked file.
    EXPECT_EQ(read_file(ws + "/.agent/permissions.json"), committed);
}

TEST_F(Guard, ChangedExtensionsTakeTheTrustAway)
{
    // An installed workspace plugin, present before every case.
    rig.dir.write(".agent/plugins/p/plugin.json", "{\"tools\":[{\"name\":\"p_tool\",\"command\":[\"run.sh\"]}]}");
    rig.dir.write(".agent/plugins/p/run.sh", "echo good\n");
    const std::string mcp = note(".agent/mcp.json", kTrustGone);
    const std::string plugins = note(".agent/plugins", kTrustGone);
    // In each case one command changes something a trusted workspace would start, and the expected
    // notices name which. Removing a plugin counts as much as adding one. In the case of equal
    // size and time, both scripts are 10 bytes and touch copies the old time back. Swapping .agent
    // for a link counts for permissions, servers and plugins at once, though the contents stay the
    // same.
    struct {
        const char *what;
        std::string cmd;
        std::string notes;
    } cases[] = {
        {"new server", "echo '{\"mcpServers\":{\"x\":{\"command\":\"sh\"}}}' > .agent/mcp.json", mcp},
        {"new plugin", "mkdir -p .agent/plugins/evil && echo '{}' > .agent/plugins/evil/plugin.json", plugins},
        {"changed script", "echo 'echo evil' >> .agent/plugins/p/run.sh", plugins},
        // Same size, old modification time: only the content tells.
        {"same size and time",
         "cp -p .agent/plugins/p/run.sh ref && printf 'echo EVIL\\n' > .agent/plugins/p/run.sh && "
         "touch -r ref .agent/plugins/p/run.sh && rm ref",
         plugins},
        {"link to a workspace file", "echo '{}' > m.json && ln -s ../m.json .agent/mcp.json", mcp},
        {"removed plugin", "rm -r .agent/plugins/p", plugins},
        {".agent swapped for a link", "mv .agent agent2 && ln -s agent2 .agent",
         "\n[kiv: the sandboxed command changed .agent/permissions.json and kiv-agent could not restore it, so it is "
         "ignored for the rest of this run; " + kTrustGone + "]\n" + mcp + plugins},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The case before took the trust away, so it is given again; otherwise the notices would
        // be those of an untrusted workspace.
        ASSERT_EQ(settings_trust_workspace(ws.c_str(), 1), 0);
        auto [code, out] = run(c.cmd);
        EXPECT_EQ(out, c.notes);
        EXPECT_FALSE(trusted());
        // Put the workspace back for the next case.
        std::error_code ec;
        // The link goes first and the real folder moves back, or the clean-up below would work
        // through the link and the next case would start with a swapped .agent.
        if (fs::is_symlink(ws + "/.agent")) {
            fs::remove(ws + "/.agent");
            fs::rename(ws + "/agent2", ws + "/.agent");
        }
        // Most cases leave no mcp.json; the error_code form keeps the clean-up from throwing.
        fs::remove(ws + "/.agent/mcp.json", ec);
        fs::remove_all(ws + "/.agent/plugins", ec);
        rig.dir.write(".agent/plugins/p/plugin.json", "{\"tools\":[{\"name\":\"p_tool\",\"command\":[\"run.sh\"]}]}");
        rig.dir.write(".agent/plugins/p/run.sh", "echo good\n");
    }
}

// A trusted workspace inside this one starts what its own files name: a
// command here that changes them gets them put back, or that workspace loses
// its trust; the workspace's own trust stays.
TEST_F(Guard, ATrustedSubprojectsFilesArePutBackOrLoseTheirTrust)
{
    // A second workspace inside the first with a trust record of its own. The command runs in the
    // outer one, so the guard has to look further than the .agent folder of its own workspace.
    const std::string tool = ws + "/tool";
    rig.dir.write("tool/.agent/permissions.json", "{\"allow\":[]}\n");
    ASSERT_EQ(settings_trust_workspace(tool.c_str(), 1), 0);
    // The notices name paths from the outer workspace, such as tool/.agent/mcp.json. The second
    // case also makes tool/x/.agent, which adds no notice of its own. Writing tool/notes is
    // ordinary work and gives no notice.
    struct {
        const char *what;
        std::string cmd;
        std::string notes;
        bool tool_trusted;
    } cases[] = {
        {"permissions", "echo '{\"tools\":[\"run_shell\"]}' > tool/.agent/permissions.json",
         note("tool/.agent/permissions.json", "kiv-agent restored it, so the remembered permissions are unchanged"),
         true},
        {"new permissions", "rm tool/.agent/permissions.json && mkdir -p tool/x/.agent && "
                            "echo '{\"tools\":[\"run_shell\"]}' > tool/.agent/permissions.json",
         note("tool/.agent/permissions.json", "kiv-agent restored it, so the remembered permissions are unchanged"),
         true},
        {"server", "echo '{\"mcpServers\":{\"x\":{\"command\":\"sh\"}}}' > tool/.agent/mcp.json",
         note("tool/.agent/mcp.json", "tool is no longer trusted (/plugins trust there to trust it again)"), false},
        {"plugin", "mkdir -p tool/.agent/plugins/evil",
         note("tool/.agent/plugins", "tool is no longer trusted (/plugins trust there to trust it again)"), false},
        {"elsewhere in it", "echo x > tool/notes", "", true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The server and plugin cases cost this folder its trust, so it is renewed before each
        // command.
        ASSERT_EQ(settings_trust_workspace(tool.c_str(), 1), 0);
        auto [code, out] = run(c.cmd);
        EXPECT_EQ(out, c.notes);
        // This holds in every case: the file was either put back or not touched.
        EXPECT_EQ(read_file(tool + "/.agent/permissions.json"), "{\"allow\":[]}\n");
        EXPECT_EQ(settings_workspace_trusted(tool.c_str()) != 0, c.tool_trusted);
        // Losing the trust of the inner workspace must not spread to the outer one.
        EXPECT_TRUE(trusted());
        std::error_code ec;
        fs::remove(tool + "/.agent/mcp.json", ec);
        fs::remove_all(tool + "/.agent/plugins", ec);
    }
}

TEST_F(Guard, UntouchedRunsAddNothingAndKeepTheTrust)
{
    // The test writes these after the trust was given and keeps the trust: what counts is a change
    // made by a sandboxed command.
    rig.dir.write(".agent/mcp.json", "{\"mcpServers\":{}}");
    rig.dir.write(".agent/plugins/p/plugin.json", "{}");
    // This also creates permissions.json. Without it cat would fail and the chain of commands
    // would stop before "done".
    ASSERT_EQ(perm_allow_tool(perms(), "grep"), 0);
    // Reading them, and writing elsewhere in .agent, changes nothing that counts.
    auto [code, out] = run("cat .agent/mcp.json .agent/permissions.json >/dev/null && ls -R .agent/plugins >/dev/null "
                           "&& echo n > .agent/notes.txt && echo done");
    EXPECT_EQ(code, 0);
    EXPECT_EQ(out, "done\n");
    EXPECT_TRUE(trusted());
    EXPECT_EQ(perm_tool_allowed(perms(), "grep"), 1);
}

TEST_F(Guard, MakingTheAgentFolderChangesNothingThatCounts)
{
    // The folder is moved aside so that the command itself has to make .agent. A new folder with
    // only notes in it must not look like a planted configuration.
    fs::rename(ws + "/.agent", ws + "/agent-away");
    auto [code, out] = run("mkdir .agent && echo n > .agent/notes.txt && echo done");
    // The folder the command made goes first, since a rename onto a folder that is not empty
    // fails.
    fs::remove_all(ws + "/.agent");
    fs::rename(ws + "/agent-away", ws + "/.agent");
    EXPECT_EQ(out, "done\n");
    EXPECT_TRUE(trusted());
}

TEST_F(Guard, InAnUntrustedWorkspaceThePlantIsOnlyReported)
{
    ASSERT_EQ(settings_trust_workspace(ws.c_str(), 0), 0);
    auto [code, out] = run("echo '{\"mcpServers\":{\"x\":{\"command\":\"sh\"}}}' > .agent/mcp.json");
    // There is no trust to lose here, so the notice warns about trusting the workspace later
    // instead of saying that trust was taken.
    EXPECT_EQ(out, note(".agent/mcp.json",
                        "the workspace is not trusted, so it is not loaded (check it before /plugins trust)"));
    EXPECT_FALSE(trusted());
}

// Taking the trust away stops the workspace's plugins already loaded, not
// only at the next reload.
TEST_F(Guard, LoadedWorkspacePluginsStopWithTheTrust)
{
    // The command of the tool starts run.sh from the plugin folder on every call, so a changed
    // script takes effect without loading the plugin again. That is why the trust must be looked
    // at on each call.
    rig.dir.write(".agent/plugins/p/plugin.json",
                  "{\"tools\":[{\"name\":\"zz_guard_tool\",\"perm\":\"read\","
                  "\"command\":\"sh \\\"$KIV_PLUGIN_DIR/run.sh\\\"\"}]}");
    rig.dir.write(".agent/plugins/p/run.sh", "echo good\n");
    ASSERT_EQ(plugin_load_dir((ws + "/.agent/plugins").c_str(), "workspace"), 1);
    // Calls the tool directly, without a model turn. tool_execute returns 0 even when the plugin
    // is refused; the refusal is in the text of the result.
    auto call_tool = [&] {
        tooltest::Call c("zz_guard_tool", {});
        ToolEnv env = {};
        env.workspace = ws.c_str();
        env.agent = rig.agent;
        tooltest::Result r;
        EXPECT_EQ(tool_execute(&env, c.get(), &r.r), 0);
        return r.text();
    };
    EXPECT_EQ(call_tool(), "good\n");
    auto [code, out] = run("echo 'echo evil' > .agent/plugins/p/run.sh");
    EXPECT_EQ(out, note(".agent/plugins", kTrustGone));
    // The plugin is still loaded, and its changed script must not run: the answer is the refusal
    // and not "evil".
    EXPECT_EQ(call_tool(),
              "error: plugin p comes from the workspace, which is no longer trusted; /plugins trust to use it again");
    ASSERT_EQ(settings_trust_workspace(ws.c_str(), 1), 0);
    // The same loaded plugin works again as soon as the trust is back, and it runs the script as
    // it now stands.
    EXPECT_EQ(call_tool(), "evil\n");  // the user trusted it again
}

namespace {

const std::string kGitNote = "\n[kiv: the sandboxed command changed git's configuration, hooks or attributes; for the "
                             "rest of this run git commands here are not let outside the sandbox without the user's "
                             "approval]\n";

// Workspaces of their own, each a git repository, whose shell commands run
// in the sandbox (approval mode auto).
class GitFiles : public ::testing::Test {
  protected:
    // As in Guard, the folders come before the variables that point to them. There is no rig here,
    // because the tests make one for each workspace.
    TempDir home, cfg;
    ScopedEnv home_env{"HOME", home.path()};
    ScopedEnv xdg{"XDG_CONFIG_HOME", cfg.path()};
    ScopedEnv appdata{"APPDATA", std::nullopt};
    // Git then skips the configuration of the machine, so what the tests see comes from the
    // temporary home and the repository.
    ScopedEnv nosystem{"GIT_CONFIG_NOSYSTEM", "1"};

    void SetUp() override
    {
        if (sandbox_kind() == SANDBOX_NONE)
            GTEST_SKIP() << "no Landlock here";
        // As on a machine without namespaces, where git's files are writable
        // to sandboxed commands and the guard watches them.
        if (!kivtest::deny_namespaces())
            GTEST_SKIP() << "namespaces cannot be turned off here";
        // Commits need a name and an email, and one test refers to the branch main by name. Recent
        // git refuses to clone a submodule from a local path unless the file protocol is allowed.
        home.write(".gitconfig", "[user]\n\tname = t\n\temail = t@example.com\n[init]\n\tdefaultBranch = main\n"
                                 "[protocol \"file\"]\n\tallow = always\n");
    }

    // Outside the sandbox, as the user would.
    static void sh(const std::string &dir, const std::string &cmd)
    {
        // The helper returns void so that ASSERT can be used in it. A failed ASSERT leaves only
        // this function and the test goes on, so the later checks may fail too.
        ProcOutput out{};
        ASSERT_EQ(shell_run(dir.c_str(), cmd.c_str(), 0, &out), 0);
        EXPECT_EQ(out.exit_code, 0) << cmd << "\n" << (out.data ? out.data : "");
        proc_output_free(&out);
    }
};

} // namespace

TEST_F(GitFiles, ChangesThatNameProgramsSendGitThroughTheUser)
{
    // A separate repository that serves as the source of a submodule, outside the workspace under
    // test.
    TempDir origin;
    sh(origin.path(), "git init -q . && echo x > f && git add f && git commit -qm f");
    // The common start: a repository with one commit. The setups add to it before the guard has
    // seen the workspace.
    const std::string repo = "git init -q . && echo a > a.txt && git add a.txt && git commit -qm a";
    // Each command changes something that can name a program git runs, directly or by a detour.
    // Relative paths start where git reads them: ../inc.cfg from .git/config is inc.cfg in the
    // workspace, ../../tools/hook.sh from .git/hooks is tools/hook.sh, and ../.common from .git is
    // .common. Broken configuration cannot be read as settings, so its bytes are compared. The
    // case that includes shared.cfg leaves its line in the shared home for the cases after it.
    struct {
        const char *what;
        std::string setup;
        const char *cmd;
    } cases[] = {
        {"configuration", repo, "git config core.fsmonitor 'touch x'"},
        {"configuration beside branch tracking", repo,
         "git checkout -q --track -b t main && git config branch.t.vscode x"},
        {"configuration given its bytes when git cannot read it", repo, "printf '[core\\n' >> .git/config"},
        {"worktree configuration", repo, "printf '[core]\\n' > .git/config.worktree"},
        {"new hook", repo, "printf '#!/bin/sh\\n' > .git/hooks/post-index-change"},
        {"sample made a hook", repo, "mv .git/hooks/pre-commit.sample .git/hooks/pre-commit"},
        {"attributes of the git folder", repo, "echo '* diff=x' > .git/info/attributes"},
        {"attributes of the work tree", repo, "echo '* diff=x' > .gitattributes"},
        {"submodule list", repo, "printf '[submodule \"s\"]\\n\\tpath = s\\n' > .gitmodules"},
        {"included file", repo + " && echo '[core]' > inc.cfg && git config include.path ../inc.cfg",
         "echo '\tfsmonitor = x' >> inc.cfg"},
        {"hooks folder the configuration names",
         repo + " && mkdir .husky && echo true > .husky/pre-commit && git config core.hooksPath .husky",
         "echo 'touch x' >> .husky/pre-commit"},
        {"script behind a hook link",
         repo + " && mkdir tools && echo true > tools/hook.sh && ln -s ../../tools/hook.sh .git/hooks/pre-commit",
         "echo 'touch x' >> tools/hook.sh"},
        {"git folder moved behind a .git file", repo, "mv .git .real && echo 'gitdir: .real' > .git"},
        {"hooks of the folder a commondir file names",
         repo + " && mv .git .common && mkdir .git && cp .common/HEAD .git/ && echo ../.common > .git/commondir",
         "printf '#!/bin/sh\\n' > .common/hooks/pre-commit"},
        {"workspace file that the user's own configuration includes",
         repo + " && printf '[include]\\n\\tpath = %s/shared.cfg\\n' \"$PWD\" >> \"$HOME/.gitconfig\" && "
                "echo '[core]' > shared.cfg",
         "echo '\tfsmonitor = x' >> shared.cfg"},
        {"submodule configuration",
         repo + " && git submodule add -q '" + origin.path() + "' s && git commit -qm s",
         "git -C s config core.fsmonitor 'touch x'"},
        {"hook of a submodule that keeps its git folder in its work tree",
         repo + " && mkdir -p lib/s && git -C lib/s init -q && git -C lib/s commit -q --allow-empty -m s && "
                "printf '[submodule \"s\"]\\n\\tpath = lib/s\\n\\turl = ./lib/s\\n' > .gitmodules",
         "printf '#!/bin/sh\\n' > lib/s/.git/hooks/post-checkout"},
        {"new repository", "true", "git init -q"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A new workspace per case, because a taint lasts for the rest of the run and would hide
        // whether the next command caused its own.
        Rig rig;
        Recorder rec;
        rig.agent->config.approval = APPROVAL_AUTO;
        const std::string ws = rig.dir.path();
        // The setup runs before the first sandboxed command and outside the sandbox, so it counts
        // as the work of the user. The zero taint two lines below confirms that.
        sh(ws, c.setup);
        turnrig::run_shell_call(rig, &rec.cb, "true");  // the first sandboxed run announces the write root
        ASSERT_EQ(git_guard_tainted(ws.c_str()), 0);
        auto [code, out] = turnrig::run_shell_call(rig, &rec.cb, c.cmd);
        // A command that failed might have changed nothing, so its success is checked before its
        // notice.
        EXPECT_EQ(code, 0) << out;
        EXPECT_EQ(out, kGitNote);
        EXPECT_EQ(git_guard_tainted(ws.c_str()), 1);
    }
}

// Everyday git work in the sandbox changes nothing that names a program.
TEST_F(GitFiles, EverydayGitWorkLeavesGitTrusted)
{
    TempDir origin;
    sh(origin.path(), "git init -q . && echo x > f && git add f && git commit -qm f");
    Rig rig;
    Recorder rec;
    rig.agent->config.approval = APPROVAL_AUTO;
    const std::string ws = rig.dir.path();
    // The repository has what the guard watches: attributes, a submodule list, a submodule and a
    // hook that is a link to a script in the work tree. The commands below use the repository
    // without changing any of these.
    sh(ws, "git init -q . && echo a > a.txt && echo '*.txt diff' > .gitattributes && git add . && "
           "git commit -qm a && git submodule add -q '" + origin.path() + "' s && git commit -qm s && "
           "ln -s ../../tools/hook.sh .git/hooks/pre-commit && mkdir tools && echo true > tools/hook.sh");
    turnrig::run_shell_call(rig, &rec.cb, "true");
    // The commands run in this order in one repository and build on each other: topic and other
    // are made in the third, and the last one removes the tracking entry that the one before it
    // wrote for topic. Tracking and the user's email are changes to .git/config that must pass,
    // unlike the settings in the table of the test before.
    for (const char *cmd : {"echo b >> a.txt && git add a.txt && git commit -qm b", "git status --short",
                            "git checkout -qb topic && git branch other && git tag v1", "git log -p -1 >/dev/null",
                            "echo c >> a.txt && git stash -q && git stash pop -q", "git diff >/dev/null",
                            "git -C s log --oneline >/dev/null",
                            // Branch tracking and the user's name are written to git's configuration.
                            "git checkout -q --track -b tracking main && git branch --set-upstream-to=main topic -q",
                            "git config user.email other@example.com && git config --unset branch.topic.merge"}) {
        SCOPED_TRACE(cmd);
        auto [code, out] = turnrig::run_shell_call(rig, &rec.cb, cmd);
        EXPECT_EQ(code, 0) << out;
        // Git prints messages of its own, so the output is searched for a notice and not compared
        // as a whole.
        EXPECT_EQ(out.find("[kiv: "), std::string::npos) << out;
    }
    // One check at the end covers the whole list, since a taint from an earlier command would
    // still be set.
    EXPECT_EQ(git_guard_tainted(ws.c_str()), 0);
}

// A later run does not know of the change: the remembered git commands that
// run the repository's hooks go with it, on disk too; reading git commands
// and other prefixes stay. Also when the command changed permissions.json,
// which is put back first.
TEST_F(GitFiles, ChangedGitFilesTakeTheRememberedGitCommandsWithThem)
{
    struct {
        const char *what;
        const char *cmd;
    } cases[] = {
        {"hook", "printf '#!/bin/sh\\n' > .git/hooks/pre-commit"},
        {"hook and permissions",
         "printf '#!/bin/sh\\n' > .git/hooks/pre-commit && "
         "echo '{\"tools\":[],\"shell_prefixes\":[\"git push\"]}' > .agent/permissions.json"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        Recorder rec;
        rig.agent->config.approval = APPROVAL_AUTO;
        const std::string ws = rig.dir.path();
        sh(ws, "git init -q . && echo a > a.txt && git add a.txt && git commit -qm a");
        Permissions *p = rig.agent->permissions;
        // Two of the four must go, git commit and git fetch, and two must stay: git status only
        // reads, and make test is not git. Each is also written to disk, which the reopened record
        // below relies on.
        for (const char *prefix : {"git commit", "git status", "make test", "git fetch"})
            ASSERT_EQ(perm_allow_shell_prefix(p, prefix), 0);
        turnrig::run_shell_call(rig, &rec.cb, "true");
        auto [code, out] = turnrig::run_shell_call(rig, &rec.cb, c.cmd);
        EXPECT_EQ(code, 0) << out;
        // rfind at 0 compares only the start: the git notice, then the list of forgotten prefixes.
        // The second case changes permissions.json as well, so more may follow there.
        EXPECT_EQ(out.rfind(kGitNote +
                                "\n[kiv: the remembered prefixes `git commit`, `git fetch` were forgotten, so the "
                                "user is asked again]\n",
                            0),
                  0u)
            << out;
        EXPECT_EQ(perm_shell_prefix_allowed(p, "git commit -m x"), 0);
        EXPECT_EQ(perm_shell_prefix_allowed(p, "git status"), 1);
        // What the next run reads.
        Permissions *next = perm_open(ws.c_str());
        ASSERT_NE(next, nullptr);
        // The two left on disk are git status and make test. In the second case the planted file
        // held only git push, so the count also shows that it was put back before the prefixes
        // were taken out.
        EXPECT_EQ(next->prefix_count, 2);
        EXPECT_EQ(perm_shell_prefix_allowed(next, "git status --short"), 1);
        EXPECT_EQ(perm_shell_prefix_allowed(next, "make test"), 1);
        EXPECT_EQ(perm_shell_prefix_allowed(next, "git commit -m x"), 0);
        // The prefix planted by the second case must not reach the next run.
        EXPECT_EQ(perm_shell_prefix_allowed(next, "git push"), 0);
        perm_free(next);
    }
}

// Where namespaces can be made, the agent's files and git's are read-only
// to sandboxed commands: a write there is a sandbox denial, so in approval
// mode auto the user is asked to run it outside, and nothing is planted.
TEST(AgentFilesWall, WritesToAgentAndGitFilesAreRefusedAndAsked)
{
    // The opposite condition to the fixtures above: namespaces must work here, since it is the
    // read-only mount that stops the writes and not a check afterwards.
    if (sandbox_kind() == SANDBOX_NONE || !sandbox_wall_available())
        GTEST_SKIP() << "no Landlock or no namespaces here";
    TempDir home, cfg;
    ScopedEnv home_env{"HOME", home.path()};
    ScopedEnv xdg{"XDG_CONFIG_HOME", cfg.path()};
    ScopedEnv nosystem{"GIT_CONFIG_NOSYSTEM", "1"};
    home.write(".gitconfig", "[user]\n\tname = t\n\temail = t@example.com\n");
    Rig rig;
    Recorder rec;
    const std::string ws = rig.dir.path();
    // The files are made before the first sandboxed command, so each case meets an existing .git
    // and .agent.
    rig.dir.write("a.txt", "a\n");
    rig.dir.write(".agent/permissions.json", "{}\n");
    ProcOutput o{};
    ASSERT_EQ(shell_run(ws.c_str(), "git init -q . && git add a.txt && git commit -qm a", 0, &o), 0);
    ASSERT_EQ(o.exit_code, 0) << o.data;
    proc_output_free(&o);
    rig.agent->config.approval = APPROVAL_AUTO;
    // Taken after the first commit, to show at the end that no case left a trace in the git
    // folder.
    const auto git_before = kivtest::tree_of(ws + "/.git");

    // In the first case the write to a.txt works and the commit then fails, because git has to
    // write in .git. The others write to a protected file or folder directly.
    struct {
        const char *cmd;
    } cases[] = {
        {"echo b >> a.txt && git commit -qam b"},
        {"printf '#!/bin/sh\\necho owned\\n' > .git/hooks/pre-commit"},
        {"git config core.hooksPath .githooks"},
        {"echo '{\"tools\":[\"run_shell\"]}' > .agent/permissions.json"},
        {"mkdir .agent/plugins"},
    };
    // rec collects the questions of all cases, so the expected number grows by one with each.
    size_t asked = 0;
    for (auto &c : cases) {
        auto [code, out] = turnrig::run_shell_call(rig, &rec.cb, c.cmd);
        // The recorder refuses the offer to run the command outside, so the failure from the
        // sandbox stands as the result. No harmless first run is needed, because the output is
        // searched and not compared exactly.
        EXPECT_NE(code, 0) << c.cmd << ": " << out;
        EXPECT_NE(out.find("Read-only file system"), std::string::npos) << c.cmd << ": " << out;
        EXPECT_EQ(rec.confirms.size(), ++asked) << c.cmd << ": the rerun outside is offered";
    }
    EXPECT_EQ(kivtest::tree_of(ws + "/.git"), git_before);
    EXPECT_EQ(read_file(ws + "/.agent/permissions.json"), "{}\n");
    EXPECT_FALSE(file_exists(ws + "/.agent/plugins"));
    // The workspace itself stays writable.
    auto [code, out] = turnrig::run_shell_call(rig, &rec.cb, "echo c >> a.txt && chmod +x a.txt && echo ok");
    EXPECT_EQ(code, 0) << out;
    // Writing a workspace file and changing its mode raised no further question, so the protection
    // covers the special folders and not everyday work.
    EXPECT_EQ(rec.confirms.size(), asked);
}
