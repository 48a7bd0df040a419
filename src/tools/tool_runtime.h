// What every tool handler uses: reading a call's arguments, filling a result,
// turning a native call's JSON arguments into a call, the workspace paths a
// call touches, small file helpers, the diff text of a change and the
// line-ending adaptation of new file contents.
#pragma once
#include <cstddef>
#include <cstdint>

#include "tools/tool.h"

struct StrBuf;

// Arguments. Only the first argc arguments are looked at; the first argument
// of a name wins.
// The value; "" when the argument has no value; NULL when it is absent.
const char *tool_call_arg(const ToolCall *call, const char *name);
const char *tool_call_arg_n(const ToolCall *call, const char *name, size_t *len_out);
// Leading spaces and double quotes skipped, then read as strtol does;
// def when absent, empty or without a digit.
int tool_call_arg_int(const ToolCall *call, const char *name, int def);
// The first character decides: 1 t T y Y -> 1, 0 f F n N -> 0, else def.
int tool_call_arg_bool(const ToolCall *call, const char *name, int def);
void tool_call_free_args(ToolCall *call);
// Zeroes the call and fills id, name and the members of the JSON object
// args_json (at most 16; strings as text, null skipped, other values as
// compact JSON). 0, or -1 (the call untouched when name is missing).
int tool_call_from_json(ToolCall *call, const char *id, const char *name, const char *args_json);
// The workspace paths the call will touch, into out (slots of 1024 bytes),
// at most max; returns how many. The files a call writes come first.
// A tool's own paths function (ToolDef.paths) answers for its calls.
int tool_call_paths(const ToolCall *call, char (*out)[1024], int max);
// Adds path to the n slots of out unless it is there already; a path that
// does not fit its slot is written cut but not counted. -1 when full.
int tool_call_paths_add(char (*out)[1024], int *n, int max, const char *path);
// The command of a run_shell call: the first "cmd" argument, else the first
// "command"; "" when it has no value, NULL when there is neither.
const char *shell_call_command(const ToolCall *call);

// Results. Each setter first frees the previous text and attachments.
int tool_result_set(ToolResult *result, const char *text, int is_error);
int tool_result_printf(ToolResult *result, int is_error, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
// Takes over the buffer's text (the buffer is left empty); -1 when that fails.
int tool_result_take(ToolResult *result, StrBuf *sb, int is_error);
void tool_result_free(ToolResult *result);

// Files.
// The whole file, NUL-terminated, with its length; NULL when it cannot be
// opened, is not a regular file, or is larger than cap (cap 0: no limit).
// Never blocks on a FIFO or device.
char *fs_read_all(const char *path, size_t *len_out, size_t cap);
// fs_read_all for a path that must stay inside root: no component may lead
// out of it through a link or "..", also one swapped in after a check.
char *fs_read_beneath(const char *root, const char *path, size_t *len_out, size_t cap);
// fs_read_beneath with the root already open (plat_open_beneath_fd).
char *fs_read_beneath_fd(int root_fd, const char *rel, size_t *len_out, size_t cap);
// Removes the file at path (inside root, reached without leaving it). 0 or -1.
int fs_remove_beneath(const char *root, const char *path);
// Moves from to to (both inside root, reached without leaving it); fails
// when to exists. 0, or -1 with errno set.
int fs_rename_beneath(const char *root, const char *from, const char *to);
// 1 when a NUL byte is among the first 8192 bytes; 0 for NULL.
int util_is_binary(const void *data, size_t len);
// The part of path after root and "/"; "." for root itself; else path.
const char *fs_rel_to_workspace(const char *root, const char *path);
// Makes the missing parent folders of a workspace-relative file path, never
// below a link that leads out of the workspace.
void fs_make_parents(const char *workspace, const char *rel);

// Text.
// Appends the unified diff of old against new under path ("file" when NULL
// or empty), cut at 49152 bytes, or a one-line note (binary, identical, out of
// memory).
void diff_describe(StrBuf *sb, const char *path, const char *old_text, size_t old_len, const char *new_text,
                   size_t new_len);
// new_text adapted to the CR LF and byte-order-mark convention of the existing
// old_text (heap text, length in *len_out); NULL when nothing changes.
char *text_match_line_endings(const char *old_text, size_t old_len, const char *new_text, size_t new_len,
                              size_t *len_out);
