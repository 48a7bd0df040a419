/*
 * Runs real busybox children through a ProcPipes record and checks what a caller can rely on. A
 * test starts from a zeroed record, proc_spawn_piped fills in the child's pid and two pipe ends,
 * reads and writes go through them, and proc_pipes_close ends the child and resets the record. A
 * read tells bytes (above 0), end of stream (0), a time-out (-2) and failure (-1) apart. Whether a
 * process really ended is looked up among the live processes, not taken from a return code.
 */
#include "foundation/pipes.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using kivtest::TempDir;

namespace {

double ms_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// The command name in stat may itself hold spaces or brackets, so the state letter is found from
// the last ')': in "12 (cat) S 1" that is index 7 and the state is at 9. A missing stat file gives
// an empty string and counts as ended, as does a zombie.
bool alive(int pid)
{
    std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(st)), {});
    size_t rp = s.rfind(')');
    return rp != std::string::npos && rp + 2 < s.size() && s[rp + 2] != 'Z';
}

// Reads until n bytes came, the stream ended or 3 s passed.
std::string read_some(ProcPipes *pp, size_t n)
{
    std::string got;
    char buf[256];
    auto t0 = std::chrono::steady_clock::now();
    while (got.size() < n && ms_since(t0) < 3000) {
        // The short 200 ms wait lets the loop look at its own deadline again; -2 means only that
        // nothing came yet, while 0 or another error ends the loop. One read may bring more than n
        // asks for.
        int r = proc_pipes_read(pp, buf, sizeof buf, 200);
        if (r > 0)
            got.append(buf, static_cast<size_t>(r));
        else if (r != -2)
            break;
    }
    return got;
}

} // namespace

TEST(ProcPipes, EchoChildAnswersAndEndsWhenItsInputCloses)
{
    const char *argv[] = {"busybox", "cat", nullptr};
    ProcPipes pp{};
    ASSERT_EQ(proc_spawn_piped(nullptr, argv, nullptr, nullptr, &pp), 0);
    ASSERT_GT(pp.pid, 0);
    EXPECT_EQ(proc_pipes_write(&pp, "hello\n", 6), 0);
    EXPECT_EQ(read_some(&pp, 6), "hello\n");
    // Kept aside because the close sets pp.pid back to 0.
    int pid = pp.pid;
    auto t0 = std::chrono::steady_clock::now();
    proc_pipes_close(&pp);
    EXPECT_LT(ms_since(t0), 450);  // it ended by itself, not killed after 500 ms
    EXPECT_EQ(pp.pid, 0);
    EXPECT_EQ(pp.in_fd, -1);
    EXPECT_EQ(pp.out_fd, -1);
    EXPECT_FALSE(alive(pid));
}

TEST(ProcPipes, ChildIgnoringItsInputIsKilledWithEverythingItStarted)
{
    // Neither sleep reads standard input, so closing the pipe ends nothing here and the close has
    // to kill both.
    const char *argv[] = {"busybox", "sh", "-c", "sleep 31341 & sleep 31342", nullptr};
    ProcPipes pp{};
    ASSERT_EQ(proc_spawn_piped(nullptr, argv, nullptr, nullptr, &pp), 0);
    auto t0 = std::chrono::steady_clock::now();
    while (kivtest::live_processes_with("sleep 3134") < 2 && ms_since(t0) < 2000)
        usleep(10000);
    EXPECT_EQ(kivtest::live_processes_with("sleep 3134"), 2);   // and go on: the close below must run
    t0 = std::chrono::steady_clock::now();
    proc_pipes_close(&pp);
    double ms = ms_since(t0);
    // The lower bound shows that the child first got its 500 ms to end by itself, with some slack
    // for timing.
    EXPECT_GE(ms, 450);
    EXPECT_LT(ms, 2500);
    EXPECT_EQ(kivtest::live_processes_with("sleep 3134"), 0);
}

// A server that starts a helper in a session of its own with a cleared
// environment, then ends by itself when its input closes: the helper goes too.
TEST(ProcPipes, AHelperThatLeftTheSessionEndsWithItsServer)
{
    // The helper's streams go to the null device, so it holds neither pipe. The final cat keeps
    // the server running until its input closes.
    const char *argv[] = {"busybox", "sh", "-c",
                          "setsid -f env -i sleep 31351 </dev/null >/dev/null 2>&1; echo up; cat >/dev/null", nullptr};
    ProcPipes pp{};
    ASSERT_EQ(proc_spawn_piped(nullptr, argv, nullptr, nullptr, &pp), 0);
    EXPECT_EQ(read_some(&pp, 3), "up\n");
    auto t0 = std::chrono::steady_clock::now();
    // With -f, setsid forks and returns at once, so "up" can arrive before the helper has become
    // the sleep.
    while (kivtest::live_processes_with("sleep 31351") < 1 && ms_since(t0) < 2000)
        usleep(10000);
    EXPECT_EQ(kivtest::live_processes_with("sleep 31351"), 1);
    proc_pipes_close(&pp);
    EXPECT_EQ(kivtest::live_processes_with("sleep 31351"), 0);
}

TEST(ProcPipes, ReadTimesOutOnASilentChild)
{
    const char *argv[] = {"busybox", "sleep", "5", nullptr};
    ProcPipes pp{};
    ASSERT_EQ(proc_spawn_piped(nullptr, argv, nullptr, nullptr, &pp), 0);
    char buf[16];
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(proc_pipes_read(&pp, buf, sizeof buf, 200), -2);
    double ms = ms_since(t0);
    EXPECT_GE(ms, 190);
    EXPECT_LT(ms, 1000);
    t0 = std::chrono::steady_clock::now();
    // A time-out of 0 only polls: no data gives -2 without waiting.
    EXPECT_EQ(proc_pipes_read(&pp, buf, sizeof buf, 0), -2);
    EXPECT_LT(ms_since(t0), 50);
    proc_pipes_close(&pp);
}

TEST(ProcPipes, EndOfStreamReadsZero)
{
    // Output closed while the child still runs, and a child that has exited.
    const char *closes[] = {"busybox", "sh", "-c", "echo x; exec >&-; sleep 5", nullptr};
    const char *exits[] = {"busybox", "echo", "x", nullptr};
    for (const char *const *argv : {closes, exits}) {
        ProcPipes pp{};
        ASSERT_EQ(proc_spawn_piped(nullptr, argv, nullptr, nullptr, &pp), 0);
        EXPECT_EQ(read_some(&pp, 2), "x\n");
        char buf[16];
        // The wait of 2 s is shorter than the sleep of 5 s, so in the first case a 0 can only come
        // from the closed output, not from the child's exit.
        EXPECT_EQ(proc_pipes_read(&pp, buf, sizeof buf, 2000), 0);
        proc_pipes_close(&pp);
    }
}

TEST(ProcPipes, ErrorLogIsAFreshPrivateFileWithOnlyStandardError)
{
    TempDir d;
    // The old text has 25 bytes and the new log 13, so a file that was overwritten without being
    // emptied would show a leftover tail.
    std::string log = d.write("kiv-mcp.log", "old content that must go\n");
    const char *argv[] = {"busybox", "sh", "-c", "echo out; echo err >&2; echo \"$KIVT_V\" >&2", nullptr};
    const char *env[] = {"KIVT_V=from-env", nullptr};
    ProcPipes pp{};
    ASSERT_EQ(proc_spawn_piped(d.path().c_str(), argv, env, log.c_str(), &pp), 0);
    // Asking for 100 bytes when 4 are due makes read_some go on to the end of the stream, so
    // standard error text leaking into the pipe would show.
    EXPECT_EQ(read_some(&pp, 100), "out\n");
    proc_pipes_close(&pp);
    EXPECT_EQ(kivtest::read_file(log), "err\nfrom-env\n");
    struct stat st;
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A log that cannot be made: standard error shares the output pipe.
    ProcPipes p2{};
    std::string bad = d.at("no/such/dir/log");
    ASSERT_EQ(proc_spawn_piped(nullptr, argv, nullptr, bad.c_str(), &p2), 0);
    std::string both = read_some(&p2, 100);
    proc_pipes_close(&p2);
    EXPECT_NE(both.find("err\n"), std::string::npos);
}

TEST(ProcPipes, WritingToAGoneChildFailsWithoutKillingUs)
{
    signal(SIGPIPE, SIG_DFL);  // the write itself must keep SIGPIPE away
    const char *argv[] = {"busybox", "true", nullptr};
    ProcPipes pp{};
    ASSERT_EQ(proc_spawn_piped(nullptr, argv, nullptr, nullptr, &pp), 0);
    char buf[16];
    EXPECT_EQ(proc_pipes_read(&pp, buf, sizeof buf, 2000), 0);
    // The output can end a moment before the input closes: wait for the exit.
    auto t0 = std::chrono::steady_clock::now();
    // A zombie counts as ended in alive(), so this wait finishes whether or not the child has been
    // reaped.
    while (alive(pp.pid) && ms_since(t0) < 2000)
        usleep(1000);
    int rc = 0;
    // Stops at the first failure; a few tries are allowed so that one early success does not fail
    // the test.
    for (int i = 0; i < 5 && rc == 0; i++)
        rc = proc_pipes_write(&pp, "ping\n", 5);
    EXPECT_EQ(rc, -1);
    proc_pipes_close(&pp);
    EXPECT_EQ(proc_pipes_write(&pp, "x", 1), -1);
}

TEST(ProcPipes, EmptyRecordAndFailedStart)
{
    // The zeroed record holds descriptor 0, which is a real one, so the calls below must see that
    // it is empty without relying on -1.
    ProcPipes pp{};
    char buf[4];
    EXPECT_EQ(proc_pipes_read(&pp, buf, sizeof buf, 0), -1);
    EXPECT_EQ(proc_pipes_write(&pp, "x", 1), -1);
    proc_pipes_close(&pp);  // nothing to do, must not touch descriptor 0
    EXPECT_NE(fcntl(0, F_GETFD), -1);

    const char *missing[] = {"kiv-no-such-server", nullptr};
    // A program that cannot be started is reported by the spawn itself, and the record is left in
    // the same state as after a close.
    EXPECT_EQ(proc_spawn_piped(nullptr, missing, nullptr, nullptr, &pp), -1);
    EXPECT_EQ(pp.pid, 0);
    EXPECT_EQ(pp.in_fd, -1);
    const char *empty[] = {nullptr};
    EXPECT_EQ(proc_spawn_piped(nullptr, empty, nullptr, nullptr, &pp), -1);
}
