/*
 * Writes a whole file inside the workspace, or describes that write without doing it. Both paths
 * resolve the name, read the present content, adapt the new text to its line ends and describe the
 * difference. The write path also makes parent folders first and stores the adapted text before it
 * reports.
 */
#include "builtins/write_file.h"

#include "foundation/files.h"
#include "foundation/handles.h"
#include "foundation/strbuf.h"
#include "foundation/safe_files.h"
#include "tools/tool_runtime.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// path and content of the call; false when either is missing.
bool args(const ToolCall *call, const char **path, const char **content, size_t *content_len)
{
    *path = tool_call_arg(call, "path");
    *content = tool_call_arg_n(call, "content", content_len);
    // Empty content is accepted and gives an empty file, while an empty path is refused.
    return *path && **path && *content;
}

} // namespace

int write_file_exec(const char *workspace, const ToolCall *call, ToolResult *result)
{
    const char *path, *content;
    size_t clen;
    if (!args(call, &path, &content, &clen))
        return tool_result_set(result, "error: missing path or content", 1);
    fs_make_parents(workspace, path);
    char real[4096];
    if (plat_resolve_in_workspace(workspace, path, real, sizeof real) != 0)
        return tool_result_printf(result, 1, "error: path outside workspace: %.200s", path);
    size_t old_len = 0, new_len = clen;
    MallocPtr<char> old, adapted;
    // The old content has to be read before the write, because the line-end matching and the diff
    // both need it. It stays null when nothing could be read.
    old.reset(fs_read_beneath(workspace, real, &old_len, 0));
    adapted.reset(text_match_line_endings(old.get(), old_len, content, clen, &new_len));
    const char *data = adapted.get() ? adapted.get() : content;
    // Without an adapted copy the caller's text is written, so the length goes back to its own.
    // With one, "a\nb\n" written over a CRLF file counts 6 bytes, not 4.
    if (!adapted.get())
        new_len = clen;
    if (safe_write_beneath(workspace, real, data, new_len) != 0) {
        // A link as the last name, dangling or not, is never written through.
        if (errno == ELOOP)
            return tool_result_printf(result, 1, "error: path outside workspace: %.200s", path);
        return tool_result_printf(result, 1, "error: cannot write %.200s: %s", path, strerror(errno));
    }
    StrBuf sb = {};
    // The file is already written at this point, so -1 means only that the report failed.
    if (sb_appendf(&sb, "wrote %s (%zu bytes)\n", path, new_len) != 0) {
        sb_free(&sb);
        return -1;
    }
    diff_describe(&sb, path, old.get(), old_len, data, new_len);
    return tool_result_take(result, &sb, 0);
}

int write_file_preview(const char *workspace, const ToolCall *call, char **out)
{
    if (!out)
        return -1;
    *out = nullptr;
    const char *path, *content;
    size_t clen;
    if (!args(call, &path, &content, &clen)) {
        *out = strdup("error: missing path or content");
        return -1;
    }
    char real[4096];
    size_t old_len = 0, new_len = clen;
    MallocPtr<char> old, adapted;
    // A path that does not resolve is no error here: old stays null, and the text says "create"
    // with the content unadapted.
    if (plat_resolve_in_workspace(workspace, path, real, sizeof real) == 0) {
        old.reset(fs_read_beneath(workspace, real, &old_len, 0));
        adapted.reset(text_match_line_endings(old.get(), old_len, content, clen, &new_len));
    }
    const char *data = adapted.get() ? adapted.get() : content;
    if (!adapted.get())
        new_len = clen;
    StrBuf sb = {};
    sb_appendf(&sb, "%s %s (%zu bytes)\n", old.get() ? "overwrite" : "create", path, new_len);
    diff_describe(&sb, path, old.get(), old_len, data, new_len);
    *out = sb_detach(&sb);
    return *out ? 0 : -1;
}

int write_file_tool(const ToolEnv *env, const ToolCall *call, ToolResult *result)
{
    // Without an environment the workspace is passed on as null.
    return write_file_exec(env ? env->workspace : nullptr, call, result);
}

int write_file_tool_preview(const ToolEnv *env, const ToolCall *call, char **out)
{
    return write_file_preview(env ? env->workspace : nullptr, call, out);
}
