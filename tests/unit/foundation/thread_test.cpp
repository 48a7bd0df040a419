#include "foundation/thread.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

using kivtest::ScopedEnv;

TEST(Thread, ShellTimeout)
{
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
    plat_set_cancel_flag(&flag);
    EXPECT_EQ(plat_get_cancel_flag(), &flag);
    EXPECT_EQ(plat_cancel_requested(), 0);
    flag = 1;
    EXPECT_EQ(plat_cancel_requested(), 1);

    // Another thread neither sees this flag nor the time-out override.
    shell_set_timeout(7);
    int *other_flag = &flag;
    int other_timeout = -1;
    std::thread([&] {
        other_flag = plat_get_cancel_flag();
        other_timeout = shell_get_timeout();
    }).join();
    EXPECT_EQ(other_flag, nullptr);
    EXPECT_EQ(other_timeout, 0);
    shell_set_timeout(0);

    plat_set_cancel_flag(nullptr);
    EXPECT_EQ(plat_cancel_requested(), 0);
    EXPECT_EQ(plat_get_cancel_flag(), nullptr);
}

namespace {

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
    while (it->started->load() < it->total && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    it->saw_all = it->started->load() >= it->total;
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

TEST(Thread, RunParallelNothingToDo)
{
    std::atomic<int> n{0};
    void *p = &n;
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
        ASSERT_GE(now, prev);
        prev = now;
    }
    double a = plat_now_ms();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    double b = plat_now_ms();
    EXPECT_GE(b - a, 29.0);   // milliseconds, not seconds or microseconds
    EXPECT_LT(b - a, 30000.0);
}

TEST(Thread, LocalTimeAndPid)
{
    ScopedEnv tz("TZ", "UTC");
    tzset();
    time_t t = 86400 + 3661;   // 1970-01-02 01:01:01
    struct tm tm {};
    ASSERT_EQ(plat_localtime(&t, &tm), 0);
    EXPECT_EQ(tm.tm_year, 70);
    EXPECT_EQ(tm.tm_mday, 2);
    EXPECT_EQ(tm.tm_hour, 1);
    EXPECT_EQ(tm.tm_min, 1);
    EXPECT_EQ(tm.tm_sec, 1);
    EXPECT_EQ(plat_localtime(nullptr, &tm), -1);
    EXPECT_EQ(plat_localtime(&t, nullptr), -1);
    EXPECT_EQ(plat_getpid(), static_cast<int>(getpid()));
}
