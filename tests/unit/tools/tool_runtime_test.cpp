/*
 * Tests the helpers that tools share: turning JSON into call arguments, reading those as numbers,
 * flags and paths, filling results, handling files beneath a workspace, describing diffs and
 * matching line endings. JsonCall and the helpers in tooltest hold the C structures, so most tests
 * need no cleanup of their own, while buffers handed back by the C functions are released with
 * free. The file tests pair a workspace with a second folder outside it, and check that links,
 * ".." and absolute paths leave that folder as it was.
 */
#include "tools/tool_runtime.h"
#include "foundation/safe_files.h"

#include "foundation/strbuf.h"
#include "foundation/utf8.h"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "test_support.h"
#include "tool_test_util.h"

using kivtest::TempDir;
using tooltest::Call;
namespace fs = std::filesystem;

namespace {

// Parses on construction and keeps the return code for the test to check. The call starts zeroed,
// so the destructor has valid fields to work on even if parsing fails early.
struct JsonCall {
    ToolCall c = {};
    int rc;
    JsonCall(const char *json, const char *id = "id1", const char *name = "t") { rc = tool_call_from_json(&c, id, name, json); }
    ~JsonCall() { tool_call_free_args(&c); }
};

std::string describe(const char *path, const std::string &a, const std::string &b)
{
    StrBuf sb = {};
    diff_describe(&sb, path, a.data(), a.size(), b.data(), b.size());
    return tooltest::take(sb_detach(&sb));
}

} // namespace

TEST(ToolCallJson, MembersBecomeArguments)
{
    // Five members give four arguments: the null one is dropped and the others keep their order. A
    // string loses its quotes, and other values are stored as their JSON text.
    JsonCall j(R"({"a":null,"n":42,"s":"text","o":{"x":[1,true]},"b":false})");
    ASSERT_EQ(j.rc, 0);
    EXPECT_STREQ(j.c.id, "id1");
    EXPECT_STREQ(j.c.name, "t");
    ASSERT_EQ(j.c.argc, 4);
    EXPECT_STREQ(j.c.args[0].name, "n");
    EXPECT_STREQ(j.c.args[0].value, "42");
    EXPECT_EQ(j.c.args[0].len, 2u);
    EXPECT_STREQ(j.c.args[1].value, "text");
    EXPECT_STREQ(j.c.args[2].value, "{\"x\":[1,true]}");
    EXPECT_STREQ(j.c.args[3].value, "false");
}

TEST(ToolCallJson, SixteenMembersAndLongNames)
{
    // The 64-byte name is left out and uses up no slot, so m0 comes first. Of the twenty members
    // after it sixteen are kept, and the rest are dropped without an error.
    std::string json = "{\"" + std::string(64, 'k') + "\":\"skip\"";
    for (int i = 0; i < 20; i++)
        json += ",\"m" + std::to_string(i) + "\":" + std::to_string(i);
    json += "}";
    JsonCall j(json.c_str());
    ASSERT_EQ(j.rc, 0);
    ASSERT_EQ(j.c.argc, 16);
    EXPECT_STREQ(j.c.args[0].name, "m0");
    EXPECT_STREQ(j.c.args[15].name, "m15");
    // A 63-byte name is still a name.
    std::string ok = "{\"" + std::string(63, 'k') + "\":1}";
    JsonCall k(ok.c_str());
    EXPECT_EQ(k.c.argc, 1);
}

TEST(ToolCallJson, EdgesAndFailures)
{
    // Empty or blank text counts as a call without arguments, not as an error. Valid JSON that is
    // not an object fails, and so does anything but blanks after the object.
    struct Case {
        const char *json;
        int rc, argc;
    } cases[] = {
        {"", 0, 0}, {" \t\r\n", 0, 0}, {"{}", 0, 0}, {"[1]", -1, 0}, {"\"s\"", -1, 0},
        {"{\"a\":1", -1, 0}, {"{\"a\":1} x", -1, 0}, {"{\"a\":1} \n", 0, 1},
    };
    for (auto &c : cases) {
        JsonCall j(c.json);
        EXPECT_EQ(j.rc, c.rc) << c.json;
        EXPECT_EQ(j.c.argc, c.argc) << c.json;
        // The name is set even when the JSON is rejected, so a failed call can still be told apart
        // by its tool.
        EXPECT_STREQ(j.c.name, "t") << c.json;
    }
    JsonCall nul(nullptr);
    EXPECT_EQ(nul.rc, -1);
    EXPECT_STREQ(nul.c.name, "t");

    ToolCall c;
    // The fill pattern shows that an empty or null tool name leaves the name field alone. This
    // call is not given to tool_call_free_args, because its pointers are only the pattern.
    memset(&c, 0x5a, sizeof c);
    EXPECT_EQ(tool_call_from_json(&c, "x", "", "{}"), -1);
    EXPECT_EQ(tool_call_from_json(&c, "x", nullptr, "{}"), -1);
    EXPECT_EQ(static_cast<unsigned char>(c.name[0]), 0x5a);   // untouched
    std::string longname(100, 'n');
    JsonCall cut("{}", longname.c_str(), longname.c_str());
    EXPECT_EQ(strlen(cut.c.id), 63u);
    EXPECT_EQ(strlen(cut.c.name), 63u);
}

TEST(ToolCallArgs, IntAndBool)
{
    // The default passed in is -1, so -1 in this table means that no value could be read. A number
    // may follow blanks or a quote and ends at the first other character, so "42abc" gives 42. For
    // flags "T" and "y" are enough, but "on", "off" and "42" are not understood.
    struct Case {
        const char *value;
        int as_int, as_bool;
    } cases[] = {
        {" 42", 42, -1}, {"\"42\"", 42, -1}, {"42abc", 42, -1}, {"abc", -1, -1}, {"", -1, -1},
        {"-7", -7, -1}, {"true", -1, 1}, {"yes", -1, 1}, {"1", 1, 1}, {"T", -1, 1}, {"false", -1, 0},
        {"no", -1, 0}, {"0", 0, 0}, {"on", -1, -1}, {"off", -1, -1}, {" \"y", -1, 1}, {"\"\"", -1, -1},
    };
    for (auto &c : cases) {
        Call call("t", {{"v", c.value}});
        EXPECT_EQ(tool_call_arg_int(call.get(), "v", -1), c.as_int) << c.value;
        EXPECT_EQ(tool_call_arg_bool(call.get(), "v", -1), c.as_bool) << c.value;
    }
    Call none("t", {});
    EXPECT_EQ(tool_call_arg_int(none.get(), "v", 9), 9);
    EXPECT_EQ(tool_call_arg_bool(none.get(), "v", 1), 1);
}

TEST(ToolCallArgs, FirstOfANameAndValueless)
{
    Call call("t", {{"a", "one"}, {"a", "two"}, {"b", ""}});
    call.c.args[2].value[0] = '\0';
    // The value is released by hand and set to null, so the later cleanup of the call does not
    // free it twice.
    free(call.c.args[2].value);
    call.c.args[2].value = nullptr;   // valueless
    call.c.args[2].len = 0;
    size_t n = 99;
    EXPECT_STREQ(tool_call_arg(call.get(), "a"), "one");
    // An argument without a value reads as "", and an unknown name gives null, so a caller can
    // tell an empty argument from a missing one.
    EXPECT_STREQ(tool_call_arg_n(call.get(), "b", &n), "");
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(tool_call_arg_n(call.get(), "zz", &n), nullptr);
    // Only the first argc arguments count.
    call.c.argc = 0;
    EXPECT_EQ(tool_call_arg(call.get(), "a"), nullptr);
    // Puts the count back, so the call is complete again when it goes out of scope.
    call.c.argc = 3;
}

TEST(ShellCallCommand, CmdWinsOverCommand)
{
    // cmd is given second and still wins, so the choice goes by name and not by position.
    Call both("run_shell", {{"command", "b"}, {"cmd", "a"}});
    EXPECT_STREQ(shell_call_command(both.get()), "a");
    Call only("run_shell", {{"command", "b"}});
    EXPECT_STREQ(shell_call_command(only.get()), "b");
    Call none("run_shell", {{"x", "b"}});
    EXPECT_EQ(shell_call_command(none.get()), nullptr);
}

TEST(ToolCallPaths, PlainTools)
{
    char out[4][1024];
    // The result has "from" before "to" although the call lists them the other way round, and the
    // empty path takes up no slot.
    Call mv("move_file", {{"to", "b.txt"}, {"from", "a.txt"}, {"path", ""}});
    ASSERT_EQ(tool_call_paths(mv.get(), out, 4), 2);
    EXPECT_STREQ(out[0], "a.txt");
    EXPECT_STREQ(out[1], "b.txt");
    EXPECT_EQ(tool_call_paths(mv.get(), out, 1), 1);
    EXPECT_EQ(tool_call_paths(mv.get(), out, 0), 0);
    // A path that does not fit into 1024 bytes is left out instead of cut, since a cut path would
    // name a different file.
    Call longp("write_file", {{"path", std::string(2000, 'p')}});
    EXPECT_EQ(tool_call_paths(longp.get(), out, 4), 0);
}

TEST(ToolResult, Setters)
{
    tooltest::Result r;
    ASSERT_EQ(tool_result_set(&r.r, "abc", 1), 0);
    EXPECT_EQ(r.text(), "abc");
    EXPECT_EQ(r.r.is_error, 1);
    ASSERT_EQ(tool_result_set(&r.r, nullptr, 0), 0);
    EXPECT_EQ(r.text(), "");
    // The formatted setter keeps at most 1023 bytes and still reports success, so long text has to
    // go through the other setters.
    std::string big(3000, 'x');
    ASSERT_EQ(tool_result_printf(&r.r, 0, "%s", big.c_str()), 0);
    EXPECT_EQ(r.r.len, 1023u);
    StrBuf sb = {};
    // The zero byte in the middle shows that the length is carried along and not measured with
    // strlen.
    sb_append(&sb, "a\0b", 3);
    ASSERT_EQ(tool_result_take(&r.r, &sb, 7), 0);
    EXPECT_EQ(r.text(), std::string("a\0b", 3));
    EXPECT_EQ(r.r.is_error, 7);
    // The buffer has moved into the result, so the StrBuf no longer owns anything.
    EXPECT_EQ(sb.data, nullptr);
    tool_result_free(&r.r);
    EXPECT_EQ(r.r.text, nullptr);
    EXPECT_EQ(r.r.len, 0u);
}

TEST(FsReadAll, CapsKindsAndFifos)
{
    TempDir t;
    std::string f = t.write("f.txt", "0123456789");
    size_t n = 99;
    char *p = fs_read_all(f.c_str(), &n, 10);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p, n), "0123456789");
    EXPECT_EQ(p[n], '\0');
    free(p);
    // A file one byte over the cap gives null and a length of 0, not its first nine bytes.
    EXPECT_EQ(fs_read_all(f.c_str(), &n, 9), nullptr);
    EXPECT_EQ(n, 0u);
    // An empty file gives a real buffer of length 0, which sets it apart from a failure.
    p = fs_read_all(t.write("e", "").c_str(), &n, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(n, 0u);
    free(p);
    EXPECT_EQ(fs_read_all(t.path().c_str(), &n, 0), nullptr);
    EXPECT_EQ(fs_read_all(t.at("missing").c_str(), &n, 0), nullptr);
    // The fifo has no writer, so an ordinary blocking open for reading would wait for one. The
    // call has to refuse it promptly instead.
    ASSERT_EQ(mkfifo(t.at("fifo").c_str(), 0600), 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(fs_read_all(t.at("fifo").c_str(), &n, 0), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(FsWrite, ReplacesAndStaysBeneath)
{
    TempDir ws, outside;
    std::string f = ws.write("a.txt", "old old old");
    // The new text is shorter than the old one, so a write without truncation would leave a tail
    // behind.
    ASSERT_EQ(safe_write_beneath(ws.path().c_str(), f.c_str(), "new", 3), 0);
    EXPECT_EQ(kivtest::read_file(f), "new");
    ASSERT_EQ(safe_write_beneath(ws.path().c_str(), (ws.path() + "/b.txt").c_str(), "b", 1), 0);
    EXPECT_EQ(kivtest::read_file(ws.at("b.txt")), "b");
    fs::create_directory_symlink(outside.path(), ws.at("out"));
    // The link's target does not exist, so a write that followed the link would create new.txt
    // outside. That is what is checked further down.
    fs::create_symlink(outside.at("new.txt"), ws.at("dangling"));
    EXPECT_EQ(safe_write_beneath(ws.path().c_str(), ws.at("out/x.txt").c_str(), "x", 1), -1);
    EXPECT_EQ(safe_write_beneath(ws.path().c_str(), ws.at("dangling").c_str(), "x", 1), -1);
    EXPECT_EQ(safe_write_beneath(ws.path().c_str(), "../escape.txt", "x", 1), -1);
    EXPECT_FALSE(fs::exists(outside.at("x.txt")));
    EXPECT_FALSE(fs::exists(outside.at("new.txt")));
    EXPECT_EQ(fs_remove_beneath(ws.path().c_str(), ws.at("b.txt").c_str()), 0);
    EXPECT_FALSE(fs::exists(ws.at("b.txt")));
    // The file must really exist, otherwise the removal below would fail for the wrong reason.
    outside.write("keep.txt", "k");
    EXPECT_EQ(fs_remove_beneath(ws.path().c_str(), ws.at("out/keep.txt").c_str()), -1);
    EXPECT_TRUE(fs::exists(outside.at("keep.txt")));
}

TEST(FsHelpers, BinaryAndRelative)
{
    std::string buf(9000, 'a');
    EXPECT_EQ(util_is_binary(buf.data(), buf.size()), 0);
    // Index 8191 is the last byte examined. A zero byte at 8192 is past the first 8192 bytes and
    // no longer makes the text binary.
    buf[8191] = '\0';
    EXPECT_EQ(util_is_binary(buf.data(), buf.size()), 1);
    buf[8191] = 'a';
    buf[8192] = '\0';
    EXPECT_EQ(util_is_binary(buf.data(), buf.size()), 0);
    EXPECT_EQ(util_is_binary(nullptr, 5), 0);

    // The root must match up to a whole path component, so /w/ws2/a does not count as lying in
    // /w/ws. Paths outside come back unchanged, and the root itself becomes ".".
    struct Case {
        const char *root, *path, *want;
    } cases[] = {
        {"/w/ws", "/w/ws/a/b", "a/b"}, {"/w/ws", "/w/ws", "."}, {"/w/ws", "/w/ws2/a", "/w/ws2/a"},
        {"/w/ws", "/other", "/other"},
    };
    for (auto &c : cases)
        EXPECT_STREQ(fs_rel_to_workspace(c.root, c.path), c.want) << c.path;
}

TEST(FsMakeParents, CreatesOnlyInside)
{
    TempDir ws, outside;
    fs_make_parents(ws.path().c_str(), "a/b/c.txt");
    EXPECT_TRUE(fs::is_directory(ws.at("a/b")));
    EXPECT_FALSE(fs::exists(ws.at("a/b/c.txt")));
    // Backslashes separate folders too.
    fs_make_parents(ws.path().c_str(), "x\\y\\z.txt");
    EXPECT_TRUE(fs::is_directory(ws.at("x/y")));
    // A ".." anywhere rejects the whole path before anything is made, so even p, which comes
    // before it, is missing.
    fs_make_parents(ws.path().c_str(), "p/../q/r.txt");
    EXPECT_FALSE(fs::exists(ws.at("p")));
    EXPECT_FALSE(fs::exists(ws.at("q")));
    fs_make_parents(ws.path().c_str(), (outside.path() + "/abs/f").c_str());
    EXPECT_FALSE(fs::exists(outside.at("abs")));
    fs::create_directory_symlink(outside.path(), ws.at("link"));
    fs_make_parents(ws.path().c_str(), "link/deep/er/f.txt");
    EXPECT_FALSE(fs::exists(outside.at("deep")));
}

// A folder swapped for a link out of the workspace between one level's check
// and the next level's creation must not get the new folder outside.
TEST(FsMakeParents, FolderSwappedForALinkMidWay)
{
    TempDir ws, outside;
    fs::create_directory(ws.at("a"));
    {
        // Lives only in this block, so the swapping has ended before the last check looks at the
        // outside folder.
        tooltest::FolderSwapper swap(ws.at("a"), outside.path());
        // Each round uses a new folder name, because an existing one would leave nothing to
        // create. The loop stops early once something appears outside. As this is a race, a pass
        // means only that none of the tries got out.
        for (int i = 0; i < 3000 && fs::is_empty(outside.path()); i++)
            fs_make_parents(ws.path().c_str(), ("a/n" + std::to_string(i) + "/f.txt").c_str());
    }
    EXPECT_TRUE(fs::is_empty(outside.path()));
}

TEST(DiffDescribe, NotesAndCut)
{
    EXPECT_EQ(describe("p", "a\n", "a\n"), "(no textual diff — identical)\n");
    EXPECT_EQ(describe("p", std::string("a\0b", 3), "x"), "(binary content — no textual diff)\n");
    EXPECT_EQ(describe(nullptr, "", "a\n"), "--- a/file\n+++ b/file\n@@ -0,0 +1 @@\n+a\n");
    EXPECT_EQ(describe("", "", "a\n"), "--- a/file\n+++ b/file\n@@ -0,0 +1 @@\n+a\n");
    // 3-byte characters put a sequence across byte 49152.
    std::string big;
    while (big.size() < 60000)
        big += "\xE4\xBD\xA0\xE4\xBD\xA0\n";
    std::string d = describe("p", "", big);
    const std::string note = "\n...(diff truncated)\n";
    ASSERT_GT(d.size(), note.size());
    EXPECT_EQ(d.substr(d.size() - note.size()), note);
    std::string kept = d.substr(0, d.size() - note.size());
    // The limit is 49152 bytes, and stepping back to a whole 3-byte character costs at most two of
    // them, so between 49150 and 49152 bytes remain.
    EXPECT_LE(kept.size(), 49152u);
    EXPECT_GT(kept.size(), 49149u);
    // Never ends inside a character.
    EXPECT_EQ(utf8_is_valid(kept.data(), kept.size()), 1);
}

TEST(LineEndings, MatchTheExistingFile)
{
    const std::string bom = "\xEF\xBB\xBF";
    // changed is false where the function returns null, meaning that the new text can be used as
    // it is. Line endings are converted only if the old file uses CRLF throughout and the new text
    // has none yet. A byte order mark is carried over or kept, but never doubled.
    struct Case {
        const char *name;
        std::string old, neu;
        bool changed;
        std::string want;
    } cases[] = {
        {"crlf file gets crlf", "a\r\nb\r\n", "x\ny\n", true, "x\r\ny\r\n"},
        {"mixed file unchanged", "a\r\nb\n", "x\ny\n", false, ""},
        {"bom lf file gets bom", bom + "a\n", "x\n", true, bom + "x\n"},
        {"bom crlf file", bom + "a\r\n", "x\ny", true, bom + "x\r\ny"},
        {"new bom kept once", "a\r\n", bom + "x\n", true, bom + "x\r\n"},
        {"new already crlf", "a\r\n", "x\r\ny\n", false, ""},
        {"new already has bom", bom + "a\n", bom + "x\n", false, ""},
        {"lf file", "a\n", "x\r\n", false, ""},
    };
    for (auto &c : cases) {
        size_t n = 0;
        char *r = text_match_line_endings(c.old.data(), c.old.size(), c.neu.data(), c.neu.size(), &n);
        EXPECT_EQ(r != nullptr, c.changed) << c.name;
        if (r) {
            EXPECT_EQ(std::string(r, n), c.want) << c.name;
        }
        // r is null for the unchanged cases, and free accepts that.
        free(r);
    }
    EXPECT_EQ(text_match_line_endings(nullptr, 0, "x\n", 2, nullptr), nullptr);
}
