/*
 * Pins down how a StrBuf grows, ends and gives up its memory. A zeroed struct is a usable empty
 * buffer, and appends keep a NUL just past the len bytes. The memory is either released by sb_free
 * or handed over by sb_detach, after which the caller must free it.
 */
#include "foundation/strbuf.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

TEST(StrBuf, DetachOfZeroedBufferGivesEmptyStringAndZeroesBuffer)
{
    StrBuf sb{};
    char *s = sb_detach(&sb);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "");
    EXPECT_EQ(sb.data, nullptr);
    EXPECT_EQ(sb.len, 0u);
    EXPECT_EQ(sb.cap, 0u);
    free(s);
}

TEST(StrBuf, GrowthFollowsTheCapacityRule)
{
    struct Case { size_t first, then; uint64_t cap_after_first, cap_after_then; };
    // Capacity has to cover the text and its NUL: 300 + 1 = 301 does not fit 256 and gives 512,
    // while 1000 + 1 fits 1024.
    const Case cases[] = {
        {100, 0, 256, 256},
        {300, 0, 512, 512},
        {255, 1, 256, 512},   // 255 + 1 + NUL no longer fits 256
        {0, 0, 256, 256},     // even an empty append allocates
        {1000, 0, 1024, 1024},
        {256, 0, 512, 512},   // 256 bytes need 257
    };
    for (const Case &c : cases) {
        StrBuf sb{};
        std::string a(c.first, 'x'), b(c.then, 'y');
        ASSERT_EQ(sb_append(&sb, a.data(), a.size()), 0);
        EXPECT_EQ(sb.cap, c.cap_after_first) << c.first;
        ASSERT_EQ(sb_append(&sb, b.data(), b.size()), 0);
        EXPECT_EQ(sb.cap, c.cap_after_then) << c.first << "+" << c.then;
        EXPECT_EQ(sb.len, c.first + c.then);
        EXPECT_EQ(sb.data[sb.len], '\0');
        EXPECT_EQ(std::string(sb.data, sb.len), a + b);
        sb_free(&sb);
        EXPECT_EQ(sb.data, nullptr);
    }
}

TEST(StrBuf, AppendStrAndFormat)
{
    StrBuf sb{};
    EXPECT_EQ(sb_append_str(&sb, "ab"), 0);
    // A null string appends nothing and still counts as success.
    EXPECT_EQ(sb_append_str(&sb, nullptr), 0);
    EXPECT_EQ(sb_appendf(&sb, "[%d %s %.2f]", 42, "x", 1.5), 0);
    EXPECT_STREQ(sb.data, "ab[42 x 1.50]");
    std::string big(5000, 'z');
    EXPECT_EQ(sb_appendf(&sb, "%s", big.c_str()), 0);
    EXPECT_EQ(sb.len, 13u + 5000u);
    EXPECT_EQ(sb.data[sb.len], '\0');
    sb_free(&sb);
}

TEST(StrBuf, NullBufferIsRefused)
{
    EXPECT_EQ(sb_append(nullptr, "a", 1), -1);
    EXPECT_EQ(sb_append_str(nullptr, "a"), -1);
    sb_free(nullptr);
}

TEST(StrBuf, EmbeddedNulIsKeptByLength)
{
    StrBuf sb{};
    ASSERT_EQ(sb_append(&sb, "a\0b", 3), 0);
    EXPECT_EQ(sb.len, 3u);
    // Four bytes cover the three stored ones and the closing NUL; a string comparison would stop
    // at the embedded NUL.
    EXPECT_EQ(memcmp(sb.data, "a\0b", 4), 0);
    char *s = sb_detach(&sb);
    EXPECT_EQ(memcmp(s, "a\0b", 4), 0);
    free(s);
}
