// The one front door for extensions: MCP servers, plugins, skills and the
// task tool are loaded together (workspace plugins and .agent/mcp.json only
// in a trusted workspace) and unloaded together, with a one-line summary of
// what was loaded for the front ends.
#pragma once
#include <cstddef>
#include <cstdio>

struct AgentConfig;

// Loads everything for cfg (nothing for NULL or the minimal tool profile);
// the summary goes into the buffer (may be NULL) and the process-wide copy.
// MCP servers go on starting on their own threads.
void ext_load_all(const AgentConfig *cfg, char *summary, size_t cap);
// The summary of the last load ("" before any).
const char *ext_summary(void);
// With at least one enabled MCP server, waits up to 30 s for those still
// starting, then writes one line per server that is not off. Returns the
// number of lines.
int ext_print_mcp_status(FILE *out);
// Stops the MCP servers, unloads the plugins and unregisters the skill and
// task tools.
void ext_unload_all(void);
