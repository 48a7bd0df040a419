/*
 * Runs a child process with its input and output on pipes, exchanges bytes with it and ends it.
 * ProcPipes carries the state between calls: proc_proc_spawn_piped fills it, the write and read
 * calls use its descriptors, and proc_pipes_close empties it. A pid of 0 means no child, which
 * makes write and read fail and close do nothing.
 */
#include "foundation/pipes.h"
#include "foundation/files.h"

#include "foundation/proc.h"
#include "foundation/thread.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

void clear(ProcPipes *pp)
{
    pp->pid = 0;
    pp->job = 0;
    pp->in_fd = -1;
    pp->out_fd = -1;
}

// The error log: an existing file (such as a fresh temporary file) is
// truncated, a missing one created exclusively; links are never followed.
int open_log(const char *path)
{
    int fd = open(path, O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT)
        fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    struct stat st;
    if (plat_fd_regular_or_close(fd, &st) != 0)
        return -1;
    // An existing file keeps its old mode when opened, so it is narrowed here, but only if this
    // user owns it.
    if (st.st_uid == geteuid())
        fchmod(fd, 0600);
    return fd;
}

// Waits up to ms for the child to end, without reaping it.
bool wait_end(int pid, int ms)
{
    struct timespec step = {0, 5 * 1000 * 1000};
    double until = plat_now_ms() + ms;
    for (;;) {
        // With WNOHANG, waitid also returns 0 while the child still runs; the zeroed si_pid tells
        // the two cases apart. WNOWAIT leaves the ended child unreaped, so its pid cannot be
        // reused before proc_pipes_close collects it.
        siginfo_t si;
        memset(&si, 0, sizeof si);
        int r = waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT);
        if (r < 0 && errno != EINTR)
            return true;  // not our child any more
        if (r == 0 && si.si_pid == pid)
            return true;
        if (plat_now_ms() >= until)
            return false;
        nanosleep(&step, nullptr);
    }
}

} // namespace

int proc_spawn_piped(const char *dir, const char *const *argv, const char *const *env,
                     const char *log_path, ProcPipes *pp)
{
    if (!pp)
        return -1;
    // Descriptors already in pp are overwritten, not closed, so a pp in use must go through
    // proc_pipes_close first.
    clear(pp);
    if (!argv || !argv[0] || !*argv[0])
        return -1;
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0)
        return -1;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return -1;
    }
    // A failure here is harmless: the pipe keeps the capacity it had.
    fcntl(in[1], F_SETPIPE_SZ, 65536);
    fcntl(out[0], F_SETPIPE_SZ, 65536);
    int err_fd = -1;
    if (log_path && *log_path)
        err_fd = open_log(log_path);
    else
        err_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    int pid = 0, job = 0, err = 0;
    // When neither the log nor /dev/null opens, the child's errors join its output pipe.
    int rc = proc_create(dir, argv, env, nullptr, in[0], out[1], err_fd >= 0 ? err_fd : out[1],
                         &pid, &job, &err);
    // The child's ends must not stay open here: while this process held out[1], reading out[0]
    // would never reach the end.
    close(in[0]);
    close(out[1]);
    if (err_fd >= 0)
        close(err_fd);
    if (rc != 0) {
        close(in[1]);
        close(out[0]);
        return -1;
    }
    pp->pid = pid;
    pp->job = job;
    proc_job_track(job);
    pp->in_fd = in[1];
    pp->out_fd = out[0];
    return 0;
}

int proc_pipes_write(ProcPipes *pp, const void *bytes, size_t n)
{
    if (!pp || pp->pid == 0 || pp->in_fd < 0 || (!bytes && n))
        return -1;
    // A child that has gone must not take the agent with it: keep SIGPIPE
    // away from this thread whatever the process-wide disposition is.
    sigset_t pipe_set, old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    const char *p = static_cast<const char *>(bytes);
    int rc = 0;
    bool broke = false;
    // A write may take only part of the bytes, and blocks while the pipe is full. On -1 some bytes
    // may already have been sent.
    while (n > 0) {
        ssize_t w = write(pp->in_fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            broke = w < 0 && errno == EPIPE;
            rc = -1;
            break;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    // The failed write left a SIGPIPE pending, which would be delivered once the old mask returns,
    // so it is consumed first. If the caller had SIGPIPE blocked already, it stays pending.
    if (broke && !sigismember(&old, SIGPIPE)) {
        struct timespec zero = {0, 0};
        while (sigtimedwait(&pipe_set, nullptr, &zero) == SIGPIPE) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return rc;
}

int proc_pipes_read(ProcPipes *pp, char *buf, size_t cap, int timeout_ms)
{
    if (!pp || pp->pid == 0 || pp->out_fd < 0 || !buf || cap == 0)
        return -1;
    double until = plat_now_ms() + (timeout_ms > 0 ? timeout_ms : 0);
    for (;;) {
        double left = until - plat_now_ms();
        // Rounded up so that 0.3 ms left waits 1 ms instead of spinning on zero waits.
        int wait_ms = left > 0 ? static_cast<int>(left + 0.999) : 0;
        struct pollfd pf = {pp->out_fd, POLLIN, 0};
        int r = poll(&pf, 1, wait_ms);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (r == 0) {
            if (plat_now_ms() >= until)
                return -2;
            continue;
        }
        // A hang-up is no error here: read still returns what is left in the pipe, then 0 for the
        // end. A timeout gives -2.
        if (pf.revents & POLLNVAL)
            return -1;
        // Keeps the byte count within the int that is returned.
        size_t want = cap > 0x7fffffff ? 0x7fffffff : cap;
        ssize_t n = read(pp->out_fd, buf, want);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        return static_cast<int>(n);
    }
}

void proc_pipes_close(ProcPipes *pp)
{
    if (!pp || pp->pid == 0)
        return;
    // Closing the input first shows the child the end of its input, giving it 500 ms to finish by
    // itself before it is killed.
    if (pp->in_fd >= 0) {
        close(pp->in_fd);
        pp->in_fd = -1;
    }
    if (!wait_end(pp->pid, 500)) {
        proc_job_kill(pp->job);
        wait_end(pp->pid, 2000);
    }
    // Whatever the child started goes with it.
    proc_job_kill(pp->job);
    proc_job_untrack(pp->job);
    int st;
    // Reaping waits until after the kills, since it frees the pid. WNOHANG keeps a child that
    // outlasted both waits from blocking the caller.
    while (waitpid(pp->pid, &st, WNOHANG) < 0 && errno == EINTR) {
    }
    if (pp->out_fd >= 0)
        close(pp->out_fd);
    clear(pp);
}
