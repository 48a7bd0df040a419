/*
 * Holds a cancel flag pointer and a shell time-out for each thread, wraps the clock and process
 * calls, and runs a function over several items at once. The per-thread values start unset in a
 * new thread, including those started by the parallel runner, so work that needs them must set
 * them itself.
 */
#include "foundation/thread.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Borrowed, not owned: the int must stay alive while a thread still points at it.
thread_local int *t_cancel_flag = nullptr;
thread_local int t_shell_timeout = 0;

} // namespace

void plat_set_cancel_flag(int *flag) { t_cancel_flag = flag; }

int *plat_get_cancel_flag(void) { return t_cancel_flag; }

int plat_cancel_requested(void)
{
    const int *f = t_cancel_flag;
    // The flag is written by another thread.
    return f && __atomic_load_n(f, __ATOMIC_RELAXED) != 0 ? 1 : 0;
}

void shell_set_timeout(int seconds) { t_shell_timeout = seconds; }

int shell_get_timeout(void) { return t_shell_timeout; }

// A positive value set for this thread wins over the environment. Otherwise a positive
// KIV_SHELL_TIMEOUT counts, capped at the largest int, and 0 means neither gave one. errno is kept
// because strtol may change it.
int shell_timeout_seconds(void)
{
    if (t_shell_timeout > 0)
        return t_shell_timeout;
    int saved = errno;
    int v = 0;
    if (const char *e = getenv("KIV_SHELL_TIMEOUT")) {
        long n = strtol(e, nullptr, 10);
        if (n > 0)
            v = n > 0x7fffffffL ? 0x7fffffff : static_cast<int>(n);
    }
    errno = saved;
    return v;
}

// Monotonic time suits measuring intervals; it is not the time of day.
double plat_now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

int plat_localtime(const time_t *t, struct tm *out)
{
    if (!t || !out)
        return -1;
    return localtime_r(t, out) ? 0 : -1;
}

int plat_getpid(void) { return static_cast<int>(getpid()); }

void plat_run_parallel(PlatParallelFn fn, void **items, int count)
{
    if (!fn || !items || count <= 0)
        return;
    if (count == 1) {
        fn(items[0]);
        return;
    }
    std::vector<std::thread> threads;
    try {
        // Sized before any thread starts, so a failure here can still run every item in turn on
        // the caller.
        threads.resize(static_cast<size_t>(count));
    } catch (const std::bad_alloc &) {
        for (int i = 0; i < count; i++)
            fn(items[i]);
        return;
    }
    for (int i = 0; i < count; i++) {
        try {
            threads[static_cast<size_t>(i)] = std::thread(fn, items[i]);
        } catch (const std::system_error &) {
            // No thread to be had: this item runs here, before the next starts.
            fn(items[i]);
        }
    }
    // Items that ran on the caller left an empty, unjoinable slot. The others must be joined,
    // since destroying a joinable thread ends the program.
    for (auto &t : threads)
        if (t.joinable())
            t.join();
}
