/*
 * Exercises plugin loading and plugin tool runs against real folders and real child processes. A
 * test puts plugin folders under a temporary user or workspace folder, calls plugin_load_all, then
 * inspects the plugin snapshot and the tool, skill and MCP server lists, or runs a tool through
 * tool_execute. Those lists take no handle, so they are shared by the whole process and the
 * fixture empties them after each test. Environment variables steer the code to the temporary
 * folders, so they must be set before a load.
 */
#include "extensions/plugins.h"

#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "engine/agent.h"
#include "foundation/sandbox.h"
#include "foundation/thread.h"
#include "test_support.h"
#include "extensions/mcp.h"
#include "extensions/skills.h"
#include "tools/registry.h"
#include "tools/tool_runtime.h"
#include "tool_test_util.h"
#include "ext_test_util.h"

using kivtest::ScopedEnv;
using kivtest::TempDir;
using tooltest::Call;
using tooltest::Result;
namespace fs = std::filesystem;

namespace {

std::string fixtures() { return std::string(KIV_SOURCE_DIR) + "/tests/fixtures/plugins"; }

class Plugins : public ::testing::Test {
  protected:
    // Declared before the ScopedEnv members because members are built in order: cfg.path() and
    // tmp.path() must exist when the variables are set. Destruction runs in reverse, so the
    // variables are restored before the folders go away.
    TempDir home, cfg, tmp;
    std::unique_ptr<TempDir> ws_root = std::make_unique<TempDir>();
    // The apostrophe and the spaces are deliberate test data. A command line that quoted this path
    // wrongly would break, and the expected ws= and pwd= lines would no longer match.
    std::string ws = ws_root->path() + "/it's a workspace";
    ScopedEnv xdg{"XDG_CONFIG_HOME", cfg.path()};
    ScopedEnv tmpdir{"TMPDIR", tmp.path()};
    // Unset for the test, so a value in the developer's own environment cannot change the time-out
    // results.
    ScopedEnv shell_timeout{"KIV_SHELL_TIMEOUT", std::nullopt};

    void SetUp() override { fs::create_directories(ws); }
    void TearDown() override
    {
        // Runs after a failed ASSERT as well, so one test's plugins and servers do not leak into
        // the next.
        plugin_unload_all();
        mcp_stop_all();
    }

    // Copies fixture plugins into a plugins folder.
    static void install(const std::string &plugins_dir, std::initializer_list<const char *> names)
    {
        // A recursive copy creates the last folder of the destination but not its parents, so
        // those have to exist first.
        fs::create_directories(plugins_dir);
        for (const char *n : names)
            fs::copy(fixtures() + "/" + n, plugins_dir + "/" + n, fs::copy_options::recursive);
    }
    std::string user_plugins() const { return cfg.path() + "/kiv-agent/plugins"; }

    AgentConfig config() const
    {
        // Zeroed first, so every setting other than the workspace keeps its zero value.
        AgentConfig c = {};
        snprintf(c.workspace, sizeof c.workspace, "%s", ws.c_str());
        return c;
    }

    // Runs one tool as the engine would and hands back its result. Arguments go in as text pairs,
    // and sandbox is passed on unchanged in the environment.
    Result run(const char *tool, std::vector<std::pair<std::string, std::string>> args, int sandbox = 0)
    {
        Call c(tool, std::move(args));
        ToolEnv env = {};
        env.workspace = ws.c_str();
        env.sandbox = static_cast<uint32_t>(sandbox);
        Result r;
        // The return value only says that the call was carried out. A tool that fails still
        // returns 0 here and reports through is_error, which callers check themselves.
        EXPECT_EQ(tool_execute(&env, c.get(), &r.r), 0);
        return r;
    }

    // Counts leftover argument files in the private TMPDIR; a test expects 0 after its runs.
    int temp_files() const
    {
        int n = 0;
        // rfind with position 0 matches only at the start of the name, and the comparison adds 1
        // or 0.
        for (const auto &e : fs::directory_iterator(tmp.path()))
            n += e.path().filename().string().rfind("kiv-plugin-", 0) == 0;
        return n;
    }
};

} // namespace

TEST_F(Plugins, LoadingRecordsToolsSkillsServersAndProblems)
{
    install(user_plugins(), {"demo", "other", "broken", "not-a-plugin"});
    AgentConfig c = config();
    // Four folders go in and three count: a plugin whose plugin.json is malformed is still
    // recorded with its error, while not-a-plugin is passed over.
    ASSERT_EQ(plugin_load_all(&c, 0, nullptr), 3);

    Plugin p[PLUGIN_MAX];
    ASSERT_EQ(plugin_snapshot(p, PLUGIN_MAX), 3);
    EXPECT_STREQ(p[0].name, "broken");
    EXPECT_STREQ(p[0].error, "plugin.json is not a JSON object");
    EXPECT_EQ(p[0].tool_count, 0);

    EXPECT_STREQ(p[1].name, "demo");
    EXPECT_STREQ(p[1].source, "user");
    EXPECT_STREQ(p[1].description, "A demonstration plugin");
    EXPECT_EQ(p[1].tool_count, 5);
    EXPECT_EQ(p[1].mcp_count, 1);
    EXPECT_EQ(p[1].has_skills, 1);
    // One faulty tool entry does not discard the plugin. The problem is kept as text while the
    // five good tools, the server and the skills stay registered.
    EXPECT_STREQ(p[1].error, "a tool has no name");
    EXPECT_EQ(std::string(p[1].dir), user_plugins() + "/demo");

    EXPECT_STREQ(p[2].name, "other_plugin");
    EXPECT_EQ(p[2].tool_count, 1);
    EXPECT_EQ(p[2].has_skills, 0);
    // Both plugins offer greet. The one already registered by demo stays, and other_plugin keeps
    // only its other_tool, hence a tool count of 1.
    EXPECT_STREQ(p[2].error, "tool greet: name already taken");

    struct Want {
        const char *name;
        uint32_t kind;
        const char *owner;
    } want[] = {
        {"greet", TOOL_KIND_READ, "plugin:demo"},
        {"run_script", TOOL_KIND_WRITE, "plugin:demo"},
        {"sleepy", TOOL_KIND_SHELL, "plugin:demo"},
        {"where", TOOL_KIND_NET, "plugin:demo"},
        {"other_tool", TOOL_KIND_SHELL, "plugin:other_plugin"},
    };
    for (const Want &w : want) {
        const ToolDef *d = tool_find(w.name);
        ASSERT_NE(d, nullptr) << w.name;
        EXPECT_EQ(d->kind, w.kind) << w.name;
        EXPECT_STREQ(d->owner, w.owner) << w.name;
    }
    EXPECT_STREQ(tool_find("sleepy")->schema_json, "{\"type\":\"object\",\"properties\":{}}");
    EXPECT_EQ(tool_find("bad"), nullptr);

    // The plugin's skills and MCP server are registered under its owner tag.
    Skill s[4];
    // The arrays have more room than the expected count, so an extra entry would change the result
    // and not be cut off unseen.
    ASSERT_EQ(skill_list(ws.c_str(), s, 4), 1);
    EXPECT_STREQ(s[0].name, "demo-skill");
    EXPECT_STREQ(s[0].source, "plugin:demo");
    McpServerStatus st[2];
    ASSERT_EQ(mcp_status_snapshot(st, 2), 1);
    EXPECT_STREQ(st[0].name, "inner");
    EXPECT_STREQ(st[0].source, "plugin:demo");

    // Unloading has to take back everything that loading registered, skills included. TearDown
    // unloads again, so a second call with nothing loaded must also work.
    plugin_unload_all();
    EXPECT_EQ(plugin_snapshot(p, PLUGIN_MAX), 0);
    EXPECT_EQ(tool_find("greet"), nullptr);
    EXPECT_EQ(tool_find("other_tool"), nullptr);
    EXPECT_EQ(skill_list(ws.c_str(), s, 4), 0);
}

TEST_F(Plugins, ASkillsFolderOutsideThePluginIsRefused)
{
    // A skills folder with one skill beside the plugins, and plugins that name it.
    std::string shared = cfg.path() + "/kiv-agent/shared";
    exttest::write_text(shared + "/s/SKILL.md", "---\nname: stray\n---\nx\n");
    // From plugins/climb the two steps up reach kiv-agent, so the path names the shared folder
    // that really exists. The refusal is therefore about its place, not about a missing folder.
    exttest::write_text(user_plugins() + "/climb/plugin.json", "{\"skills\": \"../../shared\"}");
    exttest::write_text(user_plugins() + "/linked/plugin.json", "{}");
    // This plugin.json names no skills folder, so the default name skills applies. The path looks
    // local, and only following the link shows that it leaves the plugin.
    fs::create_directory_symlink(shared, user_plugins() + "/linked/skills");
    // Dots alone are no reason to refuse: sub/../mine ends up inside the plugin. The folder sub is
    // created below because a file system can only resolve sub/.. when sub exists.
    exttest::write_text(user_plugins() + "/own/plugin.json", "{\"skills\": \"sub/../mine\"}");
    exttest::write_text(user_plugins() + "/own/mine/m/SKILL.md", "---\nname: kept\n---\nx\n");
    fs::create_directories(user_plugins() + "/own/sub");
    AgentConfig c = config();
    ASSERT_EQ(plugin_load_all(&c, 0, nullptr), 3);

    Plugin p[PLUGIN_MAX];
    ASSERT_EQ(plugin_snapshot(p, PLUGIN_MAX), 3);
    EXPECT_STREQ(p[0].name, "climb");
    EXPECT_EQ(p[0].has_skills, 0);
    EXPECT_STREQ(p[0].error, "skills ../../shared: outside the plugin folder");
    EXPECT_STREQ(p[1].name, "linked");
    EXPECT_EQ(p[1].has_skills, 0);
    // The first word is the setting and the second is the path as given, here the default folder
    // name.
    EXPECT_STREQ(p[1].error, "skills skills: outside the plugin folder");
    EXPECT_STREQ(p[2].name, "own");
    EXPECT_EQ(p[2].has_skills, 1);
    Skill s[4];
    ASSERT_EQ(skill_list(ws.c_str(), s, 4), 1);
    EXPECT_STREQ(s[0].name, "kept");
}

TEST_F(Plugins, ToolTextsThatAreNotUtf8AreRepaired)
{
    // The bytes e9 and e8 are é and è in Latin-1 but incomplete sequences in UTF-8. Each becomes a
    // single question mark and the byte after it survives, so the closing quote of the description
    // is not swallowed.
    exttest::write_text(user_plugins() + "/latin/plugin.json",
                        "{\"tools\": [{\"name\": \"cafe\", \"command\": \"true\", \"description\": \"Caf\xe9\", "
                        "\"parameters\": {\"type\": \"object\", \"description\": \"cr\xe8me\"}}]}");
    AgentConfig c = config();
    ASSERT_EQ(plugin_load_all(&c, 0, nullptr), 1);
    const ToolDef *d = tool_find("cafe");
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->description, "Caf?");
    // The schema is written out again from the parsed JSON, which is why the blanks after colons
    // and commas are gone.
    EXPECT_STREQ(d->schema_json, "{\"type\":\"object\",\"description\":\"cr?me\"}");
}

TEST_F(Plugins, WorkspacePluginsNeedTrust)
{
    install(ws + "/.agent/plugins", {"demo", "broken", "not-a-plugin"});
    AgentConfig c = config();
    // Starts at -1 so that the expected 2 can only come from the call.
    int counted = -1;
    // Without trust nothing is loaded, but the third argument reports how many plugins were held
    // back: demo and broken, not the folder that is no plugin.
    EXPECT_EQ(plugin_load_all(&c, 0, &counted), 0);
    EXPECT_EQ(counted, 2);
    EXPECT_EQ(tool_find("greet"), nullptr);
    EXPECT_EQ(mcp_status_snapshot(nullptr, 0), 0);

    // With trust given, both load and the held-back count is written as 0.
    EXPECT_EQ(plugin_load_all(&c, 1, &counted), 2);
    EXPECT_EQ(counted, 0);
    Plugin p[4];
    ASSERT_EQ(plugin_snapshot(p, 4), 2);
    EXPECT_STREQ(p[1].source, "workspace");
    EXPECT_NE(tool_find("greet"), nullptr);
}

TEST_F(Plugins, ScriptGetsArgumentsEnvironmentAndAPrivateFile)
{
    install(user_plugins(), {"demo"});
    AgentConfig c = config();
    ASSERT_EQ(plugin_load_all(&c, 0, nullptr), 1);
    Result r = run("greet", {{"name", "Ann"}, {"times", "2"}});
    EXPECT_EQ(r.r.is_error, 0) << r.text();
    std::string dir = user_plugins() + "/demo";
    std::string text = r.text();
    size_t file_at = text.find("file=");
    ASSERT_NE(file_at, std::string::npos) << text;
    // The file name differs on each run, so it is cut out of the last line, 5 characters after the
    // start of "file=", and the text before it is compared exactly.
    std::string file = text.substr(file_at + 5);
    while (!file.empty() && file.back() == '\n')
        file.pop_back();
    // The text argument 2 arrives as the JSON number 2. Mode 600 means that only the owner can
    // read or write the argument file.
    EXPECT_EQ(text.substr(0, file_at), "hello {\"name\":\"Ann\",\"times\":2} from greet\nws=" + ws + "\ndir=" + dir +
                                           "\nmode=600\n");
    EXPECT_EQ(fs::path(file).parent_path().string(), tmp.path());
    EXPECT_EQ(fs::path(file).filename().string().rfind("kiv-plugin-", 0), 0u);
    EXPECT_EQ(temp_files(), 0);   // removed after the run
}

TEST_F(Plugins, ArrayCommandsRunPluginFilesByTheirPath)
{
    install(user_plugins(), {"demo"});
    AgentConfig c = config();
    ASSERT_EQ(plugin_load_all(&c, 0, nullptr), 1);
    Result r = run("run_script", {{"x", "1"}});
    std::string dir = user_plugins() + "/demo";
    // tool.sh becomes a full path inside the plugin, while missing.sh, the absolute path and the
    // option are passed as written. The apostrophe arrives intact, and the script runs in the
    // workspace, not in the plugin folder.
    EXPECT_EQ(r.text(), "script=" + dir + "/tool.sh\narg=-x\narg=/abs/arg\narg=it's\narg=missing.sh\n"
                        "stdin={\"x\":\"1\"}\npwd=" + ws + "\n");
    EXPECT_EQ(r.r.is_error, 0);
}

TEST_F(Plugins, ExitCodesTimeOutAndMissingCommands)
{
    install(user_plugins(), {"demo"});
    AgentConfig c = config();
    ASSERT_EQ(plugin_load_all(&c, 0, nullptr), 1);
    // A known value for this thread, so the check after the run can tell that the plugin's own
    // limit of 1 s was only temporary.
    shell_set_timeout(0);

    Result slow = run("sleepy", {});
    // is_error carries the exit code itself: 124 for a time-out, 127 for a command that was not
    // found, and 3 from the script further down.
    EXPECT_EQ(slow.r.is_error, 124);
    std::string t = slow.text();
    // Output written before the time-out is kept, with the note appended after it.
    EXPECT_EQ(t.rfind("started\n", 0), 0u) << t;
    std::string note = "\n[plugin demo: timed out after 1 s]";
    // Stops the test here when the text is too short, since the unsigned subtraction below would
    // wrap round and substr would throw.
    ASSERT_GE(t.size(), note.size());
    EXPECT_EQ(t.substr(t.size() - note.size()), note);
    EXPECT_EQ(shell_get_timeout(), 0);   // the thread's own time-out is back

    Result missing = run("missing", {});
    EXPECT_EQ(missing.r.is_error, 127);
    std::string m = missing.text();
    std::string mnote = "\n[plugin demo: command not found — check \"command\" in " + user_plugins() +
                        "/demo/plugin.json]";
    ASSERT_GE(m.size(), mnote.size());
    EXPECT_EQ(m.substr(m.size() - mnote.size()), mnote);

    Result three = run("where", {});
    EXPECT_EQ(three.r.is_error, 3);
    // Covers the time-out and the missing command too: the argument file is removed on those paths
    // as well.
    EXPECT_EQ(temp_files(), 0);
}

TEST_F(Plugins, SandboxedRuns)
{
    if (sandbox_kind() == SANDBOX_NONE)
        GTEST_SKIP() << "no sandbox on this kernel";
    install(user_plugins(), {"demo"});
    AgentConfig c = config();
    ASSERT_EQ(plugin_load_all(&c, 0, nullptr), 1);
    std::string text = run("where", {}, 1).text();
    // Inside the sandbox the script sees a different temporary folder; the unsandboxed run below
    // prints the TMPDIR set by the fixture.
    EXPECT_NE(text.find("kiv-agent-sandbox"), std::string::npos) << text;
    EXPECT_EQ(run("where", {}, 0).text(), "tmp=" + tmp.path() + "\n");
}
