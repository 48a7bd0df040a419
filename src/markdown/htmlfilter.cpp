/*
 * Cuts HTML down to a fixed set of tags and attributes by rebuilding it: text is copied through,
 * and a tag is either written anew from its checked parts or left out. filter_into walks the input
 * and hands each tag to rebuild_tag, which puts attribute values to href_ok, src_ok and class_ok.
 * mdhtml_sanitize runs that walk once over a whole buffer; a stream gathers rendered pieces in
 * pending, filters after each one and holds back what is undecided until the finish call. A
 * stream's failed flag is sticky: once set, nothing more reaches the sink.
 */
#include "markdown/htmlfilter.h"

#include <cstdlib>
#include <cstring>

// Names are matched byte for byte, so an uppercase "P" is dropped. The count must equal the number
// of entries: a larger one would leave null pointers at the end, which tag_allowed would hand to
// strlen.
const char *const mdhtml_allowed_tags[MDHTML_ALLOWED_TAG_COUNT] = {
    "p",  "br",     "hr", "h1", "h2", "h3",  "h4",   "h5",   "h6",         "strong", "em",
    "b",  "i",      "u",  "s",  "del", "code", "pre", "blockquote", "ul",     "ol",
    "li", "table", "thead", "tbody", "tr", "th", "td", "a", "img", "span", "div",
};

namespace {

// A view into a buffer owned elsewhere, without a terminator, so it must not outlive that buffer.
// is() needs equal length as well as equal bytes: "h1" does not match "h".
struct Span {
    const char *p;
    size_t n;
    bool is(const char *s) const { return strlen(s) == n && memcmp(p, s, n) == 0; }
    bool starts(const char *s) const
    {
        size_t k = strlen(s);
        return n >= k && memcmp(p, s, k) == 0;
    }
};

inline bool alnum(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

inline bool sep(char c) { return c == '\t' || c == '\n' || c == ' '; }

// Appends text with every NUL byte as U+FFFD, so that the NUL-terminated
// result carries all of it.
int append_text(StrBuf *b, const char *p, size_t n)
{
    // Three bytes 'a', NUL, 'b' take two rounds: k = 1 writes "a" and the replacement, p moves on
    // by 2 and n drops to 1, then "b" is written and the loop ends.
    while (n) {
        const char *z = static_cast<const char *>(memchr(p, '\0', n));
        size_t k = z ? static_cast<size_t>(z - p) : n;
        if (sb_append(b, p, k) < 0)
            return -1;
        if (!z)
            break;
        if (sb_append(b, "\xef\xbf\xbd", 3) < 0)
            return -1;
        p += k + 1;
        n -= k + 1;
    }
    return 0;
}

bool tag_allowed(Span name)
{
    for (const char *t : mdhtml_allowed_tags)
        if (name.is(t))
            return true;
    return false;
}

bool href_ok(Span v)
{
    if (v.starts("http://") || v.starts("https://") || v.starts("mailto:") || v.starts("#"))
        return true;
    // A path on this server, never a protocol-relative address. The browser
    // drops tabs and line ends from an address and decodes character
    // references first, so the character after the "/" is judged past them,
    // and a reference there (it may stand for "/") is refused, except the
    // three this filter writes itself, so that its output passes again.
    if (v.n < 1 || v.p[0] != '/')
        return false;
    size_t i = 1;
    while (i < v.n && (v.p[i] == '\t' || v.p[i] == '\n' || v.p[i] == '\r'))
        i++;
    // A lone "/", or one followed only by dropped characters, is the server's root. Returning here
    // also keeps r.p[0] below inside the value.
    if (i == v.n)
        return true;
    // For "/", tab, "/host" the loop leaves i at 2, so r is "/host" and the address is refused
    // just as "//host" is.
    Span r{v.p + i, v.n - i};
    if (r.p[0] == '&')
        return r.starts("&quot;") || r.starts("&lt;") || r.starts("&gt;");
    return r.p[0] != '/' && r.p[0] != '\\';
}

bool src_ok(Span v)
{
    // The prefix is 11 bytes long, so n > 11 demands something after it. The check for
    // "/api/attach/" (12 bytes) works the same way, which means rest below is never empty.
    if (v.n > 11 && v.starts("data:image/"))
        return true;
    if (!(v.n > 12 && v.starts("/api/attach/")))
        return false;
    // Exactly one attachment name after the prefix.
    Span rest{v.p + 12, v.n - 12};
    if (rest.is(".") || rest.is(".."))
        return false;
    // "/" is not in the accepted set, so the name cannot run on into a second path segment, and
    // "%" is refused too, which rules out percent-encoded bytes.
    for (size_t i = 0; i < rest.n; i++) {
        unsigned char c = static_cast<unsigned char>(rest.p[i]);
        if (!alnum(c) && c != '.' && c != '_' && c != '-')
            return false;
    }
    return true;
}

bool class_ok(Span v)
{
    // language-[A-Za-z0-9_+#.-]{1,40}, nothing else
    if (!v.starts("language-"))
        return false;
    // The prefix check guarantees n >= 9, so this cannot wrap. "language-c++" has n = 12 and k =
    // 3.
    size_t k = v.n - 9;
    if (k < 1 || k > 40)
        return false;
    for (size_t i = 9; i < v.n; i++) {
        unsigned char c = static_cast<unsigned char>(v.p[i]);
        // strchr also finds the terminator of its string, so without the c == 0 test a NUL byte
        // would pass as an accepted character.
        if (!alnum(c) && (c == 0 || !strchr("_+#.-", c)))
            return false;
    }
    return true;
}

int put_attr(StrBuf *b, const char *name, Span v)
{
    if (sb_append_str(b, " ") < 0 || sb_append_str(b, name) < 0 || sb_append_str(b, "=\"") < 0)
        return -1;
    // run marks the start of the bytes not yet written. For a"b the quote at i = 1 flushes "a",
    // writes the entity and sets run to 2; the call after the loop writes "b". "&" is copied as it
    // is, so entities already in the value are not escaped twice.
    size_t run = 0;
    for (size_t i = 0; i < v.n; i++) {
        const char *ent = nullptr;
        switch (v.p[i]) {
        case '"': ent = "&quot;"; break;
        case '<': ent = "&lt;"; break;
        case '>': ent = "&gt;"; break;
        default: continue;
        }
        if (append_text(b, v.p + run, i - run) < 0 || sb_append_str(b, ent) < 0)
            return -1;
        run = i + 1;
    }
    if (append_text(b, v.p + run, v.n - run) < 0)
        return -1;
    return sb_append_str(b, "\"");
}

// Rebuilds the tag t[s..e) (t[s] is "<"; has_gt: it ends with ">") into out,
// or writes nothing when the tag is dropped. -1 when memory runs out.
int rebuild_tag(const char *t, size_t s, size_t e, bool has_gt, StrBuf *out)
{
    // Two bytes or fewer hold no complete tag, and the check keeps the read of t[p] below e.
    if (e - s <= 2)
        return 0;
    size_t p = s + 1;
    bool closing = false;
    if (t[p] == '/') {
        closing = true;
        p++;
    }
    size_t ns = p;
    while (p < e && alnum(static_cast<unsigned char>(t[p])))
        p++;
    Span name{t + ns, p - ns};
    if (name.n == 0 || !tag_allowed(name))
        return 0;
    // A closing tag is written from its name alone; whatever followed the name is discarded.
    if (closing) {
        if (sb_append_str(out, "</") < 0 || sb_append(out, name.p, name.n) < 0 ||
            sb_append_str(out, ">") < 0)
            return -1;
        return 0;
    }
    // An unfinished tag at the end of the input has no ">" to leave out, so the attributes run up
    // to e. A final "<em" still comes out with its ">" added.
    size_t b = has_gt ? e - 1 : e; // end of the attributes
    bool self_close = b > ns && t[b - 1] == '/';
    bool is_a = name.is("a"), is_img = name.is("img");
    bool kept_href = false, kept_src = false;
    // Built straight into out; a dropped tag is cut off again.
    uint64_t mark = out->len;
    int rc = 0;
    if (sb_append_str(out, "<") < 0 || sb_append(out, name.p, name.n) < 0)
        rc = -1;
    size_t j = p;
    while (rc == 0 && j < b) {
        char c = t[j];
        if (sep(c)) {
            j++;
            continue;
        }
        if (c == '/') {
            // A "/" right before the end is the self-closing mark, already noted in self_close and
            // written as " /" after the attributes. Any other "/" just separates.
            if (j + 1 == b)
                break;
            j++;
            continue;
        }
        size_t as = j;
        while (j < b && !sep(t[j]) && t[j] != '/' && t[j] != '=' && t[j] != '>')
            j++;
        Span an{t + as, j - as};
        bool has_value = false;
        Span v{t + j, 0};
        if (j < b && t[j] == '=') {
            j++;
            has_value = true;
            if (j < b && (t[j] == '"' || t[j] == '\'')) {
                char q = t[j++];
                size_t vs = j;
                // A missing closing quote lets the value run to b, and the step past the quote is
                // then skipped so that j stays within the tag.
                while (j < b && t[j] != q)
                    j++;
                v = Span{t + vs, j - vs};
                if (j < b)
                    j++;
            } else {
                size_t vs = j;
                while (j < b && t[j] != '>' && t[j] != ' ')
                    j++;
                v = Span{t + vs, j - vs};
            }
        }
        // Only a ">" leaves both name and value empty. It must be stepped over, or j would stand
        // still and the loop would not end.
        if (an.n == 0 && !has_value) {
            j++;
            continue;
        }
        if (is_a && an.is("href")) {
            if (has_value && href_ok(v)) {
                kept_href = true;
                rc = put_attr(out, "href", v);
            }
        } else if (is_img && an.is("src")) {
            if (has_value && src_ok(v)) {
                kept_src = true;
                rc = put_attr(out, "src", v);
            }
        } else if (is_img && an.is("alt")) {
            // An alt without a value is kept as an empty one. Attributes that match no branch here
            // are parsed and then left out.
            rc = put_attr(out, "alt", has_value ? v : Span{t + j, 0});
        } else if (an.is("class")) {
            if (has_value && class_ok(v))
                rc = put_attr(out, "class", v);
        }
    }
    // A link without an accepted href, or an image without an accepted src, goes as a whole tag;
    // text after it is unaffected.
    bool drop = (is_a && !kept_href) || (is_img && !kept_src);
    if (rc == 0 && !drop) {
        // Every kept link opens in a new context without access to this page.
        if (kept_href && sb_append_str(out, " target=\"_blank\" rel=\"noopener noreferrer\"") < 0)
            rc = -1;
        if (rc == 0 && self_close && sb_append_str(out, " /") < 0)
            rc = -1;
        if (rc == 0 && sb_append_str(out, ">") < 0)
            rc = -1;
    }
    // Resetting len also removes a half-written tag after a failed append. data may still be null
    // if the very first append failed.
    if (rc < 0 || drop) {
        out->len = mark;
        if (out->data)
            out->data[mark] = '\0';
    }
    return rc;
}

// Filters t[0..n) into out. *consumed tells how far input was decided; the
// rest (an unfinished tag, or text after the last tag) waits unless final.
int filter_into(const char *t, size_t n, int final, StrBuf *out, size_t *consumed)
{
    // Everything before done is decided; i is where the search for "<" resumes. With "a<b>c" and
    // final unset, done ends at 4 and "c" waits for a later call.
    size_t done = 0, i = 0;
    int rc = 0;
    while (i < n) {
        const char *lt = static_cast<const char *>(memchr(t + i, '<', n - i));
        if (!lt)
            break;
        i = static_cast<size_t>(lt - t);
        // The first ">" ends the tag, even inside a quoted value. Without one, a non-final walk
        // stops and leaves the text before the "<" waiting as well.
        const char *gt = static_cast<const char *>(memchr(t + i + 1, '>', n - i - 1));
        if (!gt && !final)
            break;
        size_t te = gt ? static_cast<size_t>(gt - t) + 1 : n;
        if (append_text(out, t + done, i - done) < 0 || rebuild_tag(t, i, te, gt != nullptr, out) < 0) {
            rc = -1;
            break;
        }
        done = i = te;
    }
    if (rc == 0 && final && done < n) {
        // Nothing can follow: trailing text is passed on too.
        if (append_text(out, t + done, n - done) < 0)
            rc = -1;
        else
            done = n;
    }
    *consumed = done;
    return rc;
}

// The MdStream sink of an MdHtmlStream.
int on_piece(const char *bytes, size_t len, void *user)
{
    MdHtmlStream *hs = static_cast<MdHtmlStream *>(user);
    // A nonzero return reports the failure to the renderer. Without a sink, the HTML simply
    // gathers in pending.
    if (hs->failed)
        return 1;
    if (sb_append(&hs->pending, bytes, len) < 0) {
        hs->failed = 1;
        return 1;
    }
    if (hs->sink)
        mdhtml_filter(hs, 0);
    return hs->failed ? 1 : 0;
}

} // namespace

void mdhtml_filter(MdHtmlStream *hs, int final)
{
    if (!hs || hs->failed || !hs->sink)
        return;
    StrBuf out{};
    size_t consumed = 0;
    if (filter_into(hs->pending.data, static_cast<size_t>(hs->pending.len), final, &out, &consumed) < 0) {
        hs->failed = 1;
    } else if (out.len && hs->sink(out.data, static_cast<size_t>(out.len), hs->user) != 0) {
        // The kept text and tags of one walk go out as one piece, in order.
        hs->failed = 1;
    }
    sb_free(&out);
    // Move the undecided tail to the front so the next piece continues it. A nonzero consumed
    // implies that data exists, and rest is then smaller than the old length, so the terminator
    // fits.
    if (consumed) {
        size_t rest = static_cast<size_t>(hs->pending.len) - consumed;
        memmove(hs->pending.data, hs->pending.data + consumed, rest);
        hs->pending.len = rest;
        hs->pending.data[rest] = '\0';
    }
}

char *mdhtml_sanitize(const char *html, size_t len)
{
    // Null input counts as empty whatever len says, so a null result means that memory ran out.
    if (!html)
        len = 0;
    StrBuf out{};
    size_t consumed = 0;
    if (filter_into(html ? html : "", len, 1, &out, &consumed) < 0) {
        sb_free(&out);
        return nullptr;
    }
    return sb_detach(&out);
}

MdHtmlStream *mdhtml_stream_new(MdSink sink, void *user)
{
    MdHtmlStream *hs = static_cast<MdHtmlStream *>(calloc(1, sizeof(MdHtmlStream)));
    if (!hs)
        return nullptr;
    // The zeroed hs is passed as the callback argument before its sink is set, so its address must
    // stay fixed for the stream's lifetime.
    MdStreamConfig cfg{on_piece, hs, 0};
    hs->stream = md_stream_new(&cfg);
    if (!hs->stream) {
        free(hs);
        return nullptr;
    }
    hs->sink = sink;
    hs->user = user;
    return hs;
}

int mdhtml_stream_feed(MdHtmlStream *hs, const char *markdown, size_t len)
{
    if (!hs || !hs->stream)
        return -1;
    // An empty feed skips the renderer and just reports whether the stream has failed.
    if (len && md_stream_feed(hs->stream, markdown, len) < 0) {
        hs->failed = 1;
        return -1;
    }
    return hs->failed ? -1 : 0;
}

int mdhtml_stream_finish(MdHtmlStream *hs)
{
    if (!hs || !hs->stream)
        return -1;
    // Finishing the renderer comes first because it can still deliver pieces through on_piece;
    // only then may the filter treat pending as complete.
    if (md_stream_finish(hs->stream) < 0) {
        hs->failed = 1;
        return -1;
    }
    if (!hs->failed && hs->sink)
        mdhtml_filter(hs, 1);
    return hs->failed ? -1 : 0;
}

void mdhtml_stream_free(MdHtmlStream *hs)
{
    if (!hs)
        return;
    md_stream_free(hs->stream);
    sb_free(&hs->pending);
    free(hs);
}

char *mdhtml_from_markdown(const char *markdown, size_t len)
{
    if (!markdown)
        return nullptr;
    // The buffer doubles from 64 KiB to 8 MiB over eight attempts, each rendering from the start.
    // Any nonzero result from md_render counts as a reason to retry, and null is returned when the
    // last attempt fails too.
    size_t cap = 64 * 1024;
    for (int attempt = 0; attempt < 8; attempt++, cap *= 2) {
        char *buf = static_cast<char *>(malloc(cap));
        if (!buf)
            return nullptr;
        size_t n = 0;
        if (md_render(markdown, len, buf, cap, &n, MD_RENDER_HTML) == 0) {
            char *safe = mdhtml_sanitize(buf, n);
            free(buf);
            return safe;
        }
        free(buf);
    }
    return nullptr;
}
