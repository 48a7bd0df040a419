// The ways into the Markdown engine: md_render renders a whole text into
// the caller's buffer; MdStream renders HTML incrementally while the text
// arrives in arbitrary chunks and hands every piece to a sink.
#pragma once
#include <cstddef>
#include <cstdint>

#include "markdown/html.h"
#include "markdown/lines.h"

enum MdRenderKind : int {
    MD_RENDER_HTML = 0,
    MD_RENDER_ANSI = 1,
};

// 0 when the whole rendering fit: buf then holds the output and a NUL and
// *out_len (may be NULL) its length. -1 for a NULL text or buffer, a
// capacity of 0, an unknown kind or an output that does not fit.
int md_render(const char *text, size_t len, char *buf, size_t cap, size_t *out_len,
              MdRenderKind kind);

// Receives output; returns 0 to go on, anything else to fail.
typedef int (*MdSink)(const char *bytes, size_t len, void *user);

struct MdStreamConfig {
    MdSink sink;
    void *user;
    uint64_t out_size; // 0: 8192; at most 64 MiB
};

struct MdStream {
    char *buf;
    uint64_t len;
    uint64_t cap;
    uint64_t scanned;
    uint64_t rendered;
    uint64_t boundary;
    MdHtmlState state;
    MdLines lines;
    char *out;
    uint64_t out_cap;
    MdOut mdout;
    MdSink sink;
    void *user;
    uint32_t finished;
    uint32_t failed;
};

MdStream *md_stream_new(const MdStreamConfig *config);
int md_stream_feed(MdStream *stream, const char *bytes, size_t len);
int md_stream_finish(MdStream *stream);
void md_stream_free(MdStream *stream);
