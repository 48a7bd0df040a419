// The MCP client: servers named in mcp.json files and plugins, started as
// piped children and spoken to in JSON-RPC 2.0 over their standard input and
// output, one JSON object per line. Each server has a starter thread (spawn,
// handshake, tool listing and registration) and a reader thread (responses,
// and answers to the server's own requests). Its tools are registered as
// "mcp__<server>__<tool>" under the owner "mcp:<server>".
#pragma once
#include <cstddef>
#include <cstdint>

struct AgentConfig;

enum McpState : int32_t {
    MCP_STATE_OFF = 0,
    MCP_STATE_STARTING = 1,
    MCP_STATE_READY = 2,
    MCP_STATE_FAILED = 3,
    MCP_STATE_EXITED = 4,
};

constexpr int MCP_MAX_SERVERS = 16;

// A display copy of one server.
struct McpServerStatus {
    char name[64];
    char source[48];
    char command[256];    // the argument vector joined by blanks
    int32_t state;        // McpState; 0 for a disabled server
    int32_t tool_count;
    char message[200];
};

// text with every "${NAME}" (closing brace at most 129 bytes after the dollar
// sign) replaced by the variable's value, nothing when unset. Heap text, NULL
// when memory runs out.
char *mcp_expand_env(const char *text);

// Remembers the workspace; loads its .agent/mcp.json when trusted (source
// "workspace"), else only counts its servers into *untrusted_count (may be
// NULL); then the configuration folder's mcp.json (source "user"). Returns
// the number of servers added.
int mcp_load_config(const char *workspace, int trusted, int *untrusted_count);
// One configuration file; relative "cwd" values are taken against base.
// Returns the number of servers added (or, with count_only, named).
int mcp_load_file(const char *path, const char *base, const char *source, int count_only);
// Adds one server from its JSON object text (source NULL means "user").
// 0 when added; -1 for an empty name, a full table, a name already present or
// text that is not a JSON object.
int mcp_add_server(const char *name, const char *json, const char *base, const char *source);

// Starts every enabled server that is still off and has a command, each on
// its own starter thread; cfg's workspace is remembered when not empty.
// Returns how many were started.
int mcp_start_all(const AgentConfig *cfg);
// Returns when no server is starting any more or ms have passed.
void mcp_wait_started(int ms);
// Copies up to n status records; returns how many.
int mcp_status_snapshot(McpServerStatus *out, int n);
// Servers not disabled, and those of them ready. Either pointer may be NULL.
void mcp_counts(int *enabled, int *ready);
// Stops every server (stdin closed, 500 ms to exit, then its job killed),
// unregisters its tools, deletes its error log and empties the table.
void mcp_stop_all(void);

// The time-outs of handshake and listing requests and of tool calls in ms
// (30000 and 60000); a value of 0 or less restores the default. For tests.
void mcp_set_timeouts(int request_ms, int call_ms);
