/*
 * Splits a streamed reply into prose and tool calls. Each fed chunk is appended to one buffer and
 * scanned at once: outside a block, text goes out as soon as it can no longer be part of a tag,
 * while inside a block everything waits for the closing tag. The finished block is then searched
 * for invoke elements or the looser line form, both of which fill a ToolCall that is reported and
 * freed before parsing goes on. The buffer, the in_block flag and the id counter carry the state
 * between chunks, so a tag may be split anywhere. A finish call must follow the last chunk, or
 * held bytes are lost.
 */
#include "engine/xml_calls.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "foundation/text.h"
#include "foundation/utf8.h"
#include "tools/tool_runtime.h"

// The tags taught here must stay the same as the constants the parser searches for; changing one
// side alone makes calls come through as prose.
const char XMLCALL_PROMPT[] =
    "\n"
    "How to call tools: write tool blocks as plain text in your reply. There is NO function-calling API here.\n"
    "\n"
    "<minimax:tool_call>\n"
    "<invoke name=\"read_file\">\n"
    "<parameter name=\"path\">README.md</parameter>\n"
    "</invoke>\n"
    "</minimax:tool_call>\n"
    "\n"
    "- Parameter values are verbatim text (no escaping).\n"
    "- You may write several blocks in one reply.\n"
    "- After your last frame, STOP writing and wait. Results arrive in the next user message as:\n"
    "    result <id> exit=<code> <nbytes>\n"
    "    <output>\n"
    "    end\n"
    "  Never write result frames yourself.\n";

namespace {

using sv = std::string_view;

constexpr sv OPEN_TAG = "<minimax:tool_call>";
constexpr sv CLOSE_TAG = "</minimax:tool_call>";
constexpr sv END_INVOKE = "</invoke>";

// The data pointer leads into the parser's buffer or a constant and has no terminator at len;
// cut() moves those bytes right afterwards, so a callback has to use or copy them before it
// returns.
void emit_text(XmlCallParser *p, const char *data, size_t len)
{
    if (len == 0 || !p->on_event)
        return;
    CtlEvent ev{};
    ev.type = CTL_EV_TEXT;
    ev.data = data;
    ev.len = len;
    p->on_event(&ev, p->user);
}

void start_call(XmlCallParser *p, ToolCall *c)
{
    // Zeroing sets argc to 0, which add_arg and the later freeing of arguments rely on.
    memset(c, 0, sizeof *c);
    // The id is used up even if the call is dropped later, so reported ids can have gaps but do
    // not repeat until the counter wraps.
    snprintf(c->id, sizeof c->id, "mm%u", p->next_id++);
}

// Takes over the call's arguments and frees them in either case, so a callback must copy what it
// wants to keep. A name outside the list produces no event at all, neither call nor text.
void xmlcall_emit(XmlCallParser *p, ToolCall *c)
{
    static const char *const allowed[] = {"read_file", "run_shell", "write_file", "apply_patch"};
    bool ok = false;
    for (const char *a : allowed)
        ok = ok || strcmp(c->name, a) == 0;
    if (ok && p->on_event) {
        CtlEvent ev{};
        ev.call = c;
        ev.type = CTL_EV_CALL;
        p->on_event(&ev, p->user);
        ev.type = CTL_EV_END;
        p->on_event(&ev, p->user);
    }
    tool_call_free_args(c);
}

// The name attribute of a tag's text (the bytes after "<" up to ">"): the
// first "name=", quoted or bare, at most 63 bytes; false when absent or empty.
bool xmlcall_attr_name(sv tag, char out[64])
{
    // Only the first 255 bytes of the tag are searched, so a name attribute further on counts as
    // absent.
    tag = tag.substr(0, 255);
    size_t at = tag.find("name=");
    if (at == sv::npos)
        return false;
    sv v = tag.substr(at + 5);
    if (!v.empty() && (v[0] == '"' || v[0] == '\'')) {
        char q = v[0];
        v.remove_prefix(1);
        // Without a closing quote find gives npos, and the rest of the tag becomes the name.
        v = v.substr(0, v.find(q));
    } else {
        size_t end = 0;
        while (end < v.size() && !is_space(v[end]) && v[end] != '/' && v[end] != '>')
            end++;
        v = v.substr(0, end);
    }
    if (v.empty())
        return false;
    size_t n = std::min<size_t>(v.size(), 63);
    memcpy(out, v.data(), n);
    out[n] = '\0';
    return true;
}

// Stores a copy of the value with a NUL added that len does not count, so bytes after an embedded
// NUL are still covered by len. An argument past TOOL_MAX_ARGS, or one whose copy cannot be
// allocated, is left out while the call itself goes on.
void add_arg(ToolCall *c, const char *key, sv value)
{
    if (c->argc >= TOOL_MAX_ARGS)
        return;
    char *v = static_cast<char *>(malloc(value.size() + 1));
    if (!v)
        return;
    memcpy(v, value.data(), value.size());
    v[value.size()] = '\0';
    ToolArg &a = c->args[c->argc++];
    snprintf(a.name, sizeof a.name, "%s", key);
    a.value = v;
    a.len = value.size();
}

// A parameter element starting at text[at] ("<parameter" or "<arg").
struct Param {
    size_t tag_end;     // index of the tag's ">", npos when it does not close
    size_t value_end;   // index of the closing tag, npos when missing
    size_t next;        // index after the closing tag
    bool named;
    char key[64];
};

// Looks only within the given text, so the caller sets how far a value may reach. The value ends
// at the first matching closing tag; next is meaningful only when value_end is not npos.
Param read_param(sv text, size_t at)
{
    Param r{};
    bool is_arg = text.substr(at).starts_with("<arg");
    sv close = is_arg ? "</arg>" : "</parameter>";
    r.tag_end = text.find('>', at);
    r.value_end = sv::npos;
    if (r.tag_end == sv::npos)
        return r;
    r.named = xmlcall_attr_name(text.substr(at + 1, r.tag_end - at - 1), r.key);
    r.value_end = text.find(close, r.tag_end + 1);
    if (r.value_end != sv::npos)
        r.next = r.value_end + close.size();
    return r;
}

// "<invoke ...>" at pos; returns where parsing goes on, npos to stop the block.
size_t parse_element(XmlCallParser *p, sv text, size_t pos)
{
    size_t tag_end = text.find('>', pos);
    if (tag_end == sv::npos)
        return sv::npos;
    char name[64];
    if (!xmlcall_attr_name(text.substr(pos + 1, tag_end - pos - 1), name))
        return tag_end + 1;
    ToolCall c;
    start_call(p, &c);
    memcpy(c.name, name, sizeof name);
    size_t close = text.find(END_INVOKE, tag_end + 1);
    // An element without its end tag takes everything up to the end of the block.
    size_t region = close == sv::npos ? text.size() : close;
    sv body = text.substr(0, region);
    size_t q = tag_end + 1;
    while (q < region) {
        size_t a = body.find("<parameter", q);
        size_t b = body.find("<arg", q);
        // npos is the largest size_t, so the minimum is whichever tag comes first and is npos only
        // when both are missing.
        size_t at = std::min(a, b);
        if (at == sv::npos)
            break;
        Param r = read_param(body, at);
        if (r.tag_end == sv::npos)
            break;
        // Steps over just the opening tag of an unusable parameter, so that a later one in the
        // same element is still found.
        if (!r.named || r.value_end == sv::npos) {
            q = r.tag_end + 1;
            continue;
        }
        add_arg(&c, r.key, body.substr(r.tag_end + 1, r.value_end - r.tag_end - 1));
        q = r.next;
    }
    xmlcall_emit(p, &c);
    return close == sv::npos ? text.size() : close + END_INVOKE.size();
}

// "invoke NAME" at pos, parameters following while they come.
size_t parse_line_form(XmlCallParser *p, sv text, size_t pos)
{
    // Skips the 7 bytes of "invoke ". With "invoke read_file", a newline and <arg
    // name="path">a.c</arg>, the name spans 7 to 16, the parameter starts at 17, its value is 34
    // to 37 and parsing resumes at 43.
    size_t i = pos + 7;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
        i++;
    size_t start = i;
    while (i < text.size() && i - start < 63 && text[i] != '\n' && text[i] != '\r' && text[i] != ' ' &&
           text[i] != '\t' && text[i] != '<')
        i++;
    ToolCall c;
    start_call(p, &c);
    memcpy(c.name, text.data() + start, i - start);
    c.name[i - start] = '\0';
    for (;;) {
        // Whitespace is skipped through j, and i moves only once a complete parameter has been
        // read, so the returned position is just after the name or the last closing tag.
        size_t j = i;
        while (j < text.size() && is_space(text[j]))
            j++;
        sv rest = text.substr(j);
        if (!rest.starts_with("<arg") && !rest.starts_with("<parameter"))
            break;
        Param r = read_param(text, j);
        if (r.tag_end == sv::npos || r.value_end == sv::npos)
            break;
        if (r.named)
            add_arg(&c, r.key, text.substr(r.tag_end + 1, r.value_end - r.tag_end - 1));
        i = r.next;
    }
    if (c.name[0])
        xmlcall_emit(p, &c);
    else
        tool_call_free_args(&c);
    return i;
}

// Text between calls inside a block is dropped byte by byte and not reported as prose. Both parse
// functions return a position beyond the one given, or npos, so the loop ends.
void xmlcall_parse_block(XmlCallParser *p, sv text)
{
    size_t pos = 0;
    while (pos < text.size()) {
        while (pos < text.size() && is_space(text[pos]))
            pos++;
        if (pos >= text.size())
            break;
        sv rest = text.substr(pos);
        if (rest.starts_with("<invoke")) {
            pos = parse_element(p, text, pos);
            if (pos == sv::npos)
                break;
        } else if (rest.starts_with("invoke ")) {
            pos = parse_line_form(p, text, pos);
        } else {
            pos++;
        }
    }
}

// Drops the first n bytes of the buffer.
void cut(XmlCallParser *p, size_t n)
{
    memmove(p->buf, p->buf + n, p->len - n);
    p->len -= n;
    p->buf[p->len] = '\0';
}

// How many bytes at the end could still be the start of either tag: from the
// last "<" when what follows it is a proper prefix of one of them.
size_t held_tail(sv text)
{
    size_t lt = text.rfind('<');
    if (lt == sv::npos)
        return 0;
    sv tail = text.substr(lt);
    bool prefix = (tail.size() < OPEN_TAG.size() && OPEN_TAG.starts_with(tail)) ||
                  (tail.size() < CLOSE_TAG.size() && CLOSE_TAG.starts_with(tail));
    return prefix ? tail.size() : 0;
}

// from: where a closing tag may begin at the earliest (earlier bytes were
// searched before).
void xmlcall_scan(XmlCallParser *p, size_t from)
{
    for (;;) {
        sv text(p->buf, p->len);
        if (p->in_block) {
            size_t close = text.find(CLOSE_TAG, std::min(from, text.size()));
            if (close == sv::npos)
                return;
            xmlcall_parse_block(p, text.substr(0, close));
            cut(p, close + CLOSE_TAG.size());
            p->in_block = 0;
            from = 0;
            continue;
        }
        size_t open = text.find(OPEN_TAG);
        size_t close = text.find(CLOSE_TAG);
        // A closing tag with no opening tag before it is removed, and the prose around it is kept.
        // This also holds when open is npos, since npos compares greater than any position.
        if (close != sv::npos && close < open) {
            emit_text(p, p->buf, close);
            cut(p, close + CLOSE_TAG.size());
            continue;
        }
        if (open != sv::npos) {
            emit_text(p, p->buf, open);
            cut(p, open + OPEN_TAG.size());
            p->in_block = 1;
            from = 0;
            continue;
        }
        // For "Hi <mini" the length is 8 and the held tail 5, so 3 bytes go out and "<mini" waits
        // for the next chunk.
        size_t send = p->len - held_tail(text);
        // Never end a chunk inside a UTF-8 sequence.
        send = utf8_complete_len(p->buf, send);
        if (send > 0) {
            emit_text(p, p->buf, send);
            cut(p, send);
        }
        return;
    }
}

} // namespace

XmlCallParser *xmlcall_parser_new(CtlEventFn on_event, void *user)
{
    XmlCallParser *p = static_cast<XmlCallParser *>(calloc(1, sizeof(XmlCallParser)));
    if (!p)
        return nullptr;
    p->buf = static_cast<char *>(malloc(4096));
    if (!p->buf) {
        free(p);
        return nullptr;
    }
    p->buf[0] = '\0';
    p->cap = 4096;
    p->on_event = on_event;
    p->user = user;
    p->next_id = 1;
    return p;
}

int xmlcall_feed(XmlCallParser *p, const char *bytes, size_t n)
{
    if (!p || !bytes)
        return -1;
    // The extra byte is for the terminator. Doubling from 4096 with 4000 bytes held and 5000
    // arriving needs 9001 and gives 16384. If realloc fails, the old buffer and length stay as
    // they were and the chunk is not taken.
    if (p->len + n + 1 > p->cap) {
        uint64_t cap = p->cap ? p->cap : 4096;
        while (cap < p->len + n + 1)
            cap *= 2;
        char *b = static_cast<char *>(realloc(p->buf, cap));
        if (!b)
            return -1;
        p->buf = b;
        p->cap = cap;
    }
    size_t old = p->len;
    memcpy(p->buf + p->len, bytes, n);
    p->len += n;
    p->buf[p->len] = '\0';
    // The closing tag has 20 bytes, so one completed by this chunk can begin at most 19 bytes
    // before the old end: with 100 old bytes the search starts at 81. Long blocks are thus not
    // searched again from the start for each chunk.
    xmlcall_scan(p, old >= CLOSE_TAG.size() ? old - (CLOSE_TAG.size() - 1) : 0);
    return 0;
}

int xmlcall_finish(XmlCallParser *p)
{
    if (!p)
        return -1;
    xmlcall_scan(p, 0);
    // The opening tag was cut from the buffer when the block began, so it is put back ahead of the
    // unfinished body.
    if (p->in_block)
        emit_text(p, OPEN_TAG.data(), OPEN_TAG.size());
    emit_text(p, p->buf, p->len);
    p->len = 0;
    if (p->buf)
        p->buf[0] = '\0';
    p->in_block = 0;
    return 0;
}

void xmlcall_parser_free(XmlCallParser *p)
{
    if (!p)
        return;
    free(p->buf);
    free(p);
}
