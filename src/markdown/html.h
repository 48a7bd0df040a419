// Markdown to an HTML fragment: one pass over a whole text, or resumable
// passes over a growing text that keep their block state in MdHtmlState.
// The output is not trusted HTML; the WebUI filters it (markdown/htmlfilter.h).
#pragma once
#include <cstdint>

#include "markdown/lines.h"

// Inline state, one flag per open span.
struct MdSpans {
    uint8_t strong;
    uint8_t em;
    uint8_t code;
    uint8_t math;
    uint8_t del;
};

// Resumable block state; a plain value, all zero at the start of a text.
struct MdHtmlState {
    uint8_t in_ul;
    uint8_t in_ol;
    uint8_t in_quote;
    uint8_t in_para;
    uint32_t has_pending;
    uint64_t pending_start;
    uint64_t pending_end;
    MdLine pending;
    uint32_t in_fence;
    int32_t fence_len;
    uint8_t fence_char;
    uint32_t in_math;
    uint8_t last_break;
    uint32_t in_table;
    uint32_t table_cols;
    MdSpans spans;
};

// Renders the whole text in one pass. 0, or -1 when the output overflowed.
int md_render_html(MdOut *out, const char *text, uint64_t len);

// Renders the lines from *pos up to limit (the text's end when final),
// advancing *pos past what was rendered. Without final it stops in front of
// any line whose rendering depends on text that has not arrived yet.
// 0, or -1 when the output overflowed (state and *pos are then unusable).
int md_html_blocks(MdOut *out, MdHtmlState *state, const char *text, uint64_t len,
                   uint64_t *pos, uint64_t limit, int final);

// Inline content of start..end; spans are read and updated, and with close
// set the spans still open at the end are closed.
int md_html_inline(MdOut *out, const char *text, uint64_t len, uint64_t start, uint64_t end,
                   MdSpans *spans, int close);
