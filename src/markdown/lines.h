// The line layer both Markdown renderers share: the index of line starts and
// the classifier with its recognisers.
// Positions are byte offsets into the text, never pointers.
#pragma once
#include <cstddef>
#include <cstdint>

#include "markdown/out.h"

// Index of line starts. items[0] is 0, items[i] the offset after the i-th
// newline, items[count] the text length (end mark).
struct MdLines {
    uint32_t *items;
    uint32_t count;
    uint32_t cursor;
    uint32_t capacity;
    uint32_t valid;
    uint32_t growable;
};

enum MdLineKind : uint32_t {
    MD_LINE_BLANK = 0,
    MD_LINE_FENCE = 1,
    MD_LINE_HEADING = 2,
    MD_LINE_RULE = 3,
    MD_LINE_QUOTE = 4,
    MD_LINE_BULLET = 5,
    MD_LINE_ORDERED = 6,
    MD_LINE_MATH = 7,
    MD_LINE_MATH_FENCE = 8,
    MD_LINE_PARAGRAPH = 9,
};

struct MdLine {
    uint32_t kind;
    uint64_t start;
    uint64_t end;
    int32_t level;
    int32_t fence_len;
    uint8_t fence_char;
    uint64_t info_start;
    uint64_t info_end;
    uint32_t task;
};

// Line index.
int md_lines_init(MdLines *idx, uint32_t capacity);
void md_lines_free(MdLines *idx);
int md_lines_grow(MdLines *idx, uint64_t needed);
int md_lines_build(const char *text, uint64_t len, MdLines *idx);
uint64_t md_lines_extend(MdLines *idx, const char *text, uint64_t from, uint64_t to);
uint32_t md_lines_find(MdLines *idx, uint64_t off);
uint64_t md_line_end(MdLines *idx, const char *text, uint64_t len, uint64_t off);
uint64_t md_next_line(MdLines *idx, const char *text, uint64_t len, uint64_t off);

// Classifier and recognisers. Ranges are start..end of one line (end is the
// offset of its newline or the text length); len is the whole text's length.
void md_line_classify(MdLine *line, MdOut *out, const char *text, uint64_t len,
                      uint64_t ls, uint64_t le);
int md_is_table_delim(const char *text, uint64_t start, uint64_t end);
// Cell count (1-32) of a table row; *has_pipe tells whether it held a "|".
int md_table_columns(const char *text, uint64_t start, uint64_t end, int *has_pipe);
// Heading level 1-6 (0: not a heading) and where its content starts.
int md_atx_heading(const char *text, uint64_t len, uint64_t start, uint64_t end, uint64_t *content);
int md_fence_open(const char *text, uint64_t start, uint64_t end, int32_t *run, uint8_t *ch);
void md_fence_info(const char *text, uint64_t start, uint64_t end, uint64_t *info_start,
                   uint64_t *info_end);
int md_is_rule(const char *text, uint64_t start, uint64_t end);
// 1 for "=", 2 for "-", 0 when the line is no underline.
int md_setext_underline(const char *text, uint64_t start, uint64_t end);
// 1: the paragraph line ls..le is underlined (*heading filled, *after the
// offset behind the underline); 0: it is not; -1: more text is needed.
int md_setext_heading(const char *text, uint64_t len, MdLines *idx, uint64_t ls, uint64_t le,
                      uint64_t limit, int final, MdLine *heading, uint64_t *after);
int md_quote_marker(const char *text, uint64_t start, uint64_t end, uint64_t *content);
int md_bullet_marker(const char *text, uint64_t len, uint64_t start, uint64_t end,
                     uint64_t *content);
// 0 no box, 1 open box, 2 done box; *content moves behind the box.
int md_task_box(const char *text, uint64_t start, uint64_t end, uint64_t *content);
int md_ordered_marker(const char *text, uint64_t len, uint64_t start, uint64_t end,
                      int32_t *number, uint64_t *content);
int md_math_line(const char *text, uint64_t start, uint64_t end, uint64_t *content_start,
                 uint64_t *content_end);
