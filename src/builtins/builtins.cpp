/*
 * Builds the table of built-in tools as a compile-time constant and gives it to the tool registry.
 * Each row starts in builtin(), which packs a tool's name, texts, parameters, kind and callbacks
 * into a ToolDef, and with_paths() wraps a row that needs a path callback as well.
 * builtins_register() then passes the finished array and its row count to tool_set_builtins(). The
 * parameter names in a row are a contract with its handler: the file tools fetch their arguments
 * by these same strings, so a rename has to happen on both sides.
 */
#include "builtins/builtins.h"

#include <initializer_list>

#include "builtins/apply_patch.h"
#include "builtins/file_tools.h"
#include "builtins/run_shell.h"
#include "builtins/search.h"
#include "builtins/user_tools.h"
#include "builtins/web_fetch.h"
#include "builtins/write_file.h"
#include "tools/registry.h"

namespace {

using ToolHandler = int (*)(const ToolEnv *, const ToolCall *, ToolResult *);
using ToolPreview = int (*)(const ToolEnv *, const ToolCall *, char **);

// Makes one table row. The arguments are positional, and several neighbours share a type (kind and
// in_minimal, the two descriptions), so swapping them still compiles; keep the order when adding a
// row. A tool without a preview or a short description passes nullptr there. Being constexpr, it
// lets the whole table be computed before the program runs, with no start-up order to worry about.
constexpr ToolDef builtin(const char *name, uint32_t kind, uint32_t in_minimal, ToolHandler handler,
                          ToolPreview preview, const char *description, const char *short_description,
                          std::initializer_list<ToolParam> params)
{
    // The braces give every field an initial value, which a constexpr object needs. Whatever is
    // not assigned below keeps that value, including paths and the parameter slots after the last
    // one given.
    ToolDef d{};
    d.name = name;
    d.description = description;
    // In the table, the rows with a short description are exactly those with in_minimal set to 1:
    // read_file, run_shell, write_file and apply_patch. Keep the two in step when a tool changes
    // sides.
    d.short_description = short_description;
    int i = 0;
    // The list's backing array lasts only as long as the call, so the entries are copied into the
    // row. No count is stored. For read_file the four parameters land in params[0] to params[3].
    // Because the table is constexpr, a list too long for params is rejected by the compiler
    // instead of overrunning the array.
    for (const ToolParam &p : params)
        d.params[i++] = p;
    d.kind = kind;
    d.in_minimal = in_minimal;
    d.handler = handler;
    // The table sets a preview for each TOOL_KIND_WRITE row and leaves it null for the other
    // kinds, so code that uses a row has to test the pointer before calling it.
    d.preview = preview;
    return d;
}

// Adds a path callback to a finished row. The table uses it for apply_patch, whose single argument
// is diff text: the files it touches are named inside that text and not in an argument of their
// own. The callback fills rows of exactly 1024 bytes; a function with another row size does not
// match the parameter type.
constexpr ToolDef with_paths(ToolDef d, int (*paths)(const ToolCall *, char (*)[1024], int))
{
    // The row was passed by value, so this changes a private copy, and the result can still be
    // used in a constant expression.
    d.paths = paths;
    return d;
}

// The built-in tools, in their fixed order.
constexpr ToolDef builtin_tools[TOOL_BUILTIN_COUNT] = {
    builtin("read_file", TOOL_KIND_READ, 1,
            /* handler */ read_file_tool, /* preview */ nullptr,
            "Read a text file. Output starts with `path · lines a-b of N` and prefixes lines with "
                "`N|` (not part of the file — never copy it into edits). Returns up to 2000 "
                "lines; continue with the offset it prints.",
            "Read a UTF-8 text file under the workspace.",
            {{"path", "string", 1, "file path relative to the workspace"},
             {"offset", "integer", 0, "first line to return (1-based)"},
             {"limit", "integer", 0, "maximum number of lines"},
             {"line_numbers", "boolean", 0, "`N|` line prefixes (default true)"}}),
    builtin("view_image", TOOL_KIND_READ, 0,
            /* handler */ view_image_tool, /* preview */ nullptr,
            "Show a local image to yourself: PNG, JPEG, GIF, WebP or BMP, checked by content. The file "
                "is copied into the session store and comes back as an image you can actually see (not as "
                "text). Use it for screenshots, diagrams and UI checks; path resolves like read_file's.",
            nullptr,
            {{"path", "string", 1, "image file path relative to the workspace"},
             {"detail", "string", 0, "low or high (provider hint; default auto)"}}),
    builtin("run_shell", TOOL_KIND_SHELL, 1,
            /* handler */ run_shell_tool, /* preview */ nullptr,
            "Run a non-interactive shell command in the workspace root for builds, tests, git and other "
                "CLIs (stdin is empty; long runs are killed). Returns stdout+stderr with colors stripped and "
                "long output cut to head + tail. Prefer read_file/grep/glob/list_dir over cat/grep/find.",
            "Run a shell command in the workspace root (non-interactive, stdin is empty, killed "
                "after a timeout). Returns combined stdout+stderr.",
            {{"cmd", "string", 1, "shell command"}}),
    builtin("write_file", TOOL_KIND_WRITE, 1,
            /* handler */ write_file_tool, /* preview */ write_file_tool_preview,
            "Create a file or replace a whole file (parent directories are created). For changes to "
                "existing files prefer edit_file.",
            "Create or overwrite a whole file under the workspace (parent directories are created).",
            {{"path", "string", 1, "file path"}, {"content", "string", 1, "complete new content"}}),
    with_paths(builtin("apply_patch", TOOL_KIND_WRITE, 1,
                /* handler */ apply_patch_tool, /* preview */ apply_patch_tool_preview,
                "Apply a unified diff (---/+++ headers, @@ -a,b +c,d @@ hunks, 3 context lines) across one "
                    "or more files; all hunks apply or nothing changes. Use for multi-hunk or multi-file edits.",
                "Apply a unified diff (---/+++ headers, @@ -a,b +c,d @@ hunks with context lines) to "
                    "one or more files. All hunks must apply or nothing changes.",
                {{"patch", "string", 1, "unified diff text"}}),
               apply_patch_call_paths),
    builtin("edit_file", TOOL_KIND_WRITE, 0,
            /* handler */ edit_file_tool, /* preview */ edit_file_preview,
            "Replace an exact snippet in a file — the default for small edits. old_string must "
                "match byte-for-byte (indentation included, without read_file's `N|` prefixes) and be unique "
                "unless replace_all=true.",
            nullptr,
            {{"path", "string", 1, "file path"},
             {"old_string", "string", 1, "exact text to replace"},
             {"new_string", "string", 1, "replacement text"},
             {"replace_all", "boolean", 0, "replace every occurrence"}}),
    builtin("list_dir", TOOL_KIND_READ, 0,
            /* handler */ list_dir_tool, /* preview */ nullptr,
            "Show a directory tree (dirs end with /, files show sizes, dirs at the depth limit show "
                "entry counts). Skips .git, node_modules and .gitignore'd paths.",
            nullptr,
            {{"path", "string", 0, "directory (default: workspace root)"},
             {"depth", "integer", 0, "levels to descend (default 2, max 6)"}}),
    builtin("glob", TOOL_KIND_READ, 0,
            /* handler */ glob_tool, /* preview */ nullptr,
            "Find files by name, newest first (max 200). `*`/`?` stay within one path segment, `**` "
                "spans directories (`src/**/*.c`); a pattern without / matches file names at any depth.",
            nullptr,
            {{"pattern", "string", 1, "glob relative to path"},
             {"path", "string", 0, "directory to search (default: workspace root)"}}),
    builtin("grep", TOOL_KIND_READ, 0,
            /* handler */ grep_tool, /* preview */ nullptr,
            "Search file contents with an extended regex (\\d \\w \\s work). Results are grouped by file "
                "as `line:text` under each path, with a total count first; narrow with path/glob when it is "
                "cut.",
            nullptr,
            {{"pattern", "string", 1, "extended regular expression"},
             {"path", "string", 0, "file or directory (default: workspace root)"},
             {"glob", "string", 0, "only files whose name matches, e.g. *.c"},
             {"ignore_case", "boolean", 0, "case-insensitive"},
             {"context", "integer", 0, "lines of context around each match (max 5)"}}),
    builtin("delete_file", TOOL_KIND_WRITE, 0,
            /* handler */ delete_file_tool, /* preview */ delete_file_preview,
            "Delete one file (not directories). Undoable with /undo.",
            nullptr,
            {{"path", "string", 1, "file path"}}),
    builtin("move_file", TOOL_KIND_WRITE, 0,
            /* handler */ move_file_tool, /* preview */ move_file_preview,
            "Move or rename a file; fails if the destination exists.",
            nullptr,
            {{"from", "string", 1, "existing file"}, {"to", "string", 1, "new path"}}),
    builtin("todo_write", TOOL_KIND_META, 0,
            /* handler */ todo_write_tool, /* preview */ nullptr,
            "Replace your task list for work with 3+ steps; keep exactly one item in progress. One item "
                "per line: `[ ] todo`, `[~] in progress`, `[x] done`.",
            nullptr,
            {{"todos", "string", 1, "the whole list, one item per line"}}),
    builtin("web_fetch", TOOL_KIND_NET, 0,
            /* handler */ web_fetch_tool, /* preview */ nullptr,
            "Fetch an http(s) URL (docs, issues, APIs) and return its text; HTML is reduced to readable "
                "text.",
            nullptr,
            {{"url", "string", 1, "http:// or https:// URL"},
             {"max_bytes", "integer", 0, "maximum bytes to return (default 65536)"}}),
    builtin("ask_user", TOOL_KIND_ASK, 0,
            /* handler */ ask_user_tool, /* preview */ nullptr,
            "Ask the user and wait for the answer. Only for decisions that are truly theirs "
                "(preferences, credentials, destructive choices).",
            nullptr,
            {{"question", "string", 1, "the question"},
             {"options", "string", 0, "suggested answers, one per line"}}),
};

} // namespace

void builtins_register(void)
{
    // The array has static storage, so the pointer stays valid for the whole run.
    // TOOL_BUILTIN_COUNT is also the declared size of the array: an extra row without a higher
    // count fails to compile, while a higher count without a row leaves an empty row at the end.
    tool_set_builtins(builtin_tools, TOOL_BUILTIN_COUNT);
}
