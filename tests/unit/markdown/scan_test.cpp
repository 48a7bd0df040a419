#include "markdown/scan.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// One cache serving starts that move forward, backward and jump, as the
// renderers use it, must always give what a fresh scan gives.
TEST(MdNext, CacheAgreesWithAFreshScan)
{
    const std::string t = "ab]cd]]e]fgh]]]ij";
    const uint64_t starts[] = {0, 1, 2, 3, 3, 4, 7, 6, 0, 9, 12, 16, 17, 5, 13};
    MdNext next{};
    for (uint64_t s : starts) {
        const void *d = memchr(t.data() + s, ']', t.size() - s);
        uint64_t want = d ? static_cast<const char *>(d) - t.data() : t.size();
        EXPECT_EQ(md_next_byte(&next, t.data(), s, t.size(), ']'), want) << s;
    }
    uint8_t set[256] = {};
    set[static_cast<unsigned char>('c')] = set[static_cast<unsigned char>('i')] = 1;
    MdNext in{};
    for (uint64_t s : starts) {
        uint64_t want = t.find_first_of("ci", s);
        EXPECT_EQ(md_next_in(&in, t.data(), s, t.size(), set), want == std::string::npos ? t.size() : want) << s;
    }
}

TEST(MdScan, PairsBlankLinesAndCharacters)
{
    const std::string t = "a$b$$c$";
    EXPECT_EQ(md_find_pair(t.data(), 0, t.size(), '$'), 3u);
    EXPECT_EQ(md_find_pair(t.data(), 5, t.size(), '$'), t.size());
    EXPECT_EQ(md_find_pair(t.data(), 0, 4, '$'), 4u); // the pair's second byte lies outside
    EXPECT_TRUE(md_blank_line("", 0, 0));
    EXPECT_TRUE(md_blank_line("\r", 0, 1));
    EXPECT_FALSE(md_blank_line(" ", 0, 1));
    const std::string u = "\xc3\xa9\xe2\x82\xac\xc3<\xed\xa0\x80";
    EXPECT_EQ(md_char_len(u.data(), 0, u.size()), 2u);
    EXPECT_EQ(md_char_len(u.data(), 2, u.size()), 3u);
    EXPECT_EQ(md_char_len(u.data(), 2, 4), 1u); // cut by the range end
    EXPECT_EQ(md_char_len(u.data(), 5, u.size()), 1u);
    EXPECT_EQ(md_char_len(u.data(), 7, u.size()), 1u); // a surrogate is not valid UTF-8
}

} // namespace
