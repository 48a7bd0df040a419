/*
 * Checks the tools that read, view, edit, delete and move single files, comparing their exact
 * messages and the state on disk. Each test builds a temporary workspace, packs arguments into a
 * Call and passes the tool function to run or its preview twin to preview, which set up the
 * ToolEnv. Reading has two output styles, chosen by the full_profile flag. Throughout, a refusal
 * must change nothing, a preview must write nothing, and links must not lead out of the workspace.
 */
#include "builtins/file_tools.h"

#include "engine/agent.h"
#include "engine/attachments.h"
#include "engine/sessions.h"

#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "test_support.h"
#include "tool_test_util.h"

using kivtest::read_file;
using kivtest::ScopedEnv;
using kivtest::TempDir;
using tooltest::Call;
using tooltest::Result;
namespace fs = std::filesystem;

namespace {

using Args = std::vector<std::pair<std::string, std::string>>;

// Works for any tool with this signature. The tool returns 0 even when it refuses, so callers look
// at is_error and the text. env starts zeroed, which leaves its agent null; the tools used through
// here do not need one.
Result run(int (*fn)(const ToolEnv *, const ToolCall *, ToolResult *), const TempDir &ws, const char *name,
           Args args, uint32_t full = 1)
{
    Call c(name, std::move(args));
    ToolEnv env = {};
    env.workspace = ws.path().c_str();
    env.full_profile = full;
    Result r;
    EXPECT_EQ(fn(&env, c.get(), &r.r), 0);
    return r;
}

// full = 1 gives the style with a header line and numbered lines, 0 the plain one. Just the text
// comes back, error or not.
std::string read(const TempDir &ws, Args a, uint32_t full = 1)
{
    return run(read_file_tool, ws, "read_file", std::move(a), full).text();
}

// The function is passed directly, so the name in the Call plays no part and "x" will do. The
// return code is 0 for a usable preview and -1 for an error, whose message takes the place of the
// preview.
std::string preview(int (*fn)(const ToolEnv *, const ToolCall *, char **), const TempDir &ws, Args args,
                    int *rc = nullptr)
{
    Call c("x", std::move(args));
    ToolEnv env = {};
    env.workspace = ws.path().c_str();
    char *out = nullptr;
    int r = fn(&env, c.get(), &out);
    if (rc)
        *rc = r;
    return tooltest::take(out);
}

// Expected output of the numbered style: numbered(1, 2) gives "1|l1\n2|l2\n". The prefix goes
// before the number.
std::string numbered(int from, int to, const char *prefix = "")
{
    std::string s;
    for (int i = from; i <= to; i++)
        s += prefix + std::to_string(i) + "|l" + std::to_string(i) + "\n";
    return s;
}

// The matching file content: plain(1, 2) gives "l1\nl2\n", so that line n reads ln and a wrong
// offset is plain to see.
std::string plain(int from, int to)
{
    std::string s;
    for (int i = from; i <= to; i++)
        s += "l" + std::to_string(i) + "\n";
    return s;
}

} // namespace

// The header says what part is shown: the bare count for the whole file, a range otherwise. A cut
// slice ends with the offset to go on from, so a reader can page without gaps or overlap.
TEST(ReadFile, FullProfileSlices)
{
    TempDir ws;
    ws.write("f.txt", plain(1, 3));
    ws.write("big.txt", plain(1, 5000));
    ws.write("e.txt", "");
    // The mark is dropped and the CR too, and the last line counts although it has no newline. The
    // literal is split because a is a hex digit and would be taken into the \xBF escape.
    ws.write("bom.txt", "\xEF\xBB\xBF" "a\r\nb");
    ws.write("bomonly.txt", "\xEF\xBB\xBF");
    struct Case {
        const char *name;
        Args args;
        std::string want;
    } cases[] = {
        {"whole", {{"path", "f.txt"}}, "f.txt · 3 lines\n" + numbered(1, 3)},
        {"offset 1", {{"path", "f.txt"}, {"offset", "1"}}, "f.txt · 3 lines\n" + numbered(1, 3)},
        {"offset 2", {{"path", "f.txt"}, {"offset", "2"}}, "f.txt · lines 2-3 of 3\n" + numbered(2, 3)},
        {"past the end", {{"path", "f.txt"}, {"offset", "10"}}, "f.txt · 3 lines; offset 10 is past the end\n"},
        {"limit", {{"path", "f.txt"}, {"limit", "2"}},
         "f.txt · lines 1-2 of 3\n" + numbered(1, 2) + "… 1 more line; continue with offset=3\n"},
        {"no numbers", {{"path", "f.txt"}, {"line_numbers", "false"}}, "f.txt · 3 lines\n" + plain(1, 3)},
        {"2000 of 5000", {{"path", "big.txt"}},
         "big.txt · lines 1-2000 of 5000\n" + numbered(1, 2000) + "… 3000 more lines; continue with offset=2001\n"},
        {"empty", {{"path", "e.txt"}}, "e.txt · empty file\n"},
        {"mark only", {{"path", "bomonly.txt"}}, "bomonly.txt · empty file\n"},
        {"mark and cr dropped", {{"path", "bom.txt"}}, "bom.txt · 2 lines\n1|a\n2|b\n"},
    };
    for (auto &c : cases)
        EXPECT_EQ(read(ws, c.args), c.want) << c.name;
    // A slice of one line still prints as a range, 3-3, and has no hint to continue because it
    // reaches the end.
    EXPECT_EQ(read(ws, {{"path", "f.txt"}, {"offset", "3"}}), "f.txt · lines 3-3 of 3\n3|l3\n");
}

TEST(ReadFile, LongLinesAndTheOutputCap)
{
    TempDir ws;
    // The three-byte character covers bytes 2000 to 2002, so a cut at 2000 would split it. The cut
    // moves back to 1999 to keep the text valid UTF-8, which leaves 5000 - 1999 = 3001 bytes.
    std::string line = std::string(1999, 'x') + "\xE4\xBD\xA0" + std::string(2998, 'y');   // 5000 bytes
    ws.write("long.txt", line + "\nshort\n");
    EXPECT_EQ(read(ws, {{"path", "long.txt"}}), "long.txt · 2 lines\n1|" + std::string(1999, 'x') +
                                                    " … [line cut, +3001 bytes]\n2|short\n(1 long line cut at 2000 bytes)\n");
    std::string body;
    // 1990 bytes stay below the cut for a single line, so the cap on the whole output is the one
    // limit at work.
    for (int i = 0; i < 200; i++)
        body += std::string(1990, 'a' + i % 26) + "\n";
    ws.write("wide.txt", body);
    std::string out = read(ws, {{"path", "wide.txt"}, {"line_numbers", "false"}});
    // 131 lines of 1991 bytes fit in 256 KiB; the 132nd would not.
    EXPECT_EQ(out.substr(0, out.find('\n') + 1), "wide.txt · lines 1-131 of 200\n");
    // 131 x 1991 = 260821 bytes stay within 262144, while 132 x 1991 = 262812 do not. Whole lines
    // are dropped, so the next offset is exactly 132.
    EXPECT_EQ(out.substr(out.rfind("…")), "… 69 more lines; continue with offset=132\n");
}

// Each refusal is checked in both styles. The full one suggests run_shell for binary files; the
// minimal one states the fact alone, with the size when no slice was asked for.
TEST(ReadFile, Refusals)
{
    TempDir ws, outside;
    outside.write("secret.txt", "s\n");
    // The explicit length keeps the zero byte, which would otherwise end the string after "ab".
    // That byte is what makes the file binary.
    ws.write("bin.dat", std::string("ab\0cd\n", 6));
    fs::create_directory(ws.at("dir"));
    fs::create_symlink(outside.at("secret.txt"), ws.at("link.txt"));
    // Opening a pipe that has no writer can block for good, so a read tool that opened it plainly
    // would hang here instead of failing.
    ASSERT_EQ(mkfifo(ws.at("fifo").c_str(), 0600), 0);
    struct Case {
        Args args;
        std::string full, minimal;
    } cases[] = {
        {{}, "error: missing path", "error: missing path"},
        {{{"path", ""}}, "error: missing path", "error: missing path"},
        {{{"path", "../x"}}, "error: path outside workspace or missing parent: ../x",
         "error: path outside workspace or missing parent: ../x"},
        {{{"path", "link.txt"}}, "error: path outside workspace or missing parent: link.txt",
         "error: path outside workspace or missing parent: link.txt"},
        {{{"path", "dir"}}, "error: dir is a directory (use list_dir)", "error: dir is a directory (use list_dir)"},
        {{{"path", "nope.txt"}}, "error: cannot open file: nope.txt", "error: cannot open file: nope.txt"},
        {{{"path", "fifo"}}, "error: cannot open file: fifo", "error: cannot open file: fifo"},
        {{{"path", "bin.dat"}}, "error: bin.dat is a binary file; inspect it with run_shell (file, xxd | head)",
         "error: bin.dat is a binary file (6 bytes)"},
        {{{"path", "bin.dat"}, {"offset", "1"}},
         "error: bin.dat is a binary file; inspect it with run_shell (file, xxd | head)",
         "error: bin.dat is a binary file"},
    };
    for (auto &c : cases) {
        Result f = run(read_file_tool, ws, "read_file", c.args, 1);
        EXPECT_EQ(f.text(), c.full);
        EXPECT_EQ(f.r.is_error, 1);
        // The same call with full = 0. Only the text is compared, as is_error was checked just
        // above.
        EXPECT_EQ(read(ws, c.args, 0), c.minimal);
    }
}

// A folder swapped for a link out of the workspace after the path was
// checked: what is read, and so what the model is shown or what an edit
// writes back, never comes from outside.
TEST(FileTools, FolderSwappedForALinkIsNotReadThrough)
{
    tooltest::SwapCase c;
    c.rounds(1500, [&] {
        // Both styles are tried, since each could read the file in its own way. An error is as
        // good as the inside text here; what counts is that SECRET does not appear.
        for (uint32_t full : {1u, 0u}) {
            std::string t = read(c.ws, {{"path", "a/f.txt"}}, full);
            EXPECT_EQ(t.find("SECRET"), std::string::npos) << t;
        }
        // "SEC" occurs in the outside file alone, so the edit can find it only by reading through
        // the link. It must fail whether the folder is real or swapped at that moment.
        Result e = run(edit_file_tool, c.ws, "edit_file", {{"path", "a/f.txt"}, {"old_string", "SEC"}, {"new_string", "sec"}});
        EXPECT_EQ(e.r.is_error, 1) << e.text();
    });
    EXPECT_EQ(read_file(c.ws.at("a/f.txt")), "inside\n");
    EXPECT_EQ(read_file(c.outside.at("f.txt")), "SECRET\n");
}

// The plain style adds no header to a whole file. The mark and the CRs are dropped here too, and a
// last line without newline stays so in the raw form, while a slice ends each line with one.
TEST(ReadFile, MinimalProfile)
{
    TempDir ws;
    ws.write("f.txt", "\xEF\xBB\xBF" "a\r\nb\r\nc");
    struct Case {
        const char *name;
        Args args;
        std::string want;
    } cases[] = {
        {"raw", {{"path", "f.txt"}}, "a\nb\nc"},
        {"numbered", {{"path", "f.txt"}, {"line_numbers", "1"}}, "     1|a\n     2|b\n     3|c\n"},
        {"slice", {{"path", "f.txt"}, {"offset", "2"}, {"limit", "1"}}, "b\n... (lines 2-2 of 3; next offset=3)\n"},
        {"slice to the end", {{"path", "f.txt"}, {"offset", "2"}}, "b\nc\n"},
        {"past the end", {{"path", "f.txt"}, {"offset", "9"}}, "(no lines: file has 3 lines)\n"},
    };
    for (auto &c : cases)
        EXPECT_EQ(read(ws, c.args, 0), c.want) << c.name;
    // One byte more than 2 x 1024 x 1024. A file above that size is refused as a whole, and the
    // message points to slices instead.
    ws.write("big.txt", std::string(2097153, 'z'));
    EXPECT_EQ(read(ws, {{"path", "big.txt"}}, 0),
              "error: file too large (>2MiB) or unreadable: big.txt (read a slice with offset/limit)");
}

// The tool does not return pixels as text: it attaches the image to the result and stores it with
// the session, so it needs an agent.
TEST(ViewImage, StoresTheImageWithTheSession)
{
    // Set before the agent is created, and held in named objects so that both settings last until
    // the test ends.
    ScopedEnv metrics{"KIV_METRICS", "0"};
    ScopedEnv notes{"KIV_NO_PROJECT_NOTES", "1"};
    TempDir ws;
    static const unsigned char png[] = {
        0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52, 0x00,
        0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1F, 0x15, 0xC4, 0x89, 0x00,
        0x00, 0x00, 0x0A, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9C, 0x63, 0x00, 0x01, 0x00, 0x00, 0x05, 0x00, 0x01,
        0x0D, 0x0A, 0x2D, 0xB4, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};
    ws.write("shot.png", std::string(reinterpret_cast<const char *>(png), sizeof png));
    ws.write("notes.txt", "not an image");
    fs::create_directory(ws.at("dir"));

    Call c("view_image", {{"path", "shot.png"}, {"detail", "low"}});
    ToolEnv env = {};
    env.workspace = ws.path().c_str();
    Result none;
    // env.agent is still null, so the valid image is refused for want of a session. The return
    // code is left aside and the message checked.
    view_image_tool(&env, c.get(), &none.r);
    EXPECT_EQ(none.text(), "error: no session to store the image in");

    AgentConfig cfg{};
    snprintf(cfg.workspace, sizeof cfg.workspace, "%s", ws.path().c_str());
    // The folder for sessions is ensured before the path in it is worked out and the agent
    // created.
    session_dir_ensure(cfg.workspace);
    session_path_for(cfg.workspace, "s1", cfg.session_file, sizeof cfg.session_file);
    strcpy(cfg.provider, "openai");
    // A model name that is not known must not stop the image from being stored.
    strcpy(cfg.model, "zz-unknown-model");
    Agent *agent = agent_create(&cfg);
    ASSERT_NE(agent, nullptr);
    // The same env and Call as before, now with an agent: this is the one difference between the
    // refusal and the success.
    env.agent = agent;
    Result r;
    ASSERT_EQ(view_image_tool(&env, c.get(), &r.r), 0);
    EXPECT_EQ(r.r.is_error, 0);
    ASSERT_EQ(r.r.att_count, 1u);
    EXPECT_STREQ(r.r.atts[0].origin, "view_image");
    EXPECT_STREQ(r.r.atts[0].detail, "low");
    EXPECT_EQ(r.r.atts[0].width, 1);
    char desc[128];
    // The description is built from the attachment itself, so the test checks that the tool uses
    // it without fixing its format here.
    image_describe(&r.r.atts[0], desc, sizeof desc);
    EXPECT_EQ(r.text(), std::string("view_image shot.png: ") + desc + "\n(shown to you as an image)\n");

    struct Case {
        Args args;
        std::string want;
    } cases[] = {
        {{}, "error: missing path"},
        {{{"path", "../x.png"}}, "error: path outside workspace or missing parent: ../x.png"},
        {{{"path", "dir"}}, "error: dir is a directory"},
        {{{"path", "notes.txt"}}, "error: cannot show notes.txt: not a supported image (PNG, JPEG, GIF, WebP or BMP; "
                                  "checked by content, not by extension)"},
    };
    for (auto &k : cases) {
        Call kc("view_image", k.args);
        Result kr;
        view_image_tool(&env, kc.get(), &kr.r);
        EXPECT_EQ(kr.text(), k.want);
        // A refused image must leave no attachment behind, or the result would carry a picture
        // along with the error.
        EXPECT_EQ(kr.r.att_count, 0u);
    }
    agent_free(agent);
}

// Each refusal says what to do next. The checks on the arguments need no file, and a search that
// fails is followed by a looser one for a hint.
TEST(EditFile, ReplacementsAndHints)
{
    TempDir ws;
    ws.write("a.c", "int x;\nfoo();\nint y;\nfoo();\n    indented();\nfoo();\n");
    struct Case {
        const char *name;
        Args args;
        // In the indentation case old_string begins with a newline, so its first line is blank.
        // The hint comes from the first line with text, compared without its whitespace: two
        // spaces there, four in the file.
        std::string want;
    } cases[] = {
        {"missing", {{"path", "a.c"}, {"old_string", "x"}}, "error: need path, old_string and new_string"},
        {"empty old", {{"path", "a.c"}, {"old_string", ""}, {"new_string", "x"}},
         "error: old_string is empty (use write_file to create a file)"},
        {"identical", {{"path", "a.c"}, {"old_string", "x"}, {"new_string", "x"}},
         "error: old_string and new_string are identical"},
        {"no file", {{"path", "b.c"}, {"old_string", "x"}, {"new_string", "y"}}, "error: no such file: b.c"},
        {"three places", {{"path", "a.c"}, {"old_string", "foo();"}, {"new_string", "bar();"}},
         "error: old_string matches 3 places in a.c (lines 2, 4, 6); include more surrounding lines to make it "
         "unique, or set replace_all=true"},
        {"indentation", {{"path", "a.c"}, {"old_string", "\n  indented();\n"}, {"new_string", "z"}},
         "error: old_string not found in a.c, but its first line appears (whitespace aside) at line 5 — read_file "
         "around there and copy the exact text, indentation included"},
        {"nowhere", {{"path", "a.c"}, {"old_string", "nothing like it"}, {"new_string", "z"}},
         "error: old_string not found in a.c; it must match the file exactly (whitespace and indentation included) — "
         "re-read the file (or grep for a distinctive word) and copy the text"},
    };
    for (auto &c : cases) {
        Result r = run(edit_file_tool, ws, "edit_file", c.args);
        EXPECT_EQ(r.text(), c.want) << c.name;
        EXPECT_EQ(r.r.is_error, 1) << c.name;
        // The preview must give the very same message, so that a user sees the reason before the
        // edit is tried.
        EXPECT_EQ(preview(edit_file_preview, ws, c.args), c.want) << c.name;
    }
    EXPECT_EQ(read_file(ws.at("a.c")), "int x;\nfoo();\nint y;\nfoo();\n    indented();\nfoo();\n");

    Result one = run(edit_file_tool, ws, "edit_file", {{"path", "a.c"}, {"old_string", "int y;"}, {"new_string", "int z;"}});
    EXPECT_EQ(one.text(), "edited a.c (1 replacement)\n--- a/a.c\n+++ b/a.c\n@@ -1,6 +1,6 @@\n int x;\n foo();\n-int "
                          "y;\n+int z;\n foo();\n     indented();\n foo();\n");
    // Runs on the file already changed by the edit above, which is why int z; is in the final
    // text.
    Result all = run(edit_file_tool, ws, "edit_file",
                     {{"path", "a.c"}, {"old_string", "foo();"}, {"new_string", "bar();"}, {"replace_all", "true"}});
    // The diff follows on the later lines, so the first line alone is compared here and the file
    // itself below.
    EXPECT_EQ(all.text().substr(0, all.text().find('\n')), "edited a.c (3 replacements)");
    EXPECT_EQ(read_file(ws.at("a.c")), "int x;\nbar();\nint z;\nbar();\n    indented();\nbar();\n");
}

TEST(EditFile, ManyPlacesAreListedShort)
{
    TempDir ws;
    std::string t;
    // Nine matches, but the message stops after six line numbers with an ellipsis, so many repeats
    // cannot flood it.
    for (int i = 0; i < 9; i++)
        t += "dup\n";
    ws.write("d.txt", t);
    Result r = run(edit_file_tool, ws, "edit_file", {{"path", "d.txt"}, {"old_string", "dup"}, {"new_string", "x"}});
    EXPECT_EQ(r.text(), "error: old_string matches 9 places in d.txt (lines 1, 2, 3, 4, 5, 6, …); include more "
                        "surrounding lines to make it unique, or set replace_all=true");
}

// The caller writes bare newlines, as the read tool shows them, and the edit has to fit a file
// that uses CR LF.
TEST(EditFile, CrlfFiles)
{
    TempDir ws;
    ws.write("w.txt", "one\r\ntwo\r\nthree\r\n");
    // old_string has no CR yet must match "one\r\ntwo\r\n", and the replacement is written back
    // with CR LF.
    Result r = run(edit_file_tool, ws, "edit_file",
                   {{"path", "w.txt"}, {"old_string", "one\ntwo\n"}, {"new_string", "1\n2\n"}});
    EXPECT_EQ(r.r.is_error, 0) << r.text();
    EXPECT_EQ(read_file(ws.at("w.txt")), "1\r\n2\r\nthree\r\n");
    // A one-line old_string: the inserted lines still get CR LF.
    r = run(edit_file_tool, ws, "edit_file", {{"path", "w.txt"}, {"old_string", "three"}, {"new_string", "3\n4"}});
    EXPECT_EQ(read_file(ws.at("w.txt")), "1\r\n2\r\n3\r\n4\r\n");
}

TEST(EditFile, StaysInside)
{
    TempDir ws, outside;
    outside.write("t.txt", "secret\n");
    fs::create_symlink(outside.at("t.txt"), ws.at("link.txt"));
    Result r = run(edit_file_tool, ws, "edit_file",
                   {{"path", "link.txt"}, {"old_string", "secret"}, {"new_string", "pwned"}});
    // An edit through the link is answered as if the file were not there, and the file behind the
    // link keeps its text.
    EXPECT_EQ(r.text(), "error: no such file: link.txt");
    EXPECT_EQ(read_file(outside.at("t.txt")), "secret\n");
    ws.write("p.txt", "a\n");
    EXPECT_EQ(preview(edit_file_preview, ws, {{"path", "p.txt"}, {"old_string", "a"}, {"new_string", "b"}}),
              "--- a/p.txt\n+++ b/p.txt\n@@ -1 +1 @@\n-a\n+b\n");
    // The preview showed the change as a diff, but the file must still hold the old text.
    EXPECT_EQ(read_file(ws.at("p.txt")), "a\n");
}

// Removes regular files and nothing else. Links are refused by name, dangling ones too, so neither
// the link nor its target is lost.
TEST(DeleteFile, MessagesAndDiff)
{
    TempDir ws, outside;
    ws.write("d.txt", "x\ny\n");
    fs::create_directory(ws.at("dir"));
    outside.write("o.txt", "o");
    fs::create_symlink(outside.at("o.txt"), ws.at("link"));
    fs::create_symlink("missing-target", ws.at("dangling"));
    ASSERT_EQ(mkfifo(ws.at("fifo").c_str(), 0600), 0);
    struct Case {
        Args args;
        std::string want;
    } cases[] = {
        {{}, "error: missing path"},
        {{{"path", "link"}}, "error: link is a symlink; not deleted"},
        {{{"path", "dangling"}}, "error: dangling is a symlink; not deleted"},
        {{{"path", "dir"}}, "error: dir is a directory (delete_file only removes files)"},
        {{{"path", "none.txt"}}, "error: no such file: none.txt"},
        {{{"path", "fifo"}}, "error: no such file: fifo"},
        {{{"path", "../x"}}, "error: path outside workspace: ../x"},
    };
    for (auto &c : cases) {
        EXPECT_EQ(run(delete_file_tool, ws, "delete_file", c.args).text(), c.want);
        // Starts at 0 so that the -1 expected below must come from the call.
        int rc = 0;
        // The preview has one message for all these cases; the precise reason comes from the tool
        // itself.
        EXPECT_EQ(preview(delete_file_preview, ws, c.args, &rc), "error: no such file");
        EXPECT_EQ(rc, -1);
    }
    EXPECT_TRUE(fs::exists(outside.at("o.txt")));
    EXPECT_EQ(preview(delete_file_preview, ws, {{"path", "d.txt"}}),
              "delete d.txt (4 bytes)\n--- a/d.txt\n+++ b/d.txt\n@@ -1,2 +0,0 @@\n-x\n-y\n");
    EXPECT_TRUE(fs::exists(ws.at("d.txt")));
    // The result carries the removed lines as a diff, so the content can still be seen after the
    // file is gone. "x\ny\n" makes the 4 bytes.
    EXPECT_EQ(run(delete_file_tool, ws, "delete_file", {{"path", "d.txt"}}).text(),
              "deleted d.txt (4 bytes)\n--- a/d.txt\n+++ b/d.txt\n@@ -1,2 +0,0 @@\n-x\n-y\n");
    EXPECT_FALSE(fs::exists(ws.at("d.txt")));
}

// A move must not overwrite, follow a link at either end, or leave the workspace.
TEST(MoveFile, MessagesAndMoves)
{
    TempDir ws, outside;
    ws.write("a.txt", "a");
    ws.write("b.txt", "b");
    fs::create_symlink("a.txt", ws.at("ln"));
    fs::create_directory_symlink(outside.path(), ws.at("out"));
    // A dangling destination looks free to a check that follows links. The target name is verified
    // below not to appear.
    fs::create_symlink("made-by-the-move.txt", ws.at("dang"));
    struct Case {
        Args args;
        std::string want;
    } cases[] = {
        {{{"from", "a.txt"}}, "error: need from and to"},
        {{{"from", "a.txt"}, {"to", "dang"}}, "error: destination outside workspace: dang"},
        {{{"from", "ln"}, {"to", "c.txt"}}, "error: ln is a symlink"},
        {{{"from", "none"}, {"to", "c.txt"}}, "error: no such file: none"},
        {{{"from", "a.txt"}, {"to", "b.txt"}}, "error: destination exists: b.txt"},
        {{{"from", "a.txt"}, {"to", "out/a.txt"}}, "error: destination outside workspace: out/a.txt"},
        {{{"from", "a.txt"}, {"to", "../a.txt"}}, "error: destination outside workspace: ../a.txt"},
    };
    // All of these fail, so a.txt and b.txt are still in place for the previews and the real move
    // that follow.
    for (auto &c : cases)
        EXPECT_EQ(run(move_file_tool, ws, "move_file", c.args).text(), c.want);
    EXPECT_FALSE(fs::exists(outside.at("a.txt")));
    EXPECT_FALSE(fs::exists(ws.at("made-by-the-move.txt")));
    int rc = -1;
    EXPECT_EQ(preview(move_file_preview, ws, {{"from", "a.txt"}, {"to", "new/dir/a.txt"}}, &rc),
              "move a.txt → new/dir/a.txt\n");
    EXPECT_EQ(rc, 0);
    // The missing parents new/dir are accepted by the preview but not created; that is left to the
    // move.
    EXPECT_FALSE(fs::exists(ws.at("new")));
    EXPECT_EQ(preview(move_file_preview, ws, {{"from", "a.txt"}, {"to", "b.txt"}}, &rc),
              "error: destination exists: b.txt");
    EXPECT_EQ(rc, -1);
    // The same arguments as the first preview. Now the parents are made, and the source must be
    // gone afterwards.
    Result r = run(move_file_tool, ws, "move_file", {{"from", "a.txt"}, {"to", "new/dir/a.txt"}});
    EXPECT_EQ(r.text(), "moved a.txt → new/dir/a.txt");
    EXPECT_EQ(r.r.is_error, 0);
    EXPECT_EQ(read_file(ws.at("new/dir/a.txt")), "a");
    EXPECT_FALSE(fs::exists(ws.at("a.txt")));
}

// The path may be relative to the workspace or absolute. A missing name inside a good workspace is
// no link, so the answer is 0.
TEST(FsIsLink, Table)
{
    TempDir ws;
    ws.write("f", "");
    fs::create_symlink("f", ws.at("l"));
    EXPECT_EQ(fs_is_link(ws.path().c_str(), "l"), 1);
    EXPECT_EQ(fs_is_link(ws.path().c_str(), ws.at("l").c_str()), 1);
    EXPECT_EQ(fs_is_link(ws.path().c_str(), "f"), 0);
    EXPECT_EQ(fs_is_link(ws.path().c_str(), "missing"), 0);
    // When the workspace itself cannot be reached nothing can be checked, and the answer is 1:
    // callers that refuse links then refuse this as well.
    EXPECT_EQ(fs_is_link("/nonexistent/kiv", "f"), 1);
}
