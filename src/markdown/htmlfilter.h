// The allow-list filter every piece of HTML passes before the browser sees
// it, the streaming Markdown-to-safe-HTML converter, and its one-shot form.
#pragma once
#include <cstddef>
#include <cstdint>

#include "foundation/strbuf.h"
#include "markdown/render.h"

struct MdHtmlStream {
    MdStream *stream;
    MdSink sink;
    void *user;
    StrBuf pending; // rendered HTML not yet filtered
    uint32_t failed;
};

// The tag names the filter keeps, compared exactly.
constexpr int MDHTML_ALLOWED_TAG_COUNT = 32;
extern const char *const mdhtml_allowed_tags[MDHTML_ALLOWED_TAG_COUNT];

// Filters the stream's pending HTML into its sink, keeping in pending what
// cannot be decided yet. With final set everything is decided.
void mdhtml_filter(MdHtmlStream *hs, int final);

// The filtered copy of an HTML text (NULL counts as empty); the caller frees
// it. NULL when memory runs out.
char *mdhtml_sanitize(const char *html, size_t len);

MdHtmlStream *mdhtml_stream_new(MdSink sink, void *user);
int mdhtml_stream_feed(MdHtmlStream *hs, const char *markdown, size_t len);
int mdhtml_stream_finish(MdHtmlStream *hs);
void mdhtml_stream_free(MdHtmlStream *hs);

// Markdown to filtered HTML in one go; the caller frees the result. NULL on
// failure or for a NULL text.
char *mdhtml_from_markdown(const char *markdown, size_t len);
