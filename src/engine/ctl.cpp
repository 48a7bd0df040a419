/*
 * Turns a streamed model reply into call, argument, end and prose events, and builds the text
 * frames that carry tool output back. ctl_parser_feed collects lines in one buffer and hands each
 * to handle_line, or to heredoc_line while a heredoc is open; start_arg can switch it to copying a
 * counted number of raw bytes instead. Finished values go through ctl_finish_arg into the parser's
 * single call record, which end_call reports and then empties. A failure is final for the parser.
 * A reply may be fed in pieces of any size, and ctl_parser_finish must follow, since the last line
 * may lack its newline.
 */
#include "engine/ctl.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "foundation/strbuf.h"
#include "foundation/text.h"
#include "foundation/utf8.h"
#include "tools/tool_runtime.h"

// The lines both forms share.
#define CTL_PROMPT_HEAD                                                                                                \
    "\n"                                                                                                              \
    "How to call tools: write CTL frames as plain text in your reply. There is NO function-calling API here; do not " \
    "use JSON or XML.\n"                                                                                              \
    "\n"                                                                                                              \
    "call <id> <tool>\n"
#define CTL_PROMPT_ID_RULE                                                                                             \
    "Rules:\n"                                                                                                        \
    "- <id> is a short unique token per call (c1, c2, ...). Every frame line starts at the beginning of a line.\n"
// The digits rule mirrors start_arg, which reads a value of digits alone as a byte count.
#define CTL_PROMPT_RULES                                                                                               \
    "- Short single-line values may be inline instead: `arg path src/main.c` (the value is the rest of the line; it " \
    "must not be only digits).\n"                                                                                     \
    "- You may write several frames in one reply.\n"                                                                 \
    "- After your last frame, STOP writing and wait. Results arrive in the next user message as:\n"                  \
    "    result <id> exit=<code> <nbytes>\n"                                                                          \
    "    <output>\n"                                                                                                  \
    "    end\n"                                                                                                       \
    "  Never write result frames yourself.\n"                                                                         \
    "\n"
// Stops before the content argument, because that is where the two forms differ.
#define CTL_PROMPT_EXAMPLE_HEAD                                                                                        \
    "call c1 read_file\n"                                                                                             \
    "arg path README.md\n"                                                                                            \
    "end\n"                                                                                                           \
    "call c2 write_file\n"                                                                                            \
    "arg path hello.txt\n"

const char CTL_PROMPT_COUNTED[] =
    CTL_PROMPT_HEAD
    "arg <key> <nbytes>\n"
    "<exactly nbytes bytes of the raw value>\n"
    "end\n"
    "\n"
    CTL_PROMPT_ID_RULE
    "- nbytes counts UTF-8 BYTES of the raw value (ASCII = 1 byte, most CJK characters = 3 bytes), including every "
    "newline inside it. The value is copied verbatim, with no escaping. One newline after the value, before `end`, "
    "is optional and not counted.\n"
    CTL_PROMPT_RULES
    "Example (the content value is \"hello world\\n\" = 12 bytes):\n"
    CTL_PROMPT_EXAMPLE_HEAD
    "arg content 12\n"
    "hello world\n"
    "end\n";

const char CTL_PROMPT_HEREDOC[] =
    CTL_PROMPT_HEAD
    "arg <key> <<TAG\n"
    "<value lines, verbatim>\n"
    "TAG\n"
    "end\n"
    "\n"
    CTL_PROMPT_ID_RULE
    "- TAG is a word of letters/digits/underscore that never appears alone on a line inside the value (e.g. "
    "EOF_1). The value is the lines between the header and the TAG line, each ending with a newline. No escaping.\n"
    CTL_PROMPT_RULES
    "Example:\n"
    CTL_PROMPT_EXAMPLE_HEAD
    "arg content <<EOF_1\n"
    "hello world\n"
    "EOF_1\n"
    "end\n";

// Quotes defeat the digit test in start_arg: "50" does not begin with a digit, so it is stored
// inline as four characters, quotes included.
const char CTL_PROMPT_NUMERIC_RULE[] =
    "- A purely numeric inline value must be quoted (`arg limit \"50\"`); bare digits are read as a byte count.\n";

namespace {

using sv = std::string_view;

sv strip_trailing_blanks(sv s)
{
    while (!s.empty() && is_blank(s.back()))
        s.remove_suffix(1);
    return s;
}

// Only the start of the line counts, so an opening fence with a language name after it matches
// too.
bool is_fence(sv line) { return line.starts_with("```") || line.starts_with("~~~"); }

bool is_word_char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Cuts s to cap - 1 bytes and ends it with a NUL; cap must be at least 1.
void copy_field(char *dst, size_t cap, sv s)
{
    size_t n = std::min(s.size(), cap - 1);
    memcpy(dst, s.data(), n);
    dst[n] = '\0';
}

// pending is the bytes still to come for a counted value, or the bytes held of an unfinished line;
// the peak only grows.
void set_pending(CtlParser *p, uint64_t v)
{
    p->pending = v;
    if (v > p->pending_peak)
        p->pending_peak = v;
}

// Without a callback the parser still runs and counts, it just reports nothing.
void emit(CtlParser *p, int32_t type, const char *data = nullptr, size_t len = 0)
{
    if (!p->on_event)
        return;
    CtlEvent ev{};
    ev.type = type;
    if (type == CTL_EV_CALL || type == CTL_EV_ARG || type == CTL_EV_END)
        ev.call = &p->call;
    ev.data = data;
    ev.len = len;
    if (type == CTL_EV_ERROR)
        ev.message = p->error;
    p->on_event(&ev, p->user);
}

// The state changes before the event goes out, so the callback already sees a failed parser.
// Callers must return right after this, as nothing resets the state.
__attribute__((format(printf, 3, 4))) void ctl_fail(CtlParser *p, uint32_t kind, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(p->error, sizeof p->error, fmt, ap);
    va_end(ap);
    p->error_kind = kind;
    p->state = CTL_STATE_FAILED;
    emit(p, CTL_EV_ERROR);
}

// Zeroing also resets argc, so the record can take a new call or be freed again without touching
// the old values.
void free_call(ToolCall *c)
{
    tool_call_free_args(c);
    memset(c, 0, sizeof *c);
}

// A prose line (the line buffer has room for the "\n").
void ctl_emit_text(CtlParser *p, size_t len)
{
    // At the longest, 4095 bytes, the newline lands at index 4095 of the 4100-byte buffer. It
    // replaces the NUL the caller put there.
    len = std::min(len, CTL_MAX_LINE);
    p->line[len] = '\n';
    emit(p, CTL_EV_TEXT, p->line, len + 1);
}

// Room for need bytes in the value buffer; starts at 256 and doubles.
bool value_reserve(CtlParser *p, uint64_t need)
{
    if (p->value && p->value_cap >= need)
        return true;
    // A need of 13 gives 256 and a need of 300 gives 512. The largest counted value needs 1048577
    // bytes with its NUL and so gets 2097152.
    uint64_t cap = p->value_cap ? p->value_cap : 256;
    while (cap < need)
        cap *= 2;
    // When realloc fails the old block stays in p->value, and ctl_parser_free releases it.
    char *v = static_cast<char *>(realloc(p->value, cap));
    if (!v) {
        ctl_fail(p, CTL_ERR_OOM, "oom");
        return false;
    }
    p->value = v;
    p->value_cap = cap;
    return true;
}

// Stores the finished value as the call's next argument; 0, or -1 (oom).
int ctl_finish_arg(CtlParser *p)
{
    // A count of 0 or a heredoc without lines may arrive with no buffer; one byte makes the
    // argument an empty string instead of a null pointer.
    if (!p->value) {
        p->value = static_cast<char *>(malloc(1));
        if (!p->value) {
            ctl_fail(p, CTL_ERR_OOM, "oom");
            return -1;
        }
        p->value_cap = 1;
        p->value_len = 0;
    }
    // The callers reserve one byte more than the value's length, which leaves room for this NUL.
    p->value[p->value_len] = '\0';
    // start_arg has already checked argc against TOOL_MAX_ARGS, so the index stays inside the
    // array.
    ToolArg &a = p->call.args[p->call.argc++];
    copy_field(a.name, sizeof a.name, p->key);
    a.value = p->value;
    a.len = p->value_len;
    // The buffer now belongs to the argument. Clearing the pointer makes the next value allocate
    // its own and keeps ctl_parser_free from freeing this one twice.
    p->value = nullptr;
    p->value_cap = 0;
    p->value_len = 0;
    p->state = CTL_STATE_LINES;
    emit(p, CTL_EV_ARG);
    return 0;
}

void end_call(CtlParser *p)
{
    p->calls_ready++;
    // The event must come before free_call, which releases the values the callback reads.
    emit(p, CTL_EV_END);
    free_call(&p->call);
    p->in_call = 0;
}

// "call c1 read_file" leaves "c1 read_file", so the space at index 2 splits it into id "c1" and
// tool "read_file". An id without a tool after it is an error.
void start_call(CtlParser *p, sv line)
{
    sv rest = skip_blanks(line.substr(5));
    size_t sp = rest.find(' ');
    if (sp == sv::npos || sp == 0 || sp > 63) {
        ctl_fail(p, CTL_ERR_BAD_CALL, "invalid call line");
        return;
    }
    sv id = rest.substr(0, sp);
    sv tool = strip_trailing_blanks(skip_blanks(rest.substr(sp)));
    bool ok = !tool.empty() && tool.size() <= 63;
    // The tool name is limited to letters, digits, "_" and "-", while the id may hold any
    // characters but a space.
    for (char c : tool)
        ok = ok && (is_word_char(c) || c == '-');
    if (!ok) {
        ctl_fail(p, CTL_ERR_BAD_CALL, "invalid call line");
        return;
    }
    free_call(&p->call);
    copy_field(p->call.id, sizeof p->call.id, id);
    copy_field(p->call.name, sizeof p->call.name, tool);
    p->calls_open++;
    p->in_call = 1;
    // Forgets the last counted argument, so that an error in this call cannot blame a byte count
    // from an earlier one.
    p->counted_key[0] = '\0';
    p->counted_size = 0;
    emit(p, CTL_EV_CALL);
}

// Tries the three value forms in a fixed order: "<<" opens a heredoc, digits alone give a byte
// count, and whatever is left is the value itself.
void start_arg(CtlParser *p, sv line)
{
    sv rest = skip_blanks(line.substr(4));
    size_t sp = rest.find(' ');
    if (rest.empty() || sp == sv::npos || sp > 63) {
        ctl_fail(p, CTL_ERR_BAD_ARG, "invalid arg header");
        return;
    }
    sv key = rest.substr(0, sp);
    sv spec = skip_blanks(rest.substr(sp));
    if (spec.empty()) {
        ctl_fail(p, CTL_ERR_BAD_ARG, "invalid arg header");
        return;
    }
    // Checked before any value is read, because ctl_finish_arg adds to the array without a test of
    // its own.
    if (p->call.argc >= TOOL_MAX_ARGS) {
        ctl_fail(p, CTL_ERR_LIMIT, "too many args or arg too large");
        return;
    }
    copy_field(p->key, sizeof p->key, key);

    if (spec.starts_with("<<")) {
        sv tag = spec.substr(2);
        // Accepts "<< TAG" as well as "<<TAG", and below also a tag in matching single or double
        // quotes, as shells do. The length test there keeps a lone quote from counting as a pair.
        while (!tag.empty() && tag[0] == ' ')
            tag.remove_prefix(1);
        tag = strip_trailing_blanks(tag);
        if (tag.size() >= 2 && (tag[0] == '\'' || tag[0] == '"') && tag.back() == tag[0])
            tag = tag.substr(1, tag.size() - 2);
        // At most 32 characters, which fit the 40-byte terminator uncut; a cut one would never
        // equal its closing line.
        bool ok = !tag.empty() && tag.size() <= 32;
        for (char c : tag)
            ok = ok && is_word_char(c);
        if (!ok) {
            ctl_fail(p, CTL_ERR_BAD_ARG, "invalid arg header");
            return;
        }
        copy_field(p->terminator, sizeof p->terminator, tag);
        p->args_heredoc++;
        p->value_len = 0;
        p->state = CTL_STATE_HEREDOC;
        return;
    }

    size_t digits = 0;
    while (digits < spec.size() && spec[digits] >= '0' && spec[digits] <= '9')
        digits++;
    // "12" and "12 " are counts, while "12px" and "1 2" fall through to the inline form.
    if (digits > 0 && skip_blanks(spec.substr(digits)).empty()) {
        // Stopping at the first value over the limit keeps n below about ten times CTL_MAX_VALUE,
        // so a long run of digits cannot overflow it.
        uint64_t n = 0;
        for (size_t i = 0; i < digits; i++) {
            n = n * 10 + static_cast<uint64_t>(spec[i] - '0');
            if (n > CTL_MAX_VALUE)
                break;
        }
        if (n > CTL_MAX_VALUE) {
            ctl_fail(p, CTL_ERR_LIMIT, "too many args or arg too large");
            return;
        }
        p->args_nbytes++;
        copy_field(p->counted_key, sizeof p->counted_key, key);
        p->counted_size = n;
        p->value_len = 0;
        // Nothing will follow for an empty value, so it is stored now; left in the counted state,
        // a reply ending here would fail in ctl_parser_finish.
        if (n == 0) {
            ctl_finish_arg(p);
            return;
        }
        // The whole value and its NUL are reserved up front, so the counted branch of
        // ctl_parser_feed can copy without checking for room.
        if (!value_reserve(p, n + 1))
            return;
        p->counted_left = n;
        p->state = CTL_STATE_COUNTED;
        set_pending(p, n);
        return;
    }

    // The rest of the line is kept as it stands, with any quotes and trailing blanks.
    p->args_inline++;
    if (!value_reserve(p, spec.size() + 1))
        return;
    memcpy(p->value, spec.data(), spec.size());
    p->value_len = spec.size();
    ctl_finish_arg(p);
}

void heredoc_line(CtlParser *p, sv line)
{
    // The match is exact: an indented tag, or one with a blank after it, is still part of the
    // value. Fences and blank lines are kept here, unlike in handle_line.
    if (line == p->terminator) {
        ctl_finish_arg(p);
        return;
    }
    if (p->value_len + line.size() + 1 > CTL_MAX_VALUE) {
        ctl_fail(p, CTL_ERR_LIMIT, "heredoc body too large");
        return;
    }
    // Two bytes beyond the text: one for the newline added below, one for the final NUL. Lines "a"
    // and "b" become the four bytes "a\nb\n".
    if (!value_reserve(p, p->value_len + line.size() + 2))
        return;
    memcpy(p->value + p->value_len, line.data(), line.size());
    p->value_len += line.size();
    p->value[p->value_len++] = '\n';
}

// One complete line (its "\n" seen) in the reading state.
void handle_line(CtlParser *p)
{
    sv line(p->line, p->line_len);
    // Dropping blank lines makes the optional newline after a counted value harmless, and dropping
    // fences lets a model wrap its frames in a code block. Prose loses both kinds of line as well.
    if (line.empty() || is_fence(line))
        return;
    // Another "call" before "end" is an error too. If content declares 5 bytes for "hello world",
    // the parser takes "hello" and then meets " world" as a line, so the message names content and
    // its count of 5.
    if (p->in_call) {
        if (line.starts_with("arg "))
            start_arg(p, line);
        else if (line == "end")
            end_call(p);
        else if (p->counted_key[0])
            ctl_fail(p, CTL_ERR_UNEXPECTED_LINE,
                     "unexpected line \"%.40s\" inside call; arg %s declared %zu bytes, so its real body was longer "
                     "(byte count too small)",
                     p->line, p->counted_key, static_cast<size_t>(p->counted_size));
        else
            ctl_fail(p, CTL_ERR_UNEXPECTED_LINE, "unexpected line \"%.40s\" inside call", p->line);
        return;
    }
    if (line.starts_with("call "))
        start_call(p, line);
    else
        ctl_emit_text(p, p->line_len);
}

int feed_result(const CtlParser *p)
{
    if (p->state != CTL_STATE_FAILED)
        return 0;
    return (p->error_kind == CTL_ERR_LINE_TOO_LONG || p->error_kind == CTL_ERR_LIMIT) ? 3 : 1;
}

} // namespace

CtlParser *ctl_parser_new(CtlEventFn on_event, void *user)
{
    // Zeroed memory is the valid start: CTL_STATE_NEW, no call open and no value buffer.
    CtlParser *p = static_cast<CtlParser *>(calloc(1, sizeof(CtlParser)));
    if (!p)
        return nullptr;
    p->on_event = on_event;
    p->user = user;
    return p;
}

int ctl_parser_feed(CtlParser *p, const char *bytes, size_t n)
{
    if (!p || p->state == CTL_STATE_FAILED)
        return 1;
    // Tested before the pointer, so an empty feed with a null pointer succeeds.
    if (n == 0)
        return 0;
    if (!bytes)
        return 1;
    if (p->state == CTL_STATE_NEW)
        p->state = CTL_STATE_LINES;
    size_t i = 0;
    while (i < n && p->state != CTL_STATE_FAILED) {
        // Counted bytes are copied raw, CR and newlines included. With 12 declared and 5 left in
        // this chunk, k is 5 and the other 7 are awaited from the next feed.
        if (p->state == CTL_STATE_COUNTED) {
            size_t k = static_cast<size_t>(std::min<uint64_t>(p->counted_left, n - i));
            memcpy(p->value + p->value_len, bytes + i, k);
            p->value_len += k;
            p->counted_left -= k;
            i += k;
            set_pending(p, p->counted_left);
            if (p->counted_left == 0)
                ctl_finish_arg(p);
            continue;
        }
        // Copy the run up to the next line end or CR in one go.
        const char *start = bytes + i;
        size_t run = 0;
        // A CR is dropped wherever it stands in a line, so CRLF input matches "end" and heredoc
        // tags.
        while (i + run < n && start[run] != '\n' && start[run] != '\r')
            run++;
        if (run) {
            // Applies to heredoc lines as well. A line of exactly 4095 bytes passes, also when it
            // arrives in several feeds.
            if (p->line_len + run > CTL_MAX_LINE) {
                set_pending(p, CTL_MAX_LINE);
                ctl_fail(p, CTL_ERR_LINE_TOO_LONG, "line too long");
                break;
            }
            memcpy(p->line + p->line_len, start, run);
            p->line_len += run;
            set_pending(p, p->line_len);
            i += run;
            continue;
        }
        char c = bytes[i++];
        if (c == '\r')
            continue;
        p->line[p->line_len] = '\0';
        if (p->state == CTL_STATE_HEREDOC)
            heredoc_line(p, sv(p->line, p->line_len));
        else
            handle_line(p);
        // Reset only after the handlers return, since they work on views into this buffer.
        p->line_len = 0;
        // A counted header has just set pending to the size of its value, which must survive the
        // end of the header line.
        if (p->state != CTL_STATE_COUNTED)
            p->pending = 0;
    }
    return feed_result(p);
}

int ctl_parser_finish(CtlParser *p)
{
    if (!p || p->state == CTL_STATE_FAILED)
        return 1;
    // With 12 bytes declared and 5 received, the message reports both numbers, which lets the
    // model correct its count.
    if (p->state == CTL_STATE_COUNTED) {
        ctl_fail(p, CTL_ERR_BODY_EOF,
                 "stream ended inside arg %s: declared %zu bytes but only %zu arrived (byte count too large)", p->key, static_cast<size_t>(p->counted_size), static_cast<size_t>(p->counted_size - p->counted_left));
        return 1;
    }
    p->line[p->line_len] = '\0';
    // A closing tag may be the very last line without a newline. Its text is then cleared, so it
    // is not read again below as a line of the call.
    if (p->state == CTL_STATE_HEREDOC) {
        if (sv(p->line, p->line_len) != p->terminator) {
            ctl_fail(p, CTL_ERR_HEREDOC_EOF, "stream ended before heredoc terminator");
            return 1;
        }
        p->line_len = 0;
        if (ctl_finish_arg(p) != 0)
            return 2;
    }
    sv line(p->line, p->line_len);
    bool skipped = line.empty() || is_fence(line);
    p->line_len = 0;
    p->pending = 0;
    if (!p->in_call) {
        if (!skipped)
            ctl_emit_text(p, line.size());
        return 0;
    }
    // A call whose "end" never came is still completed if nothing else is left over; an unfinished
    // "arg" line is an error.
    if (!skipped && line != "end") {
        ctl_fail(p, CTL_ERR_UNEXPECTED_LINE, "unexpected trailing line in call at EOF");
        return 1;
    }
    end_call(p);
    return 0;
}

void ctl_parser_free(CtlParser *p)
{
    if (!p)
        return;
    free_call(&p->call);
    // Holds a value still being read, if there is one; finished values belong to the call freed
    // above.
    free(p->value);
    free(p);
}

void ctl_parser_stats(const CtlParser *p, CtlStats *out)
{
    if (!out)
        return;
    memset(out, 0, sizeof *out);
    if (!p)
        return;
    out->calls_open = p->calls_open;
    out->calls_ready = p->calls_ready;
    out->args_nbytes = p->args_nbytes;
    out->args_inline = p->args_inline;
    out->args_heredoc = p->args_heredoc;
    out->pending_peak = p->pending_peak;
    out->error_kind = static_cast<int32_t>(p->error_kind);
}

uint64_t ctl_parser_pending_peak(const CtlParser *p) { return p ? p->pending_peak : 0; }

const char *ctl_error_kind_name(uint32_t kind)
{
    // Indexed by CtlErrorKind, so the order must follow the enum's values.
    static const char *const names[] = {"none",         "bad_call",      "bad_arg", "unexpected_line", "body_eof",
                                        "heredoc_eof", "line_too_long", "limit",   "oom"};
    return kind < sizeof names / sizeof names[0] ? names[kind] : "unknown";
}

char *ctl_result_frame(const char *id, int exit_code, const char *output, size_t len, uint64_t cap)
{
    if (!output)
        len = 0;
    size_t keep = len;
    char note[64] = "";
    // With 100 ASCII bytes and a cap of 40, keep is 40 and the note reports 60. The note comes on
    // top of the cap.
    if (cap != 0 && len > cap) {
        keep = utf8_complete_len(output, static_cast<size_t>(cap));
        snprintf(note, sizeof note, "\n\xE2\x80\xA6(%zu more bytes not shown)", len - keep);
    }
    // The header's count includes the note: 40 bytes kept plus a 29-byte note gives 69. The
    // newline before "end" is not counted.
    size_t body = keep + strlen(note);
    StrBuf sb{};
    // The results are joined and tested once; a failure in any append drops the whole frame.
    int rc = sb_appendf(&sb, "result %s exit=%d %zu\n", id ? id : "", exit_code, body);
    rc |= sb_append(&sb, output ? output : "", keep);
    rc |= sb_append_str(&sb, note);
    rc |= sb_append_str(&sb, "\nend");
    if (rc != 0) {
        sb_free(&sb);
        return nullptr;
    }
    return sb_detach(&sb);
}
