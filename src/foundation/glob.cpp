#include "foundation/glob.h"

#include "foundation/utf8.h"

#include <clocale>
#include <cstdint>
#include <cstring>
#include <cwctype>
#include <locale.h>
#include <wctype.h>

namespace {

// Case folding and classes go through a UTF-8 locale object of our own, so
// they do not depend on the process locale ("C" folds nothing beyond ASCII).
locale_t utf8_locale()
{
    static locale_t loc = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
        if (!l)
            l = newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(0));
        return l;
    }();
    return loc;
}

struct Char {
    uint32_t cp;
    size_t len;   // bytes consumed, 0 at the end of the string
};

Char read_char(const char *s)
{
    if (!*s)
        return {0, 0};
    size_t avail = strnlen(s, 4);
    uint32_t cp = 0;
    size_t n = utf8_seq_len(reinterpret_cast<const unsigned char *>(s), avail);
    if (n >= 2 && utf8_read_cp(s, n, &cp) > 0)
        return {cp, n};
    return {static_cast<unsigned char>(*s), 1};
}

uint32_t fold(uint32_t c)
{
    if (c >= 'A' && c <= 'Z')
        return c + ('a' - 'A');
    if (c >= 0x80 && c <= 0xFFFF) {
        locale_t loc = utf8_locale();
        wint_t w = loc ? towlower_l(static_cast<wint_t>(c), loc) : towlower(static_cast<wint_t>(c));
        return static_cast<uint32_t>(w);
    }
    return c;
}

bool same(uint32_t a, uint32_t b) { return a == b || fold(a) == fold(b); }

bool in_class(const char *name, size_t n, uint32_t c)
{
    static const char *const known[] = {"alnum", "alpha", "cntrl", "digit", "graph", "lower",
                                        "print", "punct", "space", "upper", "xdigit"};
    if (n >= 16 || c >= 0x10000)
        return false;
    char buf[16];
    memcpy(buf, name, n);
    buf[n] = '\0';
    for (const char *k : known) {
        if (strcmp(k, buf) != 0)
            continue;
        locale_t loc = utf8_locale();
        if (loc)
            return iswctype_l(static_cast<wint_t>(c), wctype_l(buf, loc), loc) != 0;
        return iswctype(static_cast<wint_t>(c), wctype(buf)) != 0;
    }
    return false;
}

// One member character of a set, a backslash taking the next one literally.
Char read_member(const char **p)
{
    const char *q = *p;
    if (q[0] == '\\' && q[1])
        q++;
    Char c = read_char(q);
    *p = q + c.len;
    return c;
}

// Matches the set starting at p (just after "[") against c. Returns the
// position after the closing "]", or nullptr when the set is not closed.
const char *match_set(const char *p, uint32_t c, bool *matched)
{
    bool neg = false;
    if (*p == '!' || *p == '^') {
        neg = true;
        p++;
    }
    bool hit = false;
    bool first = true;
    for (;;) {
        if (!*p)
            return nullptr;
        if (*p == ']' && !first)
            break;
        first = false;
        if (p[0] == '[' && p[1] == ':') {
            const char *end = strstr(p + 2, ":]");
            if (end) {
                if (in_class(p + 2, static_cast<size_t>(end - (p + 2)), c))
                    hit = true;
                p = end + 2;
                continue;
            }
        }
        Char lo = read_member(&p);
        if (p[0] == '-' && p[1] && p[1] != ']') {
            p++;
            Char hi = read_member(&p);
            if ((lo.cp <= c && c <= hi.cp) || (fold(lo.cp) <= fold(c) && fold(c) <= fold(hi.cp)))
                hit = true;
            continue;
        }
        // "x-]" and "x-" at the end: both the character and "-" are members,
        // which the next round takes up.
        if (same(lo.cp, c))
            hit = true;
    }
    *matched = hit != neg;
    return p + 1;
}

// Matches one pattern element at p against the subject character c; sets
// *next to the pattern position after the element.
bool match_one(const char *p, uint32_t c, const char **next)
{
    if (*p == '?') {
        *next = p + 1;
        return true;
    }
    if (*p == '[') {
        bool m = false;
        if (const char *after = match_set(p + 1, c, &m)) {
            *next = after;
            return m;
        }
        *next = p + 1;   // not closed: a literal "["
        return c == '[';
    }
    Char lit = read_member(&p);   // a backslash escapes here as in a set
    *next = p;
    return same(lit.cp, c);
}

bool only_stars(const char *p)
{
    while (*p == '*')
        p++;
    return !*p;
}

} // namespace

int glob_match(const char *pattern, const char *subject, int flags)
{
    if (!pattern || !subject)
        return 1;
    if ((flags & GLOB_FLAG_PERIOD) && subject[0] == '.' &&
        !(pattern[0] == '.' || (pattern[0] == '\\' && pattern[1] == '.')))
        return 1;
    if (!*subject)
        return only_stars(pattern) ? 0 : 1;

    const char *p = pattern, *s = subject;
    const char *star_p = nullptr, *star_s = nullptr;
    while (*s) {
        if (*p == '*') {
            while (*p == '*')
                p++;
            if (!*p)
                return 0;
            star_p = p;
            star_s = s;
            continue;
        }
        Char c = read_char(s);
        const char *next = nullptr;
        if (*p && match_one(p, c.cp, &next)) {
            p = next;
            s += c.len;
            continue;
        }
        if (!star_p)
            return 1;
        star_s += read_char(star_s).len;
        s = star_s;
        p = star_p;
    }
    return only_stars(p) ? 0 : 1;
}
