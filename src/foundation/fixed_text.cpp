/*
 * Writes text into fixed buffers, always ending it within the capacity; a null buffer or zero
 * capacity is left alone.
 */
#include "foundation/fixed_text.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

void ftext_copy(char *dst, size_t cap, const char *src)
{
    if (!dst || !cap)
        return;
    size_t n = src ? strlen(src) : 0;
    // With cap 4, "abcdef" keeps 3 bytes and the NUL.
    if (n >= cap)
        n = cap - 1;
    if (n && dst != src)
        memmove(dst, src, n);
    dst[n] = 0;
}

void ftext_printf(char *buf, size_t cap, const char *fmt, ...)
{
    if (!buf || !cap)
        return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, cap, fmt, ap);
    va_end(ap);
}
