/*
 * Downloads a page with libcurl into a capped memory buffer and reports a status header followed
 * by the body. Text bodies are shown as they came, HTML is first reduced to readable lines, and
 * other types are only measured. The size limit for display is applied after the HTML conversion,
 * so it counts readable text and not markup. A response stopped by the download cap is still
 * shown, marked as truncated.
 */
#include "builtins/web_fetch.h"

#include "foundation/ca_bundle.h"
#include "foundation/strbuf.h"
#include "foundation/text.h"
#include "foundation/utf8.h"
#include "tools/tool_runtime.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <curl/curl.h>
#include <memory>
#include <string>
#include <string_view>

namespace {

constexpr long kDefaultMax = 65536;
constexpr long kMaxMax = 1048576;
// Bounds the bytes held in memory, while the two limits above bound what is shown: 5 MiB may be
// downloaded, but at most 1 MiB is reported.
constexpr size_t kDownloadCap = 5242880;

// Collects the body. The two flags record why on_data stopped the transfer, because curl reports
// both cases as the same write error.
struct Download {
    StrBuf buf = {};
    bool overflow = false;
    bool failed = false;
};

size_t on_data(char *p, size_t size, size_t n, void *user)
{
    Download *d = static_cast<Download *>(user);
    size_t bytes = size * n;
    // A chunk that would pass the cap is dropped whole, so the buffer may end a little short of
    // it. Returning 0 for a chunk with bytes in it makes curl abort the transfer.
    if (d->buf.len + bytes > kDownloadCap) {
        d->overflow = true;
        return 0;
    }
    if (sb_append(&d->buf, p, bytes) != 0) {
        d->failed = true;
        return 0;
    }
    return bytes;
}

bool starts_ci(std::string_view s, std::string_view prefix)
{
    if (s.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); i++)
        if (tolower(static_cast<unsigned char>(s[i])) != tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

// The first place of needle in hay from `from`, ignoring ASCII case.
size_t find_ci(std::string_view hay, std::string_view needle, size_t from)
{
    // An empty needle counts as not found. The test on from also keeps a start beyond the end from
    // being searched.
    if (needle.empty() || from > hay.size())
        return std::string_view::npos;
    for (size_t i = from; i + needle.size() <= hay.size(); i++)
        if (starts_ci(hay.substr(i), needle))
            return i;
    return std::string_view::npos;
}

bool is_text_type(const char *ct)
{
    // A response without a content type is treated as text.
    if (!ct || !*ct)
        return true;
    if (starts_ci(ct, "text/"))
        return true;
    // These words may stand anywhere in the type, so "application/ld+json" and "image/svg+xml"
    // both pass as text.
    for (const char *k : {"json", "xml", "javascript", "yaml", "toml"})
        if (util_strcasestr(ct, k))
            return true;
    return false;
}

// Tells whether a tag name has ended, which a prefix match alone cannot show: "<pre>" begins with
// "p", but the "r" after it is no end, so it is not taken for a paragraph.
bool tag_end_char(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '/' || c == '>'; }

const char *const kBlockTags[] = {"p",  "br", "div", "li", "tr", "h1", "h2", "h3", "h4", "h5", "h6",
                                  "section", "article", "header", "footer", "pre", "table", "ul", "ol",
                                  "blockquote", "hr"};

// Writes text with the whitespace rules: blank runs become one space inside a
// line, at most one empty line between blocks, nothing blank at line starts.
struct Writer {
    // The output is borrowed, not owned. The other fields describe its tail: whether anything was
    // written, how many newlines end it, and whether a blank is waiting for the next visible
    // character.
    StrBuf *out;
    bool any = false;
    int newlines = 0;
    bool space = false;

    void text(char c)
    {
        if (c == ' ' || c == '\t') {
            space = true;
            return;
        }
        if (c == '\r')
            return;
        if (c == '\n') {
            newline();
            return;
        }
        // The waiting blank is written only between visible characters on one line. "a \t b" gives
        // "a b", while blanks at a line start or at the end of the text vanish.
        if (space && any && newlines == 0)
            sb_append(out, " ", 1);
        space = false;
        sb_append(out, &c, 1);
        any = true;
        newlines = 0;
    }
    void newline()
    {
        space = false;
        // Two newlines in a row make one empty line, so further ones are ignored, as are those
        // before the first text.
        if (any && newlines < 2) {
            sb_append(out, "\n", 1);
            newlines++;
        }
    }
};

// An entity at s (which starts with "&"): its text into out and its length,
// or 0 when it is none of the known forms.
size_t entity(std::string_view s, std::string *out)
{
    static const struct {
        const char *name, *text;
    } named[] = {{"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&apos;", "'"},
                 {"&nbsp;", " "}};
    for (auto &e : named)
        if (s.substr(0, strlen(e.name)) == e.name) {
            *out = e.text;
            return strlen(e.name);
        }
    // The shortest numeric form, such as "&#9;", has four characters, which also makes the reads
    // of s[1] and s[2] valid.
    if (s.size() < 4 || s[1] != '#')
        return 0;
    size_t i = 2;
    bool hex = s[i] == 'x' || s[i] == 'X';
    if (hex)
        i++;
    size_t start = i;
    unsigned long cp = 0;
    while (i < s.size() && (hex ? isxdigit(static_cast<unsigned char>(s[i])) : isdigit(static_cast<unsigned char>(s[i])))) {
        // Accumulation stops once the value is past the Unicode range, so a long run of digits
        // cannot wrap round to a valid code. The digits are still consumed and the range test
        // below then refuses the value.
        if (cp <= 0x10FFFF) {
            char c = s[i];
            unsigned d = isdigit(static_cast<unsigned char>(c)) ? unsigned(c - '0') : unsigned(tolower(c) - 'a' + 10);
            cp = cp * (hex ? 16 : 10) + d;
        }
        i++;
    }
    if (i == start || i >= s.size() || s[i] != ';' || cp < 1 || cp > 0x10FFFF)
        return 0;
    char buf[4];
    int n = utf8_write_cp(static_cast<uint32_t>(cp), buf);
    if (n == 0)
        return 0;
    out->assign(buf, static_cast<size_t>(n));
    // For "&#x41;" the digits give 4 * 16 + 1 = 65, i stands on the ";" at index 5, and the length
    // returned is 6.
    return i + 1;
}

} // namespace

char *web_html_to_text(const char *html, size_t len, size_t *len_out)
{
    if (len_out)
        *len_out = 0;
    std::string_view doc(html ? html : "", html ? len : 0);
    StrBuf sb = {};
    Writer w{&sb};
    // The title is picked out before the main loop because that loop drops the whole head element.
    size_t t = find_ci(doc, "<title", 0);
    if (t != std::string_view::npos) {
        size_t gt = doc.find('>', t);
        size_t close = gt == std::string_view::npos ? gt : find_ci(doc, "</title", gt + 1);
        if (close != std::string_view::npos && close > gt + 1) {
            sb_append_str(&sb, "# ");
            sb_append(&sb, doc.data() + gt + 1, close - gt - 1);
            sb_append_str(&sb, "\n\n");
            // The heading bypassed the writer, so its state is set by hand to say that the output
            // already ends in an empty line. Otherwise a block tag at the start of the body would
            // add more newlines.
            w.any = true;
            w.newlines = 2;
        }
    }
    size_t i = 0;
    std::string ent;
    while (i < doc.size()) {
        char c = doc[i];
        if (c == '<') {
            std::string_view rest = doc.substr(i + 1);
            bool skipped = false;
            for (const char *name : {"script", "style", "head", "noscript"}) {
                size_t nl = strlen(name);
                if (starts_ci(rest, name) && rest.size() > nl && tag_end_char(rest[nl])) {
                    std::string closing = std::string("</") + name;
                    // Everything up to the closing tag is skipped unparsed, so a "<" inside a
                    // script is not taken for markup. Without a closing tag the rest of the
                    // document is dropped.
                    size_t end = find_ci(doc, closing, i + 1 + nl);
                    size_t gt = end == std::string_view::npos ? end : doc.find('>', end);
                    i = gt == std::string_view::npos ? doc.size() : gt + 1;
                    skipped = true;
                    break;
                }
            }
            if (skipped)
                continue;
            if (rest.substr(0, 3) == "!--") {
                // The search starts just behind the four characters "<!--". An unclosed comment
                // swallows the rest.
                size_t end = doc.find("-->", i + 4);
                i = end == std::string_view::npos ? doc.size() : end + 3;
                continue;
            }
            // A "<" followed by anything else, as in "a < b", is ordinary text and falls through
            // to the writer.
            bool tag = !rest.empty() && (isalpha(static_cast<unsigned char>(rest[0])) || rest[0] == '/' ||
                                         rest[0] == '!' || rest[0] == '?');
            if (tag) {
                std::string_view name = rest[0] == '/' ? rest.substr(1) : rest;
                bool block = false;
                for (const char *b : kBlockTags) {
                    size_t bl = strlen(b);
                    if (starts_ci(name, b) && name.size() > bl && tag_end_char(name[bl])) {
                        block = true;
                        break;
                    }
                }
                // Opening and closing block tags both end the line. Other tags count as a blank,
                // so "one<td>two" gives "one two".
                if (block)
                    w.newline();
                else
                    w.text(' ');
                size_t gt = doc.find('>', i + 1);
                if (gt == std::string_view::npos)
                    break;
                i = gt + 1;
                continue;
            }
        } else if (c == '&') {
            size_t n = entity(doc.substr(i), &ent);
            if (n > 0) {
                // Decoded characters pass through the writer too, so a run of "&nbsp;" collapses
                // like ordinary blanks.
                for (char e : ent)
                    w.text(e);
                i += n;
                continue;
            }
        }
        w.text(c);
        i++;
    }
    size_t n = static_cast<size_t>(sb.len);
    char *out = sb_detach(&sb);
    if (out && len_out)
        *len_out = n;
    return out;
}

int web_fetch_tool(const ToolEnv *, const ToolCall *call, ToolResult *result)
{
    const char *url = tool_call_arg(call, "url");
    if (!url || !*url)
        return tool_result_set(result, "error: missing url", 1);
    while (*url == ' ')
        url++;
    if (!starts_ci(url, "http://") && !starts_ci(url, "https://"))
        return tool_result_set(result, "error: only http:// and https:// URLs", 1);
    long max = tool_call_arg_int(call, "max_bytes", static_cast<int>(kDefaultMax));
    // Zero or a negative max_bytes selects the default, and a value above the ceiling is lowered
    // to it.
    if (max < 1)
        max = kDefaultMax;
    if (max > kMaxMax)
        max = kMaxMax;
    // The handle is cleaned up on every return path. It must outlive the use of ctype and eff
    // below, which point into memory it owns.
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), &curl_easy_cleanup);
    if (!h)
        return tool_result_set(result, "error: curl init failed", 1);
    Download dl;
    char errbuf[CURL_ERROR_SIZE] = "";
    CURL *c = h.get();
    llm_set_ca_bundle(c);
    curl_easy_setopt(c, CURLOPT_URL, url);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirect targets are held to the same two schemes, since the check on url above sees only
    // the first address.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 10L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
    // Keeps libcurl from using signals for its timeouts, which would be a hazard in a program with
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, "kiv-agent/1.0 (+web_fetch)");
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &dl);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    CURLcode rc = curl_easy_perform(c);
    // Tested before rc, since a failed append also makes curl return an error. Running out of
    // memory gives -1 without a result text.
    if (dl.failed) {
        sb_free(&dl.buf);
        return -1;
    }
    // Hitting the download cap makes rc an error as well, but what arrived is still worth showing.
    if (rc != CURLE_OK && !dl.overflow) {
        sb_free(&dl.buf);
        return tool_result_printf(result, 1, "error: fetch failed: %s", errbuf[0] ? errbuf : curl_easy_strerror(rc));
    }
    long code = 0;
    char *ctype = nullptr, *eff = nullptr;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &ctype);
    curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &eff);
    StrBuf sb = {};
    sb_appendf(&sb, "HTTP %ld %s\ncontent-type: %s\n\n", code, eff && *eff ? eff : url, ctype ? ctype : "?");
    // A 404 or 500 is marked as an error, yet its body is reported like any other.
    int is_error = code > 399 ? 1 : 0;
    const char *body = dl.buf.data ? dl.buf.data : "";
    size_t body_len = static_cast<size_t>(dl.buf.len);
    if (!is_text_type(ctype)) {
        sb_appendf(&sb, "(non-text content, %zu bytes not shown)\n", body_len);
        sb_free(&dl.buf);
        return tool_result_take(result, &sb, is_error);
    }
    char *converted = nullptr;
    if (ctype && util_strcasestr(ctype, "html")) {
        size_t n = 0;
        converted = web_html_to_text(body, body_len, &n);
        if (!converted) {
            sb_free(&sb);
            sb_free(&dl.buf);
            return -1;
        }
        body = converted;
        body_len = n;
    }
    size_t keep = body_len;
    bool cut = body_len > static_cast<size_t>(max);
    // The cut point comes from utf8_complete_len and not from max itself, so that a multi-byte
    // character is not split at the end.
    if (cut)
        keep = utf8_complete_len(body, static_cast<size_t>(max));
    char *clean = utf8_sanitize(body, keep, nullptr);
    if (clean)
        sb_append(&sb, clean, keep);
    free(clean);
    // The "+" says that the real size is unknown because the download was stopped. For HTML the
    // number is the length of the converted text.
    if (cut || dl.overflow)
        sb_appendf(&sb, "\n...(truncated; %zu%s bytes in total)\n", body_len, dl.overflow ? "+" : "");
    free(converted);
    sb_free(&dl.buf);
    return tool_result_take(result, &sb, is_error);
}
