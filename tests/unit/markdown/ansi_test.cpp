/*
 * Compares the terminal text that Markdown renders to, byte for byte, escape codes included. Most
 * tables go through ansi(), which runs md_render in ANSI mode, where no style is passed in; one
 * test calls md_render_ansi directly with a style of its own. The wanted strings spell out the
 * colours, so a change of style in the renderer has to be repeated here.
 */
#include "markdown/ansi.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "markdown/render.h"

namespace {

std::string ansi(const std::string &md)
{
    std::vector<char> buf(md.size() * 16 + 4096);
    size_t n = 0;
    if (md_render(md.data(), md.size(), buf.data(), buf.size(), &n, MD_RENDER_ANSI) != 0)
        return "<render failed>";
    return std::string(buf.data(), n);
}

// A macro, not a constant, so that it joins neighbouring string literals at compile time.
#define E "\x1b"
const std::string SEP = E "[2m \xe2\x94\x82 " E "[0m";
const std::string BULLET = E "[93m\xe2\x80\xa2 " E "[0m";
// Inline styles end with their own off codes, not with a full reset, so bold still holds after an
// italic word inside it.
const std::string IT = E "[3;33m", IT_OFF = E "[23;39m";
const std::string B = E "[1m", B_OFF = E "[22m";

struct Case {
    std::string md;
    std::string out;
};

TEST(MdAnsi, Blocks)
{
    // A zero item takes the number after the item before it: 5 then 0 prints 5 and 6. A bullet or
    // blank line in between ends the count, and the next zero prints 1. Headings of level 1 and 2
    // get a blank line after them, those of level 3 and 6 do not.
    const Case cases[] = {
        {"a\nb\n", "a\nb\n"},
        {"a\n\nb\n", "a\n\nb\n"},
        {"# T\n", E "[1;96mT" E "[0m\n\n"},
        {"## T", E "[1;94mT" E "[0m\n\n"},
        {"### T\nx", E "[1;92mT" E "[0m\nx\n"},
        {"###### T", E "[1;91mT" E "[0m\n"},
        {"T\n==\nx", E "[1;96mT" E "[0m\n\nx\n"},
        {"a\n# H", "a\n" E "[1;96mH" E "[0m\n\n"},
        {"---\n", "---\n\n"},
        {"> q", E "[2;35m\xe2\x94\x82 " E "[0mq\n"},
        {"- a\n+ [ ] b\n* [X] c", BULLET + "a\n" + BULLET + "[ ] b\n" + BULLET + "[x] c\n"},
        {"3. a\n4. b\n", E "[93m3. " E "[0ma\n" E "[93m4. " E "[0mb\n"},
        {"0. a\n0. b", E "[93m1. " E "[0ma\n" E "[93m2. " E "[0mb\n"},
        {"5. a\n0. b", E "[93m5. " E "[0ma\n" E "[93m6. " E "[0mb\n"},
        {"1. a\n- b\n0. c", E "[93m1. " E "[0ma\n" + BULLET + "b\n" E "[93m1. " E "[0mc\n"},
        {"2. a\n\n0. c", E "[93m2. " E "[0ma\n\n" E "[93m1. " E "[0mc\n"},
        {"  $$x$$", E "[95m$$x$$" E "[39m\n"},
        {"$$\nx\n$$\nafter", E "[95m$$\nx\n$$" E "[39m\nafter\n"},
        {"$$ open", E "[95m$$ open$$" E "[39m\n"},
        {"```\na\nb", E "[32m  a\n  b\n" E "[0m\n"},
        {"```js\n  x\n```\ny", E "[32m    x\n" E "[0m\ny\n"},
        {"```\n``` info\n```", E "[32m  ``` info\n" E "[0m\n"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ansi(c.md), c.out) << c.md;
}

TEST(MdAnsi, Tables)
{
    const std::string th = E "[1;96m", th_off = E "[0m";
    // The header fixes the number of columns: a short row is filled with empty cells, and the
    // third cell under two headings is dropped. A line without a pipe ends the table.
    const Case cases[] = {
        {"|a|b|c|\n|-|-|-|\n|1|2|3|\n",
         th + "a" + th_off + SEP + th + "b" + th_off + SEP + th + "c" + th_off + "\n1" + SEP + "2" + SEP +
             "3\n\n"},
        {"a | b\n--|--\n1\n", th + "a" + th_off + SEP + th + "b" + th_off + "\n\n1\n"},
        {"| *x* | y |\n|---|---|\n| 1 |\n| 1 | 2 | 3 |\nend",
         th + IT + "x" + IT_OFF + th_off + SEP + th + "y" + th_off + "\n1" + SEP + "\n1" + SEP + "2\n\nend\n"},
        {"|a|b|\n|-|-|", th + "a" + th_off + SEP + th + "b" + th_off + "\n\n"},
        {"|a|b|", "|a|b|\n"}, // no newline after it: no table
    };
    for (const auto &c : cases)
        EXPECT_EQ(ansi(c.md), c.out) << c.md;
}

TEST(MdAnsi, Emphasis)
{
    // An opener without a matching closer on its line stays as typed. An underscore followed by a
    // letter does not close, while a star does, so _a_b is unchanged and *a*b is not. Stars inside
    // code or after a backslash are passed over.
    const Case cases[] = {
        {"snake_case_name", "snake_case_name\n"},
        {"a *b* c", "a " + IT + "b" + IT_OFF + " c\n"},
        {"_b_", IT + "b" + IT_OFF + "\n"},
        {"**b**", B + "b" + B_OFF + "\n"},
        {"***x***", B + IT + "x" + IT_OFF + B_OFF + "\n"},
        {"**a *b* c**", B + "a " + IT + "b" + IT_OFF + " c" + B_OFF + "\n"},
        {"*a **b** c*", IT + "a " + B + "b" + B_OFF + " c" + IT_OFF + "\n"},
        {"a ****b", "a ****b\n"},
        {"a **b", "a **b\n"},
        {"*a*b", IT + "a" + IT_OFF + "b\n"},
        {"_a_b", "_a_b\n"},
        {"a*b*", "a" + IT + "b" + IT_OFF + "\n"},
        {"x * a *", "x * a *\n"},
        {"*a\nb*", "*a\nb*\n"}, // emphasis never crosses a line
        {"*a `*` b*", IT + "a " E "[1;36m*" E "[22;39m b" + IT_OFF + "\n"},
        {"*a \\* b*", IT + "a * b" + IT_OFF + "\n"},
        {"**a* b", "**a* b\n"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ansi(c.md), c.out) << c.md;
}

TEST(MdAnsi, OtherInline)
{
    // An open ~~ or $ runs to the end of the line, but a lone backtick is plain text. A backslash
    // is removed before punctuation and stays before a letter.
    const Case cases[] = {
        {"`x*y` `", E "[1;36mx*y" E "[22;39m `\n"},
        {"~~x~~ ~y", E "[9mx" E "[29m ~y\n"},
        {"~~open", E "[9mopen" E "[29m\n"},
        {"$x$ y", E "[95m$x$" E "[39m y\n"},
        {"a $$x$$", "a " E "[95m$$x$$" E "[39m\n"},
        {"a $x", "a " E "[95m$x" E "[39m\n"},
        {"\\*x\\* \\a \\", "*x* \\a \\\n"},
        {"<b> & </b>", "<b> & </b>\n"},
        {"[t](http://u)", E "[4;94mt" E "[24;39m (" E "[2;36mhttp://u" E "[22;39m)\n"},
        {"![al](u)", E "[95m[img:al](" E "[2;36mu" E "[22;39m)" E "[39m\n"},
        {"[t](", "[t](\n"},
        {"[t]()", E "[4;94mt" E "[24;39m (" E "[2;36m" E "[22;39m)\n"},
        {"!x", "!x\n"},
        // The link scan stays inside its line.
        {"[a\n](b)", "[a\n](b)\n"},
        {"[a](b\n)", "[a](b\n)\n"},
        {"caf\xc3\xa9", "caf\xc3\xa9\n"},
        {"\xc3*x*", "\xc3" + IT + "x" + IT_OFF + "\n"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ansi(c.md), c.out) << c.md;
}

TEST(MdAnsi, EmptySlotsWriteNothing)
{
    // Slots left null by the zeroing and the empty string both write nothing. The space and
    // brackets around the address come from the renderer, not from a slot.
    MdStyle plain{};
    plain.slot[MD_STYLE_BULLET] = "* ";
    plain.slot[MD_STYLE_BOLD_ON] = "";
    std::string t = "- **a** [l](u)\n";
    std::vector<char> buf(256);
    MdOut o{};
    o.start = buf.data();
    o.cap = buf.size();
    ASSERT_EQ(md_render_ansi(&o, t.data(), t.size(), &plain), 0);
    EXPECT_EQ(std::string(buf.data(), o.len), "* a l (u)\n");
}

TEST(MdAnsi, CharClasses)
{
    // 0 is white space, 1 is punctuation and 2 is the rest, with control bytes and non-ASCII bytes
    // classed like letters.
    EXPECT_EQ(md_ansi_char_class(' '), 0);
    EXPECT_EQ(md_ansi_char_class('\t'), 0);
    EXPECT_EQ(md_ansi_char_class('\r'), 0);
    EXPECT_EQ(md_ansi_char_class('!'), 1);
    EXPECT_EQ(md_ansi_char_class('~'), 1);
    EXPECT_EQ(md_ansi_char_class('a'), 2);
    EXPECT_EQ(md_ansi_char_class(0x01), 2);
    EXPECT_EQ(md_ansi_char_class(0xC3), 2);
}

TEST(MdAnsi, OverflowFails)
{
    std::string t = "# h\n\n- item *x*\n";
    std::string full = ansi(t);
    // A buffer of exactly the output size fails, so callers must leave at least one byte more.
    std::vector<char> buf(full.size());
    EXPECT_EQ(md_render(t.data(), t.size(), buf.data(), buf.size(), nullptr, MD_RENDER_ANSI), -1);
}

} // namespace
