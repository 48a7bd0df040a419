// The tools that talk to the user through the front end: the task list
// (todo_write) and questions (ask_user).
#pragma once

#include "tools/tool.h"

// Normalises the list to one "[x] ", "[~] " or "[ ] " item per line, hands it
// to the environment's todo bridge and reports the progress.
int todo_write_tool(const ToolEnv *env, const ToolCall *call, ToolResult *result);
// Asks through the environment's ask bridge and blocks until the answer.
int ask_user_tool(const ToolEnv *env, const ToolCall *call, ToolResult *result);
