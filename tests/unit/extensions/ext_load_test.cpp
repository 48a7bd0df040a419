/*
 * Runs the extension loader against throwaway home, config, temp and workspace folders, and
 * compares its one-line summary with the tool registry and the MCP status afterwards. A test
 * writes skill, plugin or MCP files, calls load() and reads the results; reload() unloads first so
 * that changed files or trust take effect. The registry and the server table are shared by the
 * whole process, so the fixture unloads everything after each test.
 */
#include "extensions/ext_load.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include "engine/agent.h"
#include "engine/settings.h"
#include "test_support.h"
#include "extensions/mcp.h"
#include "tools/registry.h"
#include "ext_test_util.h"

using kivtest::ScopedEnv;
using kivtest::TempDir;
using exttest::fake_mcp_json;
using kivtest::json_quote;
namespace fs = std::filesystem;

namespace {

class ExtLoad : public ::testing::Test {
  protected:
    // The folders are declared ahead of the environment overrides because those take their paths
    // during construction. Members are destroyed in reverse order, so the variables are restored
    // before the folders go.
    TempDir home, cfg, tmp, ws;
    ScopedEnv h{"HOME", home.path()};
    ScopedEnv xdg{"XDG_CONFIG_HOME", cfg.path()};
    ScopedEnv tmpdir{"TMPDIR", tmp.path()};
    std::string conf = cfg.path() + "/kiv-agent";

    // Runs before the members are destroyed, so servers and tools are gone while the folders they
    // were loaded from still exist.
    void TearDown() override { ext_unload_all(); }

    AgentConfig config() const
    {
        // Zeroing leaves subagent_depth at 0, which the "task" tool depends on; tests change
        // single fields afterwards.
        AgentConfig c = {};
        snprintf(c.workspace, sizeof c.workspace, "%s", ws.path().c_str());
        return c;
    }
    std::string load(const AgentConfig &c)
    {
        // The buffer starts with text so that a load with nothing to report must clear it, not
        // just leave it alone.
        char summary[256] = "stale";
        ext_load_all(&c, summary, sizeof summary);
        EXPECT_STREQ(summary, ext_summary());
        return summary;
    }
    std::string reload(const AgentConfig &c)
    {
        ext_unload_all();
        return load(c);
    }
    std::string status_lines()
    {
        char *buf = nullptr;
        size_t len = 0;
        // The stream's buffer and length are only dependable after fclose, and the buffer is then
        // ours to free. The returned count goes in front, giving "2:..." for two lines and "0:"
        // for none.
        FILE *f = open_memstream(&buf, &len);
        int n = ext_print_mcp_status(f);
        fclose(f);
        std::string s(buf, len);
        free(buf);
        return std::to_string(n) + ":" + s;
    }
};

} // namespace

TEST_F(ExtLoad, MinimalProfileAndNoConfigurationLoadNothing)
{
    exttest::write_text(conf + "/skills/a/SKILL.md", "x");
    exttest::write_text(conf + "/mcp.json", "{\"mcpServers\":{\"one\":{\"command\":\"true\"}}}");
    AgentConfig c = config();
    c.tool_profile = TOOL_PROFILE_MINIMAL;
    EXPECT_EQ(load(c), "");
    EXPECT_EQ(tool_find("skill"), nullptr);
    EXPECT_EQ(mcp_status_snapshot(nullptr, 0), 0);
    // A null config with no summary buffer is accepted and leaves the stored summary empty.
    ext_load_all(nullptr, nullptr, 0);
    EXPECT_STREQ(ext_summary(), "");
}

TEST_F(ExtLoad, SummaryOfEverything)
{
    for (const char *s : {"a", "b", "c"})
        exttest::write_text(conf + "/skills/" + s + "/SKILL.md", "x");
    exttest::write_text(conf + "/plugins/p/plugin.json",
          "{\"tools\":[{\"name\":\"p_one\",\"command\":\"true\"},{\"name\":\"p_two\",\"command\":\"true\"}]}");
    // Three entries, but the summary says 2 because the disabled one is left out of the count.
    exttest::write_text(conf + "/mcp.json", "{\"mcpServers\":{\"one\":" + fake_mcp_json() + ",\"two\":" + fake_mcp_json() +
                                  ",\"off\":{\"command\":\"x\",\"disabled\":true}}}");
    AgentConfig c = config();
    EXPECT_EQ(load(c), "3 skills · 1 plugin (2 tools) · 2 MCP servers");
    EXPECT_NE(tool_find("skill"), nullptr);
    EXPECT_NE(tool_find("p_two"), nullptr);

    // The headless status lines: ready servers with their tool counts, nothing for the disabled one.
    EXPECT_EQ(status_lines(), "2:mcp one: 13 tools\nmcp two: 13 tools\n");

    ext_unload_all();
    EXPECT_EQ(tool_find("skill"), nullptr);
    EXPECT_EQ(tool_find("p_two"), nullptr);
    EXPECT_EQ(tool_find("mcp__one__echo"), nullptr);
    EXPECT_EQ(mcp_status_snapshot(nullptr, 0), 0);
    EXPECT_EQ(status_lines(), "0:");
}

TEST_F(ExtLoad, SingularsAndFailedServers)
{
    exttest::write_text(conf + "/skills/a/SKILL.md", "x");
    exttest::write_text(conf + "/plugins/p/plugin.json", "{\"tools\":[{\"name\":\"only\",\"command\":\"true\"}]}");
    // Neither server can become ready, yet both are counted in the summary; the failures show only
    // in the status lines.
    exttest::write_text(conf + "/mcp.json", "{\"mcpServers\":{\"bad\":" + fake_mcp_json({"--crash"}) +
                                  ",\"web\":{\"url\":\"http://127.0.0.1:1/\"}}}");
    AgentConfig c = config();
    EXPECT_EQ(load(c), "1 skill · 1 plugin (1 tool) · 2 MCP servers");
    std::string lines = status_lines();
    EXPECT_EQ(lines.rfind("2:mcp bad: initialize: ", 0), 0u) << lines;
    EXPECT_NE(lines.find("crashing on start\nmcp web: only stdio servers (\"command\") are supported\n"),
              std::string::npos)
        << lines;
}

TEST_F(ExtLoad, UntrustedWorkspaceStartsNothingUntilTrusted)
{
    // The process id keeps the count of live processes apart from other runs of the same test.
    std::string marker = "ext-trust-" + std::to_string(getpid());
    std::string server = fake_mcp_json({"--marker", marker}, "\"cwd\":" + json_quote(fs::current_path().string()));
    exttest::write_text(ws.at(".agent/mcp.json"), "{\"mcpServers\":{\"w1\":" + server + ",\"w2\":" + server + "}}");
    AgentConfig c = config();
    EXPECT_EQ(load(c), "untrusted workspace: /plugins trust");
    EXPECT_EQ(mcp_status_snapshot(nullptr, 0), 0);
    EXPECT_EQ(kivtest::live_processes_with(marker), 0);

    ASSERT_EQ(settings_trust_workspace(ws.path().c_str(), 1), 0);
    EXPECT_EQ(reload(c), "2 MCP servers");
    mcp_wait_started(15000);
    EXPECT_EQ(kivtest::live_processes_with(marker), 2);
    EXPECT_NE(tool_find("mcp__w1__echo"), nullptr);

    ext_unload_all();
    EXPECT_EQ(kivtest::live_processes_with(marker), 0);

    // Plugins of an untrusted workspace are counted the same way.
    ASSERT_EQ(settings_trust_workspace(ws.path().c_str(), 0), 0);
    // With the server file gone, the later summary "1 plugin (1 tool)" can only come from the
    // plugin.
    fs::remove(ws.at(".agent/mcp.json"));
    exttest::write_text(ws.at(".agent/plugins/wp/plugin.json"), "{\"tools\":[{\"name\":\"ws_tool\",\"command\":\"true\"}]}");
    EXPECT_EQ(reload(c), "untrusted workspace: /plugins trust");
    EXPECT_EQ(tool_find("ws_tool"), nullptr);
    ASSERT_EQ(settings_trust_workspace(ws.path().c_str(), 1), 0);
    EXPECT_EQ(reload(c), "1 plugin (1 tool)");
    EXPECT_NE(tool_find("ws_tool"), nullptr);
}

TEST_F(ExtLoad, SkillToolFollowsTheSkills)
{
    AgentConfig c = config();
    EXPECT_EQ(load(c), "");
    EXPECT_EQ(tool_find("skill"), nullptr);
    // No trust is granted in this test, yet the workspace skill loads: skills are not held back as
    // servers and plugins are.
    exttest::write_text(ws.at(".claude/skills/new/SKILL.md"), "---\nname: new\n---\n");
    EXPECT_EQ(reload(c), "1 skill");
    EXPECT_NE(tool_find("skill"), nullptr);
    // Reloading does not register twice.
    int n = tool_count();
    EXPECT_EQ(reload(c), "1 skill");
    EXPECT_EQ(tool_count(), n);
}

TEST_F(ExtLoad, TaskToolOnlyAtDepthZero)
{
    AgentConfig c = config();
    load(c);
    const ToolDef *task = tool_find("task");
    ASSERT_NE(task, nullptr);
    // Read before the unload below takes the tool out of the registry.
    EXPECT_STREQ(task->owner, "builtin:task");
    ext_unload_all();
    EXPECT_EQ(tool_find("task"), nullptr);

    // One level down the tool is withheld, so it is not offered to a subagent.
    c.subagent_depth = 1;
    load(c);
    EXPECT_EQ(tool_find("task"), nullptr);
}
