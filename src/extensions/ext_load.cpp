/*
 * Brings the extensions up in a fixed order and builds a one-line summary of the result.
 * Configuration and plugins are loaded first, then the skill and task tools are registered, and
 * only then are the MCP servers started; the counts are read last. The summary is kept in a
 * process-wide buffer under a mutex, and the status and unload functions work on what the load set
 * up.
 */
#include "extensions/ext_load.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "engine/agent.h"
#include "foundation/fixed_text.h"
#include "engine/settings.h"
#include "foundation/console.h"
#include "extensions/mcp.h"
#include "extensions/plugins.h"
#include "extensions/skills.h"
#include "extensions/subagents.h"
#include "tools/registry.h"

namespace {

constexpr int kSkillCount = 64;
constexpr int kStatusWaitMs = 30000;

// Held for every write to summary_text, since a load may run on a different thread from the
// reader.
std::mutex summary_mu;
char summary_text[256];

const char *plural(int n) { return n == 1 ? "" : "s"; }

// Puts the separator only between parts, giving for example "2 skills · 1 plugin (3 tools)".
void add_part(std::string &out, const std::string &part)
{
    if (!out.empty())
        out += " · ";
    out += part;
}

} // namespace

void ext_load_all(const AgentConfig *cfg, char *summary, size_t cap)
{
    {
        // Cleared before the early return, so a load that does nothing leaves no summary from an
        // earlier one.
        std::lock_guard<std::mutex> lock(summary_mu);
        summary_text[0] = '\0';
    }
    if (summary && cap)
        summary[0] = '\0';
    if (!cfg || cfg->tool_profile == TOOL_PROFILE_MINIMAL)
        return;

    // An empty workspace path counts as untrusted without asking the settings.
    int trusted = cfg->workspace[0] && settings_workspace_trusted(cfg->workspace) ? 1 : 0;
    int untrusted_servers = 0, untrusted_plugins = 0;
    mcp_load_config(cfg->workspace, trusted, &untrusted_servers);
    plugin_load_all(cfg, trusted, &untrusted_plugins);

    // Stays -1 if the list cannot be allocated; loading then goes on without skills. The skill
    // tool is registered only when at least one skill was found.
    int skills = -1;
    std::unique_ptr<Skill[]> list(new (std::nothrow) Skill[kSkillCount]);
    if (list) {
        skills = skill_list(cfg->workspace, list.get(), kSkillCount);
        if (skills > 0)
            skill_register_tool();
    }

    // A configuration with a depth above 0 gets no task tool from this load.
    if (cfg->subagent_depth == 0)
        subagent_register_tool(cfg);

    mcp_start_all(cfg);

    std::string text;
    char part[96];
    if (skills > 0) {
        snprintf(part, sizeof part, "%d skill%s", skills, plural(skills));
        add_part(text, part);
    }
    Plugin plugins[PLUGIN_MAX];
    int loaded = plugin_snapshot(plugins, PLUGIN_MAX);
    if (loaded > 0) {
        int tools = 0;
        for (int i = 0; i < loaded; i++)
            tools += plugins[i].tool_count;
        snprintf(part, sizeof part, "%d plugin%s (%d tool%s)", loaded, plural(loaded), tools, plural(tools));
        add_part(text, part);
    }
    int servers = 0;
    mcp_counts(&servers, nullptr);
    if (servers > 0) {
        snprintf(part, sizeof part, "%d MCP server%s", servers, plural(servers));
        add_part(text, part);
    }
    if (untrusted_servers > 0 || untrusted_plugins > 0)
        add_part(text, "untrusted workspace: /plugins trust");

    std::lock_guard<std::mutex> lock(summary_mu);
    ftext_copy(summary_text, sizeof summary_text, text.c_str());
    if (summary && cap)
        ftext_copy(summary, cap, summary_text);
}

const char *ext_summary(void)
{
    std::lock_guard<std::mutex> lock(summary_mu);
    return summary_text;
}

int ext_print_mcp_status(FILE *out)
{
    int enabled = 0;
    mcp_counts(&enabled, nullptr);
    // Returns before the wait, so a setup without enabled servers costs no delay.
    if (enabled == 0 || !out)
        return 0;
    mcp_wait_started(kStatusWaitMs);
    McpServerStatus st[MCP_MAX_SERVERS];
    int n = mcp_status_snapshot(st, MCP_MAX_SERVERS);
    int lines = 0;
    for (int i = 0; i < n; i++) {
        // Servers that are off are neither printed nor counted, so the result can be smaller than
        // n.
        if (st[i].state == MCP_STATE_OFF)
            continue;
        if (st[i].state == MCP_STATE_READY)
            cp_printf(out, "mcp %s: %d tool%s\n", st[i].name, st[i].tool_count, plural(st[i].tool_count));
        else
            cp_printf(out, "mcp %s: %s\n", st[i].name, st[i].message[0] ? st[i].message : "not ready");
        lines++;
    }
    fflush(out);
    return lines;
}

// The skill and task tools are removed by owner name, so these strings must match the ones used
// when they were registered.
void ext_unload_all(void)
{
    mcp_stop_all();
    plugin_unload_all();
    tool_unregister_owner("builtin:skills");
    tool_unregister_owner("builtin:task");
}
