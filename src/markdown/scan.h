// Byte scans the Markdown renderers share.
#pragma once
#include <cstddef>
#include <cstdint>

#include "markdown/out.h"

// The first byte at or after a start that a scan looks for, remembered so
// that a line full of unmatched openers is walked once, not once per opener:
// with no match in from..at, `at` is the answer for any start in between.
// All zero is empty.
struct MdNext {
    uint64_t from;
    uint64_t at;
    uint32_t valid;
};

// The first c in start..end (end when there is none).
uint64_t md_next_byte(MdNext *next, const char *text, uint64_t start, uint64_t end, char c);
// The first byte in start..end whose entry in set[256] is non-zero.
uint64_t md_next_in(MdNext *next, const char *text, uint64_t start, uint64_t end,
                    const uint8_t *set);
// The first of two equal bytes c c in start..end (end when there is none).
uint64_t md_find_pair(const char *text, uint64_t start, uint64_t end, char c);
// An empty line or a line of one CR.
int md_blank_line(const char *text, uint64_t start, uint64_t end);
int md_has_byte(const char *text, uint64_t start, uint64_t end, char c);
// How many bytes at `at` are copied as one character: a complete, valid
// UTF-8 sequence inside the range, else a single byte.
size_t md_char_len(const char *text, uint64_t at, uint64_t end);
// Copies text from start until a byte marked in stop[256] (ASCII bytes only
// are looked up; UTF-8 characters go out whole, see md_char_len). Returns
// the offset of the stop byte, or end.
uint64_t md_copy_text(MdOut *out, const char *text, uint64_t start, uint64_t end,
                      const uint8_t *stop);
