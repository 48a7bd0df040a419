/*
 * Tests the list_dir, glob and grep tools, and the walker, ignore rules and path matching beneath
 * them, on trees built in temporary folders. Most tests compare the tool's text with a literal
 * result. The larger grep tests run the same arguments through grep_reference and require the same
 * text, over fixed and generated patterns and several locales. Others bound the memory and CPU
 * time of a search. Locale is state of the whole process, so the tests that change it put the old
 * one back at the end.
 */
#include "builtins/search.h"

#include "foundation/files.h"
#include "tools/walker.h"

#include <algorithm>
#include <clocale>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <random>
#include <sys/resource.h>
#include <sys/wait.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"
#include "grep_reference.h"
#include "tool_test_util.h"

using kivtest::TempDir;
using tooltest::Call;
using tooltest::Result;
namespace fs = std::filesystem;

namespace {

using Args = std::vector<std::pair<std::string, std::string>>;

// Runs one tool with ws as the workspace. The function must return 0 even when the call is
// refused; a refusal shows in the result's text and is_error.
Result tool(int (*fn)(const ToolEnv *, const ToolCall *, ToolResult *), const TempDir &ws, const char *name,
            Args args)
{
    Call c(name, std::move(args));
    ToolEnv env = {};
    env.workspace = ws.path().c_str();
    Result r;
    EXPECT_EQ(fn(&env, c.get(), &r.r), 0);
    return r;
}

std::string ls(const TempDir &ws, Args a = {}) { return tool(list_dir_tool, ws, "list_dir", std::move(a)).text(); }
std::string glob(const TempDir &ws, Args a) { return tool(glob_tool, ws, "glob", std::move(a)).text(); }
std::string grep(const TempDir &ws, Args a) { return tool(grep_tool, ws, "grep", std::move(a)).text(); }

void set_mtime(const std::string &path, long sec)
{
    // Access and modification time get the same value. The no-follow flag sets the time of a link
    // itself and not of its target.
    struct timespec ts[2] = {{sec, 0}, {sec, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
}

struct Seen {
    std::vector<std::string> rels;
};

// The walker hands its user pointer back through w, which is how the visitor reaches the caller's
// Seen. Returning 0 lets the walk go on.
int record(Walker *w, const char *rel, const char *, const FileStat *, int)
{
    static_cast<Seen *>(w->user)->rels.push_back(rel);
    return 0;
}

// The rules array from gitignore_load belongs to the caller and is read during the walk, so it is
// freed after walker_walk returns.
std::vector<std::string> walk(const TempDir &ws, int depth = 64)
{
    Seen s;
    Walker w = {};
    char root[4096];
    plat_realpath(ws.path().c_str(), root, sizeof root);
    w.root = root;
    w.rule_count = gitignore_load(root, &w.rules);
    w.visit = record;
    w.user = &s;
    w.max_depth = depth;
    walker_walk(&w, "", 0);
    free(w.rules);
    return s.rels;
}

} // namespace

TEST(Gitignore, RulesAsWritten)
{
    TempDir ws;
    // Eight lines give four rules: the comment, the empty line, the "!" line and the lone "/" give
    // none. Blanks and the carriage return after *.log are dropped.
    ws.write(".gitignore", "# comment\n\nbuild/\n/dist\n*.log  \r\n!keep.log\nsrc/gen\n/\n");
    ws.write("build/a.txt", "");
    ws.write("sub/build/b.txt", "");
    ws.write("sub/build.txt", "");
    ws.write("tools/build", "file named build");
    ws.write("dist/d.txt", "");
    ws.write("sub/dist/e.txt", "");
    ws.write("x.log", "");
    ws.write("sub/keep.log", "");
    ws.write("src/gen/g.c", "");
    ws.write("src/gen2.c", "");
    ws.write("other/src/gen/h.c", "");
    // sub/keep.log is missing because the "!" line has no effect and *.log still hides it.
    // tools/build stays since build/ applies to folders, and other/src/gen stays since src/gen,
    // with a slash inside, is tied to the root.
    EXPECT_EQ(walk(ws), (std::vector<std::string>{".gitignore", "other", "other/src", "other/src/gen",
                                                  "other/src/gen/h.c", "src", "src/gen2.c", "sub", "sub/build.txt",
                                                  "sub/dist", "sub/dist/e.txt", "tools", "tools/build"}));
    GitignoreRule *rules = nullptr;
    ASSERT_EQ(gitignore_load(ws.path().c_str(), &rules), 4);
    EXPECT_STREQ(rules[0].text, "build");
    EXPECT_EQ(rules[0].dir_only, 1u);
    EXPECT_EQ(rules[0].anchored, 0u);
    EXPECT_STREQ(rules[1].text, "dist");
    EXPECT_EQ(rules[1].anchored, 1u);
    EXPECT_STREQ(rules[2].text, "*.log");
    EXPECT_EQ(rules[3].anchored, 1u);
    free(rules);
}

TEST(Gitignore, OnlyARegularFileInside)
{
    TempDir ws, outside;
    outside.write("ignore", "*\n");
    // If the link were followed, the "*" rule behind it would hide the whole tree.
    fs::create_symlink(outside.at("ignore"), ws.at(".gitignore"));
    GitignoreRule *rules = nullptr;
    EXPECT_EQ(gitignore_load(ws.path().c_str(), &rules), 0);
    fs::remove(ws.at(".gitignore"));
    // Opening a FIFO for reading normally waits for a writer, and there is none here, so a plain
    // open would hang the test.
    ASSERT_EQ(mkfifo(ws.at(".gitignore").c_str(), 0600), 0);
    EXPECT_EQ(gitignore_load(ws.path().c_str(), &rules), 0);   // returns at once
    EXPECT_EQ(rules, nullptr);
}

namespace {

int record_kind(Walker *w, const char *rel, const char *, const FileStat *st, int depth)
{
    std::string k = st->is_link ? "link" : st->is_dir ? "dir" : st->is_file ? "file" : "other";
    static_cast<Seen *>(w->user)->rels.push_back(std::string(rel) + " " + k + " " + std::to_string(depth));
    return 0;
}

// One setup for both kinds of walk, so that a difference in the lists can come from nothing but
// the walk function.
std::vector<std::string> walk_kinds(const TempDir &ws, bool kinds_only)
{
    Seen s;
    Walker w = {};
    char root[4096];
    plat_realpath(ws.path().c_str(), root, sizeof root);
    w.root = root;
    w.rule_count = gitignore_load(root, &w.rules);
    w.visit = record_kind;
    w.user = &s;
    w.max_depth = 64;
    if (kinds_only)
        walker_walk_kinds(&w, "", 0);
    else
        walker_walk(&w, "", 0);
    free(w.rules);
    return s.rels;
}

} // namespace

// The walk without stat calls sees the same entries, in the same order, of
// the same kinds.
TEST(Walker, KindsFromTheListing)
{
    TempDir ws, outside;
    ws.write(".gitignore", "ign/\n*.log\n");
    ws.write("b.txt", "x");
    ws.write("a/z.txt", "");
    ws.write("a/deep/q.c", "");
    ws.write("ign/hidden.txt", "");
    ws.write("x.log", "");
    ws.write("node_modules/m.js", "");
    fs::create_directory_symlink(outside.path(), ws.at("out"));
    fs::create_symlink("b.txt", ws.at("blink"));
    ASSERT_EQ(mkfifo(ws.at("a/pipe").c_str(), 0600), 0);
    // Entries are in byte order within a folder, and a folder comes before what it holds. The
    // number is the depth: a is at 0, a/deep at 1, a/deep/q.c at 2. node_modules and the link out
    // are listed but not entered.
    std::vector<std::string> want = {".gitignore file 0", "a dir 0",       "a/deep dir 1",  "a/deep/q.c file 2",
                                     "a/pipe other 1",    "a/z.txt file 1", "b.txt file 0", "blink link 0",
                                     "node_modules dir 0", "out link 0"};
    EXPECT_EQ(walk_kinds(ws, false), want);
    EXPECT_EQ(walk_kinds(ws, true), want);
}

TEST(Walker, SortedSkipsAndLinks)
{
    TempDir ws, outside;
    outside.write("secret.txt", "");
    ws.write("b.txt", "");
    ws.write("a/z.txt", "");
    ws.write("A.txt", "");
    ws.write("node_modules/m/x.js", "");
    ws.write(".git/HEAD", "");
    ws.write(".agent/undo/x", "");
    fs::create_directory_symlink(outside.path(), ws.at("out"));
    // Byte order puts A.txt before a. The skipped folders .agent, .git and node_modules appear by
    // name without their contents, and so does the link, so secret.txt is not seen.
    EXPECT_EQ(walk(ws), (std::vector<std::string>{".agent", ".git", "A.txt", "a", "a/z.txt", "b.txt", "node_modules",
                                                  "out"}));
    // A depth of 1 visits the top level alone: a is listed, a/z.txt is not.
    EXPECT_EQ(walk(ws, 1), (std::vector<std::string>{".agent", ".git", "A.txt", "a", "b.txt", "node_modules", "out"}));
}

TEST(GlobPath, Segments)
{
    struct Case {
        const char *pattern, *path;
        int want;
    } cases[] = {
        {"src/*.c", "src/a.c", 1},     {"src/*.c", "src/x/a.c", 0},    {"src/**/*.c", "src/a.c", 1},
        {"src/**/*.c", "src/x/y/a.c", 1}, {"**/*.c", "a.c", 1},         {"**/*.c", "d/a.c", 1},
        {"**", "any/thing", 1},        {"src/**", "src/a/b", 1},       {"src/**/", "src/a", 1},
        {"*/a.c", ".hidden/a.c", 0},   {"src/.*", "src/.env", 1},      {"", "", 1},
        {"", "a", 0},                  {"a/b", "a", 0},                {"a", "a/b", 0},
        {"**/x/*.c", "p/q/x/r.c", 1},  {"**/x/*.c", "p/q/y/r.c", 0},
    };
    for (auto &c : cases)
        EXPECT_EQ(glob_match_path(c.pattern, c.path), c.want) << c.pattern << " ~ " << c.path;
    // A segment of 300 bytes counts as no match, even for a bare "*".
    std::string longseg(300, 'a');
    EXPECT_EQ(glob_match_path("*", longseg.c_str()), 0);
}

// Many "**" segments against a deep path: every way of spreading the path over
// them is the same few questions, asked once each; without that the walk of
// one glob call would not end in any useful time.
TEST(GlobPath, ManyDoubleStarsStayCheap)
{
    // The pattern needs at least 12 "a" segments before the b. Against 40 of them there are more
    // than five billion ways to choose the 12, and the failing path is the case that would try
    // them all.
    std::string pat, deep;
    for (int i = 0; i < 12; i++)
        pat += "**/a/";
    pat += "b";
    for (int i = 0; i < 40; i++)
        deep += "a/";
    EXPECT_EQ(glob_match_path(pat.c_str(), (deep + "c").c_str()), 0);
    EXPECT_EQ(glob_match_path(pat.c_str(), (deep + "b").c_str()), 1);
    EXPECT_EQ(glob_match_path(pat.c_str(), "a/a/a/a/a/a/a/a/a/a/a/b"), 0);   // one "a" short
    // Here the stars have nothing between them to hold on to, so only the last segment decides; 40
    // of them may all stand for nothing or share the 40 folders.
    std::string stars;
    for (int i = 0; i < 40; i++)
        stars += "**/";
    EXPECT_EQ(glob_match_path((stars + "zz").c_str(), (deep + "c").c_str()), 0);
    EXPECT_EQ(glob_match_path((stars + "zz").c_str(), (deep + "zz").c_str()), 1);
}

TEST(ListDir, TreeForms)
{
    TempDir ws, outside;
    ws.write("a.txt", "hello");
    ws.write("sub/one.txt", "1");
    ws.write("sub/deep/x", "");
    ws.write("sub/deep/y", "");
    fs::create_directory(ws.at("empty"));
    ws.write("solo/only", "");
    ws.write("node_modules/pkg/i.js", "");
    fs::create_symlink("a.txt", ws.at("ln"));
    ASSERT_EQ(mkfifo(ws.at("pipe").c_str(), 0600), 0);
    // Without a depth two levels are shown: sub is opened, while sub/deep is closed and gives its
    // entry count. A link gets "@" and no size, and the FIFO is listed without being opened.
    EXPECT_EQ(ls(ws), "./\n"
                      "a.txt  (5 B)\n"
                      "empty/\n"
                      "ln@\n"
                      "node_modules/  (skipped)\n"
                      "pipe  (0 B)\n"
                      "solo/\n"
                      "  only  (0 B)\n"
                      "sub/\n"
                      "  deep/  (2 entries)\n"
                      "  one.txt  (1 B)\n");
    EXPECT_EQ(ls(ws, {{"depth", "1"}}), "./\n"
                                        "a.txt  (5 B)\n"
                                        "empty/  (empty)\n"
                                        "ln@\n"
                                        "node_modules/  (skipped)\n"
                                        "pipe  (0 B)\n"
                                        "solo/  (1 entry)\n"
                                        "sub/  (2 entries)\n");
    // With a path the tree starts at that folder, and the names below are relative to it.
    EXPECT_EQ(ls(ws, {{"path", "sub"}, {"depth", "9"}}), "sub/\ndeep/\n  x  (0 B)\n  y  (0 B)\none.txt  (1 B)\n");
    // A depth of 0 is raised to 1.
    EXPECT_EQ(ls(ws, {{"path", "./"}, {"depth", "0"}}), ls(ws, {{"depth", "1"}}));
    EXPECT_EQ(ls(ws, {{"path", "empty"}}), "empty/\n(empty)\n");
    EXPECT_EQ(ls(ws, {{"path", "a.txt"}}), "error: a.txt is a file (use read_file)");
    EXPECT_EQ(ls(ws, {{"path", "nope"}}), "error: no such path: nope");
    EXPECT_EQ(ls(ws, {{"path", "../"}}), "error: path outside workspace: ../");
    // The link lies inside the workspace but leads out of it, so the path is judged by where it
    // ends.
    fs::create_directory_symlink(outside.path(), ws.at("out"));
    EXPECT_EQ(ls(ws, {{"path", "out"}}), "error: path outside workspace: out");
}

TEST(ListDir, ManyEntries)
{
    TempDir ws;
    for (int i = 0; i < 600; i++)
        ws.write("f" + std::to_string(1000 + i), "");
    std::string out = ls(ws);
    size_t lines = std::count(out.begin(), out.end(), '\n');
    // The "./" line, 500 entries and the note make 502. The names have equal length, so byte order
    // is number order and f1499 is the 500th.
    EXPECT_EQ(lines, 502u);
    EXPECT_NE(out.find("f1499  (0 B)\n… 100 more entries not shown (list a subdirectory or use a smaller depth)\n"),
              std::string::npos);
}

TEST(Glob, PatternsAndOrder)
{
    TempDir ws;
    // The order matters: each file is dated 10 seconds after the one before it, and glob lists the
    // newest first, so src/x/c.c comes before src/a.c and top.c.
    const char *files[] = {"top.c", "src/a.c", "src/b.h", "src/x/c.c", "node_modules/n.c", ".git/g.c", ".hid.c",
                           "build/o.c"};
    long t = 1000000;
    for (const char *f : files) {
        ws.write(f, "");
        set_mtime(ws.at(f), t += 10);
    }
    ws.write(".gitignore", "build/\n");
    // Dated before all the others, so that .gitignore comes last in the listing for ".*" below.
    set_mtime(ws.at(".gitignore"), 1);
    // A pattern without a slash is tried on names at any depth. .hid.c is left out by its leading
    // dot, build/o.c by the ignore rule, and the files in node_modules and .git because those
    // folders are not entered.
    EXPECT_EQ(glob(ws, {{"pattern", "*.c"}}), "src/x/c.c\nsrc/a.c\ntop.c\n");
    EXPECT_EQ(glob(ws, {{"pattern", "src/*.c"}}), "src/a.c\n");
    EXPECT_EQ(glob(ws, {{"pattern", "./././src/**/*.c"}}), "src/x/c.c\nsrc/a.c\n");
    EXPECT_EQ(glob(ws, {{"pattern", "**/*.c"}}), "src/x/c.c\nsrc/a.c\ntop.c\n");
    EXPECT_EQ(glob(ws, {{"pattern", "node_modules/*.c"}}), "(no files match node_modules/*.c)\n");
    EXPECT_EQ(glob(ws, {{"pattern", "*.c"}, {"path", "src"}}), "src/x/c.c\nsrc/a.c\n");
    // The pattern is relative to path, but the results are still relative to the workspace.
    EXPECT_EQ(glob(ws, {{"pattern", "x/*.c"}, {"path", "src"}}), "src/x/c.c\n");
    EXPECT_EQ(glob(ws, {{"pattern", "*.c"}, {"path", "top.c"}}), "(no files match *.c)\n");
    EXPECT_EQ(glob(ws, {{"pattern", ".*"}}), ".hid.c\n.gitignore\n");
    EXPECT_EQ(glob(ws, {{"pattern", ""}}), "error: missing pattern");
    EXPECT_EQ(glob(ws, {{"pattern", "*"}, {"path", "/etc"}}), "error: path outside workspace: /etc");
    // Equal times: by path.
    set_mtime(ws.at("src/a.c"), 5);
    set_mtime(ws.at("top.c"), 5);
    set_mtime(ws.at("src/x/c.c"), 5);
    EXPECT_EQ(glob(ws, {{"pattern", "*.c"}}), "src/a.c\nsrc/x/c.c\ntop.c\n");
}

TEST(Glob, Caps)
{
    TempDir ws;
    // The times rise with i, so the newest is f249 and the 200 shown end at f50; f0 to f49 are the
    // 50 left out.
    for (int i = 0; i < 250; i++) {
        ws.write("d/f" + std::to_string(i) + ".txt", "");
        set_mtime(ws.at("d/f" + std::to_string(i) + ".txt"), 1000 + i);
    }
    std::string out = glob(ws, {{"pattern", "*.txt"}});
    EXPECT_EQ(out.substr(0, 20), "d/f249.txt\nd/f248.tx");
    EXPECT_NE(out.find("d/f50.txt\n… 50 more files (showing the 200 newest of 250; narrow the pattern or path)\n"),
              std::string::npos);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 201);
}

TEST(Grep, MatchesGroupsAndContext)
{
    TempDir ws;
    ws.write("a.txt", "x 12 y\nfoo\nfoobar\nbar foo.\n");
    ws.write("sub/b.c", "int n = 7;\r\n");
    ws.write("none.md", "nothing here\n");
    EXPECT_EQ(grep(ws, {{"pattern", "\\d+"}}), "2 matches in 2 files\na.txt\n1:x 12 y\nsub/b.c\n1:int n = 7;\n");
    EXPECT_EQ(grep(ws, {{"pattern", "\\bfoo\\b"}}), "2 matches in 1 file\na.txt (2 matches)\n2:foo\n4:bar foo.\n");
    EXPECT_EQ(grep(ws, {{"pattern", "FOO"}, {"ignore_case", "true"}, {"glob", "*.txt"}}),
              "3 matches in 1 file\na.txt (3 matches)\n2:foo\n3:foobar\n4:bar foo.\n");
    EXPECT_EQ(grep(ws, {{"pattern", "\\w+ = \\d"}, {"glob", "sub/*.c"}}), "1 match in 1 file\nsub/b.c\n1:int n = 7;\n");
    EXPECT_EQ(grep(ws, {{"pattern", "zzz"}}), "(no matches in 3 files)\n");
    EXPECT_EQ(grep(ws, {{"pattern", "zzz"}, {"path", "a.txt"}}), "(no matches in 1 file)\n");
    // Only foobar has two non-blank characters directly before bar; in "bar foo." the bar is at
    // the start of the line.
    EXPECT_EQ(grep(ws, {{"pattern", "a\\sb|\\S\\Sbar"}}), "1 match in 1 file\na.txt\n3:foobar\n");
    std::string bad = grep(ws, {{"pattern", "(unclosed"}});
    EXPECT_EQ(bad.substr(0, 17), "error: bad regex:");
    EXPECT_GT(bad.size(), 18u);
    EXPECT_EQ(grep(ws, {{"pattern", ""}}), "error: missing pattern");
    EXPECT_EQ(grep(ws, {{"pattern", "x"}, {"path", "gone"}}), "error: no such path: gone");
}

TEST(Grep, ContextSeparators)
{
    TempDir ws;
    std::string text;
    for (int i = 1; i <= 20; i++)
        text += (i == 3 || i == 5 || i == 15 ? "hit" : "l") + std::to_string(i) + "\n";
    ws.write("c.txt", text);
    EXPECT_EQ(grep(ws, {{"pattern", "hit"}, {"context", "2"}}),
              "3 matches in 1 file\nc.txt (3 matches)\n1-l1\n2-l2\n3:hit3\n4-l4\n5:hit5\n6-l6\n7-l7\n--\n13-l13\n"
              "14-l14\n15:hit15\n16-l16\n17-l17\n");
    // A context of 9 is cut to 5, so both calls must begin with the same text.
    EXPECT_EQ(grep(ws, {{"pattern", "hit"}, {"context", "9"}}).substr(0, 40),
              grep(ws, {{"pattern", "hit"}, {"context", "5"}}).substr(0, 40));
}

TEST(Grep, Caps)
{
    TempDir ws;
    std::string thirty;
    for (int i = 0; i < 30; i++)
        thirty += "m\n";
    ws.write("t.txt", thirty);
    std::string out = grep(ws, {{"pattern", "m"}});
    EXPECT_EQ(out.substr(0, out.find('\n') + 1),
              "30 matches in 1 file (showing 20; narrow with path/glob or a tighter pattern)\n");
    EXPECT_NE(out.find("20:m\n… 10 more in this file\n"), std::string::npos);
    // In the first line the three-byte character takes bytes 300 to 302, so the cut falls back to
    // 299. The second line is exactly 300 bytes and is printed whole.
    ws.write("long.txt", std::string(299, 'a') + "\xE4\xBD\xA0" + "tail\n" + std::string(300, 'q') + "\n");
    out = grep(ws, {{"pattern", "a|q"}, {"path", "long.txt"}});
    EXPECT_EQ(out, "2 matches in 1 file\nlong.txt (2 matches)\n1:" + std::string(299, 'a') + " …\n2:" +
                       std::string(300, 'q') + "\n");
    // 5000 matches stop the search; 200 groups in all are printed.
    TempDir big;
    std::string lines;
    // Twelve files give 4800 matches and the thirteenth stops at its 200th. The first ten files
    // use up the 200 groups at 20 each, so f22.txt shows a count and no lines.
    for (int i = 0; i < 400; i++)
        lines += "hit\n";
    for (int f = 0; f < 14; f++)
        big.write("f" + std::to_string(10 + f) + ".txt", lines);
    out = grep(big, {{"pattern", "hit"}});
    EXPECT_EQ(out.substr(0, out.find('\n') + 1),
              "over 5000 matches in 13 files (showing 200; narrow with path/glob or a tighter pattern)\n");
    EXPECT_NE(out.find("f22.txt (200 matches)\n… 200 more in this file\n"), std::string::npos);
}

TEST(Grep, BinariesFifosAndLinks)
{
    TempDir ws, outside;
    // The explicit length keeps the zero byte at the end, which makes the file binary. It then
    // counts as neither matched nor searched, hence "0 files".
    ws.write("bin.dat", std::string("match\0", 6));
    ws.write("text.txt", "match\n");
    outside.write("o.txt", "match\n");
    fs::create_symlink(outside.at("o.txt"), ws.at("link.txt"));
    ASSERT_EQ(mkfifo(ws.at("pipe").c_str(), 0600), 0);
    EXPECT_EQ(grep(ws, {{"pattern", "match"}}), "1 match in 1 file\ntext.txt\n1:match\n");
    EXPECT_EQ(grep(ws, {{"pattern", "match"}, {"path", "bin.dat"}}), "(no matches in 0 files)\n");
    EXPECT_EQ(grep(ws, {{"pattern", "match"}, {"path", "pipe"}}), "(no matches in 0 files)\n");
    EXPECT_EQ(grep(ws, {{"pattern", "match"}, {"path", "link.txt"}}), "error: path outside workspace: link.txt");
}

// grep never reads a file through a folder that became a link out of the
// workspace while it walked or after the path was checked.
TEST(Grep, FolderSwappedForALinkIsNotReadThrough)
{
    tooltest::SwapCase c;
    // Each round covers two routes to the same file: the path argument, which is checked and then
    // opened, and the walk, which opens what it found earlier. Neither result may hold the word
    // from outside.
    c.rounds(1500, [&] {
        std::string one = grep(c.ws, {{"pattern", "SECRET"}, {"path", "a/f.txt"}});
        EXPECT_EQ(one.find("SECRET"), std::string::npos) << one;
        std::string all = grep(c.ws, {{"pattern", "SECRET"}});
        EXPECT_EQ(all.find("SECRET"), std::string::npos) << all;
    });
}

TEST(FsListFiles, FilesOnlyUpToN)
{
    TempDir ws;
    ws.write("b.txt", "");
    ws.write("a/x.txt", "");
    ws.write("a/y.txt", "");
    ws.write(".git/config", "");
    char **files = nullptr;
    // The limit of 2 is reached inside a, so b.txt is not returned. The strings and the array are
    // the caller's to free.
    int n = fs_list_files(ws.path().c_str(), &files, 2);
    ASSERT_EQ(n, 2);
    EXPECT_STREQ(files[0], "a/x.txt");
    EXPECT_STREQ(files[1], "a/y.txt");
    for (int i = 0; i < n; i++)
        free(files[i]);
    free(files);
    // files still holds the freed array from above, so the null check after this shows that the
    // call resets the pointer itself.
    EXPECT_EQ(fs_list_files("/nonexistent/kiv", &files, 5), 0);
    EXPECT_EQ(files, nullptr);
}

namespace {

// A tree with what a search must get exactly right: literals next to their
// near misses, CR LF ends, non-ASCII case pairs (and letters whose case
// partners are not ASCII), lines around the 2399-byte scan limit and the
// 300-byte cut, binaries, an oversized file, ignored and skipped folders,
// and enough hits for the group and match caps.
void make_parity_tree(const TempDir &ws)
{
    ws.write(".gitignore", "ignored/\n*.log\n");
    ws.write("src/a.c", "int needle42 = 1;\nneedle\nthe word here\nsword words\nfoo bar\nline start\n"
                        "ends with end\ncolour color colr\n2024-05 date\nNEEDLE upper\nNeedle mixed\nac abc abbc\n"
                        "x.y xzy a+b a\\b (paren) [br] {br} a|b\nneedleneedle neeedle nedle\n\ttab\there\n");
    ws.write("src/b.txt", "no match here\njust words\n");
    // Covers a doubled carriage return, one in the middle of a line, and one that ends the file
    // without a line feed; just the last carriage return before a line end is taken off.
    ws.write("src/crlf.txt", "needle7\r\nend\r\nx\r\r\nmid\rneedle\r\nword\r\ntail needle\r");
    ws.write("src/uni.txt", "caf\xC3\xA9 Caf\xC3\xA9 CAF\xC3\x89\nstra\xC3\x9F" "e STRASSE\n"
                            "kelvin \xE2\x84\xAA sign k K\n\xC4\xB0stanbul \xC4\xB1i I\nlong \xC5\xBF s S\n"
                            "\xE4\xBD\xA0\xE5\xA5\xBD needle\n\xFF\xFE bad bytes needle\n");
    std::string lng;
    // Of "needle" only the n is within the 2399 bytes, so the pattern needle misses this line
    // while n finds it.
    lng += std::string(2398, 'a') + "needle\n";                      // beyond the scan limit
    lng += std::string(100, 'b') + "needle" + std::string(3000, 'c') + "\n";   // cut at 300
    // The two bytes of this character are the 2398th and 2399th, the last that are scanned; the x
    // after them is not.
    lng += std::string(2397, 'a') + "\xC3\xA9x\n";                   // a character across the limit
    // 2396 + 3 bytes fill the limit exactly, so end$ matches here and in the CR LF line below.
    // With one more d the scan stops after "en" and end$ fails.
    lng += std::string(2396, 'd') + "end\n";
    lng += std::string(2396, 'd') + "end\r\n";
    lng += std::string(2397, 'd') + "end\r\n";
    // The three-byte character covers bytes 299 to 301, so the printed line is cut to 298 bytes,
    // while the needle behind it is still found.
    lng += std::string(298, 'e') + "\xE4\xBD\xA0" + "needle tail\n";
    ws.write("src/long.txt", lng);
    ws.write("bin.dat", std::string("needle\0needle\n", 14));
    std::string late(9000, 'z');
    late += "\nabc" + std::string("\0", 1) + "needle\nneedle after\n";
    ws.write("late_nul.txt", late);
    // Already one byte over the 2097152-byte limit before the needle, so the file is not searched.
    ws.write("big.txt", std::string(2097153, 'n') + "needle\n");
    ws.write("ignored/x.txt", "needle\n");
    ws.write("node_modules/y.txt", "needle\n");
    ws.write("z.log", "needle\n");
    ws.write("empty.txt", "");
    ws.write("nonl.txt", "needle without newline");
    std::string many;
    // Each file has 10 needle lines and 20 hay lines. For hay, 12 files of 20 groups would make
    // 240, so the limit of 200 falls inside this folder.
    for (int i = 0; i < 30; i++)
        many += (i % 3 == 0 ? "needle" : "hay") + std::to_string(i) + "\n";
    for (int f = 0; f < 12; f++)
        ws.write("many/m" + std::to_string(f) + ".txt", many);
    std::string zap;
    for (int i = 0; i < 3000; i++)
        zap += "zap " + std::to_string(i) + "\n";
    ws.write("stop/s1.txt", zap);
    ws.write("stop/s2.txt", zap);
    ws.write("stop/s3.txt", zap);
}

// The list ends with malformed and odd patterns on purpose. Whether the regex library takes or
// refuses them, the tool and the reference must agree, down to the error text.
const char *const kParityPatterns[] = {
    "needle", "needle\\d+", "\\bword\\b", "\\<the\\>", "foo|bar", "(foo|bar) ", "^line", "end$", "^needle$",
    "colou?r", "colou*r", "colou+r", "colo(u)?r", "ab*c", "ab+c", "ab{2}c", "ab{0,1}c", "ab{1,}c", "ne{2,3}dle",
    "(needle){2}", "x.y", "x\\.y", "a\\+b", "a\\\\b", "\\(paren\\)", "\\[br\\]", "\\{br\\}", "a\\|b", "[[:upper:]]+",
    "[0-9]{4}-[0-9]{2}", "\\w+\\d{2}", "\\s\\S", "[^a-z ]+ere", "t[a]b", "\\ttab", "caf\xC3\xA9", "CAF\xC3\x89",
    "stra\xC3\x9F\x65", "strasse", "kelvin", "k sign", "K", "istanbul", "\xC4\xB0stanbul", "i I", "long s", "s S",
    "\xC5\xBF", "\xE4\xBD\xA0", "bad bytes", "STRASSE", "needle tail", "zap", "zap 2", "hay", "needle2", "end",
    "\\bend", "mid", "after", "abc", "[a-f0-9]{4}", "[0-9]{2,}", "\\d{4}", "[^ ]{5}x", "[a-z]{3}", "[k]{2}",
    "[^a-z]{3,5}", "x[a-z]{2}|y", "[]b]r\\]", "[^]a]bc", "[[:alpha:]]]", "STANBUL", "\\Bedl", "(unclosed", "a{", "*star", "x**", "a{1", "[", "a\\", ".*", "x?", "n",
};

} // namespace

namespace {

// The locales the search is compared in: C.UTF-8, C, and a Turkish one,
// where "i" and "I" have case partners outside ASCII (scripts/setup makes
// it; failing that, it is built here into a folder of its own).
struct TestLocales {
    TempDir dir;
    // Keeps LOCPATH set for as long as the object lives, since the tests switch to the Turkish
    // locale later. It is declared after dir, so it is destroyed first and the variable is put
    // back before the folder goes.
    std::unique_ptr<kivtest::ScopedEnv> path;
    std::vector<std::string> names = {"C.UTF-8", "C"};
    TestLocales()
    {
        // setlocale returns a pointer into storage that a later call may overwrite, so the name is
        // copied before the locale changes.
        std::string saved = setlocale(LC_ALL, nullptr);
        if (!setlocale(LC_ALL, "tr_TR.UTF-8")) {
            path = std::make_unique<kivtest::ScopedEnv>("LOCPATH", dir.path());
            std::string def = "localedef -i tr_TR -f UTF-8 '" + dir.at("tr_TR.UTF-8") + "' >/dev/null 2>&1";
            if (system(def.c_str()) != 0 || !setlocale(LC_ALL, "tr_TR.UTF-8"))
                ADD_FAILURE() << "no Turkish locale (scripts/setup makes tr_TR.UTF-8)";
        }
        names.push_back("tr_TR.UTF-8");
        // The constructor tries the locale out and leaves the process as it found it; the tests
        // then select each name themselves.
        setlocale(LC_ALL, saved.c_str());
    }
};

} // namespace

// The search against its one-file-at-a-time form on the same tree: every
// pattern, case mode, context and filter gives byte-identical results.
TEST(Grep, SameResultsAsTheLineByLineSearch)
{
    TempDir ws;
    make_parity_tree(ws);
    TestLocales tl;
    std::vector<std::string> locs = tl.names;
    std::string saved = setlocale(LC_ALL, nullptr);
    for (const std::string &loc : locs) {
        // Both searches run after this switch, so they see the same character classes and case
        // pairs. A pattern is compiled anew in each call and cannot carry over the previous
        // locale's rules.
        ASSERT_NE(setlocale(LC_ALL, loc.c_str()), nullptr) << loc;
        for (const char *pat : kParityPatterns)
            for (const char *ic : {"false", "true"})
                for (const char *ctx : {"0", "2"}) {
                    greptest::Args a = {{"pattern", pat}, {"ignore_case", ic}, {"context", ctx}};
                    Result got = tool(grep_tool, ws, "grep", a);
                    auto want = greptest::grep_reference(ws.path().c_str(), a);
                    EXPECT_EQ(got.text(), want.first) << loc << " /" << pat << "/ ic=" << ic << " ctx=" << ctx;
                    EXPECT_EQ(got.r.is_error, want.second) << pat;
                }
        // Filters and single files.
        for (greptest::Args a : std::vector<greptest::Args>{
                 {{"pattern", "needle"}, {"glob", "*.txt"}},
                 {{"pattern", "needle"}, {"glob", "src/*"}},
                 {{"pattern", "needle"}, {"path", "src"}},
                 {{"pattern", "needle"}, {"path", "src/crlf.txt"}, {"context", "5"}},
                 {{"pattern", "needle"}, {"path", "late_nul.txt"}},
                 {{"pattern", "needle"}, {"path", "big.txt"}},
                 {{"pattern", "needle"}, {"path", "bin.dat"}},
                 {{"pattern", "Needle"}, {"path", "src/a.c"}, {"ignore_case", "true"}, {"context", "1"}},
                 {{"pattern", "needle"}, {"path", "gone"}},
                 {{"pattern", "needle"}, {"path", "../x"}},
                 {{"pattern", ""}},
             }) {
            Result got = tool(grep_tool, ws, "grep", a);
            auto want = greptest::grep_reference(ws.path().c_str(), a);
            EXPECT_EQ(got.text(), want.first) << a[0].second << " " << a[1].second;
        }
    }
    setlocale(LC_ALL, saved.c_str());
}

// The 20,000-file cap and the 5000-match stop fall on the same file as in
// the one-file-at-a-time search, though files are read ahead in parallel.
TEST(Grep, CapsFallWhereTheLineByLineSearchPutsThem)
{
    TempDir ws;
    // 21 folders of 1000 files. The numbers in the names all have the same width, so the walk's
    // byte order is the order of n and the place of the cap can be worked out.
    for (int d = 0; d < 21; d++)
        for (int f = 0; f < 1000; f++) {
            int n = d * 1000 + f;
            // Hits near the cap, a binary that does not count, an oversized
            // file that is never read.
            std::string text = "plain " + std::to_string(n) + "\n";
            if (n % 1500 == 0 || (n >= 19990 && n <= 20010))
                text += "hit " + std::to_string(n) + "\n";
            // This binary is not counted, so the 20000th text file is n = 20000 and not 19999, and
            // the next one sets off the note.
            if (n == 19995)
                text = std::string("hit\0", 4);
            ws.write("d" + std::to_string(100 + d) + "/f" + std::to_string(1000 + f), text);
        }
    // Patterns without many hits run on to the file cap; "plain" and "[0-9]+" match in each text
    // file and hit the 5000-match stop long before it.
    for (greptest::Args a : std::vector<greptest::Args>{
             {{"pattern", "hit"}},
             {{"pattern", "plain 1999"}},
             {{"pattern", "[0-9]+"}},
             {{"pattern", "plain"}},
             {{"pattern", "nothing"}},
         }) {
        Result got = tool(grep_tool, ws, "grep", a);
        auto want = greptest::grep_reference(ws.path().c_str(), a);
        EXPECT_EQ(got.text(), want.first) << a[0].second;
    }
    // Both header forms say that the walk stopped at the cap, and only when
    // a file was left unread.
    const std::string note = " (stopped at 20000 files; narrow with path/glob)";
    std::string out = grep(ws, {{"pattern", "nothing"}});
    EXPECT_EQ(out, "(no matches in 20000 files)" + note + "\n");
    out = grep(ws, {{"pattern", "hit"}});
    // 14 multiples of 1500 up to 19500, nine files from 19990 to 19999 without the binary, and
    // file 20000 make 24.
    EXPECT_EQ(out.substr(0, out.find('\n')), "24 matches in 24 files" + note);
    // The filter takes d100 to d119, 19999 text files and the binary, so no cap is reached. The
    // ten matches are 1999 and 19990 to 19999 without 19995.
    out = grep(ws, {{"pattern", "plain 1999"}, {"glob", "d1[01]?/*"}});
    EXPECT_EQ(out.substr(0, out.find('\n')), "10 matches in 10 files");
    EXPECT_EQ(grep(ws, {{"pattern", "nothing"}, {"glob", "d1[01]?/*"}}), "(no matches in 19999 files)\n");
    // Exactly 20000 files: all read, nothing left out.
    fs::remove_all(ws.at("d120"));
    ws.write("d119/f1995", "plain 19995\n");
    EXPECT_EQ(grep(ws, {{"pattern", "nothing"}}), "(no matches in 20000 files)\n");
    ws.write("d120/big", std::string(2097153, 'x'));   // never read, so not left out
    EXPECT_EQ(grep(ws, {{"pattern", "nothing"}}), "(no matches in 20000 files)\n");
    // Sorts after d120/big and is the first file beyond the cap that could have been read, so the
    // note comes back.
    ws.write("d120/small", "x\n");
    EXPECT_EQ(grep(ws, {{"pattern", "nothing"}}), "(no matches in 20000 files)" + note + "\n");
    for (greptest::Args a : std::vector<greptest::Args>{{{"pattern", "nothing"}}, {{"pattern", "plain 1999"}}})
        EXPECT_EQ(grep(ws, a), greptest::grep_reference(ws.path().c_str(), a).first) << a[0].second;
}

// Many large files that all match: their texts wait for the merge in memory,
// and the readers hold back beyond a bound without stalling the search.
TEST(Grep, LargeMatchingFilesKeepTheirOrder)
{
    TempDir ws;
    // One mebibyte with eight line feeds set into it, so lines are up to 131071 bytes long. The
    // 160 files hold about 160 MiB, each with its single hit at the very end.
    std::string filler(1 << 20, 'f');
    for (int i = 0; i < 8; i++)
        filler[static_cast<size_t>(i) * 131072] = '\n';
    for (int f = 0; f < 160; f++)
        ws.write("d" + std::to_string(f / 40) + "/big" + std::to_string(1000 + f) + ".txt",
                 filler + "\nhit " + std::to_string(f) + "\n");
    greptest::Args a = {{"pattern", "hit [0-9]+"}};
    Result got = tool(grep_tool, ws, "grep", a);
    EXPECT_EQ(got.text(), greptest::grep_reference(ws.path().c_str(), a).first);
    EXPECT_EQ(got.text().substr(0, got.text().find('\n')), "160 matches in 160 files");
}

// Inline flags change what a literal must look like: the search may skip no
// line that the expression could match.
TEST(Grep, InlineFlags)
{
    TempDir ws;
    ws.write("t.txt", "FOO\nfoo\nFoO\n");
    ws.write("todo.c", "// TODO one\nint x;\n// FIXME two\n// todo three\n");
    // In f(?i)OO the flag starts after the f, so just "foo" fits. In (?i)fo(?-i)O the last letter
    // must be a capital, which leaves FOO and FoO. The empty branch of "zzz|" matches all 3 + 4
    // lines.
    struct Case {
        const char *pattern, *ignore_case, *want;
    } cases[] = {
        {"(?i)foo", "false", "3 matches in 1 file\nt.txt (3 matches)\n1:FOO\n2:foo\n3:FoO\n"},
        {"f(?i)OO", "false", "1 match in 1 file\nt.txt\n2:foo\n"},
        {"(?i)fo(?-i)O", "false", "2 matches in 1 file\nt.txt (2 matches)\n1:FOO\n3:FoO\n"},
        {"(?-i)foo", "true", "1 match in 1 file\nt.txt\n2:foo\n"},
        {"q|(?i)FOO", "false", "3 matches in 1 file\nt.txt (3 matches)\n1:FOO\n2:foo\n3:FoO\n"},
        // Alternations: any branch's literal may be the one that occurs.
        {"TODO|FIXME", "false", "2 matches in 1 file\ntodo.c (2 matches)\n1:// TODO one\n3:// FIXME two\n"},
        {"TODO|fixme", "true",
         "3 matches in 1 file\ntodo.c (3 matches)\n1:// TODO one\n3:// FIXME two\n4:// todo three\n"},
        {"^FO|int", "false", "2 matches in 2 files\nt.txt\n1:FOO\ntodo.c\n2:int x;\n"},
        {"zzz|", "false", "7 matches in 2 files\nt.txt (3 matches)\n1:FOO\n2:foo\n3:FoO\n"
                          "todo.c (4 matches)\n1:// TODO one\n2:int x;\n3:// FIXME two\n4:// todo three\n"},
    };
    for (auto &c : cases)
        EXPECT_EQ(grep(ws, {{"pattern", c.pattern}, {"ignore_case", c.ignore_case}}), c.want) << c.pattern;
}

// A back-reference can make the regex library loop without end; such a
// pattern is refused before any line is searched.
TEST(Grep, BackReferencesRefused)
{
    TempDir ws;
    ws.write("five.txt", "a\nb\naa\nab\nba\n");
    ws.write("slash.txt", "x\\1y\n");
    // The reference to a group is refused wherever it stands: after the group, in another branch,
    // before an anchor, or to a second group.
    for (const char *p : {"(a)|\\1$", "(a)\\1", "([a-z])\\1", "(x)(y)\\2", "(a)|b\\1"}) {
        Result r = tool(grep_tool, ws, "grep", {{"pattern", p}});
        EXPECT_EQ(r.text(), "error: bad regex: back-references are not supported") << p;
        EXPECT_EQ(r.r.is_error, 1) << p;
    }
    // A backslash in brackets, or escaped, is no back-reference.
    EXPECT_EQ(grep(ws, {{"pattern", "x[\\1]"}}), "1 match in 1 file\nslash.txt\n1:x\\1y\n");
    EXPECT_EQ(grep(ws, {{"pattern", "\\\\1"}}), "1 match in 1 file\nslash.txt\n1:x\\1y\n");
}

namespace {

// Runs fn in a child process and returns how far the child's peak resident
// size grew while it ran, in KiB (-1 when the child failed).
long peak_growth_kib(const std::function<void()> &fn)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        struct rusage before, after;
        getrusage(RUSAGE_SELF, &before);
        fn();
        getrusage(RUSAGE_SELF, &after);
        long grew = after.ru_maxrss - before.ru_maxrss;
        ssize_t w = write(fds[1], &grew, sizeof grew);
        // _exit skips the exit handlers and the flushing of stdio buffers that the child
        // inherited, which would repeat the parent's output.
        _exit(w == static_cast<ssize_t>(sizeof grew) ? 0 : 1);
    }
    // With its own copy of the write end open, the parent would wait forever in read if the child
    // died without writing; closed, the read returns 0 and the result is -1.
    close(fds[1]);
    long grew = -1;
    if (read(fds[0], &grew, sizeof grew) != static_cast<ssize_t>(sizeof grew))
        grew = -1;
    close(fds[0]);
    int status = 0;
    // Reaps the child and checks its exit as well, so a number from a child that failed is not
    // used.
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? grew : -1;
}

double cpu_ms()
{
    struct timespec t;
    // This clock runs for the calling thread alone. Work handed to other threads would not show,
    // so it suits single-file searches.
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The median thread CPU times of a and of b (the search of a single file runs
// on the calling thread), in ms, with the runs of the two taken in turn:
// neither a run that shared its core nor a slower spell of the machine
// decides.
std::pair<double, double> median_cpu_ms(int runs, const std::function<void()> &a, const std::function<void()> &b)
{
    std::vector<double> ta, tb;
    for (int i = 0; i < runs; i++) {
        // Three readings time two runs: t1 ends a and starts b, so the pair runs back to back
        // under much the same load.
        double t0 = cpu_ms();
        a();
        double t1 = cpu_ms();
        b();
        double t2 = cpu_ms();
        ta.push_back(t1 - t0);
        tb.push_back(t2 - t1);
    }
    std::sort(ta.begin(), ta.end());
    std::sort(tb.begin(), tb.end());
    // With 15 runs this is element 7, with seven values on either side. runs must be at least 1,
    // or the vectors are empty.
    return {ta[ta.size() / 2], tb[tb.size() / 2]};
}

} // namespace

// Files whose every line matches: what the search holds stays bounded by
// its limits, not by the number of lines it was given.
TEST(Grep, ManyMatchingLinesStayBounded)
{
    TempDir ws;
    // Exactly the largest size that is still read, and each byte is an empty line that "^"
    // matches: about two million matching lines in each of 40 files.
    std::string newlines(2097152, '\n');
    for (int f = 0; f < 40; f++)
        ws.write("nl/f" + std::to_string(100 + f) + ".txt", newlines);
    long grew = peak_growth_kib([&] { grep(ws, {{"pattern", "^"}}); });
    // A failed child gives -1, which would pass the upper bound below, so it is ruled out first.
    ASSERT_GE(grew, 0);
    EXPECT_LT(grew, 400 * 1024) << "peak grew by " << grew << " KiB";
    std::string out = grep(ws, {{"pattern", "^"}});
    // The first file alone reaches the 5000-match stop; its 20 printed groups leave 4980.
    EXPECT_EQ(out.substr(0, out.find('\n')),
              "over 5000 matches in 1 file (showing 20; narrow with path/glob or a tighter pattern)");
    EXPECT_NE(out.find("nl/f100.txt (5000 matches)\n1:\n2:\n"), std::string::npos);
    EXPECT_NE(out.find("20:\n… 4980 more in this file\n"), std::string::npos);
}

// Twice the matching lines take about twice the time, with and without
// ignore_case (a search that looked ahead through the rest of the file at
// every hit took four times as long).
TEST(Grep, TimeGrowsWithTheInputNotItsSquare)
{
    TempDir ws;
    // 400 bytes with one hit, so half.txt gets 2500 hits in 1000000 bytes. full.txt gets 5000 in
    // twice that, still under the file size limit, and reaches the match stop at its last hit.
    std::string chunk = "foo\n" + std::string(395, 'x') + "\n";
    std::string half, full;
    while (half.size() + chunk.size() <= 1000000)
        half += chunk;
    full = half + half;
    ws.write("half.txt", half);
    ws.write("full.txt", full);
    for (const char *ic : {"true", "false"}) {
        auto run = [&](const char *file) {
            // file and ic are copied into the inner lambda because it outlives the call that makes
            // it; ws lives as long as the test and is taken by reference.
            return [&ws, file, ic] { grep(ws, {{"pattern", "foo"}, {"ignore_case", ic}, {"path", file}}); };
        };
        auto [t1, t2] = median_cpu_ms(15, run("half.txt"), run("full.txt"));
        // Linear growth gives a factor of about 2 and quadratic growth about 4, so 2.5 tells them
        // apart; the extra millisecond absorbs jitter in short runs.
        EXPECT_LT(t2, 2.5 * t1 + 1.0) << "ignore_case " << ic << ": " << t1 << " ms, then " << t2 << " ms";
    }
    EXPECT_EQ(grep(ws, {{"pattern", "FOO"}, {"ignore_case", "true"}, {"path", "full.txt"}}).substr(0, 50),
              "over 5000 matches in 1 file (showing 20; narrow wi");
}

namespace {

// Words the generated trees and patterns share, so that patterns hit: ASCII
// in several cases, letters whose case partners differ by locale or lie
// outside ASCII, and other non-ASCII text.
const char *const kWords[] = {"foo", "FOO", "Foo", "bar", "needle", "TODO", "FIXME", "fixme", "int", "x1",
                              "i", "I", "id", "ID", "\xC4\xB0", "\xC4\xB1", "caf\xC3\xA9", "CAF\xC3\x89",
                              "stra\xC3\x9F\x65", "\xE2\x84\xAA", "\xC5\xBF", "k", "s", "\xE4\xBD\xA0\xE5\xA5\xBD",
                              "42", "2024", "a.b", "x+y", "(p)", "[q]", "_u_", "\t", " "};

// The standard fixes the numbers mt19937 gives for a seed, but not those of its distributions, so
// a plain remainder is used. n must be above zero.
struct Rng {
    std::mt19937 g;
    explicit Rng(unsigned seed) : g(seed) {}
    int below(int n) { return static_cast<int>(g() % static_cast<unsigned>(n)); }
    bool chance(int percent) { return below(100) < percent; }
    const char *word() { return kWords[below(static_cast<int>(std::size(kWords)))]; }
};

void make_random_tree(const TempDir &ws, Rng &r)
{
    ws.write(".gitignore", "skip/\n");
    for (int f = 0; f < 22; f++) {
        std::string text;
        int lines = 4 + r.below(20);
        for (int l = 0; l < lines; l++) {
            int words = r.below(7);
            for (int w = 0; w < words; w++) {
                // One time in five two words are joined without a space, which makes hits next to
                // word characters and letters that meet across two words.
                if (w)
                    text += r.chance(80) ? " " : "";
                text += r.word();
            }
            // 280 to 319 filler bytes before a word place it on either side of the 300-byte cut.
            // The 2390 bytes in the next case do the same for the 2399-byte scan limit.
            if (r.chance(3))
                text += std::string(static_cast<size_t>(280 + r.below(40)), 'w') + r.word();
            if (r.chance(2))
                text += std::string(2390, 'z') + r.word() + r.word();
            text += r.chance(10) ? "\r\n" : "\n";
        }
        if (r.chance(20))
            text += r.word();   // no final newline
        ws.write("d" + std::to_string(f % 4) + "/f" + std::to_string(f) + (f % 3 ? ".txt" : ".c"), text);
    }
    // 45 lines from a small set of words, so that common patterns pass the 20 groups of one file.
    std::string many;
    for (int l = 0; l < 45; l++)
        many += std::string(r.word()) + " " + r.word() + "\n";
    ws.write("many.txt", many);
    ws.write("bin.dat", std::string("foo\0bar\n", 8));
    ws.write("skip/s.txt", "foo FOO needle\n");
}

std::string random_class(Rng &r)
{
    const char *const classes[] = {"[a-z]", "[A-Z]", "[^0-9 ]", "[[:upper:]]", "[[:alpha:]]", "[[:space:]]", "[iI]",
                                   "[\xC4\xB0\xC4\xB1]", "[\xC3\xA9-\xC3\xAF]", "[^a-z]", "\\d", "\\w", "\\s",
                                   "\\S", "\\W", ".", "[.+]", "[]a]", "[^]x]", "[[:digit:]_]", "[a-f0-9]",
                                   "[0-9]", "[^ ]", "[A-Za-z_]", "[^a-z0-9]", "[\xC3\xA9\x61-z]", "[^\xC4\xB1]"};
    return classes[r.below(static_cast<int>(std::size(classes)))];
}

// Declared early because the generators call each other: an alternation is made of sequences, a
// sequence of atoms, and an atom may be a group around a new alternation.
std::string random_alternation(Rng &r, int depth);

// The repeated case labels are weights: of ten draws three give a word and two a class. A group
// raises depth, and at depth 2 a plain word takes its place, so the recursion ends.
std::string random_atom(Rng &r, int depth)
{
    switch (r.below(10)) {
    case 0:
    case 1:
    case 2: {
        std::string w = r.word();
        std::string out;
        // Makes the word a literal: a.b becomes a\.b. The word returned at full depth further down
        // is left as it is, so there (p) is a group and [q] a class.
        for (char c : w)   // the words' own metacharacters, escaped
            out += strchr(".+()[]", c) ? std::string("\\") + c : std::string(1, c);
        return out;
    }
    case 3: return std::string(1, "abcfinosxIKO _0"[r.below(15)]);
    case 4:
    case 5: return random_class(r);
    case 6:
        if (depth < 2)
            return "(" + random_alternation(r, depth + 1) + ")";
        return r.word();
    case 7: {
        const char *const edges[] = {"\\b", "\\<", "\\>", "\\B", "^", "$"};
        return edges[r.below(6)];
    }
    case 8: return r.chance(50) ? "(?i)" : "(?-i)";
    default: return "\\" + std::string(1, ".+*?()[]{}|"[r.below(11)]);
    }
}

// A quantifier may also land on an anchor, an inline flag or a group, so some patterns are
// refused; the two searches must then give the same error.
std::string random_sequence(Rng &r, int depth)
{
    const char *const quants[] = {"*", "+", "?", "{2}", "{1,3}", "{0,2}", "{2,}", "{0}"};
    std::string out;
    if (r.chance(15))
        out += "^";
    int atoms = 1 + r.below(4);
    for (int a = 0; a < atoms; a++) {
        std::string atom = random_atom(r, depth);
        out += atom;
        // Classes get a counted repetition more often than other atoms, such as [a-z]{3} or
        // [a-z]{3,}. The first character is safe to look at because no atom is empty.
        if (atom[0] == '[' && r.chance(40))
            out += "{" + std::to_string(2 + r.below(3)) + (r.chance(30) ? ",}" : "}");
        else if (r.chance(25))
            out += quants[r.below(static_cast<int>(std::size(quants)))];
    }
    if (r.chance(15))
        out += "$";
    return out;
}

std::string random_alternation(Rng &r, int depth)
{
    std::string out = random_sequence(r, depth);
    // Each further branch is a new draw, so long alternations are rare, and rarer inside a group.
    // One branch in twenty is empty and matches any line.
    while (r.chance(depth ? 20 : 35))
        out += "|" + (r.chance(5) ? std::string() : random_sequence(r, depth));
    return out;
}

} // namespace

// Generated patterns (literals, classes, groups, alternations, anchors,
// repetitions, inline flags, non-ASCII) over a generated tree, against the
// one-file-at-a-time search, in each of the locales: the same bytes.
TEST(Grep, GeneratedPatternsMatchTheLineByLineSearch)
{
    TempDir ws;
    // Tree, patterns and options all draw from this one generator, so a failure comes back on the
    // next run, and an added draw changes everything after it.
    Rng r(20261227);
    make_random_tree(ws, r);
    TestLocales tl;
    std::string saved = setlocale(LC_ALL, nullptr);
    int compared = 0, failures = 0;
    // Ten failures end the loop early, to keep the report readable.
    for (int i = 0; i < 1100 && failures < 10; i++) {
        std::string pat = random_alternation(r, 0);
        greptest::Args a = {{"pattern", pat}};
        if (r.chance(40))
            a.push_back({"ignore_case", "true"});
        if (r.chance(25))
            a.push_back({"context", std::to_string(1 + r.below(3))});
        if (r.chance(10))
            a.push_back({"glob", r.chance(50) ? "*.c" : "d1/*"});
        else if (r.chance(10))
            a.push_back({"path", "many.txt"});
        for (const std::string &loc : tl.names) {
            ASSERT_NE(setlocale(LC_ALL, loc.c_str()), nullptr) << loc;
            Result got = tool(grep_tool, ws, "grep", a);
            auto want = greptest::grep_reference(ws.path().c_str(), a);
            compared++;
            if (got.text() != want.first || got.r.is_error != want.second) {
                failures++;
                ADD_FAILURE() << loc << " /" << pat << "/ " << (a.size() > 1 ? a[1].first + "=" + a[1].second : "")
                              << "\n got:  " << got.text().substr(0, 400) << "\n want: " << want.first.substr(0, 400);
            }
        }
    }
    setlocale(LC_ALL, saved.c_str());
    // 1100 patterns in three locales. A lower count means that the loop ended early, so a
    // shortened run cannot pass.
    EXPECT_EQ(compared, 3300);
}

// A temporary file of a write (a killed run's, this build's or an older
// one's) is not reported by any tool that lists the tree; a folder of that
// name is the user's.
TEST(Walker, WriteTemporaryFilesAreNotPartOfTheTree)
{
    TempDir ws;
    ws.write("a.txt", "needle old\n");
    // Two forms of the temporary name, at the root and in a subfolder. The names that must stay
    // visible differ slightly: one has an x in front of the dot, the other is a folder with .d at
    // its end.
    ws.write(".kiv-1-2.tmp", "needle new\n");
    ws.write("sub/.kiv-4242-0a1b2c3d4e5f6789.tmp", "needle new\n");
    ws.write("sub/b.txt", "x\n");
    ws.write(".kiv-7-3.tmp.d/c.txt", "needle\n");
    ws.write("x.kiv-1-2.tmp", "needle\n");
    EXPECT_EQ(grep(ws, {{"pattern", "needle"}}).find(".kiv-1-2.tmp:"), std::string::npos);
    // The words "needle new" stand in the two temporary files and nowhere else, so a listed name
    // containing tmp would mean that one of them was searched.
    std::string g = grep(ws, {{"pattern", "needle new"}});
    EXPECT_EQ(g.find("tmp"), std::string::npos) << g;
    EXPECT_EQ(glob(ws, {{"pattern", "**/*.tmp"}}), "x.kiv-1-2.tmp\n") << glob(ws, {{"pattern", "**/*.tmp"}});
    // The entry counts leave the temporary files out too: sub holds two files on disk and is shown
    // with one.
    EXPECT_EQ(ls(ws, {{"depth", "1"}}), "./\n"
                                        ".kiv-7-3.tmp.d/  (1 entry)\n"
                                        "a.txt  (11 B)\n"
                                        "sub/  (1 entry)\n"
                                        "x.kiv-1-2.tmp  (7 B)\n");
}
