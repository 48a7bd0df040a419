/*
 * Carries out the tools that read, show, edit, delete and move single files in the workspace. A
 * handler takes its arguments from the call, resolves the path against the workspace, checks what
 * is there, and then does the work through calls that are given the workspace again along with the
 * resolved path. Edit and move share a prepare step between handler and preview, so both apply the
 * same checks and report the same errors. Reading streams the file through one of two line
 * readers, chosen by profile, or loads it whole. Failures the model can act on become error
 * results that name the path as the caller wrote it.
 */
#include "builtins/file_tools.h"

#include "engine/tool_host.h"
#include "engine/attachments.h"
#include "foundation/files.h"
#include "foundation/handles.h"
#include "foundation/paths.h"
#include "foundation/strbuf.h"
#include "foundation/text.h"
#include "foundation/utf8.h"
#include "foundation/safe_files.h"
#include "tools/tool_runtime.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Size of each path buffer here. move_file_prepare() writes this many bytes into its output
// arguments without being told their size, so its callers must declare them with this constant.
constexpr size_t kPathMax = 4096;
// Bytes, not characters, kept of one line in the full profile; the rest is only counted.
constexpr size_t kLineCap = 2000;
// 256 KiB of output per read, whatever line limit the call asks for.
constexpr size_t kReadOutCap = 262144;
constexpr long kDefaultLimit = 2000;
// 2 MiB. The error text in read_file_tool() spells this size out, as the one in
// edit_file_prepare() does for the 8 MiB of kEditCap, so change number and message together.
constexpr size_t kMinimalWholeCap = 2097152;
constexpr size_t kEditCap = 8388608;
constexpr size_t kDeleteDiffCap = 2097152;

// A missing env gives a null workspace, which open_regular() and fs_is_link() both turn into a
// refusal.
const char *ws_of(const ToolEnv *env) { return env ? env->workspace : nullptr; }

const char *plural(long n) { return n == 1 ? "" : "s"; }

void set_err(char *err, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void set_err(char *err, const char *fmt, ...)
{
    // A caller that does not want the message may pass null. Otherwise the buffer must hold 512
    // bytes, because that size is fixed below and not passed in; longer text is cut and still
    // terminated.
    if (!err)
        return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(err, 512, fmt, ap);
    va_end(ap);
}

// Reads fd block by block; fn(bytes, n) gets every block and returns false
// to stop. -1 on a read error.
template <class Fn> int read_blocks(int fd, Fn fn)
{
    // The platform call takes a plain function pointer and a context pointer. A lambda without
    // captures converts to the first, and the address of fn travels as the second, so fn may
    // itself capture. That address is only used during this call.
    return plat_read_blocks(
        fd, [](const char *p, size_t n, void *ctx) { return (*static_cast<Fn *>(ctx))(p, n) ? 1 : 0; }, &fn);
}

// ---- read_file, full profile ----

struct FullRead {
    // The caller sets first, limit and numbers before feeding. The line counters describe one
    // unbroken range, first_shown to last_shown, while total goes on counting to the end of the
    // file.
    long first, limit;
    bool numbers;
    StrBuf body = {};
    size_t body_len = 0;
    long total = 0, shown = 0, first_shown = 0, last_shown = 0, cut = 0;
    bool capped = false, binary = false;
    // the current line
    std::string head;   // its first kLineCap bytes
    // Full length of the line, which may exceed what head holds; the difference is what the cut
    // marker reports.
    size_t len = 0;
    char last = 0;
    bool open = false;

    void end_line()
    {
        total++;
        // Drops the carriage return of a CRLF ending. It is tracked through last because on a long
        // line it lies beyond the bytes stored in head.
        size_t n = len;
        if (n > 0 && last == '\r')
            n--;
        open = false;
        long no = total;
        // Once capped is set, later lines are not shown even if they would fit. This keeps the
        // shown range free of gaps, so last_shown + 1 is the right offset to continue from.
        if (no >= first && shown < limit && !capped) {
            if (body_len + std::min(n, kLineCap) > kReadOutCap) {
                capped = true;
            } else {
                size_t before = body.len;
                if (numbers)
                    sb_appendf(&body, "%ld|", no);
                if (n > kLineCap) {
                    // Cuts at a whole UTF-8 character. If a three-byte character starts at byte
                    // index 1999, keep is 1999, and for a line of 2500 bytes the marker says +501.
                    size_t keep = utf8_complete_len(head.data(), kLineCap);
                    sb_append(&body, head.data(), keep);
                    sb_appendf(&body, " … [line cut, +%zu bytes]\n", n - keep);
                    cut++;
                } else {
                    sb_append(&body, head.data(), n);
                    sb_append(&body, "\n", 1);
                }
                body_len += body.len - before;
                if (shown == 0)
                    first_shown = no;
                last_shown = no;
                shown++;
            }
        }
        head.clear();
        len = 0;
        last = 0;
    }

    // May be called with blocks that end anywhere: a line split over two blocks continues, since
    // head, len, last and open survive between calls. A zero byte marks the file as binary and
    // ends the work at once, so the counts are then incomplete and the caller discards them.
    void feed(const char *p, size_t n)
    {
        for (size_t i = 0; i < n; i++) {
            char c = p[i];
            if (c == '\0') {
                binary = true;
                return;
            }
            if (c == '\n') {
                end_line();
                continue;
            }
            open = true;
            // Memory per line stays bounded even when a huge file has no newline at all.
            if (head.size() < kLineCap)
                head.push_back(c);
            len++;
            last = c;
        }
    }
};

// ---- read_file, minimal profile slice ----

struct SliceRead {
    long first, limit;
    bool numbers;
    StrBuf out = {};
    long total = 0, shown = 0, last_shown = 0;
    bool capped = false, binary = false;
    std::string line;
    // State of the current line: open once its first byte was seen, keep if it belongs to the
    // requested slice, too_big once it can no longer fit in the output.
    bool open = false, keep = false, too_big = false;

    void end_line()
    {
        total++;
        if (keep) {
            if (too_big || out.len + line.size() > kReadOutCap) {
                capped = true;
            } else {
                // Here the stored line includes its newline. For "ab\r\n" the size is 4, index 2
                // holds the carriage return, and erasing it leaves "ab\n". A carriage return on a
                // last line without a newline stays.
                if (line.size() >= 2 && line[line.size() - 2] == '\r' && line.back() == '\n')
                    line.erase(line.size() - 2, 1);
                if (numbers)
                    sb_appendf(&out, "%6ld|", total);
                sb_append(&out, line.data(), line.size());
                last_shown = total;
                shown++;
            }
        }
        open = keep = too_big = false;
        line.clear();
    }

    void feed(const char *p, size_t n)
    {
        for (size_t i = 0; i < n; i++) {
            char c = p[i];
            if (c == '\0') {
                binary = true;
                return;
            }
            if (!open) {
                open = true;
                // Decided once, at the first byte. total counts finished lines, so total + 1 is
                // the number of this one: with first = 5, the line that opens when total is 4 is
                // the first one kept.
                keep = !capped && total + 1 >= first && shown < limit;
            }
            // A line that cannot fit is counted, not stored.
            if (keep && !too_big) {
                line.push_back(c);
                // Tested after each byte, so storing stops one byte past the remaining room;
                // end_line() then sets capped and drops the line instead of showing part of it.
                too_big = out.len + line.size() > kReadOutCap;
            }
            if (c == '\n')
                end_line();
        }
    }
};

// Feeds the bytes read after the mark, then the rest of the file, to a line
// reader, and ends its last line. -1 on a read error.
template <class Reader> int feed_file(Reader *r, int fd, const std::string &lead)
{
    r->feed(lead.data(), lead.size());
    if (read_blocks(fd, [&](const char *p, size_t n) {
            r->feed(p, n);
            return !r->binary;
        }) != 0)
        return -1;
    // A last line without a newline is still open here and has to be counted. So "a\nb" and
    // "a\nb\n" both give two lines, and an empty file gives none.
    if (!r->binary && r->open)
        r->end_line();
    return 0;
}

// Opens beneath the workspace, so a folder swapped for a link out of it
// after the path was resolved is not read through.
int open_regular(const char *ws, const char *real, UniqueFd *f)
{
    // O_NONBLOCK keeps the open from hanging on a named pipe, O_NOCTTY keeps a terminal from
    // becoming the controlling one, and O_NOFOLLOW refuses a link as the last component.
    f->reset(ws ? plat_open_beneath(ws, real, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW, 0) : -1);
    if (f->get() < 0)
        return -1;
    // Checks the opened descriptor and not the path, so the answer is about the very file that
    // will be read. On failure f may still hold the descriptor, and UniqueFd closes it.
    struct stat st;
    if (fstat(f->get(), &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    return 0;
}

// Where the occurrences of needle are (non-overlapping, leftmost first).
std::vector<size_t> occurrences(std::string_view hay, std::string_view needle)
{
    std::vector<size_t> at;
    // find() matches an empty needle at every position and the step below would be zero, so the
    // loop would never end.
    if (needle.empty())
        return at;
    size_t p = 0;
    while ((p = hay.find(needle, p)) != std::string_view::npos) {
        at.push_back(p);
        // Steps past the whole match: "aa" in "aaaa" is found at 0 and 2, not at 1. The
        // replacement loop depends on matches that do not overlap.
        p += needle.size();
    }
    return at;
}

// Turns bare newlines into CRLF and leaves existing pairs alone: "a\nb\r\nc" becomes
// "a\r\nb\r\nc". A second pass changes nothing, which matters because edit_file_prepare() may
// apply it to the new text twice.
std::string with_cr(std::string_view s)
{
    std::string out;
    out.reserve(s.size() + 16);
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r'))
            out.push_back('\r');
        out.push_back(s[i]);
    }
    return out;
}

bool has_crlf(std::string_view s) { return s.find("\r\n") != std::string_view::npos; }

// Unlike trim(), also drops vertical tabs and form feeds (isspace).
std::string_view trim_isspace(std::string_view s)
{
    while (!s.empty() && isspace(static_cast<unsigned char>(s.front())))
        s.remove_prefix(1);
    while (!s.empty() && isspace(static_cast<unsigned char>(s.back())))
        s.remove_suffix(1);
    return s;
}

// Numbers joined by ", " while they fit in 64 bytes, at most max.
std::string join_numbers(const std::vector<long> &nums, size_t max)
{
    std::string out;
    for (size_t i = 0; i < nums.size() && i < max; i++) {
        std::string next = (out.empty() ? "" : out + ", ") + std::to_string(nums[i]);
        // The 64 bytes include a terminator, so at most 63 characters come back. A number that
        // does not fit is left out whole, never cut in the middle.
        if (next.size() + 1 > 64)
            break;
        out = next;
    }
    return out;
}

} // namespace

// Tells whether the path as given names a link. Delete and move ask this before they resolve the
// path. A workspace that cannot be resolved counts as a link, so those tools refuse; a null,
// overlong or missing path returns 0 and is left to the caller's own checks.
int fs_is_link(const char *workspace, const char *path)
{
    char ws[kPathMax];
    if (!workspace || plat_realpath(workspace, ws, sizeof ws) != 0)
        return 1;
    if (!path)
        return 0;
    std::string full;
    if (plat_path_is_absolute(path)) {
        full = path;
    } else {
        char buf[kPathMax];
        if (plat_path_join(buf, sizeof buf, ws, path) != 0)
            return 0;
        full = buf;
    }
    FileStat st;
    if (plat_stat(full.c_str(), &st) != 0)
        return 0;
    return st.is_link ? 1 : 0;
}

int read_file_tool(const ToolEnv *env, const ToolCall *call, ToolResult *result)
{
    const char *path = tool_call_arg(call, "path");
    if (!path || !*path)
        return tool_result_set(result, "error: missing path", 1);
    char real[kPathMax];
    if (plat_resolve_in_workspace(ws_of(env), path, real, sizeof real) != 0)
        return tool_result_printf(result, 1, "error: path outside workspace or missing parent: %.200s", path);
    FileStat st;
    // A directory would fail in open_regular() too; testing it first gives a message that points
    // to the right tool. A failed stat is ignored here and left to the open.
    if (plat_stat(real, &st) == 0 && st.is_dir)
        return tool_result_printf(result, 1, "error: %.200s is a directory (use list_dir)", path);
    UniqueFd f;
    if (open_regular(ws_of(env), real, &f) != 0)
        return tool_result_printf(result, 1, "error: cannot open file: %.200s", path);
    bool full = env && env->full_profile;
    const long offset = tool_call_arg_int(call, "offset", 0);
    const long limit_arg = tool_call_arg_int(call, "limit", 0);
    long limit = limit_arg;
    // Line prefixes are on by default in the full profile and off in the minimal one; the argument
    // overrides either.
    bool numbers = tool_call_arg_bool(call, "line_numbers", full ? 1 : 0) != 0;
    long first = offset <= 0 ? 1 : offset;
    if (limit <= 0)
        limit = kDefaultLimit;
    // A byte-order mark at the start is skipped.
    unsigned char bom[3];
    ssize_t got = read(f.get(), bom, 3);
    std::string lead;
    // These three bytes are already consumed from the descriptor. Without a mark they are file
    // text and go to the reader first, through lead; with a mark lead stays empty and they are
    // dropped. A shorter file gives fewer bytes, and an empty one none.
    if (got > 0 && text_bom_len(reinterpret_cast<char *>(bom), static_cast<size_t>(got)) == 0)
        lead.assign(reinterpret_cast<char *>(bom), static_cast<size_t>(got));
    if (got < 0)
        return tool_result_printf(result, 1, "error: cannot open file: %.200s", path);

    try {
        if (full) {
            FullRead r;
            r.first = first;
            r.limit = limit;
            r.numbers = numbers;
            if (feed_file(&r, f.get(), lead) != 0)
                return tool_result_printf(result, 1, "error: cannot open file: %.200s", path);
            if (r.binary) {
                sb_free(&r.body);
                return tool_result_printf(result, 1,
                                          "error: %.200s is a binary file; inspect it with run_shell (file, xxd | head)",
                                          path);
            }
            // The header needs the totals, which are known only after the whole file was read, so
            // the body is collected apart and appended after it.
            StrBuf sb = {};
            if (r.total == 0)
                sb_appendf(&sb, "%s · empty file\n", path);
            else if (r.shown == 0)
                sb_appendf(&sb, "%s · %ld line%s; offset %ld is past the end\n", path, r.total, plural(r.total),
                           r.first);
            else if (r.first_shown == 1 && r.last_shown == r.total && offset <= 1)
                sb_appendf(&sb, "%s · %ld line%s\n", path, r.total, plural(r.total));
            else
                sb_appendf(&sb, "%s · lines %ld-%ld of %ld\n", path, r.first, r.last_shown, r.total);
            if (r.body.len)
                sb_append(&sb, r.body.data, r.body.len);
            sb_free(&r.body);
            // For a file of 5000 lines read with the defaults, last_shown is 2000, so this reports
            // 3000 more lines and offset=2001.
            if (r.shown > 0 && r.last_shown < r.total) {
                long more = r.total - r.last_shown;
                sb_appendf(&sb, "… %ld more line%s; continue with offset=%ld\n", more, plural(more), r.last_shown + 1);
            }
            if (r.cut > 0)
                sb_appendf(&sb, "(%ld long line%s cut at %d bytes)\n", r.cut, plural(r.cut), static_cast<int>(kLineCap));
            return tool_result_take(result, &sb, 0);
        }

        // A minimal call without offset, limit or prefixes returns the whole file with no line
        // limit. Giving offset=1 is enough to take the slice route below, where 2000 lines is the
        // default.
        if (offset <= 0 && limit_arg <= 0 && !numbers) {
            // The file is read again by path below, so the descriptor, already three bytes in, is
            // closed first.
            f.reset();
            size_t len = 0;
            MallocPtr<char> text;
            text.reset(fs_read_beneath(ws_of(env), real, &len, kMinimalWholeCap));
            if (!text.get())
                return tool_result_printf(
                    result, 1, "error: file too large (>2MiB) or unreadable: %.200s (read a slice with offset/limit)",
                    path);
            if (util_is_binary(text.get(), len))
                return tool_result_printf(result, 1, "error: %.200s is a binary file (%zu bytes)", path, len);
            // Both calls work in place. Stripping the mark updates len, and the line-ending pass
            // needs that shorter length and returns its own.
            text_strip_bom(text.get(), &len);
            len = text_crlf_to_lf(text.get(), len);
            StrBuf sb = {};
            sb_append(&sb, text.get(), len);
            return tool_result_take(result, &sb, 0);
        }

        SliceRead r;
        r.first = first;
        r.limit = limit;
        r.numbers = numbers;
        if (feed_file(&r, f.get(), lead) != 0)
            return tool_result_printf(result, 1, "error: cannot open file: %.200s", path);
        if (r.binary) {
            sb_free(&r.out);
            return tool_result_printf(result, 1, "error: %.200s is a binary file", path);
        }
        StrBuf &sb = r.out;
        // Ends the text with a newline even if the file does not, so that a notice added below
        // starts on its own line.
        if (sb.len > 0 && sb.data[sb.len - 1] != '\n')
            sb_append(&sb, "\n", 1);
        if (r.shown == 0)
            sb_appendf(&sb, "(no lines: file has %ld line%s)\n", r.total, plural(r.total));
        else if (r.last_shown < r.total)
            sb_appendf(&sb, "... (lines %ld-%ld of %ld; next offset=%ld)\n", r.first, r.last_shown, r.total,
                       r.last_shown + 1);
        return tool_result_take(result, &sb, 0);
    } catch (const std::bad_alloc &) {
        return -1;
    }
}

int view_image_tool(const ToolEnv *env, const ToolCall *call, ToolResult *result)
{
    const char *path = tool_call_arg(call, "path");
    if (!path || !*path)
        return tool_result_set(result, "error: missing path", 1);
    // The image is copied into the session's store, so without a session file there is nowhere to
    // put it and the call stops before touching the path.
    const char *session = env && env->agent ? agent_session_file(env->agent) : nullptr;
    if (!session || !*session)
        return tool_result_set(result, "error: no session to store the image in", 1);
    char real[kPathMax];
    if (plat_resolve_in_workspace(ws_of(env), path, real, sizeof real) != 0)
        return tool_result_printf(result, 1, "error: path outside workspace or missing parent: %.200s", path);
    FileStat st;
    if (plat_stat(real, &st) == 0 && st.is_dir)
        return tool_result_printf(result, 1, "error: %.200s is a directory", path);
    char err[256] = "";
    Attachment *a = image_store_file(session, real, err, sizeof err);
    if (!a)
        return tool_result_printf(result, 1, "error: cannot show %.200s: %s", path, err);
    snprintf(a->origin, sizeof a->origin, "%s", "view_image");
    const char *detail = tool_call_arg(call, "detail");
    // Any other value is ignored without an error, and the attachment keeps the detail it came
    // with.
    if (detail && (strcmp(detail, "low") == 0 || strcmp(detail, "high") == 0))
        snprintf(a->detail, sizeof a->detail, "%s", detail);
    char desc[128];
    image_describe(a, desc, sizeof desc);
    // The attachment passes to the result only after the text was set. Until then this function
    // owns it and must free it on failure.
    if (tool_result_printf(result, 0, "view_image %.200s: %s\n(shown to you as an image)\n", path, desc) != 0) {
        image_free(a);
        return -1;
    }
    result->atts = a;
    result->att_count = 1;
    return 0;
}

// Works out an edit without writing anything. The plan must come in zeroed, and the caller frees
// old_text and new_text even after a failure, since old_text may already be loaded when a later
// check fails. On -1, err holds a finished message for the model.
int edit_file_prepare(const char *workspace, const ToolCall *call, EditPlan *plan, char *err)
{
    const char *path = tool_call_arg(call, "path");
    size_t olen = 0, nlen = 0;
    const char *olds = tool_call_arg_n(call, "old_string", &olen);
    const char *news = tool_call_arg_n(call, "new_string", &nlen);
    if (!path || !*path || !olds || !news) {
        set_err(err, "error: need path, old_string and new_string");
        return -1;
    }
    if (olen == 0) {
        set_err(err, "error: old_string is empty (use write_file to create a file)");
        return -1;
    }
    if (olen == nlen && memcmp(olds, news, olen) == 0) {
        set_err(err, "error: old_string and new_string are identical");
        return -1;
    }
    FileStat st;
    if (plat_resolve_in_workspace(workspace, path, plan->path, sizeof plan->path) != 0 ||
        plat_stat(plan->path, &st) != 0 || !st.is_file) {
        set_err(err, "error: no such file: %.200s", path);
        return -1;
    }
    size_t flen = 0;
    plan->old_text = fs_read_beneath(workspace, plan->path, &flen, kEditCap);
    if (!plan->old_text) {
        set_err(err, "error: cannot read %.200s (or larger than 8MiB)", path);
        return -1;
    }
    plan->old_len = flen;
    // This view points into plan->old_text, and the match positions found below are offsets into
    // it, so the buffer has to stay unchanged until the new text is built.
    std::string_view file(plan->old_text, flen);
    std::string o(olds, olen), n(news, nlen);
    bool replace_all = tool_call_arg_bool(call, "replace_all", 0) != 0;
    // The first pass looks for old_string as given. If that fails, the text has several lines and
    // the file has CRLF endings, the second pass retries with CRLF: "a\nb" then matches "a\r\nb".
    // Anything else goes on to the not-found message.
    for (int pass = 0; pass < 2; pass++) {
        std::vector<size_t> at = occurrences(file, o);
        if (!at.empty()) {
            // Keeps inserted lines in the file's own line ending, also when old_string was a
            // single line and matched on the first pass.
            if (n.find('\n') != std::string::npos && text_uses_crlf(plan->old_text, flen))
                n = with_cr(n);
            if (at.size() > 1 && !replace_all) {
                std::vector<long> lines;
                size_t pos = 0;
                long line = 1;
                for (size_t k = 0; k < at.size() && k < 6; k++) {
                    for (; pos < at[k]; pos++)
                        if (file[pos] == '\n')
                            line++;
                    lines.push_back(line);
                }
                set_err(err,
                        "error: old_string matches %zu places in %.200s (lines %s%s); include more surrounding lines "
                        "to make it unique, or set replace_all=true",
                        at.size(), path, join_numbers(lines, 6).c_str(), at.size() > 6 ? ", …" : "");
                return -1;
            }
            size_t count = replace_all ? at.size() : 1;
            std::string out;
            out.reserve(flen + count * n.size());
            size_t from = 0;
            // Copies the text before each match, then the replacement, and moves from past the old
            // text. With "X" replaced by "YY", "aXbX" becomes "aYYbYY"; the tail after the last
            // match is added below.
            for (size_t k = 0; k < count; k++) {
                out.append(file.substr(from, at[k] - from));
                out.append(n);
                from = at[k] + o.size();
            }
            out.append(file.substr(from));
            // Allocated with malloc because Plan releases it with free(). The extra byte holds the
            // terminator and keeps the request above zero when the edit empties the file.
            plan->new_text = static_cast<char *>(malloc(out.size() + 1));
            if (!plan->new_text) {
                set_err(err, "error: oom");
                return -1;
            }
            memcpy(plan->new_text, out.data(), out.size() + 1);
            plan->new_len = out.size();
            plan->count = count;
            return 0;
        }
        if (pass == 0 && o.find('\n') != std::string::npos && has_crlf(file)) {
            o = with_cr(o);
            n = with_cr(n);
            continue;
        }
        break;
    }
    // Not found: point at the place where the first line appears.
    std::string_view first;
    std::string_view rest(olds, olen);
    // Takes the first line of the original old_string that is not blank, without its outer
    // whitespace. Wrong indentation is a likely cause of a miss, and the trimmed line can still be
    // found.
    while (!rest.empty()) {
        size_t nl = rest.find('\n');
        std::string_view l = rest.substr(0, nl);
        if (!trim_isspace(l).empty()) {
            first = trim_isspace(l);
            break;
        }
        if (nl == std::string_view::npos)
            break;
        rest.remove_prefix(nl + 1);
    }
    std::vector<long> hits;
    if (!first.empty()) {
        long line = 1;
        size_t i = 0;
        // Compares whole trimmed lines, so "if (x) {" finds "\tif (x) {\r" but not a longer line
        // that contains it. The search stops after five hits.
        while (i <= file.size() && hits.size() < 5) {
            size_t nl = file.find('\n', i);
            std::string_view l = file.substr(i, nl == std::string_view::npos ? std::string_view::npos : nl - i);
            std::string_view t = trim_isspace(l);
            if (!t.empty() && t == first)
                hits.push_back(line);
            if (nl == std::string_view::npos)
                break;
            i = nl + 1;
            line++;
        }
    }
    std::string where = join_numbers(hits, 5);
    if (!where.empty())
        set_err(err,
                "error: old_string not found in %.200s, but its first line appears (whitespace aside) at line %s — "
                "read_file around there and copy the exact text, indentation included",
                path, where.c_str());
    else
        set_err(err,
                "error: old_string not found in %.200s; it must match the file exactly (whitespace and indentation "
                "included) — re-read the file (or grep for a distinctive word) and copy the text",
                path);
    return -1;
}

namespace {

// Owns an EditPlan for one call. calloc() makes both text pointers null, so the destructor can run
// after a failure at any stage. p itself is null when memory ran out, and users test that first.
struct Plan {
    EditPlan *p;
    Plan() : p(static_cast<EditPlan *>(calloc(1, sizeof(EditPlan)))) {}
    ~Plan()
    {
        if (p) {
            free(p->old_text);
            free(p->new_text);
            free(p);
        }
    }
};

} // namespace

int edit_file_tool(const ToolEnv *env, const ToolCall *call, ToolResult *result)
{
    Plan plan;
    if (!plan.p)
        return tool_result_set(result, "error: oom", 1);
    char err[512];
    if (edit_file_prepare(ws_of(env), call, plan.p, err) != 0)
        return tool_result_set(result, err, 1);
    const char *path = tool_call_arg(call, "path");
    // The write gets the complete new text, not a patch. ELOOP, the error for a link in the way,
    // is reported as a path outside the workspace; other errors keep the system's wording.
    if (safe_write_beneath(ws_of(env), plan.p->path, plan.p->new_text, plan.p->new_len) != 0) {
        if (errno == ELOOP)
            return tool_result_printf(result, 1, "error: path outside workspace: %.200s", path);
        return tool_result_printf(result, 1, "error: cannot write %.200s: %s", path, strerror(errno));
    }
    StrBuf sb = {};
    sb_appendf(&sb, "edited %s (%zu replacement%s)\n", path, static_cast<size_t>(plan.p->count),
               plan.p->count == 1 ? "" : "s");
    // Describes the change from the two texts in the plan, so the file is not read again after the
    // write.
    diff_describe(&sb, path, plan.p->old_text, plan.p->old_len, plan.p->new_text, plan.p->new_len);
    return tool_result_take(result, &sb, 0);
}

int edit_file_preview(const ToolEnv *env, const ToolCall *call, char **out)
{
    if (!out)
        return -1;
    *out = nullptr;
    Plan plan;
    if (!plan.p) {
        *out = strdup("error: oom");
        return -1;
    }
    char err[512];
    // Runs the same preparation as the tool but stops before the write. The tool prepares afresh
    // when it runs, so its result follows the file as it is then. On failure the message goes out
    // through *out together with -1.
    if (edit_file_prepare(ws_of(env), call, plan.p, err) != 0) {
        *out = strdup(err);
        return -1;
    }
    StrBuf sb = {};
    diff_describe(&sb, tool_call_arg(call, "path"), plan.p->old_text, plan.p->old_len, plan.p->new_text,
                  plan.p->new_len);
    *out = sb_detach(&sb);
    return *out ? 0 : -1;
}

// Deletes one regular file. Links are refused before the path is resolved, and directories get a
// message of their own.
int delete_file_tool(const ToolEnv *env, const ToolCall *call, ToolResult *result)
{
    const char *path = tool_call_arg(call, "path");
    if (!path || !*path)
        return tool_result_set(result, "error: missing path", 1);
    if (fs_is_link(ws_of(env), path))
        return tool_result_printf(result, 1, "error: %.200s is a symlink; not deleted", path);
    char real[kPathMax];
    if (plat_resolve_in_workspace(ws_of(env), path, real, sizeof real) != 0)
        return tool_result_printf(result, 1, "error: path outside workspace: %.200s", path);
    FileStat st;
    if (plat_stat(real, &st) == 0 && st.is_dir)
        return tool_result_printf(result, 1, "error: %.200s is a directory (delete_file only removes files)", path);
    if (plat_stat(real, &st) != 0 || !st.is_file)
        return tool_result_printf(result, 1, "error: no such file: %.200s", path);
    size_t len = 0;
    MallocPtr<char> content;
    // Has to come before the removal, because the diff shows the deleted text. A null result, as
    // for a file over 2 MiB, does not stop the deletion; the answer then has just the size line.
    content.reset(fs_read_beneath(ws_of(env), real, &len, kDeleteDiffCap));
    if (fs_remove_beneath(ws_of(env), real) != 0)
        return tool_result_printf(result, 1, "error: cannot delete %.200s: %s", path, strerror(errno));
    StrBuf sb = {};
    sb_appendf(&sb, "deleted %s (%zu bytes)\n", path, static_cast<size_t>(st.size));
    if (content.get())
        diff_describe(&sb, path, content.get(), len, "", 0);
    return tool_result_take(result, &sb, 0);
}

int delete_file_preview(const ToolEnv *env, const ToolCall *call, char **out)
{
    if (!out)
        return -1;
    *out = nullptr;
    const char *path = tool_call_arg(call, "path");
    char real[kPathMax];
    FileStat st;
    // All refusals share one message here, while the tool itself tells them apart. The order
    // matters: real is filled by the resolve call before the stat uses it.
    if (!path || !*path || fs_is_link(ws_of(env), path) ||
        plat_resolve_in_workspace(ws_of(env), path, real, sizeof real) != 0 || plat_stat(real, &st) != 0 ||
        !st.is_file) {
        *out = strdup("error: no such file");
        return -1;
    }
    size_t len = 0;
    MallocPtr<char> content;
    content.reset(fs_read_beneath(ws_of(env), real, &len, kDeleteDiffCap));
    StrBuf sb = {};
    sb_appendf(&sb, "delete %s (%zu bytes)\n", path, static_cast<size_t>(st.size));
    if (content.get())
        diff_describe(&sb, path, content.get(), len, "", 0);
    *out = sb_detach(&sb);
    return *out ? 0 : -1;
}

// Checks a move and fills src_out and dst_out, each kPathMax bytes, with the paths to rename. A
// nonzero real means the move will follow, so missing parent directories of the destination are
// created; with zero the disk is left unchanged.
int move_file_prepare(const char *workspace, const ToolCall *call, char *src_out, char *dst_out, char *err, int real)
{
    const char *from = tool_call_arg(call, "from");
    const char *to = tool_call_arg(call, "to");
    if (!from || !*from || !to || !*to) {
        set_err(err, "error: need from and to");
        return -1;
    }
    if (fs_is_link(workspace, from)) {
        set_err(err, "error: %.200s is a symlink", from);
        return -1;
    }
    FileStat st;
    if (plat_resolve_in_workspace(workspace, from, src_out, kPathMax) != 0 || plat_stat(src_out, &st) != 0 ||
        !st.is_file) {
        set_err(err, "error: no such file: %.200s", from);
        return -1;
    }
    // Comes before the destination is resolved, since resolving can fail while the parent is
    // missing. It also comes after the source checks, so a bad source creates no directories. The
    // return value is not used; the resolve below decides.
    if (real)
        fs_make_parents(workspace, to);
    if (plat_resolve_in_workspace(workspace, to, dst_out, kPathMax) != 0) {
        // In a preview the parent may not exist yet, so a destination that cannot be resolved is
        // passed through as written. The length test makes sure the copy is not cut.
        if (!real && strlen(to) < kPathMax) {
            snprintf(dst_out, kPathMax, "%s", to);
            return 0;
        }
        set_err(err, "error: destination outside workspace: %.200s", to);
        return -1;
    }
    // Whatever already exists at the destination stops the move, so nothing is overwritten. Moving
    // a file onto its own path is refused here too.
    if (plat_stat(dst_out, &st) == 0) {
        // A link as the destination, dangling or not, is refused like one
        // that leads out.
        if (st.is_link)
            set_err(err, "error: destination outside workspace: %.200s", to);
        else
            set_err(err, "error: destination exists: %.200s", to);
        return -1;
    }
    return 0;
}

int move_file_tool(const ToolEnv *env, const ToolCall *call, ToolResult *result)
{
    char src[kPathMax], dst[kPathMax], err[512];
    if (move_file_prepare(ws_of(env), call, src, dst, err, 1) != 0)
        return tool_result_set(result, err, 1);
    // Renames the resolved paths from the prepare step, while the answer below repeats the names
    // from the call, each cut at 300 bytes.
    if (fs_rename_beneath(ws_of(env), src, dst) != 0)
        return tool_result_printf(result, 1, "error: cannot move: %s", strerror(errno));
    return tool_result_printf(result, 0, "moved %.300s → %.300s", tool_call_arg(call, "from"), tool_call_arg(call, "to"));
}

int move_file_preview(const ToolEnv *env, const ToolCall *call, char **out)
{
    if (!out)
        return -1;
    char src[kPathMax], dst[kPathMax], err[512];
    // The final 0 keeps the preview from creating directories. The text shows the arguments as
    // given, so src and dst serve only the checks.
    if (move_file_prepare(ws_of(env), call, src, dst, err, 0) != 0) {
        *out = strdup(err);
        return -1;
    }
    StrBuf sb = {};
    sb_appendf(&sb, "move %s → %s\n", tool_call_arg(call, "from"), tool_call_arg(call, "to"));
    *out = sb_detach(&sb);
    return *out ? 0 : -1;
}
