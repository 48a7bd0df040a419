/*
 * Covers the shell time-out, the cancel flag, plat_run_parallel and the clock, local time and
 * process id calls. The time-out override and the cancel flag belong to the calling thread, so
 * tests that set them put them back before ending. The parallel tests pass structs through void
 * pointers: the workers record where and when they ran, and the caller reads that once
 * plat_run_parallel has returned. The case without threads runs in a child process.
 */
#include "foundation/thread.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

using kivtest::ScopedEnv;

TEST(Thread, ShellTimeout)
{
    // A positive override wins; otherwise the leading number in the variable counts, so "12s"
    // gives 12. Text without a number, or a negative one, gives 0. An override of -3 is still
    // returned by shell_get_timeout but does not hide the 60 from the environment.
    struct Case { int override_s; const char *env; int want; } cases[] = {
        {0, nullptr, 0}, {0, "", 0}, {0, "0", 0}, {0, "-5", 0}, {0, "abc", 0},
        {0, "60", 60}, {0, "12s", 12}, {5, "60", 5}, {5, nullptr, 5}, {-3, "60", 60},
    };
    for (auto &c : cases) {
        ScopedEnv e("KIV_SHELL_TIMEOUT", c.env ? std::optional<std::string>(c.env) : std::nullopt);
        shell_set_timeout(c.override_s);
        EXPECT_EQ(shell_get_timeout(), c.override_s);
        EXPECT_EQ(shell_timeout_seconds(), c.want) << c.override_s << " / " << (c.env ? c.env : "(unset)");
    }
    shell_set_timeout(0);
    EXPECT_EQ(shell_get_timeout(), 0);
}

TEST(Thread, CancelFlagIsPerThread)
{
    EXPECT_EQ(plat_cancel_requested(), 0);
    int flag = 0;
    // The thread keeps the address, not the value, which is why setting flag later is seen without
    // another call.
    plat_set_cancel_flag(&flag);
    EXPECT_EQ(plat_get_cancel_flag(), &flag);
    EXPECT_EQ(plat_cancel_requested(), 0);
    flag = 1;
    EXPECT_EQ(plat_cancel_requested(), 1);

    // Another thread neither sees this flag nor the time-out override.
    shell_set_timeout(7);
    // Both start at values the checks below reject, so they pass only if the new thread really
    // wrote its own.
    int *other_flag = &flag;
    int other_timeout = -1;
    std::thread([&] {
        other_flag = plat_get_cancel_flag();
        other_timeout = shell_get_timeout();
    }).join();
    EXPECT_EQ(other_flag, nullptr);
    EXPECT_EQ(other_timeout, 0);
    shell_set_timeout(0);

    // flag is a local variable, so its address must be withdrawn before the test returns.
    plat_set_cancel_flag(nullptr);
    EXPECT_EQ(plat_cancel_requested(), 0);
    EXPECT_EQ(plat_get_cancel_flag(), nullptr);
}

namespace {

// One work item: started is shared by the whole group, the other fields belong to the item.
struct Item {
    std::atomic<int> *started;
    int total;
    std::thread::id ran_on;
    bool saw_all = false;
    bool done = false;
};

void wait_for_all(void *p)
{
    auto *it = static_cast<Item *>(p);
    it->ran_on = std::this_thread::get_id();
    it->started->fetch_add(1);
    // Only items that run at the same time can all see each other start.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The deadline turns a one-after-another run into a failed saw_all instead of an endless wait.
    while (it->started->load() < it->total && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    it->saw_all = it->started->load() >= it->total;
    // The pause before done is set exposes a plat_run_parallel that returns without waiting: the
    // caller would find done still false.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    it->done = true;
}

void count_call(void *p) { static_cast<std::atomic<int> *>(p)->fetch_add(1); }

} // namespace

TEST(Thread, RunParallelRunsTogetherAndJoins)
{
    std::atomic<int> started{0};
    std::vector<Item> items(3);
    std::vector<void *> ptrs;
    for (auto &i : items) {
        i.started = &started;
        i.total = 3;
        ptrs.push_back(&i);
    }
    plat_run_parallel(wait_for_all, ptrs.data(), 3);
    std::thread::id me = std::this_thread::get_id();
    for (auto &i : items) {
        EXPECT_TRUE(i.done);   // joined before return
        EXPECT_TRUE(i.saw_all);
        EXPECT_NE(i.ran_on, me);
    }
    EXPECT_NE(items[0].ran_on, items[1].ran_on);
}

TEST(Thread, RunParallelOneItemStaysOnCaller)
{
    std::atomic<int> started{0};
    Item it;
    it.started = &started;
    it.total = 1;
    void *p = &it;
    plat_run_parallel(wait_for_all, &p, 1);
    EXPECT_TRUE(it.done);
    EXPECT_EQ(it.ran_on, std::this_thread::get_id());
}

namespace {

// order is shared without a lock, which holds only because these items are expected to run one at
// a time on the calling thread.
struct Ordered {
    std::vector<int> *order;
    int index;
    std::thread::id ran_on;
};

void record_order(void *p)
{
    auto *o = static_cast<Ordered *>(p);
    o->ran_on = std::this_thread::get_id();
    o->order->push_back(o->index);
}

// Makes every thread creation in this process fail, as when the system has
// no threads left to give.
bool refuse_threads()
{
    // Jump counts start from the following instruction. Calls from another architecture are
    // allowed at once. clone3 fails with ENOSYS; any call but clone skips 3 to the final allow.
    // For clone the flags in args[0] decide: with CLONE_THREAD it fails with EAGAIN, without it,
    // as when forking, it passes.
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        // clone3 hides its flags in memory: send the library to clone.
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone3, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EAGAIN & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog prog = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    // The order matters: without no_new_privs the kernel refuses a filter from an unprivileged
    // process.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) == 0;
}

} // namespace

// Items whose thread cannot start run on the caller, in order, and none is lost.
TEST(Thread, RunParallelWithoutThreads)
{
    // An installed filter cannot be taken off again, so it goes into a child that reports by
    // string: empty for success, otherwise the failures or the skip marker.
    std::string got = kivtest::in_child([]() -> std::string {
        if (!refuse_threads())
            return "SKIP";
        std::vector<int> order;
        std::vector<Ordered> items(3);
        std::vector<void *> ptrs;
        for (int i = 0; i < 3; i++) {
            items[static_cast<size_t>(i)] = {&order, i, {}};
            ptrs.push_back(&items[static_cast<size_t>(i)]);
        }
        plat_run_parallel(record_order, ptrs.data(), 3);
        std::string msg;
        if (order != std::vector<int>{0, 1, 2})
            msg += "wrong order or items lost\n";
        for (auto &o : items)
            if (o.ran_on != std::this_thread::get_id())
                msg += "an item ran elsewhere\n";
        return msg;
    });
    if (got == "SKIP")
        GTEST_SKIP() << "seccomp is not available";
    EXPECT_EQ(got, "");
}

TEST(Thread, RunParallelNothingToDo)
{
    std::atomic<int> n{0};
    void *p = &n;
    // A zero count, a negative count and a null array each have to return without a single call.
    plat_run_parallel(count_call, &p, 0);
    plat_run_parallel(count_call, &p, -1);
    plat_run_parallel(count_call, nullptr, 3);
    EXPECT_EQ(n.load(), 0);
}

TEST(Thread, Clock)
{
    double prev = plat_now_ms();
    for (int i = 0; i < 10000; i++) {
        double now = plat_now_ms();
        // Neighbouring readings may be equal, but time must not run backwards.
        ASSERT_GE(now, prev);
        prev = now;
    }
    double a = plat_now_ms();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    double b = plat_now_ms();
    // The lower bound leaves 1 ms for rounding. The upper one is wide enough for a busy machine,
    // yet a clock in microseconds would show about 30000 and fail.
    EXPECT_GE(b - a, 29.0);   // milliseconds, not seconds or microseconds
    EXPECT_LT(b - a, 30000.0);
}

TEST(Thread, LocalTimeAndPid)
{
    ScopedEnv tz("TZ", "UTC");
    // Makes the C library read the changed TZ, so the expected hour does not depend on the
    // machine's zone.
    tzset();
    time_t t = 86400 + 3661;   // 1970-01-02 01:01:01
    struct tm tm {};
    ASSERT_EQ(plat_localtime(&t, &tm), 0);
    // tm_year counts from 1900, so 1970 is 70.
    EXPECT_EQ(tm.tm_year, 70);
    EXPECT_EQ(tm.tm_mday, 2);
    EXPECT_EQ(tm.tm_hour, 1);
    EXPECT_EQ(tm.tm_min, 1);
    EXPECT_EQ(tm.tm_sec, 1);
    EXPECT_EQ(plat_localtime(nullptr, &tm), -1);
    EXPECT_EQ(plat_localtime(&t, nullptr), -1);
    EXPECT_EQ(plat_getpid(), static_cast<int>(getpid()));
}
