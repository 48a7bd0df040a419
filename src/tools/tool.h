// The tool records the whole system shares: calls, arguments, results,
// definitions, the environment a handler receives, kinds and profiles.
#pragma once
#include <cstddef>
#include <cstdint>

struct Agent;
struct AgentCallbacks;
struct Attachment;

enum ToolKind : uint32_t {
    TOOL_KIND_READ = 0,
    TOOL_KIND_WRITE = 1,
    TOOL_KIND_SHELL = 2,
    TOOL_KIND_NET = 3,
    TOOL_KIND_ASK = 4,
    TOOL_KIND_META = 5,
};

enum ToolProfile : int32_t {
    TOOL_PROFILE_DEFAULT = 0,
    TOOL_PROFILE_MINIMAL = 1,
};

constexpr int TOOL_MAX_ARGS = 16;
constexpr int TOOL_MAX_PARAMS = 6;

struct ToolArg {
    char name[64];
    char *value;    // heap, NUL-terminated; a non-string JSON value as compact JSON text
    uint64_t len;
};

struct ToolCall {
    char id[64];
    char name[64];
    ToolArg args[TOOL_MAX_ARGS];
    int32_t argc;
};

struct ToolResult {
    char *text;
    uint64_t len;
    int32_t is_error;   // 0 success; run_shell: exit status; else 1
    Attachment *atts;
    uint32_t att_count;
};

struct ToolParam {
    const char *name;   // NULL ends the rows
    const char *type;   // "string", "integer" or "boolean"
    uint32_t required;
    const char *description;
};

// Values of ToolEnv.sandbox for run_shell: 0 unconfined; 1 the sandbox that
// may write only to the workspace and its temporary folder; 2 no write right
// at all (read-only commands let through without asking); 3 unconfined but
// let through without asking (a remembered command prefix). In 2 and 3 git
// runs with the environment of git_guard_prepare.
constexpr uint32_t SHELL_SANDBOX_NONE = 0;
constexpr uint32_t SHELL_SANDBOX_WORKSPACE = 1;
constexpr uint32_t SHELL_SANDBOX_READONLY = 2;
constexpr uint32_t SHELL_SANDBOX_NONE_UNASKED = 3;

struct ToolEnv {
    const char *workspace;
    int (*ask)(const char *question, const char *options, char *answer, size_t answer_cap, void *data);
    void *ask_data;
    void (*todo)(const char *text, void *data);
    void *todo_data;
    uint32_t sandbox;
    uint32_t full_profile;
    Agent *agent;
    const AgentCallbacks *callbacks;
    // The user_data of the tool being run (its ToolDef); tool_execute sets it.
    void *tool_data;
};

struct ToolDef {
    const char *name;
    const char *description;
    const char *short_description;
    ToolParam params[TOOL_MAX_PARAMS];
    uint32_t kind;
    uint32_t in_minimal;
    int (*handler)(const ToolEnv *env, const ToolCall *call, ToolResult *result);
    int (*preview)(const ToolEnv *env, const ToolCall *call, char **out);
    const char *schema_json;
    // Handed to the handler as env->tool_data and to parallel_safe.
    void *user_data;
    const char *owner;
    int (*parallel_safe)(const ToolCall *call, void *user_data);
    // The workspace paths a call touches when the plain "path", "from" and
    // "to" arguments do not tell (tool_call_paths); NULL for those.
    int (*paths)(const ToolCall *call, char (*out)[1024], int max);
};

int tool_profile_parse(const char *text, int32_t *out);
const char *tool_profile_name(int32_t profile);
// "read", "write", "shell", "net", "ask", "meta"; "?" for other values.
const char *tool_kind_name(uint32_t kind);
