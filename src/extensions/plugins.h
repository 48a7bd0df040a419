// Plugins: folders with a plugin.json that add shell command tools, a skills
// folder and MCP servers in one package, from the configuration folder's
// plugins and, in a trusted workspace, the workspace's .agent/plugins.
#pragma once
#include <cstddef>
#include <cstdint>

#include "tools/tool.h"

struct AgentConfig;

constexpr int PLUGIN_MAX = 32;

// One loaded plugin, also the display copy the front ends get.
struct Plugin {
    char name[64];
    char dir[4096];
    char source[16];        // "workspace" or "user"
    char description[200];
    int32_t tool_count;
    int32_t mcp_count;
    int32_t has_skills;
    char error[200];        // the last problem found while loading
};

// Loads the workspace's .agent/plugins when trusted (else counts its plugin
// folders into *untrusted_count, which may be NULL), then the configuration
// folder's plugins. Returns the number of plugins loaded.
int plugin_load_all(const AgentConfig *cfg, int trusted, int *untrusted_count);
// Loads one plugins folder; returns the number of plugins added.
int plugin_load_dir(const char *dir, const char *source);
// Unregisters every plugin tool, drops the plugins' skills folders, and
// empties the table.
void plugin_unload_all(void);
// Copies up to n records; returns how many.
int plugin_snapshot(Plugin *out, int n);
// The handler of every plugin tool (user data: the tool's record).
int plugin_tool(const ToolEnv *env, const ToolCall *call, ToolResult *result);
