// The apply_patch tool: unified diffs over one or more files, located by
// their context (line numbers only guide the search), applied all in memory
// before anything is written. Byte-order marks and CR LF line ends survive.
#pragma once
#include <cstddef>
#include <cstdint>

#include "tools/tool.h"

constexpr int PATCH_MAX_FILES = 16;

// One file section of a patch.
struct FilePatch {
    char old_path[1024];   // from the "---" line
    char new_path[1024];   // from the "+++" line
    const char *body;      // borrowed: the first line after the "+++" line
    uint64_t body_len;
};

// Everything worked out before anything is written. Free with patch_plan_free.
struct PatchPlan {
    int32_t count;
    FilePatch sections[PATCH_MAX_FILES];
    char *path[PATCH_MAX_FILES];       // resolved target (4096-byte heap buffer)
    char *old_text[PATCH_MAX_FILES];   // NULL for a new file or when not read
    uint64_t old_len[PATCH_MAX_FILES];
    char *new_text[PATCH_MAX_FILES];
    uint64_t new_len[PATCH_MAX_FILES];
    uint32_t is_delete[PATCH_MAX_FILES];
    uint32_t hunks[PATCH_MAX_FILES];
};

struct PatchLine {
    const char *start;
    uint64_t len;   // without the newline; a CR stays in the line
};

// Lines of a text: an empty text has none, a last line without a newline is one.
struct PatchLines {
    PatchLine *lines;
    size_t count;
    size_t cap;
};

// The path of a "--- "/"+++ " line (the len bytes after that prefix) into out
// (1024 bytes): blanks and a tab-separated date dropped, "a/" or "b/" removed.
size_t patch_header_path(const char *line, size_t len, char *out);
// Up to 16 sections; -1 when the patch has more.
int patch_split_files(const char *text, size_t len, FilePatch *sections);
// Reads every target and applies every hunk in memory. preview 1 makes no
// folders and accepts new files in folders that do not exist yet. 0, or -1
// with the message in err (512 bytes).
int patch_prepare(const char *workspace, const char *patch, PatchPlan *plan, int preview, char *err);
void patch_plan_free(PatchPlan *plan);

int patch_split_lines(const char *text, size_t len, PatchLines *table);
void patch_lines_free(PatchLines *table);
// Where the hunk's lines occur from start on: nearest to hint (ties: the
// earlier), or with hint -1 the only place (-2 when there are several); -1
// when nowhere.
int patch_find_hunk(const PatchLines *file_lines, int start, const PatchLines *hunk_lines, int hint);

// Applies the hunks of body to old: 0 with a heap result, or -1 with a message.
int patch_apply_hunks(const char *old_text, size_t old_len, const char *body, size_t body_len, char **new_out,
                      size_t *new_len_out, int *hunks_out, char *err, size_t err_cap);
// patch_apply_hunks with the old text's byte-order mark and CR LF line ends
// taken off before and put back after.
int patch_apply_text(const char *old_text, size_t old_len, const char *body, size_t body_len, char **new_out,
                     size_t *new_len_out, int *hunks_out, char *err, size_t err_cap);

int apply_patch_exec(const char *workspace, const ToolCall *call, ToolResult *result);
// 0 with the preview text in *out (heap), -1 with an error text there.
int apply_patch_preview(const char *workspace, const ToolCall *call, char **out);

// The registry's entries: the same with the environment's workspace.
int apply_patch_tool(const ToolEnv *env, const ToolCall *call, ToolResult *result);
int apply_patch_tool_preview(const ToolEnv *env, const ToolCall *call, char **out);
// The workspace paths an apply_patch call touches (the ToolDef's paths): the
// files written or deleted first, then the other names of the headers.
int apply_patch_call_paths(const ToolCall *call, char (*out)[1024], int max);
