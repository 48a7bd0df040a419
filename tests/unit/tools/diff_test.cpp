/*
 * Checks the unified diff code in three ways: exact expected texts, a replay that applies a diff
 * to the old text, and a count of edits against the least possible number. The exact cases fix the
 * headers, hunk ranges, context and the missing-newline marker. The random test sends short texts
 * through diff(), rebuilds the new text with replay() and compares its edit count with
 * lcs_edits(). Both of these cut their texts with split(), not with diff_split_lines, so a fault
 * in the tested splitter cannot hide itself.
 */
#include "tools/diff.h"

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::string diff(const std::string &a, const std::string &b, const char *label = "f.txt")
{
    char *d = diff_unified(label, a.data(), a.size(), b.data(), b.size());
    // A non-fatal check, because the ASSERT macros need a function that returns void. The next
    // line therefore has to cope with null itself.
    EXPECT_NE(d, nullptr);
    std::string s = d ? d : "";
    free(d);
    return s;
}

// Both ends are included: lines(1, 3) gives "line1\nline2\nline3\n". A range with from above to
// gives an empty string.
std::string lines(int from, int to, const char *prefix = "line")
{
    std::string s;
    for (int i = from; i <= to; i++)
        s += std::string(prefix) + std::to_string(i) + "\n";
    return s;
}

// The lines of a text, each with its newline (if any).
void split(const std::string &t, std::vector<std::string> *out)
{
    size_t i = 0;
    while (i < t.size()) {
        size_t j = t.find('\n', i);
        // The newline stays with its line, so "a\nb" becomes "a\n" and "b". That makes a last line
        // with and without its newline compare as different, just as the diff must treat them.
        size_t e = j == std::string::npos ? t.size() : j + 1;
        out->push_back(t.substr(i, e - i));
        i = e;
    }
}

// Rebuilds both texts from a diff and checks each hunk's ranges against the
// text it came from. Returns false when the diff does not describe a -> b.
bool replay(const std::string &a, const std::string &b, const std::string &d, int *edits)
{
    std::vector<std::string> al, bl;   // lines with their newline (if any)
    split(a, &al);
    split(b, &bl);
    std::vector<std::string> dl;
    split(d, &dl);
    // An empty diff is rejected here as well, so a caller has to deal with equal texts before it
    // calls replay().
    if (dl.size() < 3 || dl[0] != "--- a/f.txt\n" || dl[1] != "+++ b/f.txt\n")
        return false;
    std::vector<std::string> out;
    size_t ai = 0;   // next old line to copy
    *edits = 0;
    size_t i = 2;
    while (i < dl.size()) {
        // The counts start at 1 because a range without a count means one line. For "@@ -0,0 +1
        // @@" the third pattern matches, sets oc to 0 and leaves nc at 1.
        long os, oc = 1, ns, nc = 1;
        const char *h = dl[i].c_str();
        if (sscanf(h, "@@ -%ld,%ld +%ld,%ld @@", &os, &oc, &ns, &nc) != 4 &&
            sscanf(h, "@@ -%ld +%ld,%ld @@", &os, &ns, &nc) != 3 &&
            sscanf(h, "@@ -%ld,%ld +%ld @@", &os, &oc, &ns) != 3 &&
            sscanf(h, "@@ -%ld +%ld @@", &os, &ns) != 2)
            return false;
        // A range with lines counts from 1, so "-3,6" starts at index 2. A range of zero lines
        // names the line before the insertion, which is already the index to insert at: "-0,0"
        // gives 0.
        size_t ostart = oc == 0 ? static_cast<size_t>(os) : static_cast<size_t>(os - 1);
        // Hunks must come in order and may not overlap, since old lines already copied cannot be
        // taken back.
        if (ostart < ai)
            return false;
        while (ai < ostart)
            out.push_back(al[ai++]);
        i++;
        long seen_o = 0, seen_n = 0;
        // Body lines carry a one-character mark in front, so text that itself begins with '@' does
        // not end the hunk.
        while (i < dl.size() && dl[i][0] != '@') {
            char op = dl[i][0];
            std::string text = dl[i].substr(1);
            i++;
            if (i < dl.size() && dl[i] == "\\ No newline at end of file\n") {
                // The diff had to end this line with a newline before it could print the marker.
                // Taking that newline off gives back the line as split() stores it.
                text.pop_back();
                i++;
            }
            if (op == ' ' || op == '-') {
                if (ai >= al.size() || al[ai] != text)
                    return false;
                ai++;
                seen_o++;
            }
            if (op == ' ' || op == '+') {
                out.push_back(text);
                seen_n++;
            }
            // A replaced line counts twice, once as removed and once as added, which is the same
            // measure lcs_edits() uses.
            if (op != ' ')
                ++*edits;
        }
        if (seen_o != oc || seen_n != nc)
            return false;
    }
    while (ai < al.size())
        out.push_back(al[ai++]);
    std::string rebuilt;
    for (auto &l : out)
        rebuilt += l;
    return rebuilt == b;
}

// The least number of removed plus added lines, found through the longest common subsequence.
// Lines outside it must be removed or added, so the result is both line counts minus twice its
// length. For "a\nb\n" and "a\nc\n" that is 2 + 2 - 2 * 1 = 2.
int lcs_edits(const std::string &a, const std::string &b)
{
    std::vector<std::string> al, bl;
    split(a, &al);
    split(b, &bl);
    std::vector<std::vector<int>> t(al.size() + 1, std::vector<int>(bl.size() + 1));
    // t[i][j] holds the common length of the tails starting at i and j. It needs the cells at i +
    // 1 and j + 1, so the table is filled from the end; the extra row and column stay 0 for empty
    // tails.
    for (size_t i = al.size(); i-- > 0;)
        for (size_t j = bl.size(); j-- > 0;)
            t[i][j] = al[i] == bl[j] ? t[i + 1][j + 1] + 1 : std::max(t[i + 1][j], t[i][j + 1]);
    return static_cast<int>(al.size() + bl.size()) - 2 * t[0][0];
}

} // namespace

TEST(Diff, SplitLines)
{
    size_t n = 99;
    DiffLine *t = diff_split_lines("a\r\nb\n\nc", 7, &n);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(n, 4u);
    EXPECT_EQ(std::string(t[0].start, t[0].len), "a\r");
    EXPECT_EQ(t[2].len, 0u);
    EXPECT_EQ(t[2].has_newline, 1);
    EXPECT_EQ(std::string(t[3].start, t[3].len), "c");
    EXPECT_EQ(t[3].has_newline, 0);
    free(t);
    t = diff_split_lines("", 0, &n);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(n, 0u);
    free(t);
}

TEST(Diff, ExactForms)
{
    struct Case {
        const char *name;
        std::string a, b, want;
    } cases[] = {
        {"equal", "x\ny\n", "x\ny\n", ""},
        {"both empty", "", "", ""},
        {"create three", "", "a\nb\nc\n", "--- a/f.txt\n+++ b/f.txt\n@@ -0,0 +1,3 @@\n+a\n+b\n+c\n"},
        {"create one", "", "a\n", "--- a/f.txt\n+++ b/f.txt\n@@ -0,0 +1 @@\n+a\n"},
        {"remove only line", "a\n", "", "--- a/f.txt\n+++ b/f.txt\n@@ -1 +0,0 @@\n-a\n"},
        {"add final newline", "a\nb", "a\nb\n",
         "--- a/f.txt\n+++ b/f.txt\n@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+b\n"},
        {"drop final newline", "a\n", "a",
         "--- a/f.txt\n+++ b/f.txt\n@@ -1 +1 @@\n-a\n+a\n\\ No newline at end of file\n"},
        {"trailing cr differs", "a\r\n", "a\n", "--- a/f.txt\n+++ b/f.txt\n@@ -1 +1 @@\n-a\r\n+a\n"},
        {"removals before additions", "k\n1\n2\n3\nk\n", "k\nA\nB\nC\nk\n",
         "--- a/f.txt\n+++ b/f.txt\n@@ -1,5 +1,5 @@\n k\n-1\n-2\n-3\n+A\n+B\n+C\n k\n"},
        {"insert in middle", lines(1, 10), lines(1, 5) + "new\n" + lines(6, 10),
         "--- a/f.txt\n+++ b/f.txt\n@@ -3,6 +3,7 @@\n line3\n line4\n line5\n+new\n line6\n line7\n line8\n"},
        {"insert after line 0 range", lines(1, 5), "top\n" + lines(1, 5),
         "--- a/f.txt\n+++ b/f.txt\n@@ -1,3 +1,4 @@\n+top\n line1\n line2\n line3\n"},
        {"pure insertion range at end", lines(1, 3), lines(1, 3) + "z\n",
         "--- a/f.txt\n+++ b/f.txt\n@@ -1,3 +1,4 @@\n line1\n line2\n line3\n+z\n"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(diff(c.a, c.b), c.want) << c.name;
}

TEST(Diff, RemovalOnlyHunkRange)
{
    // A hunk whose new side is empty shows the number of lines before it.
    EXPECT_EQ(diff("a\nb\n", "a\n"), "--- a/f.txt\n+++ b/f.txt\n@@ -1,2 +1 @@\n a\n-b\n");
    std::string d = diff(lines(1, 3) + "x\ny\n" + lines(4, 6), lines(1, 6));
    EXPECT_EQ(d, "--- a/f.txt\n+++ b/f.txt\n@@ -1,8 +1,6 @@\n line1\n line2\n line3\n-x\n-y\n line4\n "
                 "line5\n line6\n");
}

TEST(Diff, HunkMergingBySix)
{
    // Changes at lines 3 and 10: six unchanged lines between -> one hunk.
    std::string a = lines(1, 20), b = a;
    // The text is taken by value, so the caller's copy stays whole. The newline in the search text
    // keeps "line1" from matching "line10", and the text must be present, because replace() throws
    // on npos.
    auto repl = [](std::string s, const std::string &from, const std::string &to) {
        size_t p = s.find(from);
        return s.replace(p, from.size(), to);
    };
    b = repl(repl(b, "line3\n", "X3\n"), "line10\n", "X10\n");
    std::string d = diff(a, b);
    EXPECT_EQ(d, "--- a/f.txt\n+++ b/f.txt\n@@ -1,13 +1,13 @@\n line1\n line2\n-line3\n+X3\n line4\n line5\n "
                 "line6\n line7\n line8\n line9\n-line10\n+X10\n line11\n line12\n line13\n");
    // Lines 3 and 11: seven between -> two hunks of three context lines each side.
    b = repl(repl(a, "line3\n", "X3\n"), "line11\n", "X11\n");
    d = diff(a, b);
    EXPECT_EQ(d, "--- a/f.txt\n+++ b/f.txt\n@@ -1,6 +1,6 @@\n line1\n line2\n-line3\n+X3\n line4\n line5\n "
                 "line6\n@@ -8,7 +8,7 @@\n line8\n line9\n line10\n-line11\n+X11\n line12\n line13\n line14\n");
}

TEST(Diff, FallbackBeyondTheEditBound)
{
    // The two texts share no line, so even the shortest edit takes 6000 steps. The expected result
    // is one hunk without context, with all removals before all additions.
    std::string a = lines(1, 3000, "a"), b = lines(1, 3000, "b");
    std::string d = diff(a, b);
    std::string want = "--- a/f.txt\n+++ b/f.txt\n@@ -1,3000 +1,3000 @@\n";
    for (int i = 1; i <= 3000; i++)
        want += "-a" + std::to_string(i) + "\n";
    for (int i = 1; i <= 3000; i++)
        want += "+b" + std::to_string(i) + "\n";
    EXPECT_EQ(d, want);
}

TEST(Diff, NullTextsAndLabel)
{
    char *d = diff_unified("x", nullptr, 0, "a\n", 2);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d, "--- a/x\n+++ b/x\n@@ -0,0 +1 @@\n+a\n");
    free(d);
    d = diff_unified("x", nullptr, 0, nullptr, 0);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d, "");
    free(d);
}

TEST(Diff, RandomTextsReplayAndAreMinimal)
{
    // A fixed seed gives the same texts on each run, so a failure can be repeated.
    std::mt19937 rng(12345);
    const char *alphabet[] = {"a\n", "b\n", "c\n", "d\n", "a", "b\r\n", "\n"};
    for (int round = 0; round < 600; round++) {
        auto make = [&]() {
            std::string s;
            int n = static_cast<int>(rng() % 14);
            for (int i = 0; i < n; i++)
                s += alphabet[rng() % 4];
            // About one text in three gets a last piece from the end of the alphabet. The "a"
            // without a newline is reachable only here, so it cannot run into a following line.
            if (rng() % 3 == 0)
                s += alphabet[4 + rng() % 3];
            return s;
        };
        std::string a = make(), b = make();
        std::string d = diff(a, b);
        if (a == b) {
            EXPECT_EQ(d, "");
            continue;
        }
        int edits = 0;
        ASSERT_TRUE(replay(a, b, d, &edits)) << "a=" << a << "\nb=" << b << "\ndiff=\n" << d;
        EXPECT_EQ(edits, lcs_edits(a, b)) << "a=" << a << "\nb=" << b << "\ndiff=\n" << d;
    }
}
