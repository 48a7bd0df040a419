// HTML renderer: one pass with and without the line index, the exact-fit
// rule, streaming in chunks, and the filtered result.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_split.h"
#include "html_check.h"
#include "markdown/html.h"
#include "markdown/htmlfilter.h"
#include "markdown/render.h"
#include "markdown/scan.h"

namespace {

std::string render_grow(const char *t, size_t n)
{
    for (size_t cap = 256;; cap *= 2) {
        std::vector<char> buf(cap);
        size_t len = 0;
        if (md_render(t, n, buf.data(), cap, &len, MD_RENDER_HTML) == 0) {
            if (buf[len] != '\0')
                abort();
            return std::string(buf.data(), len);
        }
        if (cap > (size_t(1) << 30))
            abort();
    }
}

int append(const char *b, size_t n, void *u)
{
    static_cast<std::string *>(u)->append(b, n);
    return 0;
}

bool list_item(const std::string &t, size_t p, size_t e)
{
    MdLine l;
    md_line_classify(&l, nullptr, t.data(), t.size(), p, e);
    return l.kind == MD_LINE_BULLET || l.kind == MD_LINE_ORDERED;
}

// Whether blank lines stand between two list items: a one-pass render
// closes the list there, a stream that already has the next item keeps it
// open. Everything else must render the same.
bool list_over_blank_line(const std::string &t)
{
    size_t p = 0;
    bool item_before = false, blank_since = false;
    while (p < t.size()) {
        size_t e = t.find('\n', p);
        if (e == std::string::npos)
            e = t.size();
        if (md_blank_line(t.data(), p, e)) {
            blank_since = true;
        } else {
            bool item = list_item(t, p, e);
            if (item && item_before && blank_since)
                return true;
            item_before = item;
            blank_since = false;
        }
        p = e + 1;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    size_t chunk = data[0] % 17 + 1;
    std::string t(reinterpret_cast<const char *>(data + 1), size - 1);
    std::string whole = render_grow(t.data(), t.size());

    // Exact fit: no room for the NUL fails, one more byte succeeds.
    std::vector<char> buf(whole.size() + 1);
    size_t len = 0;
    if (md_render(t.data(), t.size(), buf.data(), whole.size(), &len, MD_RENDER_HTML) != -1)
        abort();
    if (md_render(t.data(), t.size(), buf.data(), whole.size() + 1, &len, MD_RENDER_HTML) != 0 ||
        std::string(buf.data(), len) != whole)
        abort();

    // Without an index the renderer scans for line ends: same bytes.
    std::vector<char> big(whole.size() + 1);
    MdOut o{};
    o.start = big.data();
    o.cap = big.size();
    if (md_render_html(&o, t.data(), t.size()) != 0 || std::string(big.data(), o.len) != whole)
        abort();

    // Streaming: unless a list runs over a blank line the pieces join to
    // the one-pass HTML; in any case the stream finishes cleanly.
    std::string streamed;
    MdStreamConfig cfg{append, &streamed, static_cast<uint64_t>(data[0] & 0x80 ? 64 : 0)};
    MdStream *s = md_stream_new(&cfg);
    if (!s)
        abort();
    fuzz_feed_pieces(data + 1, size - 1, {chunk, chunk / 2 + 1}, [s](const char *b, size_t n) {
        if (md_stream_feed(s, b, n) != 0)
            abort();
    });
    if (md_stream_finish(s) != 0)
        abort();
    md_stream_free(s);
    if (!list_over_blank_line(t) && streamed != whole) {
        fprintf(stderr, "stream:\n%s\none pass:\n%s\n", streamed.c_str(), whole.c_str());
        abort();
    }

    char *safe = mdhtml_from_markdown(t.data(), t.size());
    if (!safe)
        abort();
    fuzzcheck::check_filtered(safe);
    free(safe);
    return 0;
}
