/*
 * Text helpers that keep no state between calls: byte-order marks, line endings, searching,
 * hashing, hexadecimal digits and trimming. Some edit the caller's bytes in place and can only
 * shorten them, while the line-ending writer returns a new heap text that the caller frees. The
 * blank-skipping and trimming functions copy nothing and return a position or view inside their
 * argument, which must outlive the result.
 */
#include "foundation/text.h"

#include <cstdlib>
#include <cstring>

size_t text_bom_len(const char *s, size_t len)
{
    if (s && len >= 3 && static_cast<unsigned char>(s[0]) == 0xEF &&
        static_cast<unsigned char>(s[1]) == 0xBB && static_cast<unsigned char>(s[2]) == 0xBF)
        return 3;
    return 0;
}

void text_strip_bom(char *s, size_t *len)
{
    if (!s)
        return;
    size_t n = len ? *len : strlen(s);
    if (text_bom_len(s, n) == 0)
        return;
    // The extra byte moves the terminator along, so s[n] must be readable even when the length is
    // passed in.
    memmove(s, s + 3, n - 3 + 1);
    if (len)
        *len = n - 3;
}

size_t text_crlf_to_lf(char *s, size_t len)
{
    if (!s)
        return 0;
    size_t w = 0;
    for (size_t r = 0; r < len; r++) {
        // Only a CR directly before an LF is dropped; a lone CR stays. "a\r\nb" shrinks from 4
        // bytes to 3. The terminator is written only when something was removed, so it never lands
        // beyond len.
        if (s[r] == '\r' && r + 1 < len && s[r + 1] == '\n')
            continue;
        s[w++] = s[r];
    }
    if (w < len)
        s[w] = '\0';
    return w;
}

int text_uses_crlf(const char *s, size_t len)
{
    if (!s || len == 0)
        return 0;
    int crlf = 0;
    for (size_t i = 0; i < len; i++) {
        if (s[i] != '\n')
            continue;
        // One bare LF settles the answer as 0, so mixed endings do not count as CRLF, nor does
        // text without a line break.
        if (i == 0 || s[i - 1] != '\r')
            return 0;
        crlf = 1;
    }
    return crlf;
}

char *text_with_line_endings(const char *s, size_t len, int crlf, int bom, size_t *out_len)
{
    if (!s)
        len = 0;
    size_t skip = text_bom_len(s, len);
    size_t extra = bom ? 3 : 0;
    if (crlf) {
        // This counting pass must use the same test as the copying loop below, or the allocation
        // would not match what is written. An LF already preceded by a CR gains nothing, so
        // "a\nb\r\n" grows by one byte. The i == skip test keeps s[i - 1] from reaching before the
        // text.
        for (size_t i = skip; i < len; i++)
            if (s[i] == '\n' && (i == skip || s[i - 1] != '\r'))
                extra++;
    }
    size_t total = len - skip + extra;
    char *p = static_cast<char *>(malloc(total + 1));
    if (!p)
        return nullptr;
    size_t w = 0;
    if (bom) {
        p[w++] = static_cast<char>(0xEF);
        p[w++] = static_cast<char>(0xBB);
        p[w++] = static_cast<char>(0xBF);
    }
    for (size_t i = skip; i < len; i++) {
        if (crlf && s[i] == '\n' && (i == skip || s[i - 1] != '\r'))
            p[w++] = '\r';
        p[w++] = s[i];
    }
    p[w] = '\0';
    if (out_len)
        *out_len = w;
    return p;
}

const char *util_strcasestr(const char *haystack, const char *needle)
{
    if (!haystack || !needle)
        return nullptr;
    if (!*needle)
        return haystack;
    // Folds ASCII letters only; other bytes, UTF-8 sequences included, must match exactly.
    auto fold = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; };
    for (const char *h = haystack; *h; h++) {
        const char *a = h, *b = needle;
        while (*a && *b && fold(static_cast<unsigned char>(*a)) == fold(static_cast<unsigned char>(*b))) {
            a++;
            b++;
        }
        if (!*b)
            return h;
    }
    return nullptr;
}

// Passing the result back in as h continues the hash, so hashing two pieces in turn equals hashing
// them joined.
uint64_t util_fnv1a64(uint64_t h, const void *bytes, size_t len)
{
    const unsigned char *p = static_cast<const unsigned char *>(bytes);
    for (size_t i = 0; i < len; i++) {
        h ^= p[i];
        h *= 0x100000001B3ULL;
    }
    return h;
}

int text_hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// out needs 2n + 1 bytes; the byte 0x3A becomes "3a".
void text_hex_encode(const void *data, size_t n, char *out)
{
    static const char digits[] = "0123456789abcdef";
    const unsigned char *d = static_cast<const unsigned char *>(data);
    for (size_t i = 0; i < n; i++) {
        out[2 * i] = digits[d[i] >> 4];
        out[2 * i + 1] = digits[d[i] & 15];
    }
    out[2 * n] = 0;
}

const char *skip_blanks(const char *s)
{
    while (is_blank(*s))
        s++;
    return s;
}

std::string_view skip_blanks(std::string_view s)
{
    size_t i = 0;
    while (i < s.size() && is_blank(s[i]))
        i++;
    return s.substr(i);
}

const char *skip_spaces(const char *s)
{
    if (!s)
        return "";
    while (is_space(*s))
        s++;
    return s;
}

std::string_view trim(std::string_view s)
{
    while (!s.empty() && is_space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_space(s.back()))
        s.remove_suffix(1);
    return s;
}
