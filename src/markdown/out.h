// The bounded output buffer every Markdown renderer writes into.
#pragma once
#include <cstddef>
#include <cstdint>

struct MdLines;

// One rendering call's output. The last byte of the buffer is never filled,
// so the caller can always append a NUL. Writes are all-or-nothing.
struct MdOut {
    const char *text;
    uint64_t text_len;
    char *start;
    uint64_t cap;
    uint64_t len;
    char *cursor;
    char *end;
    MdLines *lines;
    uint32_t overflow;
};

void md_out_begin(MdOut *out);
uint64_t md_out_end(MdOut *out);
int md_out_putc(MdOut *out, int c);
int md_out_write(MdOut *out, const void *bytes, size_t n);
int md_out_puts(MdOut *out, const char *s);
