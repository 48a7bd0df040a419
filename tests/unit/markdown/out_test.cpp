#include "markdown/out.h"

#include <gtest/gtest.h>

#include <string>

TEST(MdOut, WritesAreAllOrNothingAndLeaveRoomForNul)
{
    char buf[8];
    MdOut o{};
    o.start = buf;
    o.cap = sizeof buf;
    md_out_begin(&o);
    EXPECT_EQ(md_out_write(&o, "abcd", 4), 0);
    EXPECT_EQ(md_out_write(&o, "efgh", 4), -1); // would fill the last byte
    EXPECT_EQ(o.overflow, 1u);
    EXPECT_EQ(md_out_putc(&o, 'x'), -1);       // fits, but the pass already failed
    EXPECT_EQ(md_out_write(&o, "", 0), 0);     // zero bytes always succeed
    EXPECT_EQ(md_out_end(&o), 4u);
    EXPECT_EQ(std::string(buf, 4), "abcd");

    md_out_begin(&o); // a new pass clears the flag and appends at len
    EXPECT_EQ(md_out_puts(&o, "efg"), 0);
    EXPECT_EQ(md_out_putc(&o, 'h'), -1);
    EXPECT_EQ(md_out_end(&o), 7u);
    EXPECT_EQ(std::string(buf, 7), "abcdefg");
}

TEST(MdOut, OutsideAPassAppendsAtLen)
{
    char buf[4];
    MdOut o{};
    o.start = buf;
    o.cap = sizeof buf;
    EXPECT_EQ(md_out_write(&o, "ab", 2), 0);
    EXPECT_EQ(md_out_putc(&o, 'c'), 0);
    EXPECT_EQ(md_out_putc(&o, 'd'), -1);
    EXPECT_EQ(o.len, 3u);
}
