// The run_shell tool and the cleaner that makes command output readable for
// the model: control and colour sequences stripped, repeated lines folded,
// long output cut to a head and a tail.
#pragma once
#include <cstddef>
#include <cstdint>

#include "tools/tool.h"

// The ToolEnv.sandbox values are the SHELL_SANDBOX_* of tools/tool.h.

struct Permissions;

// Runs the call's command (shell_call_command) in the resolved workspace with
// a 512 KiB output cap. The result text is the raw output and is_error the
// exit code, or an "error: " text with 1. A command in the workspace sandbox
// runs under the guard of the program's own .agent files
// (agent_files_sandbox_run) with perm, the record the call gate uses (may be
// NULL). A command let through unasked whose git configuration cannot be
// vouched for is not run (126, a "[kiv: ..." text) and the workspace's git
// commands are asked from then on (git_guard_taint). 0, or -1 when the
// result cannot be filled.
int shell_tool_run(const char *workspace, const ToolCall *call, ToolResult *result, uint32_t sandbox,
                   Permissions *perm);
// The run_shell handler: shell_tool_run with the environment's sandbox flag,
// then, in the full profile, shell_clean_output of the text.
int run_shell_tool(const ToolEnv *env, const ToolCall *call, ToolResult *result);
// The cleaned output (heap text, length in *len_out); NULL when memory runs out.
char *shell_clean_output(const char *text, size_t len, size_t *len_out);
