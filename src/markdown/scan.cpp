/*
 * Finds delimiters in a byte range and copies text up to a stop byte. Offsets count from text,
 * ranges exclude end, and a search without a match returns end. The cached searches keep their
 * state in the caller's MdNext.
 */
#include "markdown/scan.h"

#include <cstring>

#include "foundation/utf8.h"

// The cache records neither text, end nor c, so an MdNext must be zeroed before any of them
// changes. After a miss, at is end, so later starts return without a scan.
uint64_t md_next_byte(MdNext *next, const char *text, uint64_t start, uint64_t end, char c)
{
    if (next->valid && next->from <= start && start <= next->at)
        return next->at;
    const void *d = start < end ? memchr(text + start, c, static_cast<size_t>(end - start)) : nullptr;
    next->from = start;
    next->at = d ? static_cast<uint64_t>(static_cast<const char *>(d) - text) : end;
    next->valid = 1;
    return next->at;
}

uint64_t md_next_in(MdNext *next, const char *text, uint64_t start, uint64_t end,
                    const uint8_t *set)
{
    if (next->valid && next->from <= start && start <= next->at)
        return next->at;
    uint64_t q = start;
    while (q < end && !set[static_cast<unsigned char>(text[q])])
        q++;
    next->from = start;
    next->at = q;
    next->valid = 1;
    return q;
}

uint64_t md_find_pair(const char *text, uint64_t start, uint64_t end, char c)
{
    while (start + 1 < end) {
        // Searching one byte short of end keeps text[q + 1] in range: in "a*b**" the star at 1
        // fails, the search resumes at 2 and returns 3.
        const char *d = static_cast<const char *>(memchr(text + start, c, static_cast<size_t>(end - start - 1)));
        if (!d)
            return end;
        uint64_t q = static_cast<uint64_t>(d - text);
        if (text[q + 1] == c)
            return q;
        start = q + 1;
    }
    return end;
}

int md_blank_line(const char *text, uint64_t start, uint64_t end)
{
    return end == start || (end == start + 1 && text[start] == '\r');
}

int md_has_byte(const char *text, uint64_t start, uint64_t end, char c)
{
    return end > start && memchr(text + start, c, static_cast<size_t>(end - start)) != nullptr;
}

size_t md_char_len(const char *text, uint64_t at, uint64_t end)
{
    size_t n = utf8_seq_len(reinterpret_cast<const unsigned char *>(text) + at, static_cast<size_t>(end - at));
    // Never 0, so md_copy_text moves on even over malformed bytes.
    return n ? n : 1;
}

uint64_t md_copy_text(MdOut *out, const char *text, uint64_t start, uint64_t end,
                      const uint8_t *stop)
{
    const unsigned char *u = reinterpret_cast<const unsigned char *>(text);
    uint64_t i = start;
    while (i < end) {
        uint64_t r = i;
        while (r < end && u[r] < 0x80 && !stop[u[r]])
            r++;
        if (r > i)
            md_out_write(out, text + i, static_cast<size_t>(r - i));
        i = r;
        // An ASCII byte here is a stop byte; one from 0x80 up is copied below without consulting
        // stop.
        if (i >= end || u[i] < 0x80)
            break;
        size_t n = md_char_len(text, i, end);
        md_out_write(out, text + i, n);
        i += n;
    }
    return i;
}
