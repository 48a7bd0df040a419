/*
 * Builds text in a heap buffer that grows by doubling, through raw, string and formatted appends.
 * Appends first reserve room for the new bytes and a terminator, then write and advance the
 * length. The storage belongs to the buffer until it is freed or detached, and both leave the
 * buffer empty and ready for use again.
 */
#include "foundation/strbuf.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Makes room for need bytes in total; the buffer is untouched on failure.
int sb_reserve(StrBuf *sb, uint64_t need)
{
    if (sb->cap >= need)
        return 0;
    uint64_t cap;
    if (sb->cap != 0) {
        cap = sb->cap;
        while (cap < need) {
            if (cap > UINT64_MAX / 2)
                return -1;
            cap *= 2;
        }
    } else if (need <= 256) {
        cap = 256;
    } else {
        // Capacities double from here: a need of 300 gives 512, a need of 600 gives 1024.
        cap = 512;
        while (cap < need) {
            if (cap > UINT64_MAX / 2)
                return -1;
            cap *= 2;
        }
    }
    if (cap > SIZE_MAX)
        return -1;
    // The result is held apart first, since a failed realloc leaves the old block allocated.
    char *p = static_cast<char *>(realloc(sb->data, static_cast<size_t>(cap)));
    if (!p)
        return -1;
    sb->data = p;
    sb->cap = cap;
    return 0;
}

} // namespace

int sb_append(StrBuf *sb, const void *bytes, size_t n)
{
    if (!sb)
        return -1;
    if (sb->len > UINT64_MAX - n - 1)
        return -1;
    if (sb_reserve(sb, sb->len + n + 1) != 0)
        return -1;
    if (n)
        memcpy(sb->data + sb->len, bytes, n);
    sb->len += n;
    sb->data[sb->len] = '\0';
    return 0;
}

int sb_append_str(StrBuf *sb, const char *s)
{
    return sb_append(sb, s ? s : "", s ? strlen(s) : 0);
}

int sb_appendf(StrBuf *sb, const char *fmt, ...)
{
    va_list ap;
    // Most texts fit the free space: format there first and only measure
    // and grow when they do not.
    size_t room = sb && sb->data ? static_cast<size_t>(sb->cap - sb->len) : 0;
    va_start(ap, fmt);
    int n = vsnprintf(room ? sb->data + sb->len : nullptr, room, fmt, ap);
    va_end(ap);
    // n leaves out the terminator, so it must be below room: with 10 bytes free, 9 characters fit.
    if (n >= 0 && static_cast<size_t>(n) < room) {
        sb->len += static_cast<uint64_t>(n);
        return 0;
    }
    // A cut-off attempt has overwritten the terminator at len; putting it back restores the
    // earlier text.
    if (room)
        sb->data[sb->len] = '\0';
    if (n < 0)
        return -1;
    if (sb_reserve(sb, sb->len + static_cast<uint64_t>(n) + 1) != 0)
        return -1;
    // The first vsnprintf used up ap, so the arguments are started afresh.
    va_start(ap, fmt);
    vsnprintf(sb->data + sb->len, static_cast<size_t>(n) + 1, fmt, ap);
    va_end(ap);
    sb->len += static_cast<uint64_t>(n);
    return 0;
}

void sb_free(StrBuf *sb)
{
    if (!sb)
        return;
    free(sb->data);
    sb->data = nullptr;
    sb->len = 0;
    sb->cap = 0;
}

char *sb_detach(StrBuf *sb)
{
    // An untouched buffer gets storage here too, so it detaches as an empty string.
    if (sb_reserve(sb, sb->len + 1) != 0)
        return nullptr;
    sb->data[sb->len] = '\0';
    char *p = sb->data;
    sb->data = nullptr;
    sb->len = 0;
    sb->cap = 0;
    return p;
}
