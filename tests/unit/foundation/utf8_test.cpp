/*
 * Runs the UTF-8 helpers over hand-built byte strings, mostly as tables of input and wanted
 * result. The carry tests pass one Utf8Carry through successive calls, since the bytes of a split
 * character stay in it until the rest arrives. Buffers returned by the join and sanitize calls
 * belong to the caller, who releases them with free.
 */
#include "foundation/utf8.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "test_support.h"

using kivtest::bytes;

namespace {
size_t seq(const std::string &s) { return utf8_seq_len(reinterpret_cast<const unsigned char *>(s.data()), s.size()); }
}

TEST(Utf8, SeqLen)
{
    // The length follows from the lead byte, and 0 means no valid sequence starts here. ED A0 80
    // would decode to U+D800 and F4 90 80 80 to U+110000, so both fail although their bit patterns
    // are well formed.
    struct Case { std::string in; size_t want; } cases[] = {
        {"a", 1},
        {bytes({0xC0, 0x80}), 0},               // overlong
        {bytes({0xE0, 0x80, 0x80}), 0},         // overlong 3-byte
        {bytes({0xED, 0xA0, 0x80}), 0},         // surrogate
        {bytes({0xF4, 0x90, 0x80, 0x80}), 0},   // above U+10FFFF
        {bytes({0xE4, 0xBD, 0xA0}), 3},
        {bytes({0xC3, 0xA9}), 2},
        {bytes({0xF0, 0x9F, 0x98, 0x80}), 4},
        {bytes({0xE4, 0xBD}), 0},               // cut short
        {bytes({0x80}), 0},                     // lone continuation
        {bytes({0xF8, 0x88, 0x80, 0x80}), 0},
        {bytes({0xC3, 0x41}), 0},               // bad continuation
    };
    for (auto &c : cases)
        EXPECT_EQ(seq(c.in), c.want) << testing::PrintToString(c.in);
}

TEST(Utf8, CompleteLen)
{
    // The result is how many bytes can be handed on now. In 61 62 E4 BD the lead E4 announces
    // three bytes but two are there, so the count stops at 2. Stray continuation bytes have no
    // lead to wait for and are counted in.
    struct Case { std::string in; size_t want; } cases[] = {
        {bytes({0x61, 0x62, 0xE4, 0xBD}), 2},
        {bytes({0x61, 0x62, 0xE4, 0xBD, 0xA0}), 5},
        {bytes({0x61, 0xF0, 0x9F, 0x98}), 1},
        {bytes({0x61, 0xC3}), 1},
        {bytes({0x80, 0x80}), 2},                // only continuation bytes
        {bytes({0x61, 0x80, 0x80, 0x80}), 4},    // three trailing continuations
        {"abc", 3},
        {"", 0},
    };
    for (auto &c : cases)
        EXPECT_EQ(utf8_complete_len(c.in.data(), c.in.size()), c.want) << testing::PrintToString(c.in);
    EXPECT_EQ(utf8_complete_len(nullptr, 4), 0u);
}

TEST(Utf8, CarryJoinsAnEmojiSplitAcrossChunks)
{
    Utf8Carry carry{};
    std::string emoji = bytes({0xF0, 0x9F, 0x98, 0x80});
    std::string c1 = "hi" + emoji.substr(0, 2);
    std::string c2 = emoji.substr(2) + "!";
    size_t n = 0;
    char *a = utf8_carry_join(&carry, c1.data(), c1.size(), &n);
    EXPECT_EQ(std::string(a, n), "hi");
    EXPECT_EQ(carry.count, 2u);
    // The two kept bytes go in front of 98 80 and the exclamation mark, giving five bytes and an
    // empty carry.
    char *b = utf8_carry_join(&carry, c2.data(), c2.size(), &n);
    EXPECT_EQ(std::string(b, n), emoji + "!");
    EXPECT_EQ(carry.count, 0u);
    free(a);
    free(b);
}

TEST(Utf8, CarryByteByByteRebuildsTheText)
{
    std::string text = "a" + bytes({0xE4, 0xBD, 0xA0}) + "b" + bytes({0xF0, 0x9F, 0x98, 0x80}) + bytes({0xC3, 0xA9});
    Utf8Carry carry{};
    std::string out;
    for (char ch : text) {
        size_t n = 0;
        char *p = utf8_carry_join(&carry, &ch, 1, &n);
        // A call that only stores a byte still returns a buffer, with length 0; six of the eleven
        // calls here do so.
        ASSERT_NE(p, nullptr);
        out.append(p, n);
        free(p);
    }
    EXPECT_EQ(out, text);
    EXPECT_EQ(carry.count, 0u);
}

TEST(Utf8, Sanitize)
{
    struct Case { std::string in, want; } cases[] = {
        {bytes({0x61, 0xFF, 0x62}), "a?b"},
        {bytes({0xC3}), "?"},
        {bytes({0xC3, 0xA9}), bytes({0xC3, 0xA9})},
        {bytes({0xED, 0xA0, 0x80}), "???"},
        {"", ""},
    };
    for (auto &c : cases) {
        // A wrong start value shows that the length is written even for empty input.
        size_t n = 99;
        char *p = utf8_sanitize(c.in.data(), c.in.size(), &n);
        EXPECT_EQ(std::string(p, n), c.want);
        EXPECT_EQ(n, c.in.size());
        free(p);
    }
    char *p = utf8_sanitize(nullptr, 5, nullptr);
    EXPECT_STREQ(p, "");
    free(p);
}

TEST(Utf8, IsValid)
{
    EXPECT_EQ(utf8_is_valid("", 0), 1);
    EXPECT_EQ(utf8_is_valid("abc", 3), 1);
    std::string ok = bytes({0xE4, 0xBD, 0xA0, 0xF0, 0x9F, 0x98, 0x80});
    EXPECT_EQ(utf8_is_valid(ok.data(), ok.size()), 1);
    std::string cut = ok.substr(0, 5);
    EXPECT_EQ(utf8_is_valid(cut.data(), cut.size()), 0);
    std::string bad = bytes({0x61, 0xC0, 0x80});
    EXPECT_EQ(utf8_is_valid(bad.data(), bad.size()), 0);
}

TEST(Utf8, WriteAndReadCodePoints)
{
    // The values sit on both sides of each length change: 7F and 80, 7FF and 800, FFFF and 10000.
    const uint32_t cps[] = {0x41, 0x7F, 0x80, 0xE9, 0x7FF, 0x800, 0x4F60, 0xFFFF, 0x10000, 0x1F600, 0x10FFFF};
    for (uint32_t cp : cps) {
        char buf[4];
        int n = utf8_write_cp(cp, buf);
        ASSERT_GT(n, 0) << cp;
        uint32_t back = 0;
        EXPECT_EQ(utf8_read_cp(buf, n, &back), n);
        EXPECT_EQ(back, cp);
    }
    char buf[4];
    EXPECT_EQ(utf8_write_cp(0xD800, buf), 0);
    EXPECT_EQ(utf8_write_cp(0xDFFF, buf), 0);
    EXPECT_EQ(utf8_write_cp(0x110000, buf), 0);
    // The marker 7 must survive, as a failed read leaves the output alone.
    uint32_t cp = 7;
    EXPECT_EQ(utf8_read_cp(nullptr, 3, &cp), 0);
    EXPECT_EQ(utf8_read_cp("", 0, &cp), 0);
    EXPECT_EQ(utf8_read_cp("\xC0\x80", 2, &cp), 0);
    EXPECT_EQ(cp, 7u);
}
