// The write_file tool: create or replace a whole file inside the workspace,
// keeping the existing file's line ends and byte-order mark.
#pragma once

#include "tools/tool.h"

// "wrote %s (%zu bytes)\n" and the diff, or an "error: " text; 0, or -1 when
// the result cannot be filled.
int write_file_exec(const char *workspace, const ToolCall *call, ToolResult *result);
// What the write would do ("create"/"overwrite" and the diff) in *out (heap);
// 0, or -1 with an error text in *out. Writes nothing, makes no folder.
int write_file_preview(const char *workspace, const ToolCall *call, char **out);

// The registry's entries: the same with the environment's workspace.
int write_file_tool(const ToolEnv *env, const ToolCall *call, ToolResult *result);
int write_file_tool_preview(const ToolEnv *env, const ToolCall *call, char **out);
