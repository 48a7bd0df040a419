/*
 * Reads typed values out of a ToolCall, fills results that own their heap text, and reads, moves
 * and removes files below a root. The argument readers share one lookup, and the result setters
 * free the old content before they store the new, so both records must be zeroed before first use.
 * The file readers differ only in how they open the path; one common loop then checks and reads
 * the descriptor. Removing and renaming work on the opened parent folder plus a last component, so
 * a path changed meanwhile cannot redirect them.
 */
#include "tools/tool_runtime.h"

#include "foundation/fixed_text.h"
#include "foundation/files.h"
#include "foundation/handles.h"
#include "foundation/paths.h"
#include "foundation/strbuf.h"
#include "foundation/text.h"
#include "foundation/utf8.h"
#include "tools/registry.h"
#include "tools/diff.h"
#include "foundation/safe_files.h"

#include <cerrno>
#include <cjson/cJSON.h>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t kBinaryProbe = 8192;
constexpr size_t kDiffCap = 49152;

const ToolArg *find_arg(const ToolCall *call, const char *name)
{
    if (!call || !name)
        return nullptr;
    // The count is clamped to the array before it is used: an argc of 20 looks at 16 slots, an
    // argc of -3 at none.
    int n = call->argc < 0 ? 0 : call->argc > TOOL_MAX_ARGS ? TOOL_MAX_ARGS : call->argc;
    for (int i = 0; i < n; i++)
        if (strcmp(call->args[i].name, name) == 0)
            return &call->args[i];
    return nullptr;
}

// The value with leading spaces and double quotes skipped; NULL when the
// argument is absent, valueless or then empty.
const char *trimmed_value(const ToolCall *call, const char *name)
{
    const ToolArg *a = find_arg(call, name);
    if (!a || !a->value || !*a->value)
        return nullptr;
    const char *v = a->value;
    // Only the front is cleaned. A closing quote needs no care, as strtol stops there and the
    // boolean reader looks at one character: "42" in quotes still gives 42.
    while (*v == ' ' || *v == '"')
        v++;
    return *v ? v : nullptr;
}

} // namespace

int tool_call_paths_add(char (*out)[1024], int *n, int max, const char *path)
{
    // The room check comes before the search for duplicates, so a full list answers -1 even for a
    // path it already holds.
    if (*n >= max)
        return -1;
    for (int i = 0; i < *n; i++)
        if (strcmp(out[i], path) == 0)
            return 0;
    size_t len = strlen(path);
    ftext_copy(out[*n], 1024, path);
    // A path of 1023 bytes is the longest that fits with its NUL. A longer one leaves the count
    // alone, so the next path overwrites the cut text.
    if (len < 1024)
        ++*n;
    return 0;
}

namespace {

// The folder holding path's last component, opened without leaving root;
// the component goes to *name. -1 for a path ending in "", "." or "..".
int parent_beneath(const char *root, const char *path, std::string *name)
{
    std::string p(path);
    // Trailing slashes go first, so "a/b/" splits into "a" and "b". A lone "/" is kept, yields an
    // empty component and is refused below with EINVAL.
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    size_t s = p.rfind('/');
    std::string dir = s == std::string::npos ? "" : s == 0 ? "/" : p.substr(0, s);
    *name = s == std::string::npos ? p : p.substr(s + 1);
    if (name->empty() || *name == "." || *name == "..") {
        errno = EINVAL;
        return -1;
    }
    // O_PATH is enough because the descriptor only serves as the base of later *at calls; the
    // folder itself is never read.
    return plat_open_beneath(root, dir.c_str(), O_PATH | O_DIRECTORY, 0);
}

} // namespace

const char *tool_call_arg(const ToolCall *call, const char *name)
{
    const ToolArg *a = find_arg(call, name);
    if (!a)
        return nullptr;
    return a->value ? a->value : "";
}

const char *tool_call_arg_n(const ToolCall *call, const char *name, size_t *len_out)
{
    const ToolArg *a = find_arg(call, name);
    // The length is 0 both for an absent argument and for one without a value; only the returned
    // pointer tells them apart.
    if (len_out)
        *len_out = a && a->value ? static_cast<size_t>(a->len) : 0;
    if (!a)
        return nullptr;
    return a->value ? a->value : "";
}

int tool_call_arg_int(const ToolCall *call, const char *name, int def)
{
    const char *v = trimmed_value(call, name);
    if (!v)
        return def;
    char *end = nullptr;
    errno = 0;
    long x = strtol(v, &end, 10);
    if (end == v)
        return def;
    // A number too large for long comes back from strtol as LONG_MAX or LONG_MIN, so these two
    // clamps cover that overflow as well as values that merely exceed int.
    if (x > INT_MAX)
        return INT_MAX;
    if (x < INT_MIN)
        return INT_MIN;
    return static_cast<int>(x);
}

int tool_call_arg_bool(const ToolCall *call, const char *name, int def)
{
    const char *v = trimmed_value(call, name);
    if (!v)
        return def;
    switch (*v) {
    case '1': case 't': case 'T': case 'y': case 'Y':
        return 1;
    case '0': case 'f': case 'F': case 'n': case 'N':
        return 0;
    default:
        return def;
    }
}

void tool_call_free_args(ToolCall *call)
{
    if (!call)
        return;
    // Every slot is freed, whatever argc says, so the call must have been zeroed or filled before.
    // Clearing the pointers makes a second call harmless.
    for (int i = 0; i < TOOL_MAX_ARGS; i++) {
        free(call->args[i].value);
        call->args[i].value = nullptr;
        call->args[i].len = 0;
    }
    call->argc = 0;
}

int tool_call_from_json(ToolCall *call, const char *id, const char *name, const char *args_json)
{
    if (!call || !name || !*name)
        return -1;
    // Old values are overwritten here, not freed; a call that still owns arguments must go through
    // tool_call_free_args first. The id and name are set before the JSON is looked at, so they are
    // there even when parsing fails.
    memset(call, 0, sizeof *call);
    if (id)
        ftext_copy(call->id, sizeof call->id, id);
    ftext_copy(call->name, sizeof call->name, name);
    if (!args_json)
        return -1;
    // Blank text means a call without arguments and succeeds, while a NULL args_json has already
    // failed.
    if (args_json[strspn(args_json, " \t\r\n")] == '\0')
        return 0;
    // The last argument makes cJSON demand the end of the text after the value, so an object
    // followed by other text is refused. The unique_ptr frees the tree on each return.
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> root(cJSON_ParseWithOpts(args_json, nullptr, 1),
                                                         &cJSON_Delete);
    if (!root || !cJSON_IsObject(root.get()))
        return -1;
    for (const cJSON *m = root->child; m && call->argc < TOOL_MAX_ARGS; m = m->next) {
        // A member whose name does not fit is left out rather than cut, since a cut name could
        // match a different argument. Skipped members use up none of the 16 slots.
        if (!m->string || strlen(m->string) >= sizeof call->args[0].name || cJSON_IsNull(m))
            continue;
        // Both branches give heap text that tool_call_free_args can release, as long as cJSON
        // keeps its default allocator. The number 7 becomes the text 7, and true becomes true.
        char *value = cJSON_IsString(m) ? strdup(m->valuestring ? m->valuestring : "")
                                        : cJSON_PrintUnformatted(m);
        if (!value) {
            tool_call_free_args(call);
            return -1;
        }
        // argc grows only once the value exists, so a failed allocation leaves no counted slot
        // without text.
        ToolArg &a = call->args[call->argc++];
        ftext_copy(a.name, sizeof a.name, m->string);
        a.value = value;
        a.len = strlen(value);
    }
    return 0;
}

const char *shell_call_command(const ToolCall *call)
{
    const char *c = tool_call_arg(call, "cmd");
    return c ? c : tool_call_arg(call, "command");
}

int tool_call_paths(const ToolCall *call, char (*out)[1024], int max)
{
    if (!call || !out || max <= 0)
        return 0;
    int n = 0;
    const ToolDef *def = tool_find(call->name);
    // A tool's own function replaces the lookup by argument name completely; an unregistered tool
    // falls through to it.
    if (def && def->paths)
        return def->paths(call, out, max);
    static const char *names[] = {"path", "from", "to"};
    // Equal "from" and "to" values take one slot, because tool_call_paths_add drops the repeat.
    for (const char *nm : names) {
        const char *v = tool_call_arg(call, nm);
        if (v && *v && n < max)
            tool_call_paths_add(out, &n, max, v);
    }
    return n;
}

int tool_result_set(ToolResult *result, const char *text, int is_error)
{
    if (!result)
        return -1;
    // The old text goes before the new one is copied, so text must not point into this result. If
    // the copy fails, the result stays empty.
    tool_result_free(result);
    char *copy = strdup(text ? text : "");
    if (!copy)
        return -1;
    result->text = copy;
    result->len = strlen(copy);
    result->is_error = is_error;
    return 0;
}

int tool_result_printf(ToolResult *result, int is_error, const char *fmt, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    // Longer output is cut to 1023 bytes. Formatting finishes before tool_result_set frees the old
    // text, so the arguments may still point into it.
    int r = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (r < 0)
        buf[0] = '\0';
    return tool_result_set(result, buf, is_error);
}

int tool_result_take(ToolResult *result, StrBuf *sb, int is_error)
{
    if (!result || !sb)
        return -1;
    tool_result_free(result);
    // The length is read before sb_detach, which empties the buffer.
    size_t len = static_cast<size_t>(sb->len);
    char *text = sb_detach(sb);
    if (!text)
        return -1;
    result->text = text;
    result->len = len;
    result->is_error = is_error;
    return 0;
}

void tool_result_free(ToolResult *result)
{
    if (!result)
        return;
    free(result->text);
    free(result->atts);   // a plain array (image_list_free)
    result->text = nullptr;
    result->len = 0;
    result->atts = nullptr;
    result->att_count = 0;
}

namespace {

// The whole of the regular file open at fd (which it closes), as fs_read_all.
char *read_regular(int fd, size_t *len_out, size_t cap)
{
    if (len_out)
        *len_out = 0;
    // The descriptor is owned from here on, so each return closes it. A negative one is accepted,
    // which lets callers pass the result of an open straight in.
    UniqueFd f{fd};
    if (f.get() < 0)
        return nullptr;
    struct stat st;
    // The check is made on the open descriptor, not on the path, so the file tested is the file
    // read.
    if (fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return nullptr;
    size_t size = static_cast<size_t>(st.st_size);
    if (cap && size > cap)
        return nullptr;
    // One byte over the size, so that the read that meets the end needs no growth.
    size_t room = size + 2, used = 0;
    char *buf = static_cast<char *>(malloc(room));
    if (!buf)
        return nullptr;
    for (;;) {
        // Without growing here, read would be asked for zero bytes, and its answer of 0 would pass
        // for the end of the file.
        if (used + 1 >= room) {
            // The file grew while being read.
            if (cap && used > cap) {
                free(buf);
                return nullptr;
            }
            size_t nr = room * 2;
            char *g = static_cast<char *>(realloc(buf, nr));
            if (!g) {
                free(buf);
                return nullptr;
            }
            buf = g;
            room = nr;
        }
        // One byte stays reserved for the NUL. For a 10-byte file room is 12: the first read asks
        // for 11 bytes and gets 10, the next asks for 1 and gets 0.
        ssize_t r = read(f.get(), buf + used, room - 1 - used);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            free(buf);
            return nullptr;
        }
        if (r == 0)
            break;
        used += static_cast<size_t>(r);
    }
    // The size was tested before reading; this catches a file that grew past the cap since then
    // without filling the buffer.
    if (cap && used > cap) {
        free(buf);
        return nullptr;
    }
    buf[used] = '\0';
    if (len_out)
        *len_out = used;
    return buf;
}

} // namespace

char *fs_read_all(const char *path, size_t *len_out, size_t cap)
{
    if (len_out)
        *len_out = 0;
    if (!path || !*path)
        return nullptr;
    // O_NONBLOCK lets the open of a FIFO without a writer return at once, so that read_regular can
    // refuse it. O_NOCTTY keeps a terminal from becoming the controlling one.
    return read_regular(open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY), len_out, cap);
}

char *fs_read_beneath(const char *root, const char *path, size_t *len_out, size_t cap)
{
    if (len_out)
        *len_out = 0;
    if (!root || !path || !*path)
        return nullptr;
    return read_regular(plat_open_beneath(root, path, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0), len_out, cap);
}

char *fs_read_beneath_fd(int root_fd, const char *rel, size_t *len_out, size_t cap)
{
    if (len_out)
        *len_out = 0;
    if (!rel || !*rel)
        return nullptr;
    return read_regular(plat_open_beneath_fd(root_fd, rel, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0), len_out, cap);
}

int fs_remove_beneath(const char *root, const char *path)
{
    if (!root || !path || !*path)
        return -1;
    std::string name;
    UniqueFd d{parent_beneath(root, path, &name)};
    if (d.get() < 0)
        return -1;
    // With flags 0 a folder is refused, and a link as last component is removed itself, not its
    // target.
    return unlinkat(d.get(), name.c_str(), 0) == 0 ? 0 : -1;
}

int fs_rename_beneath(const char *root, const char *from, const char *to)
{
    if (!root || !from || !to || !*from || !*to) {
        errno = EINVAL;
        return -1;
    }
    std::string fname, tname;
    UniqueFd fd{parent_beneath(root, from, &fname)};
    if (fd.get() < 0)
        return -1;
    // Both parents are held open before anything moves, so the two names are looked up in exactly
    // these folders.
    UniqueFd td{parent_beneath(root, to, &tname)};
    if (td.get() < 0)
        return -1;
    // The flag makes the test for an existing target and the move one step; checking first would
    // leave a gap in which another process could create the target.
    if (renameat2(fd.get(), fname.c_str(), td.get(), tname.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return -1;
    // A file system without the flag: a hard link cannot replace either.
    if (linkat(fd.get(), fname.c_str(), td.get(), tname.c_str(), 0) != 0)
        return -1;
    // The file has both names until this removes the old one. The link is made first, so the
    // content is never without a name.
    return unlinkat(fd.get(), fname.c_str(), 0) == 0 ? 0 : -1;
}

int util_is_binary(const void *data, size_t len)
{
    if (!data)
        return 0;
    return memchr(data, '\0', len < kBinaryProbe ? len : kBinaryProbe) ? 1 : 0;
}

const char *fs_rel_to_workspace(const char *root, const char *path)
{
    if (!root || !path)
        return path;
    size_t n = strlen(root);
    if (strncmp(root, path, n) != 0)
        return path;
    if (path[n] == '\0')
        return ".";
    // The byte after the root must be a slash: with root "/ws", "/ws/a" gives "a" but "/ws2/a"
    // comes back whole. The result points into path and lives as long as it does.
    if (path[n] == '/')
        return path + n + 1;
    return path;
}

void fs_make_parents(const char *workspace, const char *rel)
{
    if (!workspace || !rel || !*rel || plat_path_is_absolute(rel))
        return;
    char ws[4096];
    // The workspace is resolved once, so that the check at the end of each level compares two real
    // paths.
    if (plat_realpath(workspace, ws, sizeof ws) != 0)
        return;
    std::string copy(rel);
    for (char &c : copy)
        if (c == '\\')
            c = '/';
    // This looks for two dots anywhere, so "a..b/c" makes no folder, just like "../c".
    if (copy.find("..") != std::string::npos)
        return;
    // Each slash ends one parent, outermost first: "a/b/c.txt" makes "a", then "a/b", and leaves
    // "c.txt" to the caller.
    for (size_t i = 1; i < copy.size(); i++) {
        if (copy[i] != '/')
            continue;
        std::string part = copy.substr(0, i);
        char dir[4096], real[4096];
        if (plat_path_join(dir, sizeof dir, ws, part.c_str()) != 0)
            return;
        // The folder is made from its parent opened beneath the workspace, so
        // a parent swapped for a link out of it after the previous level's
        // check cannot carry the new folder outside.
        size_t s = part.rfind('/');
        std::string up = s == std::string::npos ? "" : part.substr(0, s);
        std::string leaf = s == std::string::npos ? part : part.substr(s + 1);
        // A doubled slash, as in "a//b", gives an empty leaf; that level has nothing to make.
        if (!leaf.empty()) {
            UniqueFd parent{plat_open_beneath(ws, up.c_str(), O_PATH | O_DIRECTORY, 0)};
            if (parent.get() < 0 || (mkdirat(parent.get(), leaf.c_str(), 0755) != 0 && errno != EEXIST))
                return;
        }
        // EEXIST above may stand for a link or a plain file. Resolving the level before going
        // deeper stops the loop when it leads out of the workspace.
        if (plat_realpath(dir, real, sizeof real) != 0 || !plat_path_within(ws, real))
            return;
    }
}

void diff_describe(StrBuf *sb, const char *path, const char *old_text, size_t old_len, const char *new_text,
                   size_t new_len)
{
    if (!sb)
        return;
    if (!old_text)
        old_len = 0;
    if (!new_text)
        new_len = 0;
    // The binary test comes first because the diff is handled as NUL-terminated text from here on.
    if ((old_text && util_is_binary(old_text, old_len)) || (new_text && util_is_binary(new_text, new_len))) {
        sb_append_str(sb, "(binary content — no textual diff)\n");
        return;
    }
    char *d = diff_unified(path && *path ? path : "file", old_text, old_len, new_text, new_len);
    if (!d) {
        sb_append_str(sb, "(no textual diff — out of memory)\n");
        return;
    }
    size_t n = strlen(d);
    if (n == 0) {
        sb_append_str(sb, "(no textual diff — identical)\n");
    } else if (n > kDiffCap) {
        // The cut moves back to the end of a whole UTF-8 character, so slightly fewer than 49152
        // bytes may be kept.
        sb_append(sb, d, utf8_complete_len(d, kDiffCap));
        sb_append_str(sb, "\n...(diff truncated)\n");
    } else {
        sb_append(sb, d, n);
    }
    free(d);
}

char *text_match_line_endings(const char *old_text, size_t old_len, const char *new_text, size_t new_len,
                              size_t *len_out)
{
    if (!old_text)
        return nullptr;
    if (!new_text)
        new_len = 0;
    // A single CR LF in the new text counts as its own choice of line endings; such a text is not
    // converted, even if its other lines end in LF.
    bool new_crlf = false;
    for (size_t i = 0; i + 1 < new_len; i++)
        if (new_text[i] == '\r' && new_text[i + 1] == '\n') {
            new_crlf = true;
            break;
        }
    bool old_bom = text_bom_len(old_text, old_len) != 0;
    bool new_bom = new_text && text_bom_len(new_text, new_len) != 0;
    if (!new_crlf && text_uses_crlf(old_text, old_len)) {
        // The mark is kept when either text has one, so converting the line endings never drops
        // it.
        return text_with_line_endings(new_text ? new_text : "", new_len, 1, old_bom || new_bom ? 1 : 0,
                                      len_out);
    }
    // Here the line endings stay and only the mark is lacking. The buffer holds 3 bytes of mark,
    // the text and a NUL: "hi" takes 6 bytes and reports a length of 5.
    if (old_bom && !new_bom) {
        char *r = static_cast<char *>(malloc(new_len + 4));
        if (!r)
            return nullptr;
        memcpy(r, "\xEF\xBB\xBF", 3);
        if (new_len)
            memcpy(r + 3, new_text, new_len);
        r[new_len + 3] = '\0';
        if (len_out)
            *len_out = new_len + 3;
        return r;
    }
    return nullptr;
}
