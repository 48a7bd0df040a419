/*
 * Exercises the text helpers: byte order marks, line endings, case-blind search, FNV hashing and
 * trimming. Some helpers edit the caller's buffer in place and report a shorter length,
 * text_with_line_endings returns a new allocation, and the search and skip helpers return a
 * position inside their input. The tables hold the edge cases: mixed line endings, partial marks,
 * null pointers and non-ASCII bytes.
 */
#include "foundation/text.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "test_support.h"

using kivtest::bytes;

TEST(Text, BomLenAndStrip)
{
    std::string bom = bytes({0xEF, 0xBB, 0xBF});
    EXPECT_EQ(text_bom_len((bom + "x").data(), 4), 3u);
    // Two of the three mark bytes are not a mark, and the length given keeps the third out of
    // reach.
    EXPECT_EQ(text_bom_len(bom.data(), 2), 0u);
    EXPECT_EQ(text_bom_len("abc", 3), 0u);

    char buf[16];
    strcpy(buf, (bom + "hey").c_str());
    // The length goes in as 3 mark bytes plus 3 of text and comes back as 3.
    size_t len = 6;
    text_strip_bom(buf, &len);
    EXPECT_EQ(len, 3u);
    EXPECT_STREQ(buf, "hey");
    strcpy(buf, (bom + "ho").c_str());
    // Without a length, the NUL is all that tells where the text ends.
    text_strip_bom(buf, nullptr);
    EXPECT_STREQ(buf, "ho");
    text_strip_bom(nullptr, nullptr);
}

TEST(Text, CrlfToLf)
{
    std::string s = bytes({0x61, 0x0D, 0x0A, 0x62, 0x0D, 0x63});
    // Only a CR directly before an LF is dropped, so 6 bytes become 5 and the lone CR before the
    // last letter stays.
    size_t n = text_crlf_to_lf(s.data(), s.size());
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(std::string(s.data(), n), bytes({0x61, 0x0A, 0x62, 0x0D, 0x63}));
    EXPECT_EQ(s[5], '\0');
}

TEST(Text, UsesCrlf)
{
    // Mixed endings give 0 whichever kind comes first, and so does text without a line break.
    struct Case { std::string in; int want; } cases[] = {
        {bytes({0x61, 0x0A, 0x62, 0x0D, 0x0A}), 0},
        {bytes({0x0D, 0x0A, 0x0A}), 0},
        {bytes({0x61, 0x0D, 0x0A, 0x62}), 1},
        {"abc", 0},
        {"\nabc", 0},
        {"", 0},
    };
    for (auto &c : cases)
        EXPECT_EQ(text_uses_crlf(c.in.data(), c.in.size()), c.want) << testing::PrintToString(c.in);
    EXPECT_EQ(text_uses_crlf(nullptr, 3), 0);
}

TEST(Text, WithLineEndings)
{
    // In the first row the bare LF gains a CR but the existing CR LF is not doubled: 5 bytes + 1
    // CR + 3 mark bytes = 9. With crlf at 0, a CR LF already in the text is left alone.
    struct Case { std::string in; int crlf, bom; std::string want; } cases[] = {
        {bytes({0x61, 0x0A, 0x62, 0x0D, 0x0A}), 1, 1, bytes({0xEF, 0xBB, 0xBF, 0x61, 0x0D, 0x0A, 0x62, 0x0D, 0x0A})},
        {bytes({0xEF, 0xBB, 0xBF}) + "\nx", 1, 0, "\r\nx"},   // LF right after the skipped mark
        {bytes({0xEF, 0xBB, 0xBF}) + "a\r\nb", 0, 0, "a\r\nb"},
        {"a\nb", 0, 1, bytes({0xEF, 0xBB, 0xBF}) + "a\nb"},
        {"", 1, 0, ""},
    };
    for (auto &c : cases) {
        size_t n = 0;
        char *p = text_with_line_endings(c.in.data(), c.in.size(), c.crlf, c.bom, &n);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(std::string(p, n), c.want);
        EXPECT_EQ(p[n], '\0');
        free(p);
    }
}

TEST(Text, StrCaseStr)
{
    const char *h = "Hello World";
    EXPECT_EQ(util_strcasestr(h, "WORLD"), h + 6);
    EXPECT_EQ(util_strcasestr(h, ""), h);
    EXPECT_EQ(util_strcasestr(h, "xyz"), nullptr);
    EXPECT_EQ(util_strcasestr(nullptr, "a"), nullptr);
    EXPECT_EQ(util_strcasestr(h, nullptr), nullptr);
    EXPECT_EQ(util_strcasestr("\xC3\xA9t\xC3\xA9", "\xC3\x89"), nullptr);   // non-ASCII compared exactly
}

TEST(Text, Fnv1a64)
{
    // The published FNV-1a 64 values of "a" and "foobar" from the standard offset basis
    // check the arithmetic; callers use the program's own start value.
    EXPECT_EQ(util_fnv1a64(0xcbf29ce484222325ULL, "a", 1), 0xaf63dc4c8601ec8cULL);
    EXPECT_EQ(util_fnv1a64(0xcbf29ce484222325ULL, "foobar", 6), 0x85944171f73967e8ULL);
    EXPECT_EQ(util_fnv1a64(UTIL_FNV_START, "", 0), UTIL_FNV_START);
    // Feeding one result in as the next start value must equal hashing the joined text, so callers
    // can hash in pieces.
    uint64_t whole = util_fnv1a64(UTIL_FNV_START, "abcdef", 6);
    uint64_t parts = util_fnv1a64(util_fnv1a64(UTIL_FNV_START, "abc", 3), "def", 3);
    EXPECT_EQ(whole, parts);
}

// Blanks are spaces and tabs; spaces add CR and LF. Neither takes a vertical
// tab, a form feed or a byte above 0x7F.
TEST(Text, BlanksAndSpaces)
{
    struct Case {
        const char *in;
        const char *past_blanks;
        const char *past_spaces;
        const char *trimmed;
    };
    const Case cases[] = {
        {"", "", "", ""},
        {"x", "x", "x", "x"},
        {" \tx y \t", "x y \t", "x y \t", "x y"},
        {"\r\n x\r\n", "\r\n x\r\n", "x\r\n", "x"},
        {" \r\n\t", "\r\n\t", "", ""},
        {"\v x\f", "\v x\f", "\v x\f", "\v x\f"},
        {"\xC2\xA0x", "\xC2\xA0x", "\xC2\xA0x", "\xC2\xA0x"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_STREQ(skip_blanks(c.in), c.past_blanks);
        EXPECT_EQ(skip_blanks(std::string_view(c.in)), c.past_blanks);
        EXPECT_STREQ(skip_spaces(c.in), c.past_spaces);
        EXPECT_EQ(trim(c.in), c.trimmed);
    }
    // Null yields an empty string rather than null, so the result can be read directly.
    EXPECT_STREQ(skip_spaces(nullptr), "");
    // A view is not read past its end.
    EXPECT_EQ(skip_blanks(std::string_view("  x", 2)), "");
    // The view stops before the newline, leaving a blank on each side of the letter.
    EXPECT_EQ(trim(std::string_view(" x \n", 3)), "x");
}
