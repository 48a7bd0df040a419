#include "foundation/proc.h"
#include "foundation/thread.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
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

// A character cut at the very end, by `head -c` or by the cap, does not make
// the rest of the output look like another encoding.
TEST(ShellRun, ACutAtTheEndKeepsTheEncodingOfTheRest)
{
    ShellEnv env;
    std::string e_line;
    for (int i = 0; i < 13333; i++)
        e_line += "\xc3\xa9\n";
    Out u;
    ASSERT_EQ(shell_run(nullptr, "printf a; yes \xc3\xa9 | head -c 40000", 0, &u.o), 0);
    EXPECT_TRUE(u.text() == "a" + e_line) << u.text().substr(0, 40);   // the cut lead byte is dropped

    // "你好" in GBK; a cap of 4k+3 bytes cuts the last pair after its lead
    // byte, where a cut back to a UTF-8 boundary would leave the pair before
    // it split too.
    std::string ni_hao;
    for (int i = 0; i < 250; i++)
        ni_hao += "\xe4\xbd\xa0\xe5\xa5\xbd";
    Out g;
    ASSERT_EQ(shell_run(nullptr, "i=0; while [ $i -lt 300 ]; do printf '\\304\\343\\272\\303'; i=$((i+1)); done",
                        1003, &g.o), 0);
    EXPECT_TRUE(g.text() == ni_hao + "\xe4\xbd\xa0" + kTruncNote) << g.text().substr(0, 40);
}

TEST(ShellRun, MissingProgramOrShellIs127)
{
    ShellEnv env;
    Out o;
    const char *argv[] = {"kiv-no-such-program", "x", nullptr};
    ASSERT_EQ(proc_run_capture(nullptr, argv, 0, &o.o, nullptr, nullptr), 0);
    EXPECT_EQ(o.text(), "kiv-no-such-program: command not found\n");
    EXPECT_EQ(o.o.exit_code, 127);

    ScopedEnv sh("KIV_SHELL", "/nonexistent/busybox");
    Out s;
    ASSERT_EQ(shell_run(nullptr, "echo hi", 0, &s.o), 0);
    EXPECT_EQ(s.text(), "/nonexistent/busybox: command not found\n");
    EXPECT_EQ(s.o.exit_code, 127);

    Out n;
    EXPECT_EQ(proc_run_capture(nullptr, nullptr, 0, &n.o, nullptr, nullptr), -1);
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
    ASSERT_EQ(proc_run_capture(nullptr, argv, 0, &o.o, nullptr, nullptr), 0);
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

// Zombie children of this process whose command line held marker would
// show as "(sleep)" in stat; count them by name and parent instead.
int zombie_children_named(const char *comm)
{
    int n = 0;
    std::string self = std::to_string(getpid());
    for (const auto &e : std::filesystem::directory_iterator("/proc")) {
        std::string name = e.path().filename().string();
        if (name.empty() || name[0] < '1' || name[0] > '9')
            continue;
        std::string stat = kivtest::read_file(e.path().string() + "/stat");
        size_t rp = stat.rfind(')');
        if (rp == std::string::npos || rp + 2 >= stat.size() || stat[rp + 2] != 'Z')
            continue;
        if (stat.find(std::string("(") + comm + ")") == std::string::npos)
            continue;
        if (stat.compare(rp + 4, self.size() + 1, self + " ") == 0)
            n++;
    }
    return n;
}

// Leaving the session and clearing the environment (setsid -f env -i) keeps
// neither the group, the session nor the mark; the process still goes with
// the job, also from a job that is itself long gone by then, and nothing it
// leaves as a zombie stays with the agent.
TEST(ShellRun, ProcessesThatLeaveTheSessionAndClearTheEnvironmentAreStopped)
{
    ShellEnv env;
    ASSERT_EQ(proc_become_subreaper(), 0);
    struct Case {
        const char *cmd;
        const char *marker;
    } cases[] = {
        {"setsid -f env -i sleep 29531; echo started", "sleep 29531"},
        {"setsid -f env -i sleep 29532 </dev/null >/dev/null 2>&1; sleep 0.3; echo started", "sleep 29532"},
        {"python3 -c 'import os\n"
         "if os.fork(): os._exit(0)\n"
         "os.setsid()\n"
         "if os.fork(): os._exit(0)\n"
         "os.execve(\"/bin/sleep\", [\"sleep\", \"29533\"], {})' </dev/null >/dev/null 2>&1; sleep 0.3; echo started",
         "sleep 29533"},
    };
    for (const Case &c : cases) {
        Out o;
        ASSERT_EQ(shell_run(nullptr, c.cmd, 0, &o.o), 0) << c.cmd;
        EXPECT_EQ(o.text(), std::string("started\n") + kBgNote) << c.cmd;
        EXPECT_EQ(kivtest::live_processes_with(c.marker), 0) << c.cmd;
    }
    EXPECT_EQ(zombie_children_named("sleep"), 0);
    // Work that ends by itself before the run does is reaped too.
    Out o;
    ASSERT_EQ(shell_run(nullptr, "setsid -f env -i true; sleep 0.4; echo done", 0, &o.o), 0);
    EXPECT_EQ(o.text(), "done\n");
    EXPECT_EQ(zombie_children_named("true"), 0);
}

// The same for an ordinary user, who reads the tags of its own processes.
TEST(ShellRun, AnOrdinaryUsersDetachedProcessesAreStoppedToo)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to become another user";
    ShellEnv env;
    std::string got = kivtest::in_child([]() -> std::string {
        if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
            return "cannot become nobody";
        if (proc_become_subreaper() != 0)
            return "no subreaper";
        Out o;
        if (shell_run(nullptr, "setsid -f env -i sleep 29541; echo started", 0, &o.o) != 0)
            return "run failed";
        return o.text() + std::to_string(kivtest::live_processes_with("sleep 29541")) + " " +
               std::to_string(zombie_children_named("sleep"));
    });
    EXPECT_EQ(got, std::string("started\n") + kBgNote + "0 0");
}

// A process the runner cannot tell from others (no mark, no tag, a session
// of its own) is not reported as stopped when it was not.
TEST(ShellRun, TheStoppedNoteNeedsSomethingStopped)
{
    ShellEnv env;
    ASSERT_EQ(proc_become_subreaper(), 0);
    Out o;
    ASSERT_EQ(shell_run(nullptr,
                        "setsid -f env -i prlimit --locks=unlimited sleep 29534 </dev/null >/dev/null 2>&1; "
                        "sleep 0.3; echo started",
                        0, &o.o), 0);
    EXPECT_EQ(o.text(), "started\n");
    // The leftover came back to this process (the subreaper): ended by its id.
    int ended = 0;
    std::string self = std::to_string(getpid());
    for (const auto &e : std::filesystem::directory_iterator("/proc")) {
        std::string name = e.path().filename().string();
        if (name.empty() || name[0] < '1' || name[0] > '9')
            continue;
        std::string cmd = kivtest::read_file(e.path().string() + "/cmdline");
        std::string stat = kivtest::read_file(e.path().string() + "/stat");
        size_t rp = stat.rfind(')');
        if (cmd != std::string("sleep\0" "29534\0", 12) || rp == std::string::npos ||
            stat.compare(rp + 4, self.size() + 1, self + " ") != 0)
            continue;
        pid_t pid = static_cast<pid_t>(std::stol(name));
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        ended++;
    }
    EXPECT_EQ(ended, 1);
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
        ProcConfine c{fd, "[kiv: sandbox unavailable; command not run]\n", 0, nullptr, 0};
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

// A value set after start lives outside the start-up block: it is removed,
// and the library's copy is left alone (setting it again still works).
TEST(ProcEnvWipe, RemovesAValueSetLater)
{
    ASSERT_EQ(setenv("KIV_TEST_WIPE", "abc", 1), 0);
    proc_env_wipe("KIV_TEST_WIPE");
    EXPECT_EQ(getenv("KIV_TEST_WIPE"), nullptr);
    ASSERT_EQ(setenv("KIV_TEST_WIPE", "abc", 1), 0);
    EXPECT_STREQ(getenv("KIV_TEST_WIPE"), "abc");
    unsetenv("KIV_TEST_WIPE");
    proc_env_wipe(nullptr);
    proc_env_wipe("A=B");
}
