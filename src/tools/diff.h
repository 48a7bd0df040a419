// Line-based unified diff with three lines of context (shortest edit script,
// bounded work).
#pragma once
#include <cstddef>
#include <cstdint>

// One line of a text. Two lines are equal when hash, length, newline flag and
// bytes are equal, so a last line without a newline differs from the same
// text with one.
struct DiffLine {
    const char *start;     // borrowed from the text
    uint64_t len;          // without the newline; a CR before it belongs to the line
    int32_t has_newline;   // 0 only for a last line without one
    uint64_t hash;         // FNV-1a of the bytes, lowest bit flipped when has_newline
};

// The lines of text (an empty text has none; no empty last line after a final
// newline). A heap table the caller frees with free(); NULL when memory runs out.
DiffLine *diff_split_lines(const char *text, size_t len, size_t *count_out);

// The unified diff of old against new, both headers naming label; "" when the
// lines are equal, NULL when memory runs out. NULL texts count as empty. The
// caller frees the text.
char *diff_unified(const char *label, const char *old_text, size_t old_len, const char *new_text,
                   size_t new_len);
