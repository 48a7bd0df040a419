#include "foundation/proc.h"
#include "foundation/thread.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using kivtest::ScopedEnv;
using kivtest::TempDir;

namespace {

const char kTruncNote[] = "\n...(output truncated)\n";
const char kBgNote[] = "\n[kiv: background processes left running were stopped]\n";

struct Out {
    ProcOutput o{};
    ~Out() { proc_output_free(&o); }
    std::string text() const { return std::string(o.data ? o.data : "", o.len); }
};

// Live (not zombie) processes whose command line holds marker.
double ms_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

struct ShellEnv {
    // Every test runs the real busybox shell, found along PATH.
    ScopedEnv shell{"KIV_SHELL", std::nullopt};
    ScopedEnv exe{"KIV_EXE_DIR", "/nonexistent-kiv-exe-dir"};
    ScopedEnv timeout{"KIV_SHELL_TIMEOUT", std::nullopt};
};

} // namespace

TEST(ShellRun, OrdinaryCommandsGiveTheirOutputAndExitCode)
{
    ShellEnv env;
    struct Case {
        const char *cmd;
        std::string out;
        int code;
    } cases[] = {
        {"echo hello", "hello\n", 0},
        {"exit 3", "", 3},
        {"echo out; echo err >&2; exit 5", "out\nerr\n", 5},
        {"printf 'a\\000b'", std::string("a\0b", 3), 0},
        {"cat", "", 0},                       // standard input is the null device
        {"kill -9 $$", "", 128 + 9},          // killed by a signal
        {"kill -PIPE $$; echo survived", "", 128 + SIGPIPE},  // SIGPIPE is default again
    };
    signal(SIGPIPE, SIG_IGN);  // as in the agent
    for (const Case &c : cases) {
        Out o;
        ASSERT_EQ(shell_run(nullptr, c.cmd, 0, &o.o), 0) << c.cmd;
        EXPECT_EQ(o.text(), c.out) << c.cmd;
        EXPECT_EQ(o.o.exit_code, c.code) << c.cmd;
        EXPECT_EQ(o.o.data[o.o.len], '\0');
    }
    signal(SIGPIPE, SIG_DFL);
}

TEST(ShellRun, RunsInTheGivenFolderAndFailsForAMissingOne)
{
    ShellEnv env;
    TempDir d;
    Out o;
    ASSERT_EQ(shell_run(d.path().c_str(), "pwd", 0, &o.o), 0);
    EXPECT_EQ(o.text(), d.path() + "\n");
    Out m;
    EXPECT_EQ(shell_run(d.at("missing").c_str(), "pwd", 0, &m.o), -1);
    EXPECT_EQ(m.o.data, nullptr);
}

TEST(ShellRun, OnlyTheStandardDescriptorsReachTheChild)
{
    ShellEnv env;
    TempDir d;
    std::string marker = d.write("leak-marker", "x");
    int leak = open(marker.c_str(), O_RDONLY);  // not close-on-exec on purpose
    ASSERT_GE(leak, 3);
    Out o;
    ASSERT_EQ(shell_run(nullptr, "ls -l /proc/$$/fd/", 0, &o.o), 0);
    close(leak);
    EXPECT_EQ(o.o.exit_code, 0);
    EXPECT_NE(o.text().find(" 0 -> /dev/null"), std::string::npos) << o.text();
    EXPECT_EQ(o.text().find("leak-marker"), std::string::npos) << o.text();
}

TEST(ShellRun, CapKeepsExactlyTheCapAndNotesTheCut)
{
    ShellEnv env;
    // 300000 bytes through a 1000-byte cap: the child must never block on the pipe.
    Out o;
    ASSERT_EQ(shell_run(nullptr, "yes 0123456789 | head -c 300000; exit 4", 1000, &o.o), 0);
    std::string t = o.text();
    ASSERT_EQ(t.size(), 1000 + strlen(kTruncNote));
    EXPECT_EQ(t.substr(0, 11), "0123456789\n");
    EXPECT_EQ(t.substr(1000), kTruncNote);
    EXPECT_EQ(o.o.exit_code, 4);

    Out big;
    ASSERT_EQ(shell_run(nullptr, "yes 0123456789 | head -c 600000", 0, &big.o), 0);
    EXPECT_EQ(big.o.len, 524288 + strlen(kTruncNote));

    Out exact;
    ASSERT_EQ(shell_run(nullptr, "printf 12345", 5, &exact.o), 0);
    EXPECT_EQ(exact.text(), "12345");
}

TEST(ShellRun, CutNeverSplitsAUtf8Sequence)
{
    ShellEnv env;
    Out o;
    ASSERT_EQ(shell_run(nullptr, "printf 'a\\303\\251b'", 2, &o.o), 0);
    EXPECT_EQ(o.text(), std::string("a") + kTruncNote);
}

TEST(ShellRun, OutputInAnotherEncodingArrivesAsUtf8)
{
    ShellEnv env;
    Out o;
    // "中文" in GBK is re-decoded; UTF-8 output stays as it is.
    ASSERT_EQ(shell_run(nullptr, "printf '\\326\\320\\316\\304'", 0, &o.o), 0);
    EXPECT_EQ(o.text(), "\xe4\xb8\xad\xe6\x96\x87");
    Out u;
    ASSERT_EQ(shell_run(nullptr, "printf '\\344\\270\\255'", 0, &u.o), 0);
    EXPECT_EQ(u.text(), "\xe4\xb8\xad");
}

TEST(ShellRun, MissingProgramOrShellIs127)
{
    ShellEnv env;
    Out o;
    const char *argv[] = {"kiv-no-such-program", "x", nullptr};
    ASSERT_EQ(proc_run(nullptr, argv, 0, &o.o), 0);
    EXPECT_EQ(o.text(), "kiv-no-such-program: command not found\n");
    EXPECT_EQ(o.o.exit_code, 127);

    ScopedEnv sh("KIV_SHELL", "/nonexistent/busybox");
    Out s;
    ASSERT_EQ(shell_run(nullptr, "echo hi", 0, &s.o), 0);
    EXPECT_EQ(s.text(), "/nonexistent/busybox: command not found\n");
    EXPECT_EQ(s.o.exit_code, 127);

    Out n;
    EXPECT_EQ(proc_run(nullptr, nullptr, 0, &n.o), -1);
    EXPECT_EQ(shell_run(nullptr, "true", 0, nullptr), -1);
}

TEST(ShellRun, ShellChoiceAndItsArgumentVector)
{
    ShellEnv env;
    TempDir d;
    // A stand-in shell that prints its arguments.
    std::string script = "#!/bin/sh\nfor a; do printf '[%s]' \"$a\"; done\n";
    std::string plain = d.write("bin/mysh", script);
    std::string bb = d.write("bin/busybox", script);
    chmod(plain.c_str(), 0755);
    chmod(bb.c_str(), 0755);
    char buf[4096];
    {
        ScopedEnv sh("KIV_SHELL", plain);
        ASSERT_EQ(shell_path(buf, sizeof buf), 0);
        EXPECT_EQ(std::string(buf), plain);
        Out o;
        ASSERT_EQ(shell_run(nullptr, "echo hi", 0, &o.o), 0);
        EXPECT_EQ(o.text(), "[-c][echo hi]");
    }
    {
        // busybox beside the program: "sh" goes first.
        ScopedEnv exe("KIV_EXE_DIR", d.at("bin"));
        ASSERT_EQ(shell_path(buf, sizeof buf), 0);
        EXPECT_EQ(std::string(buf), bb);
        Out o;
        ASSERT_EQ(shell_run(nullptr, "echo hi", 0, &o.o), 0);
        EXPECT_EQ(o.text(), "[sh][-c][echo hi]");
    }
    ASSERT_EQ(shell_path(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "busybox");
    EXPECT_EQ(shell_path(buf, 1), -1);
    EXPECT_EQ(shell_path(nullptr, 10), -1);
}

TEST(ProcRun, ArgumentsReachTheChildUnchanged)
{
    ShellEnv env;
    const char *argv[] = {"busybox", "printf", "%s|", "a b", "\"q\"", "tail\\\\", "", "t\tn\nx", nullptr};
    Out o;
    ASSERT_EQ(proc_run(nullptr, argv, 0, &o.o), 0);
    EXPECT_EQ(o.text(), "a b|\"q\"|tail\\\\||t\tn\nx|");
    EXPECT_EQ(o.o.exit_code, 0);
}

TEST(ProcRun, EnvironmentOverridesSetReplaceAndRemove)
{
    ShellEnv env;
    ScopedEnv a("KIVT_A", "parent");
    ScopedEnv gone("KIVT_GONE", "still here");
    ScopedEnv lower("kivt_a", "lower");
    const char *ov[] = {"KIVT_A=1", "KIVT_NEW=n", "KIVT_A=2", "KIVT_GONE", nullptr};
    Out o;
    ASSERT_EQ(shell_run_as(nullptr, "echo \"$KIVT_A ${KIVT_GONE-unset} $KIVT_NEW $kivt_a\"", 0, &o.o, nullptr, ov), 0);
    EXPECT_EQ(o.text(), "2 unset n lower\n");
    Out e;
    ASSERT_EQ(shell_run(nullptr, "env | grep -c '^KIVT_A='", 0, &e.o), 0);
    EXPECT_EQ(e.text(), "1\n");
}

TEST(ShellRun, TimeoutKillsTheWholeJob)
{
    ShellEnv env;
    ScopedEnv t("KIV_SHELL_TIMEOUT", "2");
    auto t0 = std::chrono::steady_clock::now();
    Out o;
    ASSERT_EQ(shell_run(nullptr, "echo start; sleep 00010; echo never", 0, &o.o), 0);
    double ms = ms_since(t0);
    EXPECT_GE(ms, 1900);
    EXPECT_LT(ms, 4000);
    EXPECT_EQ(o.o.exit_code, 124);
    EXPECT_EQ(o.text(), "start\n\n[kiv: killed after 2s timeout]\n");
    EXPECT_EQ(kivtest::live_processes_with("sleep 00010"), 0);
}

TEST(ShellRun, TimeoutAlsoEndsAChildThatClosedItsOutput)
{
    ShellEnv env;
    ScopedEnv t("KIV_SHELL_TIMEOUT", "1");
    auto t0 = std::chrono::steady_clock::now();
    Out o;
    ASSERT_EQ(shell_run(nullptr, "exec >/dev/null 2>&1; sleep 00012", 0, &o.o), 0);
    EXPECT_LT(ms_since(t0), 3000);
    EXPECT_EQ(o.o.exit_code, 124);
    EXPECT_EQ(kivtest::live_processes_with("sleep 00012"), 0);
}

TEST(ShellRun, BackgroundProcessHoldingThePipeIsStopped)
{
    ShellEnv env;
    auto t0 = std::chrono::steady_clock::now();
    Out o;
    ASSERT_EQ(shell_run(nullptr, "sleep 31337 & echo started; exit 6", 0, &o.o), 0);
    double ms = ms_since(t0);
    EXPECT_GE(ms, 900);
    EXPECT_LT(ms, 3000);
    EXPECT_EQ(o.text(), std::string("started\n") + kBgNote);
    EXPECT_EQ(o.o.exit_code, 6);
    EXPECT_EQ(kivtest::live_processes_with("sleep 31337"), 0);
}

TEST(ShellRun, BackgroundProcessWithRedirectedOutputIsStopped)
{
    ShellEnv env;
    auto t0 = std::chrono::steady_clock::now();
    Out o;
    ASSERT_EQ(shell_run(nullptr, "sleep 31338 >/dev/null 2>&1 & echo started", 0, &o.o), 0);
    // Only a bound against waiting for the sleep: on a loaded machine the
    // half-second look for live members can take over a second.
    EXPECT_LT(ms_since(t0), 5000);
    EXPECT_EQ(o.text(), std::string("started\n") + kBgNote);
    EXPECT_EQ(o.o.exit_code, 0);
    EXPECT_EQ(kivtest::live_processes_with("sleep 31338"), 0);
}

TEST(ShellRun, BackgroundProcessInAGroupOfItsOwnIsStopped)
{
    ShellEnv env;
    Out o;
    ASSERT_EQ(shell_run(nullptr,
                        "python3 -c 'import os, time; os.setpgid(0, 0); time.sleep(30)' 31344 >/dev/null 2>&1 & "
                        "sleep 0.3; echo started",
                        0, &o.o), 0);
    EXPECT_EQ(o.text(), std::string("started\n") + kBgNote);
    EXPECT_EQ(kivtest::live_processes_with("31344"), 0);
}

// A daemon leaves the job's group and session; it is still the job's and
// ends with the call. A mark the agent itself inherited selects nothing.
TEST(ShellRun, ProcessesInASessionOfTheirOwnAreStopped)
{
    ShellEnv env;
    ScopedEnv stale{"KIV_JOB_0000000001", "1"};
    struct Case {
        const char *cmd;
        const char *marker;
    } cases[] = {
        {"setsid sh -c 'sleep 29517' </dev/null >/dev/null 2>&1 & sleep 0.3; echo started", "sleep 29517"},
        {"python3 -c 'import os, time\n"
         "if os.fork(): os._exit(0)\n"
         "os.setsid()\n"
         "if os.fork(): os._exit(0)\n"
         "time.sleep(30)' 29518 </dev/null >/dev/null 2>&1; sleep 0.3; echo started",
         "29518"},
    };
    for (const Case &c : cases) {
        Out o;
        ASSERT_EQ(shell_run(nullptr, c.cmd, 0, &o.o), 0) << c.cmd;
        EXPECT_EQ(o.text(), std::string("started\n") + kBgNote) << c.cmd;
        EXPECT_EQ(kivtest::live_processes_with(c.marker), 0) << c.cmd;
    }
    Out o;
    ASSERT_EQ(shell_run(nullptr, "env | grep -c '^KIV_JOB_'; env | grep -c KIV_JOB_0000000001", 0, &o.o), 0);
    EXPECT_EQ(o.text(), "1\n0\n");
}

TEST(ShellRun, ShortLivedBackgroundWorkEndsWithoutANote)
{
    ShellEnv env;
    Out o;
    ASSERT_EQ(shell_run(nullptr, "(sleep 0.1; echo late) & echo early", 0, &o.o), 0);
    EXPECT_EQ(o.text(), "early\nlate\n");
}

TEST(ShellRun, CancelFromAnotherThreadEndsTheRunWith130)
{
    ShellEnv env;
    int flag = 0;
    plat_set_cancel_flag(&flag);
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        __atomic_store_n(&flag, 1, __ATOMIC_SEQ_CST);
    });
    auto t0 = std::chrono::steady_clock::now();
    Out o;
    int rc = shell_run(nullptr, "echo go; sleep 00013", 0, &o.o);
    double ms = ms_since(t0);
    canceller.join();
    plat_set_cancel_flag(nullptr);
    ASSERT_EQ(rc, 0);
    EXPECT_GE(ms, 250);
    EXPECT_LT(ms, 2000);
    EXPECT_EQ(o.o.exit_code, 130);
    EXPECT_EQ(o.text(), "go\n\n[kiv: cancelled]\n");
    EXPECT_EQ(kivtest::live_processes_with("sleep 00013"), 0);
}

TEST(ShellRun, ParallelRunsKeepTheirOwnOutput)
{
    ShellEnv env;
    std::vector<std::string> got(4);
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; i++)
        ts.emplace_back([i, &got] {
            Out o;
            std::string cmd = "for n in 1 2 3; do echo " + std::to_string(i) + "; sleep 0.05; done";
            if (shell_run(nullptr, cmd.c_str(), 0, &o.o) == 0)
                got[i] = o.text();
        });
    for (auto &t : ts)
        t.join();
    for (int i = 0; i < 4; i++) {
        std::string n = std::to_string(i) + "\n";
        EXPECT_EQ(got[i], n + n + n);
    }
}

TEST(ProcCreate, ConfinementThatCannotApplyRunsNothing)
{
    ShellEnv env;
    TempDir d;
    int bogus = open("/dev/null", O_RDONLY | O_CLOEXEC);
    for (int fd : {bogus, -1}) {
        ProcConfine c{fd, "[kiv: sandbox unavailable; command not run]\n", 0, nullptr};
        Out o;
        ASSERT_EQ(shell_run_as(d.path().c_str(), "touch made", 0, &o.o, &c, nullptr), 0);
        EXPECT_EQ(o.o.exit_code, 126);
        EXPECT_EQ(o.text(), "[kiv: sandbox unavailable; command not run]\n");
        EXPECT_FALSE(kivtest::file_exists(d.at("made")));
    }
    close(bogus);
}

TEST(ProcOutputFree, AcceptsNullAndClears)
{
    proc_output_free(nullptr);
    ProcOutput o{static_cast<char *>(malloc(4)), 3, 0};
    proc_output_free(&o);
    EXPECT_EQ(o.data, nullptr);
    EXPECT_EQ(o.len, 0u);
}
