// The file tools besides write_file and apply_patch: read_file, view_image,
// edit_file, delete_file and move_file, with the previews of the writing ones.
// Every path is resolved inside the workspace; links are never followed out.
#pragma once
#include <cstddef>
#include <cstdint>

#include "tools/tool.h"

// What edit_file works out for both its preview and the real edit.
struct EditPlan {
    char path[4096];   // the resolved file
    char *old_text;    // heap
    char *new_text;    // heap
    uint64_t old_len;
    uint64_t new_len;
    uint64_t count;    // replacements made
};

int read_file_tool(const ToolEnv *env, const ToolCall *call, ToolResult *result);
int view_image_tool(const ToolEnv *env, const ToolCall *call, ToolResult *result);

// 0, or -1 with the message in err (512 bytes). The caller frees both texts.
int edit_file_prepare(const char *workspace, const ToolCall *call, EditPlan *plan, char *err);
int edit_file_tool(const ToolEnv *env, const ToolCall *call, ToolResult *result);
int edit_file_preview(const ToolEnv *env, const ToolCall *call, char **out);

int delete_file_tool(const ToolEnv *env, const ToolCall *call, ToolResult *result);
int delete_file_preview(const ToolEnv *env, const ToolCall *call, char **out);

// The checks of a move. src_out and dst_out: 4096-byte buffers for the
// resolved paths. real 1 makes the destination's folders; 0 (the preview)
// accepts a destination that does not resolve yet. 0, or -1 with err (512).
int move_file_prepare(const char *workspace, const ToolCall *call, char *src_out, char *dst_out, char *err,
                      int real);
int move_file_tool(const ToolEnv *env, const ToolCall *call, ToolResult *result);
int move_file_preview(const ToolEnv *env, const ToolCall *call, char **out);

// 1 when path (absolute, or relative to the resolved workspace) is a
// symbolic link, also when the workspace does not resolve; 0 otherwise.
int fs_is_link(const char *workspace, const char *path);
