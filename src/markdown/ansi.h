// Markdown to terminal text: one output line per source line, styled with
// the escape sequences and markers of a style table.
#pragma once
#include <cstdint>

#include "markdown/lines.h"

enum MdStyleSlot {
    MD_STYLE_RESET = 0,
    MD_STYLE_HEADING = 1, // + level 1-6
    MD_STYLE_HEADING_END = 8,
    MD_STYLE_BOLD_ON = 9,
    MD_STYLE_BOLD_OFF = 10,
    MD_STYLE_ITALIC_ON = 11,
    MD_STYLE_ITALIC_OFF = 12,
    MD_STYLE_STRIKE_ON = 13,
    MD_STYLE_STRIKE_OFF = 14,
    MD_STYLE_CODE_ON = 15,
    MD_STYLE_CODE_OFF = 16,
    MD_STYLE_BLOCK_ON = 17,
    MD_STYLE_BLOCK_OFF = 18,
    MD_STYLE_LINK_ON = 19,
    MD_STYLE_LINK_OFF = 20,
    MD_STYLE_URL_ON = 21,
    MD_STYLE_URL_OFF = 22,
    MD_STYLE_IMAGE_ON = 23,
    MD_STYLE_IMAGE_OFF = 24,
    MD_STYLE_BULLET = 25,
    MD_STYLE_BULLET_END = 26,
    MD_STYLE_NUMBER_ON = 27,
    MD_STYLE_NUMBER_OFF = 28,
    MD_STYLE_QUOTE = 29,
    MD_STYLE_TH_ON = 30,
    MD_STYLE_TH_OFF = 31,
    MD_STYLE_CELL_SEP = 32,
    MD_STYLE_FORMULA_ON = 33,
    MD_STYLE_FORMULA_OFF = 34,
    MD_STYLE_SLOTS = 35,
};

// Each slot a NUL-terminated string; NULL or "" writes nothing.
struct MdStyle {
    const char *slot[MD_STYLE_SLOTS];
};

// The colour table.
const MdStyle *md_style_color(void);

// Renders the whole text. 0, or -1 when the output overflowed.
int md_render_ansi(MdOut *out, const char *text, uint64_t len, const MdStyle *style);
int md_render_ansi_color(MdOut *out, const char *text, uint64_t len);

// One line's inline content start..end.
int md_ansi_inline(MdOut *out, const MdStyle *style, const char *text, uint64_t len,
                   uint64_t start, uint64_t end);
int md_ansi_table_row(MdOut *out, const MdStyle *style, const char *text, uint64_t len,
                      uint64_t start, uint64_t end, int cols, int header);
// 0 blank, 1 ASCII punctuation, 2 anything else.
int md_ansi_char_class(int c);
// Whether the emphasis run run_start..run_end inside start..end can close.
int md_ansi_can_close(const char *text, uint64_t start, uint64_t end, uint64_t run_start,
                      uint64_t run_end);
