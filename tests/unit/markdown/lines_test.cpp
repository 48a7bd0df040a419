/*
 * Checks how Markdown text is split into lines and how a line gets its kind, by holding the line
 * functions against tables of expected results and a plain newline scan. The walking tests step
 * through a text with md_line_end and md_next_line and compare the ranges with those of
 * scan_lines. An index that owns its memory is initialized, built over the text, queried or
 * extended, and then freed; a fixed index borrows an array from the test instead. The classifier,
 * setext and table tests need no index and work on byte offsets into one string.
 */
#include "markdown/lines.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The classifier gets the size of the text as well as the line end, because both matter: "-\n" and
// "-" have the same line end, 1, yet the table expects a paragraph for the first and a bullet for
// the second.
MdLine classify(const std::string &t)
{
    uint64_t le = t.find('\n');
    if (le == std::string::npos)
        le = t.size();
    MdLine l;
    md_line_classify(&l, nullptr, t.data(), t.size(), 0, le);
    return l;
}

// The range is half-open and counts from the start of the text. start must not exceed end, or the
// unsigned difference wraps and substr returns the rest of the text.
std::string content(const std::string &t, const MdLine &l) { return t.substr(l.start, l.end - l.start); }

// Line ends and starts as a plain newline scan finds them.
std::vector<std::pair<uint64_t, uint64_t>> scan_lines(const std::string &t)
{
    // A final newline closes its line without opening another: "a\n" gives {0, 1} alone, "\n\n"
    // gives {0, 0} and {1, 1}, and an empty text gives no pairs.
    std::vector<std::pair<uint64_t, uint64_t>> v;
    uint64_t p = 0;
    while (p < t.size()) {
        uint64_t e = t.find('\n', p);
        if (e == std::string::npos) {
            v.push_back({p, t.size()});
            break;
        }
        // The end is the offset of the newline itself, so a '\r' before it counts as part of the
        // line: "ab\r\ncd" starts with {0, 3}.
        v.push_back({p, e});
        p = e + 1;
    }
    return v;
}

std::vector<std::pair<uint64_t, uint64_t>> walk_lines(MdLines *idx, const std::string &t)
{
    std::vector<std::pair<uint64_t, uint64_t>> v;
    uint64_t p = 0;
    while (p < t.size()) {
        uint64_t e = md_line_end(idx, t.data(), t.size(), p);
        v.push_back({p, e});
        // The step takes the start of the current line, not its end, and must return a larger
        // offset, since the loop has no other way to stop.
        p = md_next_line(idx, t.data(), t.size(), p);
    }
    return v;
}

TEST(MdLines, WalkMatchesScanWithAndWithoutIndex)
{
    const char *texts[] = {"", "a", "a\n", "\n\n", "ab\ncd", "ab\r\ncd\r\n\nlast", "x\n\n\ny\n"};
    for (const char *s : texts) {
        std::string t = s;
        MdLines idx;
        ASSERT_EQ(md_lines_init(&idx, 0), 0);
        ASSERT_EQ(md_lines_build(t.data(), t.size(), &idx), 0);
        EXPECT_EQ(walk_lines(&idx, t), scan_lines(t)) << t;
        EXPECT_EQ(walk_lines(nullptr, t), scan_lines(t)) << t;
        // The entries stay in place and only the flag is cleared, so the walk must give the right
        // lines for an index marked invalid, as it does for a null one.
        idx.valid = 0;
        EXPECT_EQ(walk_lines(&idx, t), scan_lines(t)) << t;
        md_lines_free(&idx);
    }
}

TEST(MdLines, FindLandsOnTheLineHoldingAnOffset)
{
    std::string t = "aa\nbbb\n\ncc";
    MdLines idx;
    ASSERT_EQ(md_lines_init(&idx, 0), 0);
    ASSERT_EQ(md_lines_build(t.data(), t.size(), &idx), 0);
    EXPECT_EQ(idx.count, 4u);
    // One entry past the last line holds the text size, here 10, so that the last line has an end
    // to read just as the others do.
    EXPECT_EQ(idx.items[idx.count], t.size());
    const std::pair<uint64_t, uint32_t> cases[] = {{0, 0}, {2, 0}, {3, 1}, {6, 1}, {7, 2}, {8, 3}, {9, 3}};
    for (auto [off, line] : cases)
        EXPECT_EQ(md_lines_find(&idx, off), line) << off;
    // Backwards too: the halving search does not depend on the cursor.
    EXPECT_EQ(md_lines_find(&idx, 4), 1u);
    EXPECT_EQ(md_lines_find(&idx, 1), 0u);
    md_lines_free(&idx);
}

TEST(MdLines, FixedIndexHoldsAtMost16383Newlines)
{
    // 16383 newlines make 16384 lines, counting the empty one after the last newline, and the
    // closing entry brings that to 16385. One newline more would need 16386 entries.
    std::vector<uint32_t> items(16385);
    for (int newlines : {16383, 16384}) {
        std::string t(static_cast<size_t>(newlines), '\n');
        MdLines idx{items.data(), 1, 0, 16385, 1, 0};
        int r = md_lines_build(t.data(), t.size(), &idx);
        EXPECT_EQ(r, newlines == 16383 ? 0 : -1);
        // A build that runs out of room must also clear valid, which was set to 1 above, so that
        // later lookups don't rely on a partial index.
        EXPECT_EQ(idx.valid, newlines == 16383 ? 1u : 0u);
    }
}

TEST(MdLines, GrowDoublesAndRefusesAFixedIndex)
{
    MdLines idx{};
    idx.growable = 1;
    idx.valid = 1;
    ASSERT_EQ(md_lines_grow(&idx, 300), 0);
    // Capacity moves in powers of two: 512 is the first that holds 300 entries, and 2048 the first
    // that holds 1500.
    EXPECT_EQ(idx.capacity, 512u);
    ASSERT_EQ(md_lines_grow(&idx, 1500), 0);
    EXPECT_EQ(idx.capacity, 2048u);
    md_lines_free(&idx);

    uint32_t items[4];
    MdLines fixed{items, 1, 0, 4, 1, 0};
    // A request that already fits succeeds even on a fixed index. Asking for a fifth entry fails
    // and marks the index invalid.
    EXPECT_EQ(md_lines_grow(&fixed, 4), 0);
    EXPECT_EQ(md_lines_grow(&fixed, 5), -1);
    EXPECT_EQ(fixed.valid, 0u);
}

TEST(MdLines, ExtendIndexesOnlyTheNewBytes)
{
    std::string t = "ab\ncd";
    MdLines idx;
    ASSERT_EQ(md_lines_init(&idx, 0), 0);
    ASSERT_EQ(md_lines_build(t.data(), t.size(), &idx), 0);
    // The old last line has no newline yet, so the new bytes first lengthen it: "cd" becomes
    // "cde", and the newlines added sit at 6 and 8. Appending may move the string's storage, which
    // is why data() is taken afresh for each call.
    t += "e\nf\ng";
    EXPECT_EQ(md_lines_extend(&idx, t.data(), 5, t.size()), 9u); // after the last new newline
    EXPECT_EQ(idx.items[idx.count], t.size());
    EXPECT_EQ(walk_lines(&idx, t), scan_lines(t));
    EXPECT_EQ(md_lines_extend(&idx, t.data(), t.size(), t.size()), 0u);
    // Bytes without a newline add no line and return 0, yet the last line must now end at 12
    // instead of 10, which the walk below checks.
    t += "hh";
    EXPECT_EQ(md_lines_extend(&idx, t.data(), t.size() - 2, t.size()), 0u);
    EXPECT_EQ(walk_lines(&idx, t), scan_lines(t));
    md_lines_free(&idx);
}

struct ClassCase {
    const char *text;
    uint32_t kind;
    const char *content; // nullptr: not checked
    // Heading depth, and 0 for all other kinds in the table.
    int level;
    // 0 for no task box, 1 for an open box, 2 for a checked one with either 'x' or 'X'.
    uint32_t task;
};

TEST(MdLineClassify, Table)
{
    const ClassCase cases[] = {
        {"", MD_LINE_BLANK, "", 0, 0},
        {"\r", MD_LINE_BLANK, "\r", 0, 0},
        {"   \n", MD_LINE_PARAGRAPH, "   ", 0, 0},
        {"  # x", MD_LINE_PARAGRAPH, "  # x", 0, 0},
        {"####### x", MD_LINE_PARAGRAPH, nullptr, 0, 0},
        {"#x", MD_LINE_PARAGRAPH, nullptr, 0, 0},
        {"#\tx", MD_LINE_PARAGRAPH, nullptr, 0, 0},
        {"# \n", MD_LINE_HEADING, "", 1, 0},
        {"#\n", MD_LINE_HEADING, "", 1, 0},
        {"#", MD_LINE_HEADING, "", 1, 0},
        {"###   Title", MD_LINE_HEADING, "Title", 3, 0},
        {"- [ ] word", MD_LINE_BULLET, "word", 0, 1},
        {"* [X]", MD_LINE_BULLET, "", 0, 2},
        {"+ [x] done", MD_LINE_BULLET, "done", 0, 2},
        {"- [y] no", MD_LINE_BULLET, "[y] no", 0, 0},
        {"-a", MD_LINE_PARAGRAPH, nullptr, 0, 0},
        {"-\n", MD_LINE_PARAGRAPH, nullptr, 0, 0},
        {"-", MD_LINE_BULLET, "", 0, 0},       // marker at the very end of the text
        {"  - item", MD_LINE_BULLET, "item", 0, 0},
        {"1. a", MD_LINE_ORDERED, "a", 0, 0},
        {"1.", MD_LINE_ORDERED, "", 0, 0},
        {"1) a", MD_LINE_PARAGRAPH, nullptr, 0, 0},
        {"1.a", MD_LINE_PARAGRAPH, nullptr, 0, 0},
        {"123456789. nine digits", MD_LINE_ORDERED, "nine digits", 0, 0},
        {"1234567890. ten digits", MD_LINE_PARAGRAPH, nullptr, 0, 0},
        {"***", MD_LINE_RULE, nullptr, 0, 0},
        {" - - -", MD_LINE_RULE, nullptr, 0, 0},
        {"___\r", MD_LINE_RULE, nullptr, 0, 0},
        {"**", MD_LINE_PARAGRAPH, nullptr, 0, 0},
        {"--- x", MD_LINE_PARAGRAPH, nullptr, 0, 0},
        {"```js x", MD_LINE_FENCE, nullptr, 0, 0},
        {"``", MD_LINE_PARAGRAPH, nullptr, 0, 0},
        {"~~~", MD_LINE_FENCE, nullptr, 0, 0},
        {"$$", MD_LINE_MATH_FENCE, "$$", 0, 0},
        {"$$ x", MD_LINE_MATH_FENCE, nullptr, 0, 0},
        {"  $$x^2$$", MD_LINE_MATH, "x^2", 0, 0},
        {"  $$", MD_LINE_PARAGRAPH, nullptr, 0, 0},
        {"  $x$", MD_LINE_PARAGRAPH, nullptr, 0, 0},
        {"> quoted", MD_LINE_QUOTE, "quoted", 0, 0},
        {">no space", MD_LINE_QUOTE, "no space", 0, 0},
        {"plain", MD_LINE_PARAGRAPH, "plain", 0, 0},
    };
    // An empty expected content is still compared, while nullptr skips the check. For "- [ ] word"
    // the content must begin after the box, at offset 6, and end at 10.
    for (const auto &c : cases) {
        std::string t = c.text;
        MdLine l = classify(t);
        EXPECT_EQ(l.kind, c.kind) << '"' << t << '"';
        if (c.content) {
            EXPECT_EQ(content(t, l), c.content) << '"' << t << '"';
        }
        EXPECT_EQ(l.level, c.level) << '"' << t << '"';
        EXPECT_EQ(l.task, c.task) << '"' << t << '"';
    }
}

TEST(MdLineClassify, FenceRunAndInfo)
{
    // The run of four covers offsets 2 to 5, so the info text starts at 6. It ends at 10, because
    // the trailing spaces and the '\r' are left out.
    std::string t = "  ````js x  \r\n";
    MdLine l = classify(t);
    ASSERT_EQ(l.kind, MD_LINE_FENCE);
    EXPECT_EQ(l.fence_len, 4);
    EXPECT_EQ(l.fence_char, '`');
    EXPECT_EQ(t.substr(l.info_start, l.info_end - l.info_start), "js x");
    MdLine tilde = classify("~~~");
    EXPECT_EQ(tilde.fence_char, '~');
    EXPECT_EQ(tilde.info_start, tilde.info_end);
}

TEST(MdOrderedMarker, NumberIsItsDecimalValue)
{
    // The leading zero must not make the number octal. The digits fill offsets 2 to 4, the dot is
    // at 5 and the space at 6, so the content starts at 7.
    std::string t = "  042. x";
    int32_t n = -1;
    uint64_t c = 0;
    ASSERT_EQ(md_ordered_marker(t.data(), t.size(), 0, t.size(), &n, &c), 1);
    EXPECT_EQ(n, 42);
    EXPECT_EQ(c, 7u);
}

struct SetextCase {
    const char *text;
    uint64_t limit; // 0: the text's length
    // Nonzero when no more text will come. A missing underline is then a firm 0, while with 0 here
    // the answer is -1, undecided.
    int final;
    int result;
    int level;
    const char *content;
};

TEST(MdSetextHeading, Table)
{
    const SetextCase cases[] = {
        {"Title\n===\n", 0, 1, 1, 1, "Title"},
        {"  Title \t\r\n-\n", 0, 1, 1, 2, "Title"},
        {"Title\n=", 0, 1, 1, 1, "Title"},
        {"Title\n= x\n", 0, 1, 0, 0, nullptr},
        {"Title\ntext\n", 0, 1, 0, 0, nullptr},
        {"Title\n", 0, 1, 0, 0, nullptr},
        {"Title\n", 0, 0, -1, 0, nullptr},  // the next line has not arrived
        {"Title", 0, 0, -1, 0, nullptr},
        {"Title\n---\n", 6, 0, -1, 0, nullptr}, // the underline lies beyond the limit
        {"Title\n---\n", 6, 1, 1, 2, "Title"},
    };
    for (const auto &c : cases) {
        std::string t = c.text;
        uint64_t le = t.find('\n');
        if (le == std::string::npos)
            le = t.size();
        MdLine h{};
        uint64_t after = 0;
        int r = md_setext_heading(t.data(), t.size(), nullptr, 0, le, c.limit ? c.limit : t.size(),
                                  c.final, &h, &after);
        EXPECT_EQ(r, c.result) << t;
        if (r == 1) {
            EXPECT_EQ(h.level, c.level) << t;
            EXPECT_EQ(content(t, h), c.content) << t;
            // The offset after a heading lies past the underline's newline, or at the text size
            // without one: 10 for "Title\n===\n" and 7 for "Title\n=".
            uint64_t second = t.find('\n', le + 1);
            EXPECT_EQ(after, second == std::string::npos ? t.size() : second + 1) << t;
        }
    }
}

TEST(MdTable, DelimiterRows)
{
    // A delimiter row needs both a pipe and a dash, so "---" and "|" alone fail. A trailing '\r'
    // is accepted, but a tab or a letter inside a cell is not.
    const std::pair<const char *, int> cases[] = {
        {"|---|:--:|", 1}, {"| - |", 1}, {"---|---", 1}, {"|---|\r", 1},
        {"---", 0},        {"|", 0},     {"|-\t-|", 0},  {"|-x-|", 0},
    };
    for (auto [s, want] : cases)
        EXPECT_EQ(md_is_table_delim(s, 0, strlen(s)), want) << s;
}

TEST(MdTable, ColumnsCountCellsBetweenPipes)
{
    // Forty cells, to show that the count stops at 32.
    std::string forty = "|";
    for (int i = 0; i < 40; i++)
        forty += " c |";
    const struct {
        std::string row;
        int cols;
        int pipe;
    } cases[] = {
        {"| a | b |", 2, 1}, {"a | b", 2, 1}, {"| a | b |  \r\r", 2, 1}, {"a|b|c", 3, 1},
        {"|", 1, 1},         {"   ", 1, 0},    {"text", 1, 0},          {forty, 32, 1},
    };
    for (const auto &c : cases) {
        // Starts at a value that no case expects, so a call that leaves it unset fails the check
        // below.
        int pipe = -1;
        EXPECT_EQ(md_table_columns(c.row.data(), 0, c.row.size(), &pipe), c.cols) << c.row;
        EXPECT_EQ(pipe, c.pipe) << c.row;
    }
}

} // namespace
