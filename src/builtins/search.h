// The search tools over the workspace tree: list_dir, glob and grep. Each caps
// its work and output and says what it left out.
#pragma once
#include <cstddef>
#include <cstdint>

#include "foundation/strbuf.h"
#include "tools/tool.h"

// One grep run.
struct GrepState {
    void *regex;              // the compiled expression (a regex_t)
    const char *name_filter;  // the glob argument, NULL when none
    int32_t context;          // 0 to 5
    StrBuf out;               // the per-file blocks
    int32_t matches;          // all matching lines
    int32_t groups;           // groups printed, over all files
    int32_t files_scanned;
    int32_t files_matched;
    int32_t stop;             // set at 5000 matches
    const char *root;         // the resolved workspace: files are read beneath it (NULL: as named)
    int32_t walk_capped;      // the walk stopped at the 20000-file cap with files left unread
};

int list_dir_tool(const ToolEnv *env, const ToolCall *call, ToolResult *result);
int glob_tool(const ToolEnv *env, const ToolCall *call, ToolResult *result);
int grep_tool(const ToolEnv *env, const ToolCall *call, ToolResult *result);

// 1 when the line (its first 2399 bytes, without the line end) matches.
int grep_line_matches(GrepState *state, const char *line, size_t len);
