/*
 * Checks, repairs, splits and converts UTF-8. One strict decoder decides what counts as valid, and
 * measuring, sanitizing, validating and reading all rest on it. Streamed text takes a lighter
 * path: each chunk is joined to the bytes carried from the one before, cut after its last complete
 * character, and the remainder is carried on. That path looks only for an unfinished ending, so it
 * can pass invalid bytes through.
 */
#include "foundation/utf8.h"

#include <cstdlib>
#include <cstring>

namespace {

// Decodes the valid sequence at p; 0 when it is not valid.
size_t decode(const unsigned char *p, size_t avail, uint32_t *out)
{
    if (!p || avail == 0)
        return 0;
    unsigned char c = p[0];
    if (c < 0x80) {
        if (out) *out = c;
        return 1;
    }
    size_t n;
    // min is the smallest code point that needs n bytes. It rejects overlong forms: C0 80 decodes
    // to 0, which is below 0x80.
    uint32_t cp, min;
    if ((c & 0xE0) == 0xC0) {
        n = 2; cp = c & 0x1F; min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3; cp = c & 0x0F; min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4; cp = c & 0x07; min = 0x10000;
    } else {
        return 0;
    }
    if (avail < n)
        return 0;
    for (size_t i = 1; i < n; i++) {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    if (cp < min || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
        return 0;
    if (out) *out = cp;
    return n;
}

} // namespace

size_t utf8_seq_len(const unsigned char *p, size_t avail)
{
    return decode(p, avail, nullptr);
}

size_t utf8_complete_len(const char *s, size_t len)
{
    if (!s || len == 0)
        return 0;
    const unsigned char *u = reinterpret_cast<const unsigned char *>(s);
    size_t i = len;
    size_t back = 0;
    // Step back over at most three continuation bytes to the last other byte.
    while (i > 0 && back < 3 && (u[i - 1] & 0xC0) == 0x80) {
        i--;
        back++;
    }
    // No lead byte within reach means the ending is malformed, not unfinished. Keeping it all
    // avoids waiting for bytes that could not complete it.
    if (i == 0 || (u[i - 1] & 0xC0) == 0x80)
        return len;
    unsigned char lead = u[i - 1];
    // For 61 E2 82 the lead E2 wants 3 bytes and has 2, so the result is 1 and the two-byte tail
    // is left for later.
    size_t want = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    size_t have = len - (i - 1);
    if (want > have)
        return i - 1;
    return len;
}

// Returns a new heap text the caller frees. When memory runs out the carry is unchanged, so its
// bytes are not lost. An unfinished tail goes into the carry, or is simply left out of the text
// when carry is NULL.
char *utf8_carry_join(Utf8Carry *carry, const char *chunk, size_t n, size_t *out_len)
{
    size_t cc = carry ? static_cast<size_t>(carry->count) : 0;
    if (cc > sizeof carry->bytes)
        cc = 0;
    char *p = static_cast<char *>(malloc(cc + n + 1));
    if (!p)
        return nullptr;
    if (cc)
        memcpy(p, carry->bytes, cc);
    if (n)
        memcpy(p + cc, chunk, n);
    size_t total = cc + n;
    size_t keep = utf8_complete_len(p, total);
    if (carry) {
        // At most three bytes, since a tail is held back only when it is shorter than its sequence
        // of up to four.
        size_t rest = total - keep;
        memcpy(carry->bytes, p + keep, rest);
        carry->count = rest;
    }
    p[keep] = '\0';
    if (out_len)
        *out_len = keep;
    return p;
}

char *utf8_sanitize(const char *s, size_t len, size_t *out_len)
{
    if (!s)
        len = 0;
    char *p = static_cast<char *>(malloc(len + 1));
    if (!p)
        return nullptr;
    const unsigned char *u = reinterpret_cast<const unsigned char *>(s);
    size_t i = 0;
    while (i < len) {
        size_t k = decode(u + i, len - i, nullptr);
        if (k == 0) {
            p[i++] = '?';
        } else {
            memcpy(p + i, u + i, k);
            i += k;
        }
    }
    p[len] = '\0';
    if (out_len)
        *out_len = len;
    return p;
}

int utf8_is_valid(const char *s, size_t len)
{
    if (!s)
        return len == 0;
    const unsigned char *u = reinterpret_cast<const unsigned char *>(s);
    size_t i = 0;
    while (i < len) {
        // ASCII bytes skip the decoder, a shortcut that does not alter the result.
        if (u[i] < 0x80) {
            i++;
            continue;
        }
        size_t k = decode(u + i, len - i, nullptr);
        if (k == 0)
            return 0;
        i += k;
    }
    return 1;
}

// Returns the number of bytes written, without a terminator. Surrogates and values above 0x10FFFF
// give 0 and leave out untouched. 0x20AC is written as E2 82 AC.
int utf8_write_cp(uint32_t cp, char out[4])
{
    if (cp < 0x80) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<char>(0xC0 | (cp >> 6));
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        if (cp >= 0xD800 && cp <= 0xDFFF)
            return 0;
        out[0] = static_cast<char>(0xE0 | (cp >> 12));
        out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    if (cp < 0x110000) {
        out[0] = static_cast<char>(0xF0 | (cp >> 18));
        out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[3] = static_cast<char>(0x80 | (cp & 0x3F));
        return 4;
    }
    return 0;
}

// Returns the bytes consumed, so a caller can step through a text. On 0, for empty, NULL or
// invalid input, *cp keeps its old value.
int utf8_read_cp(const char *s, size_t len, uint32_t *cp)
{
    uint32_t v = 0;
    size_t n = decode(reinterpret_cast<const unsigned char *>(s), s ? len : 0, &v);
    if (n == 0)
        return 0;
    if (cp)
        *cp = v;
    return static_cast<int>(n);
}
