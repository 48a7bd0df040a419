/*
 * Checks the shell tool at two levels: shell_clean_output on fixed byte strings, and
 * run_shell_tool on real commands in a temporary workspace. The first group pins how terminal
 * output is rewritten, folded and cut to a head and a tail; the second shows that the tool applies
 * the same cleaning and reports exit codes, errors and sandbox limits. The fixture's run() fills a
 * ToolEnv for one call, while the error and sandbox tests build theirs by hand.
 */
#include "builtins/run_shell.h"

#include "foundation/sandbox.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "test_support.h"
#include "tool_test_util.h"

using kivtest::ScopedEnv;
using kivtest::TempDir;
using tooltest::Call;
using tooltest::Result;

namespace {

// The result is a malloc'ed buffer with its length in n, and is freed here. Building the string
// from n keeps any zero byte visible to the comparison.
std::string clean(const std::string &in)
{
    size_t n = 0;
    char *p = shell_clean_output(in.data(), in.size(), &n);
    EXPECT_NE(p, nullptr);
    std::string s(p ? p : "", n);
    free(p);
    return s;
}

std::string numbered(int from, int to)
{
    std::string s;
    for (int i = from; i <= to; i++)
        s += std::to_string(i) + "\n";
    return s;
}

// Holds the two shell settings unset while a test runs, so that the caller's environment does not
// choose the shell or the timeout.
struct Shell : ::testing::Test {
    ScopedEnv shell{"KIV_SHELL", std::nullopt};
    ScopedEnv timeout{"KIV_SHELL_TIMEOUT", std::nullopt};
    TempDir ws;

    // A return of 0 means that the tool itself ran. The command's exit code is in r.r.is_error, so
    // a failing command still passes the check here.
    Result run(const std::string &cmd, uint32_t full = 1, const char *arg = "cmd")
    {
        Call c("run_shell", {{arg, cmd}});
        ToolEnv env = {};
        env.workspace = ws.path().c_str();
        env.full_profile = full;
        Result r;
        EXPECT_EQ(run_shell_tool(&env, c.get(), &r.r), 0);
        return r;
    }
};

} // namespace

TEST(ShellClean, LineRewrites)
{
    // In the backspace case the two \b take away c and b, which leaves aX; the \b at the start of
    // the next line has nothing to remove and does not reach back over the line feed.
    struct Case {
        const char *name;
        std::string in, want;
    } cases[] = {
        {"empty", "", ""},
        {"progress bar", "10%\r50%\r100%\n", "100%\n"},
        {"crlf", "a\r\nb\r\n", "a\nb\n"},
        {"double cr end", "a\r\r\n", "a\n"},
        {"backspace", "abc\b\bX\n\bq\n", "aX\nq\n"},
        {"colour", "\x1b[1;31mred\x1b[0m plain\n", "red plain\n"},
        {"csi cut by line end", "ok\x1b[12\nnext\n", "ok\nnext\n"},
        {"osc bel", "\x1b]0;title\x07text\n", "text\n"},
        {"osc st", "\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\\n", "link\n"},
        {"osc unterminated", "a\x1b]0;never\nb\n", "a\nb\n"},
        {"other escape", "a\x1b" "7b\x1b\n", "ab\n"},
        {"controls", std::string("t\tx\x01\x7f\xc3\xa9") + "\x00" + "z\n", "t\tx\x7f\xc3\xa9z\n"},
        {"no final newline", "a\nb", "a\nb"},
        {"two repeats stay", "x\nx\ny\n", "x\nx\ny\n"},
        {"three fold", "x\nx\nx\ny\n", "x\n… (previous line repeated 2 more times)\ny\n"},
    };
    for (auto &c : cases)
        EXPECT_EQ(clean(c.in), c.want) << c.name;
}

TEST(ShellClean, HeadAndTail)
{
    // 500 distinct lines: the first 80 and the last 120.
    EXPECT_EQ(clean(numbered(1, 500)), numbered(1, 80) + "… 300 lines omitted …\n" + numbered(381, 500));
    // 220 lines are kept whole; 221 are cut.
    EXPECT_EQ(clean(numbered(1, 220)), numbered(1, 220));
    // The 200 lines shown are the 80 of the head and the 120 of the tail, so one line over the
    // limit leaves out 21 at once.
    EXPECT_EQ(clean(numbered(1, 221)), numbered(1, 80) + "… 21 lines omitted …\n" + numbered(102, 221));
    // 30 lines of 2000 bytes: the head fills the budget, the tail is empty.
    std::string in, want;
    // With its line feed a line takes 2001 bytes, so the 20 that are kept come to 40020 bytes.
    for (int i = 0; i < 30; i++) {
        std::string l = std::to_string(i) + std::string(2000 - std::to_string(i).size(), 'x');
        in += l + "\n";
        if (i < 20)
            want += l + "\n";
    }
    EXPECT_EQ(clean(in), want + "… 10 lines omitted …\n");
    // A folded run counts all its lines as omitted.
    std::string runs = numbered(1, 100);
    // 100 + 50 + 200 makes 350 lines. The head ends at 80 and the tail starts at 181, so 20
    // numbers, the 50 repeats and 80 more numbers are left out: 150.
    for (int i = 0; i < 50; i++)
        runs += "same\n";
    runs += numbered(101, 300);
    std::string c = clean(runs);
    EXPECT_NE(c.find("… 150 lines omitted …\n"), std::string::npos) << c;
    EXPECT_EQ(c.substr(0, 4), "1\n2\n");
    EXPECT_EQ(c.substr(c.size() - 4), "300\n");
}

TEST(ShellClean, LongLines)
{
    // The three-byte character starts at byte 2000 and would be split by the limit, so it goes as
    // a whole: 3 + 10 bytes are reported as dropped.
    std::string l = std::string(1999, 'a') + "\xE4\xBD\xA0" + std::string(10, 'b');
    EXPECT_EQ(clean(l + "\n"), std::string(1999, 'a') + " … [+13 bytes]\n");
    EXPECT_EQ(clean(l), std::string(1999, 'a') + " … [+13 bytes]");
    std::string exact(2000, 'c');
    EXPECT_EQ(clean(exact + "\n"), exact + "\n");
}

TEST_F(Shell, OutputIsCleaned)
{
    Result r = run("seq 1 500");
    EXPECT_EQ(r.r.is_error, 0);
    EXPECT_EQ(r.text(), numbered(1, 80) + "… 300 lines omitted …\n" + numbered(381, 500));
    r = run("yes x | head -50");
    EXPECT_EQ(r.text(), "x\n… (previous line repeated 49 more times)\n");
    r = run("printf '1\\r2\\r3\\n'");
    EXPECT_EQ(r.text(), "3\n");
    r = run("printf 'no newline'");
    EXPECT_EQ(r.text(), "no newline");
}

TEST_F(Shell, ExitCodesAndRaw)
{
    Result r = run("echo out; echo err >&2; exit 3");
    EXPECT_EQ(r.r.is_error, 3);
    EXPECT_EQ(r.text(), "out\nerr\n");
    r = run("definitely-not-a-command-kiv");
    // 127 is the shell's own code for a command it cannot find.
    EXPECT_EQ(r.r.is_error, 127);
    r = run("true");
    EXPECT_EQ(r.r.is_error, 0);
    EXPECT_EQ(r.text(), "");
    // The minimal profile gets the raw output.
    r = run("printf '1\\r2\\n'", 0);
    EXPECT_EQ(r.text(), "1\r2\n");
    // The workspace is the working folder, and "command" stands in for "cmd".
    ws.write("here.txt", "");
    r = run("ls", 1, "command");
    EXPECT_EQ(r.text(), "here.txt\n");
}

TEST_F(Shell, Errors)
{
    Call none("run_shell", {});
    // An empty cmd is an error even when command holds something to run; the second name does not
    // step in for it.
    Call empty("run_shell", {{"cmd", ""}, {"command", "echo no"}});
    ToolEnv env = {};
    env.workspace = ws.path().c_str();
    for (const Call *c : {&none, &empty}) {
        Result r;
        run_shell_tool(&env, c->get(), &r.r);
        EXPECT_EQ(r.text(), "error: missing cmd");
        EXPECT_EQ(r.r.is_error, 1);
    }
    Call ok("run_shell", {{"cmd", "true"}});
    env.workspace = "/nonexistent/kiv/ws";
    Result r;
    run_shell_tool(&env, ok.get(), &r.r);
    EXPECT_EQ(r.text(), "error: bad workspace");
}

TEST_F(Shell, SandboxFlagConfinesWrites)
{
    if (sandbox_kind() == 0)
        GTEST_SKIP() << "no sandbox on this kernel";
    TempDir outside;
    // The semicolon lets the second write run whatever the first did, and the shell returns the
    // status of the last command, so is_error reports the write outside the workspace.
    Call c("run_shell", {{"cmd", "echo in > in.txt; echo out > '" + outside.at("out.txt") + "'"}});
    ToolEnv env = {};
    env.workspace = ws.path().c_str();
    env.sandbox = SHELL_SANDBOX_WORKSPACE;
    Result r;
    ASSERT_EQ(run_shell_tool(&env, c.get(), &r.r), 0);
    EXPECT_NE(r.r.is_error, 0) << r.text();
    EXPECT_TRUE(kivtest::file_exists(ws.at("in.txt")));
    EXPECT_FALSE(kivtest::file_exists(outside.at("out.txt")));
    // The same folder that took in.txt a moment ago must refuse a write under the read-only
    // setting.
    Call w("run_shell", {{"cmd", "echo again > ro.txt"}});
    env.sandbox = SHELL_SANDBOX_READONLY;
    Result ro;
    ASSERT_EQ(run_shell_tool(&env, w.get(), &ro.r), 0);
    EXPECT_NE(ro.r.is_error, 0);
    EXPECT_FALSE(kivtest::file_exists(ws.at("ro.txt")));
}
