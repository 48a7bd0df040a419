/*
 * Appends bytes to a bounded buffer, through a cursor between md_out_begin and md_out_end and
 * through len otherwise. The first write that does not fit sets overflow, and later non-empty
 * writes fail until the next begin.
 */
#include "markdown/out.h"

#include <cstring>

void md_out_begin(MdOut *out)
{
    out->cursor = out->start + out->len;
    out->end = out->cap ? out->start + out->cap - 1 : out->start;
    out->overflow = 0;
}

uint64_t md_out_end(MdOut *out)
{
    if (out->cursor)
        out->len = static_cast<uint64_t>(out->cursor - out->start);
    out->cursor = nullptr;
    out->end = nullptr;
    return out->len;
}

int md_out_write(MdOut *out, const void *bytes, size_t n)
{
    if (n == 0)
        return 0;
    if (out->overflow)
        return -1;
    if (out->cursor) {
        if (static_cast<uint64_t>(out->end - out->cursor) < n) {
            out->overflow = 1;
            return -1;
        }
        memcpy(out->cursor, bytes, n);
        out->cursor += n;
        return 0;
    }
    // With cap 8 and len 5, two bytes fit and three do not. The second test catches a sum that
    // wraps.
    if (out->len + n >= out->cap || out->len + n < out->len) {
        out->overflow = 1;
        return -1;
    }
    memcpy(out->start + out->len, bytes, n);
    out->len += n;
    return 0;
}

int md_out_putc(MdOut *out, int c)
{
    char b = static_cast<char>(c);
    return md_out_write(out, &b, 1);
}

int md_out_puts(MdOut *out, const char *s)
{
    return s ? md_out_write(out, s, strlen(s)) : 0;
}
