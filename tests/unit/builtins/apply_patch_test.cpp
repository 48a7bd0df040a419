/*
 * Checks how a patch text becomes file changes, from the parsing helpers up to the tool that
 * writes to disk. The lower tests clean header paths, split a patch into sections, locate hunks in
 * the old lines and build the new text in memory, with no files involved. The upper ones hand a
 * whole patch to apply_patch_exec or apply_patch_preview in a temporary workspace, then compare
 * the exact message and what is on disk. The rule behind them is that a patch takes effect as a
 * whole or not at all, and stays inside the workspace. The last test covers tool_call_paths, which
 * names the files a patch touches.
 */
#include "builtins/apply_patch.h"

#include "tools/diff.h"
#include "tools/tool_runtime.h"

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"
#include "tool_test_util.h"

using kivtest::read_file;
using kivtest::TempDir;
using tooltest::Call;
using tooltest::Result;
namespace fs = std::filesystem;

namespace {

// Outcome of one in-memory apply. text is empty when no buffer came back, and err is empty unless
// the call wrote a message, so a failed check can print either.
struct Applied {
    int rc;
    std::string text, err;
    int hunks;
};

// Runs hunks over a string and hides the C buffers. The body starts at the @@ lines; the ---/+++
// headers belong to the layer above.
Applied apply_body(const std::string &old, const std::string &body, bool as_text = true)
{
    // The callee allocates the result and this function frees it. Starting from null makes a
    // failure without output read as empty text, and free accepts null.
    char *out = nullptr;
    size_t n = 0;
    int hunks = -1;
    char err[400] = "";
    // patch_apply_text keeps a byte order mark and CR LF ends, as the PatchText tests show.
    // patch_apply_hunks is the plain line step, called directly so that its own matching can be
    // checked.
    int rc = as_text ? patch_apply_text(old.data(), old.size(), body.data(), body.size(), &out, &n, &hunks, err,
                                        sizeof err)
                     : patch_apply_hunks(old.data(), old.size(), body.data(), body.size(), &out, &n, &hunks, err,
                                         sizeof err);
    // Built from pointer and length, so no terminator is needed. The copy has to happen before out
    // is freed.
    Applied a{rc, out ? std::string(out, n) : "", err, hunks};
    free(out);
    return a;
}

// Both ends are included: lines(1, 2) gives "l1\nl2\n", and from > to gives an empty string. The
// number in the text equals the line number when from is 1, which keeps hunk headers easy to
// check.
std::string lines(int from, int to, const char *prefix = "l")
{
    std::string s;
    for (int i = from; i <= to; i++)
        s += prefix + std::to_string(i) + "\n";
    return s;
}

// The exec call returns 0 even when the patch is refused. A refusal shows in is_error and in the
// text, so callers look there.
Result run(const TempDir &ws, const std::string &patch)
{
    Call c("apply_patch", {{"patch", patch}});
    Result r;
    EXPECT_EQ(apply_patch_exec(ws.path().c_str(), c.get(), &r.r), 0);
    return r;
}

// Unlike run, the return code matters here: 0 for a usable preview, -1 for an error, with the
// message delivered through the same out pointer.
std::string preview(const TempDir &ws, const std::string &patch, int *rc = nullptr)
{
    Call c("apply_patch", {{"patch", patch}});
    char *out = nullptr;
    int r = apply_patch_preview(ws.path().c_str(), c.get(), &out);
    if (rc)
        *rc = r;
    return tooltest::take(out);
}

// Names everything below dir, folders included, relative to it. Sorted because directory iteration
// has no defined order.
std::vector<std::string> listing(const std::string &dir)
{
    std::vector<std::string> v;
    for (auto &e : fs::recursive_directory_iterator(dir))
        v.push_back(fs::relative(e.path(), dir).string());
    std::sort(v.begin(), v.end());
    return v;
}

} // namespace

// A header path loses one leading a/ or b/, anything from a tab on, and blanks or a CR at the
// ends. Spaces inside a name stay, "c/d" has no prefix to drop, and "a/" leaves nothing, which the
// tool later refuses as an empty path.
TEST(PatchHeader, Paths)
{
    struct Case {
        const char *line, *want;
    } cases[] = {
        {"a/src/x.c", "src/x.c"}, {"b/src/x.c\t2024-01-01 10:00:00", "src/x.c"}, {"  \tsrc/y.c  ", "src/y.c"},
        {"/dev/null", "/dev/null"}, {"a/", ""}, {"a", "a"}, {"c/d", "c/d"}, {"x.c\r", "x.c"}, {"   ", ""},
        {"name with space.txt", "name with space.txt"},
    };
    for (auto &c : cases) {
        char out[1024];
        size_t n = patch_header_path(c.line, strlen(c.line), out);
        EXPECT_STREQ(out, c.want) << c.line;
        EXPECT_EQ(n, strlen(c.want));
    }
    // An overlong name is cut to the buffer: 1024 bytes hold 1023 characters and the terminator.
    std::string big(3000, 'p');
    char out[1024];
    EXPECT_EQ(patch_header_path(big.data(), big.size(), out), 1023u);
}

// A section begins at a --- line directly followed by a +++ line, and its body begins at the first
// line after them.
TEST(PatchSplit, SectionsAndBodies)
{
    std::string p = "diff --git a/x b/x\nindex 1..2\n--- a/x\n+++ b/x\n@@ -1 +1 @@\n-a\n+b\n"
                    "--- lonely minus line\n"
                    "diff --git a/y b/y\n--- a/y\n+++ b/y\n@@\n+c";
    FilePatch s[PATCH_MAX_FILES];
    ASSERT_EQ(patch_split_files(p.data(), p.size(), s), 2);
    EXPECT_STREQ(s[0].old_path, "x");
    EXPECT_STREQ(s[0].new_path, "x");
    // The lonely --- line has no +++ after it, so it is a removed line whose text starts with "--
    // " and must stay in the body. The "diff --git" line that follows ends the body and is not
    // part of it.
    EXPECT_EQ(std::string(s[0].body, s[0].body_len), "@@ -1 +1 @@\n-a\n+b\n--- lonely minus line\n");
    EXPECT_STREQ(s[1].old_path, "y");
    EXPECT_EQ(std::string(s[1].body, s[1].body_len), "@@\n+c");
    EXPECT_EQ(patch_split_files("no header", 9, s), 0);
    std::string many;
    // One section more than the array holds. The splitter reports -1 instead of dropping the
    // surplus, since a patch applied in part would be worse than a refused one.
    for (int i = 0; i < 17; i++)
        many += "--- a/f" + std::to_string(i) + "\n+++ b/f" + std::to_string(i) + "\n@@\n+x\n";
    EXPECT_EQ(patch_split_files(many.data(), many.size(), s), -1);
}

// The match must start at or after the second argument, and the last argument is the wanted
// position, both counted from 0. The hunk "a b" fits the six lines at 0, 2 and 4.
TEST(PatchFind, ExactNearestAndUnique)
{
    std::string file = "a\nb\na\nb\na\nb\n", hunk = "a\nb\n";
    PatchLines f = {}, h = {};
    ASSERT_EQ(patch_split_lines(file.data(), file.size(), &f), 0);
    ASSERT_EQ(patch_split_lines(hunk.data(), hunk.size(), &h), 0);
    // -1 means no wanted position. Three places fit, so the answer is -2 for ambiguous, kept apart
    // from -1 for not found.
    EXPECT_EQ(patch_find_hunk(&f, 0, &h, -1), -2);
    EXPECT_EQ(patch_find_hunk(&f, 0, &h, 3), 2);   // 2 and 4 tie: the earlier
    EXPECT_EQ(patch_find_hunk(&f, 0, &h, 100), 4);
    // The start limit outranks nearness: 0 is the wanted position, yet from 3 on the first fit is
    // 4. From 5 on a single line is left and the two-line hunk cannot fit.
    EXPECT_EQ(patch_find_hunk(&f, 3, &h, 0), 4);
    EXPECT_EQ(patch_find_hunk(&f, 5, &h, 0), -1);
    patch_lines_free(&f);
    patch_lines_free(&h);
}

// Covers where a hunk lands and what is tolerated on the way. Context decides and the line numbers
// pick between equal candidates, so stale numbers do no harm while the context is unique.
TEST(PatchHunks, Locating)
{
    std::string shifted = lines(1, 50, "pad") + lines(1, 20);
    struct Case {
        const char *name;
        std::string old, body;
        int rc;
        // Where blanks or a CR at a line end are tolerated, matched context lines come out as the
        // patch spells them: "a  " becomes "a". Lines outside the hunk keep their bytes, so the
        // last "c\r\n" survives.
        std::string want;   // the text, or the message
    } cases[] = {
        {"nearest to the number after a shift", shifted, "@@ -10,3 +10,4 @@\n l9\n l10\n+new\n l11\n", 0,
         lines(1, 50, "pad") + lines(1, 10) + "new\n" + lines(11, 20)},
        {"ambiguous without numbers", "x\ny\nx\ny\n", "@@\n x\n-y\n+z\n", -1,
         "hunk 1: ambiguous, context matches several places; add line numbers or more context"},
        {"numbers pick the nearer copy", "x\ny\nx\ny\n", "@@ -3,2 +3,2 @@\n x\n-y\n+z\n", 0, "x\ny\nx\nz\n"},
        {"trailing blanks tolerated", "a  \nb\t\nc\n", "@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n", 0, "a\nB\nc\n"},
        {"cr line ends tolerated", "a\r\nb\nc\r\n", "@@\n a\n-b\n+B\n", 0, "a\nB\nc\r\n"},
        {"not found", "a\nb\n", "@@\n-" + std::string(100, 'q') + "\n+x\n", -1,
         "hunk 1: context/removed lines not found in file (first: \"" + std::string(80, 'q') + "\")"},
        {"hunk bigger than file", "a\n", "@@\n a\n-b\n-c\n", -1,
         "hunk 1: context/removed lines not found in file (first: \"a\")"},
        {"no hunk", "a\n", "just text\n", -1, "no @@ hunk found"},
        {"empty body", "a\n", "", -1, "no @@ hunk found"},
        {"two hunks in order", lines(1, 20), "@@ -2 +2 @@\n-l2\n+L2\n@@ -15 +15 @@\n-l15\n+L15\n", 0,
         "l1\nL2\n" + lines(3, 14) + "L15\n" + lines(16, 20)},
        {"second hunk number counts", lines(1, 5), "@@ -1 +1 @@\n-l1\n+L1\n@@ -4 +4 @@\n-nope\n+x\n", -1,
         "hunk 2: context/removed lines not found in file (first: \"nope\")"},
        {"malformed line", "a\nb\n", "@@\n a\n-b\n+c\nexplanation text\n", -1, "hunk 1: malformed line"},
        {"malformed @ line", "a\n", "@@\n-a\n@x\n", -1, "hunk 1: malformed line"},
        {"blank line is context", "a\n\nb\n", "@@\n a\n\n-b\n+c\n", 0, "a\n\nc\n"},
        {"final empty line ends", "a\n", "@@\n-a\n+b\n\n", 0, "b\n"},
        {"header last line counts", "a\n", "@@ -1 +1 @@", 0, "a\n"},
    };
    // Several cases come in pairs. An empty line inside a hunk counts as blank context, but one at
    // the very end of the body just ends it. A long first line is quoted up to 80 characters, and
    // the hunk number in a message counts from 1.
    for (auto &c : cases) {
        Applied a = apply_body(c.old, c.body, false);
        EXPECT_EQ(a.rc, c.rc) << c.name << ": " << a.err;
        // want holds the new text when rc is 0 and the message otherwise, so one column serves
        // both outcomes.
        EXPECT_EQ(c.rc == 0 ? a.text : a.err, c.want) << c.name;
    }
}

TEST(PatchHunks, InsertionsAndNewlines)
{
    struct Case {
        const char *name;
        std::string old, body;
        int rc;
        std::string want;
    } cases[] = {
        {"insert at top", "a\nb\n", "@@ -0,0 +1,2 @@\n+x\n+y\n", 0, "x\ny\na\nb\n"},
        {"insert past the end", "a\n", "@@ -7,0 +8 @@\n+z\n", 0, "a\nz\n"},
        {"bare insertion into a file", "a\n", "@@\n+x\n", -1,
         "hunk 1: pure insertion needs @@ -a,0 +c,d @@ line numbers"},
        {"bare insertion into an empty file", "", "@@\n+x\n+y\n", 0, "x\ny\n"},
        {"new side without final newline", "a\n", "@@ -1 +1,2 @@\n a\n+b\n\\ No newline at end of file\n", 0,
         "a\nb"},
        {"old side without final newline", "a", "@@ -1 +1 @@\n-a\n\\ No newline at end of file\n+a\n", 0, "a\n"},
        {"context without final newline", "a\nb", "@@ -1,2 +1,2 @@\n-a\n+A\n b\n\\ No newline at end of file\n", 0,
         "A\nb"},
        {"file stays without newline", "a\nb", "@@ -1 +1 @@\n-a\n+A\n", 0, "A\nb"},
        {"everything removed", "a\n", "@@ -1 +0,0 @@\n-a\n", 0, ""},
    };
    for (auto &c : cases) {
        Applied a = apply_body(c.old, c.body, false);
        EXPECT_EQ(a.rc, c.rc) << c.name << ": " << a.err;
        EXPECT_EQ(c.rc == 0 ? a.text : a.err, c.want) << c.name;
    }
}

// The patch may be written with plain newlines and no mark; the result still follows the style of
// the file.
TEST(PatchText, KeepsBomAndCrlf)
{
    const std::string bom = "\xEF\xBB\xBF";
    // The hunk removes "two" and adds two lines with bare newlines. Both must come out with CR LF,
    // or the file would end up with mixed line ends.
    Applied a = apply_body(bom + "one\r\ntwo\r\nthree\r\n", "@@ -2 +2,2 @@\n-two\n+TWO\n+2b\n");
    ASSERT_EQ(a.rc, 0) << a.err;
    EXPECT_EQ(a.text, bom + "one\r\nTWO\r\n2b\r\nthree\r\n");
    // A patch written with CR LF against a CR LF file.
    a = apply_body("x\r\ny\r\n", "@@\r\n x\r\n-y\r\n+z\r\n");
    EXPECT_EQ(a.text, "x\r\nz\r\n");
    // A diff that shows the mark on the first line still applies.
    std::string old = bom + "a\nb\n", neu = bom + "a\nc\n";
    char *d = diff_unified("f", old.data(), old.size(), neu.data(), neu.size());
    // Cuts off the ---/+++ lines, since the apply functions take hunks and not a whole patch.
    std::string body = std::string(d).substr(std::string(d).find("@@"));
    free(d);
    a = apply_body(old, body);
    EXPECT_EQ(a.text, neu) << a.err;
}

// Round trip: for random a and b, applying diff(a, b) to a must give b byte for byte. This holds
// the diff writer and the patch reader to the same format.
TEST(PatchText, DiffThenPatchGivesTheNewText)
{
    // A fixed seed makes each run use the same texts, so a failure can be repeated.
    std::mt19937 rng(7);
    // "beta" is listed twice and there is an empty word, so texts are full of repeated and blank
    // lines. That is where a hunk could land in the wrong place.
    const char *words[] = {"alpha", "beta", "gamma", "", "  indented", "beta"};
    int checked = 0;
    for (int round = 0; round < 3000; round++) {
        // Drawn once per round and shared by both texts, so a and b agree in line ends and mark; a
        // change of style is not what is tested.
        bool crlf = rng() % 2, bom = rng() % 3 == 0;
        auto make = [&]() {
            std::string s;
            int n = static_cast<int>(rng() % 12);
            for (int i = 0; i < n; i++)
                s += std::string(words[rng() % 6]) + (crlf ? "\r\n" : "\n");
            if (rng() % 3 == 0)
                s += "tail";
            return (bom ? "\xEF\xBB\xBF" : "") + s;
        };
        std::string a = make(), b = make();
        if (bom && a.size() == 3)
            continue;   // a mark alone has no first line to carry it
        char *d = diff_unified("f", a.data(), a.size(), b.data(), b.size());
        ASSERT_NE(d, nullptr);
        std::string ds = d;
        free(d);
        // An empty diff has no @@ to cut at and is right only for equal texts. The find below
        // relies on this case being gone.
        if (ds.empty()) {
            EXPECT_EQ(a, b);
            continue;
        }
        std::string body = ds.substr(ds.find("@@"));
        Applied r = apply_body(a, body);
        ASSERT_EQ(r.rc, 0) << r.err << "\na=" << a << "\nb=" << b << "\n" << ds;
        ASSERT_EQ(r.text, b) << "a=" << a << "\nb=" << b << "\n" << ds;
        checked++;
    }
    // Skipped rounds check little, so this makes sure that enough of the 3000 really went through
    // an apply.
    EXPECT_GT(checked, 2000);
}

// The same round trip through the whole tool: the unified diff goes in with its headers, and the
// result is read back from disk.
TEST(ApplyPatch, DiffsOfRealFilesApply)
{
    TempDir ws;
    std::mt19937 rng(99);
    const char *words[] = {"int a;", "", "  return 0;", "}", "x", "int a;"};
    for (int round = 0; round < 80; round++) {
        bool crlf = rng() % 2, bom = rng() % 3 == 0;
        auto make = [&]() {
            // A marked text gets a first line of its own, so the mark never stands alone. The
            // literal is split because f is a hex digit and would otherwise be taken into the \xBF
            // escape.
            std::string s = bom ? "\xEF\xBB\xBF" "first" + std::string(crlf ? "\r\n" : "\n") : "";
            int n = static_cast<int>(rng() % 10);
            for (int i = 0; i < n; i++)
                s += std::string(words[rng() % 6]) + (crlf ? "\r\n" : "\n");
            if (rng() % 3 == 0)
                s += "end";
            return s;
        };
        std::string a = make(), b = make();
        char *d = diff_unified("f.txt", a.data(), a.size(), b.data(), b.size());
        std::string patch = d;
        free(d);
        if (patch.empty())
            continue;
        // Each round overwrites the same file, so the patch meets exactly the text it was made
        // from.
        ws.write("f.txt", a);
        Result r = run(ws, patch);
        ASSERT_EQ(r.r.is_error, 0) << r.text() << "\n" << patch;
        ASSERT_EQ(read_file(ws.at("f.txt")), b) << patch;
    }
}

// Takes one file through its life: created with its missing parent folders, then changed in the
// same patch that deletes another.
TEST(ApplyPatch, CreateUpdateDelete)
{
    TempDir ws;
    Result r = run(ws, "--- /dev/null\n+++ b/src/deep/new.txt\n@@ -0,0 +1,3 @@\n+one\n+two\n+three\n");
    EXPECT_EQ(r.r.is_error, 0) << r.text();
    EXPECT_EQ(r.text(), "applied patch → src/deep/new.txt (1 hunk)\n--- a/src/deep/new.txt\n+++ b/src/deep/new.txt\n"
                        "@@ -0,0 +1,3 @@\n+one\n+two\n+three\n");
    EXPECT_EQ(read_file(ws.at("src/deep/new.txt")), "one\ntwo\nthree\n");

    ws.write("old.txt", "bye\n");
    // The deletion hunk names a line that old.txt does not contain, and the file is deleted all
    // the same: for a +++ /dev/null section the body is not matched.
    r = run(ws, "--- a/src/deep/new.txt\n+++ b/src/deep/new.txt\n@@ -1 +1 @@\n-one\n+ONE\n@@ -3 +3 @@\n-three\n+3\n"
                "--- a/old.txt\n+++ /dev/null\n@@ -1 +0,0 @@\n-whatever is here\n");
    EXPECT_EQ(r.r.is_error, 0) << r.text();
    // The count is that of the hunks in the patch, while the diff shown is made afresh from old
    // and new text. The two changes are close enough to share context, so two hunks come back as
    // one.
    EXPECT_EQ(r.text(), "applied patch → src/deep/new.txt (2 hunks)\n--- a/src/deep/new.txt\n+++ b/src/deep/new.txt\n"
                        "@@ -1,3 +1,3 @@\n-one\n+ONE\n two\n-three\n+3\ndeleted old.txt\n");
    EXPECT_EQ(read_file(ws.at("src/deep/new.txt")), "ONE\ntwo\n3\n");
    EXPECT_FALSE(fs::exists(ws.at("old.txt")));
}

// The first section fits, the second does not, and the third would create a folder. The failure in
// the middle must leave no trace of its neighbours on either side.
TEST(ApplyPatch, AllOrNothing)
{
    TempDir ws;
    ws.write("a.txt", "a\n");
    ws.write("b.txt", "b\n");
    Result r = run(ws, "--- a/a.txt\n+++ b/a.txt\n@@\n-a\n+A\n--- a/b.txt\n+++ b/b.txt\n@@\n-zzz\n+B\n"
                       "--- /dev/null\n+++ b/newdir/c.txt\n@@\n+c\n");
    EXPECT_EQ(r.r.is_error, 1);
    EXPECT_EQ(r.text(), "error: b.txt: hunk 1: context/removed lines not found in file (first: \"zzz\") (nothing was "
                        "written)");
    EXPECT_EQ(read_file(ws.at("a.txt")), "a\n");
    EXPECT_EQ(read_file(ws.at("b.txt")), "b\n");
    EXPECT_FALSE(fs::exists(ws.at("newdir/c.txt")));
}

// Sections are applied in order to an in-memory state: each sees what the earlier ones did, not
// what is on disk.
TEST(ApplyPatch, SameFileTwice)
{
    TempDir ws;
    ws.write("f.txt", lines(1, 10));
    // The second section has L2 as context, a line that exists only once the first has been
    // applied.
    Result r = run(ws, "--- a/f.txt\n+++ b/f.txt\n@@ -2 +2 @@\n-l2\n+L2\n"
                       "--- a/f.txt\n+++ b/f.txt\n@@ -2,2 +2,2 @@\n L2\n-l3\n+L3\n");
    EXPECT_EQ(r.r.is_error, 0) << r.text();
    EXPECT_EQ(read_file(ws.at("f.txt")), "l1\nL2\nL3\n" + lines(4, 10));
    EXPECT_EQ(r.text(), "applied patch → f.txt (1 hunk)\n--- a/f.txt\n+++ b/f.txt\n@@ -1,5 +1,5 @@\n l1\n-l2\n+L2\n "
                        "l3\n l4\n l5\napplied patch → f.txt (1 hunk)\n--- a/f.txt\n+++ b/f.txt\n@@ -1,6 +1,6 @@\n "
                        "l1\n L2\n-l3\n+L3\n l4\n l5\n l6\n");
    // A file deleted by one section does not exist for the next.
    r = run(ws, "--- a/f.txt\n+++ /dev/null\n@@\n-x\n--- a/f.txt\n+++ b/f.txt\n@@\n-l1\n+x\n");
    EXPECT_EQ(r.text(), "error: f.txt does not exist (use --- /dev/null for new files)");
    // The deletion was only planned when the patch failed, so the file is still on disk.
    EXPECT_TRUE(fs::exists(ws.at("f.txt")));
}

// Pins the exact wording, since the text is what the caller of the tool gets to act on. The
// workspace starts empty and must end empty.
TEST(ApplyPatch, Messages)
{
    TempDir ws;
    std::string seventeen;
    for (int i = 0; i < 17; i++)
        seventeen += "--- /dev/null\n+++ b/f" + std::to_string(i) + "\n@@\n+x\n";
    struct Case {
        // An Update File header without a newline after it is incomplete. A path of 1024 bytes
        // does not fit a 1024-byte buffer with its terminator, and is refused rather than cut.
        std::string patch, want;
    } cases[] = {
        {"", "error: missing patch"},
        {"*** Update File: x.txt", "error: incomplete Update File header"},
        {"*** Update File: " + std::string(1024, 'p') + "\nbody", "error: path too long"},
        {seventeen, "error: too many files in one patch"},
        {"@@ -1 +1 @@\n-a\n+b\n",
         "error: missing ---/+++ file header (use a unified diff: --- a/path, +++ b/path, then @@ -a,b +c,d @@ hunks)"},
        {"--- a/\n+++ b/\n@@\n+x\n", "error: empty path in file header"},
        {"--- a/nope.txt\n+++ b/nope.txt\n@@\n-a\n+b\n",
         "error: nope.txt does not exist (use --- /dev/null for new files)"},
        {"--- /dev/null\n+++ b/x.txt\n", "error: x.txt: no @@ hunk found (nothing was written)"},
        {"--- /dev/null\n+++ b/x.txt\nno hunk at all\n", "error: x.txt: no @@ hunk found (nothing was written)"},
    };
    for (auto &c : cases) {
        Result r = run(ws, c.patch);
        EXPECT_EQ(r.text(), c.want) << c.patch.substr(0, 60);
        EXPECT_EQ(r.r.is_error, 1);
    }
    EXPECT_TRUE(listing(ws.path()).empty());
}

// A later section that cannot be written stops the patch before its first
// file is touched, whatever is in the way.
TEST(ApplyPatch, TargetThatCannotBeWrittenStopsTheWholePatch)
{
    // A valid change and a valid creation with new folders. Each case adds one bad section after
    // them, so any early write would show in first.txt or in made.
    const std::string first = "--- a/first.txt\n+++ b/first.txt\n@@ -1 +1 @@\n-old\n+new\n"
                              "--- /dev/null\n+++ b/made/deep/n.txt\n@@\n+n\n";
    struct Case {
        const char *second;
        const char *error;
    } cases[] = {
        {"--- /dev/null\n+++ b/adir\n@@\n+2\n", "error: adir is a directory (nothing was written)"},
        {"--- /dev/null\n+++ b/keep.txt\n@@\n+2\n", "error: keep.txt already exists (nothing was written)"},
        {"--- a/adir\n+++ /dev/null\n@@ -1 +0,0 @@\n-x\n", "error: adir is a directory (nothing was written)"},
        {"--- /dev/null\n+++ b/keep.txt/inner.txt\n@@\n+2\n",
         "error: keep.txt/inner.txt: a parent is not a directory (nothing was written)"},
        {"--- /dev/null\n+++ b/dang\n@@\n+2\n", "error: path outside workspace: dang"},
        {"--- a/dang\n+++ b/dang\n@@ -1 +1 @@\n-x\n+y\n", "error: path outside workspace: dang"},
        {"--- /dev/null\n+++ b/pipe\n@@\n+2\n", "error: pipe is not a regular file (nothing was written)"},
        {"--- /dev/null\n+++ b/first.txt\n@@\n+2\n", "error: first.txt already exists (nothing was written)"},
    };
    for (const Case &c : cases) {
        // A fresh workspace for each case, so that nothing one case leaves behind can affect the
        // next.
        TempDir ws;
        ws.write("first.txt", "old\n");
        ws.write("keep.txt", "keep\n");
        fs::create_directory(ws.at("adir"));
        // The link points to a name inside the workspace that does not exist. Writing through it
        // would create target.txt, which is checked below.
        fs::create_symlink("target.txt", ws.at("dang"));
        // Must succeed, or the pipe case would meet a free name and simply create a file. Opening
        // a pipe without a peer can block, so a wrong open may show as a hang.
        ASSERT_EQ(mkfifo(ws.at("pipe").c_str(), 0600), 0);
        Result r = run(ws, first + c.second);
        EXPECT_EQ(r.text(), c.error) << c.second;
        EXPECT_EQ(r.r.is_error, 1);
        EXPECT_EQ(read_file(ws.at("first.txt")), "old\n") << c.second;
        EXPECT_EQ(read_file(ws.at("keep.txt")), "keep\n");
        EXPECT_FALSE(fs::exists(ws.at("target.txt")));
        EXPECT_TRUE(fs::is_directory(ws.at("adir")));
        // Parent folders count as changes too: made must not be left behind empty.
        EXPECT_FALSE(fs::exists(ws.at("made"))) << c.second;
    }
}

// This form carries the whole new content instead of hunks, and creates the file if it is missing.
TEST(ApplyPatch, UpdateFileForm)
{
    TempDir ws;
    ws.write("w.txt", "a\r\nb\r\n");
    // The content comes with a bare newline but the existing file uses CR LF, so one CR is added.
    // The reported size is that of the bytes written: 3 + 2 + 7 = 12.
    Result r = run(ws, "*** Update File: w.txt\nnew\ncontent");
    EXPECT_EQ(r.r.is_error, 0) << r.text();
    EXPECT_EQ(read_file(ws.at("w.txt")), "new\r\ncontent");
    EXPECT_EQ(r.text().substr(0, r.text().find('\n')), "wrote w.txt (12 bytes)");
    // Nothing follows the header line, which is complete here, so an empty file is made along with
    // its folder.
    r = run(ws, "*** Update File: d/e.txt\n");
    EXPECT_EQ(read_file(ws.at("d/e.txt")), "");
}

// Tries the ways out of the workspace: a link to a file, a dangling link, a linked folder, "..",
// and an absolute path. Both patch forms are used.
TEST(ApplyPatch, NeverWritesOutside)
{
    TempDir ws, outside;
    outside.write("t.txt", "a\n");
    fs::create_symlink(outside.at("t.txt"), ws.at("link.txt"));
    // The target does not exist yet, so a check that merely asks whether the file exists would
    // take the name as free, and the write would create it outside.
    fs::create_symlink(outside.at("nothere.txt"), ws.at("dangling.txt"));
    fs::create_directory_symlink(outside.path(), ws.at("dir"));
    struct Case {
        std::string patch, want;
    } cases[] = {
        {"--- a/link.txt\n+++ b/link.txt\n@@\n-a\n+pwned\n", "error: path outside workspace: link.txt"},
        {"--- /dev/null\n+++ b/dangling.txt\n@@\n+pwned\n", "error: path outside workspace: dangling.txt"},
        {"--- /dev/null\n+++ b/dir/new.txt\n@@\n+pwned\n", "error: path outside workspace: dir/new.txt"},
        {"--- /dev/null\n+++ b/dir/sub/new.txt\n@@\n+pwned\n", "error: path outside workspace: dir/sub/new.txt"},
        {"--- /dev/null\n+++ b/../new.txt\n@@\n+pwned\n", "error: path outside workspace: ../new.txt"},
        {"--- a/" + outside.at("t.txt") + "\n+++ " + outside.at("t.txt") + "\n@@\n-a\n+pwned\n",
         "error: path outside workspace: " + outside.at("t.txt")},
        {"--- a/dir/t.txt\n+++ /dev/null\n@@\n-a\n", "error: path outside workspace: dir/t.txt"},
        {"*** Update File: link.txt\npwned", "error: path outside workspace: link.txt"},
        {"*** Update File: dir/x.txt\npwned", "error: path outside workspace: dir/x.txt"},
    };
    for (auto &c : cases) {
        Result r = run(ws, c.patch);
        EXPECT_EQ(r.text(), c.want);
        char *out = nullptr;
        Call pc("apply_patch", {{"patch", c.patch}});
        // The preview handles the same paths and must leave the outside folder alone as well. Its
        // text is not compared here, just its effects below.
        apply_patch_preview(ws.path().c_str(), pc.get(), &out);
        free(out);
    }
    EXPECT_EQ(listing(outside.path()), std::vector<std::string>{"t.txt"});
    EXPECT_EQ(read_file(outside.at("t.txt")), "a\n");
}

// A patch is applied to the file inside, never to one read through a folder
// that became a link out of the workspace after the path was checked.
TEST(ApplyPatch, FolderSwappedForALinkIsNotReadThrough)
{
    tooltest::SwapCase c;
    c.rounds(1500, [&] {
        // The removed line SECRET occurs in the outside file alone, so the patch can apply only if
        // that file was read. Failure is therefore the right result at whatever moment the folder
        // is swapped. The first a/ is the diff prefix; the path is a/f.txt.
        Result r = run(c.ws, "--- a/a/f.txt\n+++ b/a/f.txt\n@@ -1 +1 @@\n-SECRET\n+leaked\n");
        EXPECT_EQ(r.r.is_error, 1) << r.text();
    });
    EXPECT_EQ(read_file(c.ws.at("a/f.txt")), "inside\n");
    EXPECT_EQ(read_file(c.outside.at("f.txt")), "SECRET\n");
}

// The preview plans change, deletion and creation as the real run does, but writes nothing. Its
// wording differs: "delete" for what would happen, "deleted" once done.
TEST(ApplyPatch, Preview)
{
    TempDir ws;
    ws.write("a.txt", "a\n");
    ws.write("gone.txt", "g\n");
    int rc = -1;
    std::string p = preview(ws,
                            "--- a/a.txt\n+++ b/a.txt\n@@\n-a\n+b\n--- a/gone.txt\n+++ /dev/null\n@@\n-g\n"
                            "--- /dev/null\n+++ b/new/dir/n.txt\n@@\n+n\n",
                            &rc);
    // rc started at -1, so 0 proves that the call set it.
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(p, "--- a/a.txt\n+++ b/a.txt\n@@ -1 +1 @@\n-a\n+b\ndelete gone.txt\n--- a/new/dir/n.txt\n+++ "
                 "b/new/dir/n.txt\n@@ -0,0 +1 @@\n+n\n");
    EXPECT_EQ(read_file(ws.at("a.txt")), "a\n");
    EXPECT_TRUE(fs::exists(ws.at("gone.txt")));
    EXPECT_FALSE(fs::exists(ws.at("new")));
    EXPECT_EQ(preview(ws, "--- a/a.txt\n+++ b/a.txt\n@@\n-zz\n+b\n", &rc),
              "error: a.txt: hunk 1: context/removed lines not found in file (first: \"zz\") (nothing was written)");
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(preview(ws, "", &rc), "error: missing patch");
    EXPECT_EQ(preview(ws, "*** Update File: q", &rc), "error: incomplete Update File header");
    EXPECT_EQ(preview(ws, "*** Update File: a.txt\nz\n", &rc),
              "overwrite a.txt (2 bytes)\n--- a/a.txt\n+++ b/a.txt\n@@ -1 +1 @@\n-a\n+z\n");
}

// Room for the first file's new bytes but not the second's: every file is
// staged before any is renamed, so neither changes.
TEST(ApplyPatch, FullFileSystemPartWayChangesNothing)
{
    std::string got = kivtest::in_small_tmpfs(1024, [](const std::string &dir) -> std::string {
        std::string ws = dir + "/ws";
        mkdir(ws.c_str(), 0755);
        // The first file needs about 5 KB and the second about 300 KB. "old" and "new" have the
        // same length, so the patched files are as large as the originals.
        std::string small = "old\n" + std::string(5000, 's') + "\n", big = "old\n" + std::string(300000, 'b') + "\n";
        for (auto [name, text] : {std::pair<const char *, const std::string *>{"small.txt", &small}, {"big.txt", &big}}) {
            FILE *f = fopen((ws + "/" + name).c_str(), "wb");
            if (!f || fwrite(text->data(), 1, text->size(), f) != text->size() || fclose(f) != 0)
                return "cannot set up";
        }
        size_t filled = kivtest::fill_file_system(dir);
        // Gives back 65536 bytes of the full file system: enough to stage small.txt, too little
        // for big.txt. The comparison keeps the unsigned subtraction from wrapping when less than
        // that was filled.
        if (truncate((dir + "/.filler").c_str(), static_cast<off_t>(filled > 65536 ? filled - 65536 : 0)) != 0)
            return "cannot make room";
        Call c("apply_patch", {{"patch", "--- a/small.txt\n+++ b/small.txt\n@@ -1 +1 @@\n-old\n+new\n"
                                         "--- a/big.txt\n+++ b/big.txt\n@@ -1 +1 @@\n-old\n+new\n"}});
        Result r;
        apply_patch_exec(ws.c_str(), c.get(), &r.r);
        // The findings leave the sandbox as one string. The entry count at its end is 2 for the
        // two files, so a staged copy left behind would show.
        return r.text() + "\n" + (read_file(ws + "/small.txt") == small ? "small same" : "small changed") + "\n" +
               (read_file(ws + "/big.txt") == big ? "big same" : "big changed") + "\n" +
               std::to_string(kivtest::tree_of(ws).size());
    });
    // Without the needed kernel support the test is skipped, not failed: this is a limit of the
    // machine.
    if (got.rfind("no namespaces:", 0) == 0)
        GTEST_SKIP() << got;
    EXPECT_EQ(got, "error: cannot write big.txt: No space left on device\nsmall same\nbig same\n2");
}

// What a patch touches, as the call gate asks the registry for it.
TEST(ToolCallPaths, Patches)
{
    // More rows than any call below can fill; the last argument tells the function how many it may
    // use.
    char out[40][1024];
    Call upd("apply_patch", {{"patch", "*** Update File: dir/x.txt\nbody\n"}});
    ASSERT_EQ(tool_call_paths(upd.get(), out, 4), 1);
    EXPECT_STREQ(out[0], "dir/x.txt");
    // 1024 characters leave no room for the terminator. The path is left out rather than cut,
    // because a cut path would name a different file.
    Call upd_long("apply_patch", {{"patch", "*** Update File: " + std::string(1024, 'x') + "\n"}});
    EXPECT_EQ(tool_call_paths(upd_long.get(), out, 4), 0);

    Call multi("apply_patch", {{"patch", "--- a/old.txt\n+++ b/new.txt\n@@\n+x\n"
                                         "--- /dev/null\n+++ b/made.txt\n@@\n+y\n"
                                         "--- a/gone.txt\n+++ /dev/null\n@@\n-z\n"
                                         "--- a/new.txt\n+++ b/new.txt\n@@\n+w\n"}});
    ASSERT_EQ(tool_call_paths(multi.get(), out, 40), 4);
    // Targets first, each once, then the other header names.
    EXPECT_STREQ(out[0], "new.txt");
    EXPECT_STREQ(out[1], "made.txt");
    EXPECT_STREQ(out[2], "gone.txt");
    // old.txt is a source and no target, so it comes last. The deleted file counts as a target
    // under its old name, and the second new.txt is not repeated.
    EXPECT_STREQ(out[3], "old.txt");

    // Sixteen sections that each name two files: every written target still
    // fits into the sixteen slots the snapshot takes.
    std::string p;
    for (int i = 0; i < 16; i++)
        p += "--- a/src" + std::to_string(i) + "\n+++ b/dst" + std::to_string(i) + "\n@@\n+x\n";
    Call sixteen("apply_patch", {{"patch", p}});
    // Thirty-two names compete for sixteen slots. If sources were mixed in with targets, half of
    // the written files would be missing from the list.
    ASSERT_EQ(tool_call_paths(sixteen.get(), out, 16), 16);
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(std::string(out[i]), "dst" + std::to_string(i));
    Call none("apply_patch", {});
    EXPECT_EQ(tool_call_paths(none.get(), out, 4), 0);
}
