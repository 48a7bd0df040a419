// The tool registry: the process-wide table of tools (the built-in rows the
// built-in tools hand over at start-up, then the registered ones), how the
// offered ones are shown to the model, argument checks and dispatch. Which
// tools a configuration offers is the engine's (engine/tool_filter.h).
#pragma once
#include <cstddef>
#include <cstdint>

#include "tools/tool.h"

struct cJSON;

constexpr int TOOL_BUILTIN_COUNT = 14;
constexpr int TOOL_MAX_REGISTERED = 256;

// Names for extensions: bytes outside [A-Za-z0-9_-] become "_", cut at 63
// bytes and at cap - 1.
void tool_sanitize_name(const char *text, char *buf, size_t cap);

// The built-in rows (TOOL_BUILTIN_COUNT of them; the table stays the
// caller's), handed over once at start-up by builtins_register. Until then
// the index space holds the registered tools only.
void tool_set_builtins(const ToolDef *table, int count);

// One index space: 0-13 the built-in rows, then the registered tools in
// registration order. Every lookup takes the registry mutex for its walk.
int tool_count(void);
const ToolDef *tool_at(int index);
const ToolDef *tool_find(const char *name);
int tool_is_write_kind(const char *name);

// Stores a heap copy of def (name, description, schema_json and owner copied;
// no short description, never in the minimal profile). -1 when refused.
int tool_register(const ToolDef *def);
// Removes every registered tool whose owner equals owner; returns the count.
int tool_unregister_owner(const char *owner);
// Changes whenever the registered table changes (cache key for schema text).
uint64_t tool_registry_generation(void);

// Whether a tool is offered (non-zero) in the context ctx; a NULL predicate
// offers every tool. It is called with the registry held.
using ToolOffered = int (*)(const ToolDef *def, const void *ctx);

// The offered tools as native function schemas (min_profile: the short
// descriptions, only the required parameters, no parameter texts); the built-in rows and the tools of a
// "builtin:" owner first, then the others by name. The caller deletes the
// array.
cJSON *tool_schemas_where(ToolOffered offered, const void *ctx, int min_profile);
// The "Tools:" list of the offered tools for the text protocols (heap text).
char *tool_list_prompt_where(ToolOffered offered, const void *ctx);
// Names of the offered tools separated by ", " (heap text).
char *tool_names_where(ToolOffered offered, const void *ctx);

// 0, or -1 with "error: ..." in err.
int tool_check_args(const ToolDef *def, const ToolCall *call, char *err, size_t err_cap);
// The call's arguments as one compact JSON object typed by the tool's
// parameters (heap text, NULL when memory runs out).
char *tool_args_json(const ToolDef *def, const ToolCall *call);

// Looks the tool up, checks the arguments and runs the handler. Unknown tools,
// bad arguments and missing handlers are reported in result (return 0).
int tool_execute(const ToolEnv *env, const ToolCall *call, ToolResult *result);
int tool_preview(const ToolEnv *env, const ToolCall *call, char **out);
// tool_execute with an environment that holds only the workspace (may be NULL).
int tool_execute_in(const char *workspace, const ToolCall *call, ToolResult *result);
