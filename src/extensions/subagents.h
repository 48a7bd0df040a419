// Sub-agents: roles (three built-in ones and Markdown role files of the
// workspace and the configuration folder), the `task` tool that runs one
// whole turn of a child agent on the calling thread and returns its final
// report, the forwarding of its progress and permission prompts to the
// parent's front end, and the listing of a session's runs.
#pragma once
#include <cstddef>
#include <cstdint>

#include "tools/tool.h"

struct AgentConfig;

constexpr int SUBAGENT_MAX_ROLES = 32;

// One sub-agent role (arrays owned by the caller; free the prompts with
// subagent_roles_free).
struct Role {
    char name[64];
    char description[256];
    char source[16];      // "builtin", "workspace" or "user"
    char model[128];      // empty: the parent's model
    char tools[1024];     // ",a,b," ; empty: every tool
    int32_t max_steps;    // 0: the parent's limit
    int32_t read_only;
    char *prompt;         // heap text, may be empty
};

// One listed run of a session.
struct SubagentRun {
    char name[64];          // "sub-%d"
    char role[64];
    char description[160];
    char status[32];        // "running", "done", "cancelled", "error"
    int32_t steps;
    int32_t tool_calls;
    double ms;
    int64_t mtime;          // of the status file, seconds since 1970
};

// The built-in roles that fit, then the role files of the workspace (may be
// NULL or empty) and of the configuration folder while there is room.
// Returns the count.
int subagent_roles_load(const char *workspace, Role *roles, int n);
void subagent_roles_free(Role *roles, int n);

// The sub-agents section of the system prompt (heap text; NULL when memory runs out).
char *subagent_prompt_section(const char *workspace);

// Remembers cfg's workspace and registers the `task` tool under the owner
// "builtin:task" unless a tool of that name exists (0 then); -1 when memory
// runs out; else what tool_register returns.
int subagent_register_tool(const AgentConfig *cfg);
int task_tool(const ToolEnv *env, const ToolCall *call, ToolResult *result);
// The tool's parallel-safe test: 1 when the call's "agent" names a read-only role.
int subagent_call_readonly(const ToolCall *call, void *user_data);

// The runs of a session, sorted by number; 0 for an empty session name or
// one holding "/" or "\".
int subagent_list_runs(const char *workspace, const char *session, SubagentRun *runs, int cap);
// The transcript of one run ("sub-%d"); 0, or -1 for an empty session name,
// a name holding "/" or "\", or a path that does not fit.
int subagent_transcript_path(const char *workspace, const char *session, const char *run, char *buf, size_t cap);
