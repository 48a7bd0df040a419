/*
 * Locks, reads, replaces and wipes small configuration files, and creates their folders. A change
 * takes config_file_lock, reads the old bytes, builds the new ones, calls config_file_replace and
 * unlocks; skipping the lock can lose another writer's change. One mutex serves all paths in the
 * process, while the flock keeps other processes out.
 */
#include "engine/config_file.h"
#include "foundation/files.h"

#include "foundation/paths.h"
#include "foundation/safe_files.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::mutex g_config_mutex;

} // namespace

int config_file_lock(const char *path, ConfigFileLock *lock)
{
    if (!lock)
        return -1;
    lock->fd = -1;
    lock->held = 0;
    if (!path || !*path)
        return -1;
    char lock_path[4200];
    if (snprintf(lock_path, sizeof lock_path, "%s.lock", path) >= static_cast<int>(sizeof lock_path))
        return -1;
    // The mutex is not recursive and covers every path, so a thread holding one lock must not take
    // a second, even for another file.
    g_config_mutex.lock();
    // The flock sits on a separate file because replacing the target by rename gives it a new
    // inode, which would leave waiters locking the old one.
    int fd = open(lock_path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        g_config_mutex.unlock();
        return -1;
    }
    while (flock(fd, LOCK_EX) != 0) {
        // A signal can interrupt the wait; only other errors give up, releasing the descriptor and
        // the mutex.
        if (errno != EINTR) {
            close(fd);
            g_config_mutex.unlock();
            return -1;
        }
    }
    lock->fd = fd;
    lock->held = 1;
    return 0;
}

void config_file_unlock(ConfigFileLock *lock)
{
    if (!lock || !lock->held)
        return;
    if (lock->fd >= 0) {
        flock(lock->fd, LOCK_UN);
        close(lock->fd);
    }
    lock->fd = -1;
    lock->held = 0;
    g_config_mutex.unlock();
}

int config_file_replace(const char *path, const void *data, size_t len, int mode)
{
    if (!path || !*path || (!data && len))
        return -1;
    const char *slash = strrchr(path, '/');
    if (!slash || !slash[1])
        return -1;
    // Path must contain a slash: "/x" gives the folder "/", while a bare "x" was refused above.
    std::string dir(path, slash == path ? 1 : static_cast<size_t>(slash - path));
    int dirfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0)
        return -1;
    int rc = safe_replace_file(dirfd, slash + 1, data, len, static_cast<mode_t>(mode));
    close(dirfd);
    return rc;
}

char *config_file_read(const char *path, size_t max, size_t *len)
{
    if (len)
        *len = 0;
    if (!path || !*path)
        return nullptr;
    // Non-blocking, so a FIFO planted in place of the file cannot hang us.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st;
    if (plat_fd_regular_or_close(fd, &st) != 0)
        return nullptr;
    size_t cap = 4096, n = 0;
    char *buf = static_cast<char *>(malloc(cap + 1));
    if (!buf) {
        close(fd);
        return nullptr;
    }
    for (;;) {
        // A longer file is cut at max without an error, so callers that need it whole must compare
        // sizes, as cred_save does.
        if (n == max)
            break;
        if (n == cap) {
            size_t ncap = cap * 2;
            // realloc could move the data and leave the old block unwiped, so growth copies by
            // hand and wipes the old buffer.
            char *nb = static_cast<char *>(malloc(ncap + 1));
            if (!nb) {
                config_file_free(buf, n);
                close(fd);
                return nullptr;
            }
            memcpy(nb, buf, n);
            config_file_free(buf, n);
            buf = nb;
            cap = ncap;
        }
        size_t want = cap - n;
        if (want > max - n)
            want = max - n;
        ssize_t r = read(fd, buf + n, want);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            config_file_free(buf, n);
            close(fd);
            return nullptr;
        }
        if (r == 0)
            break;
        n += static_cast<size_t>(r);
    }
    close(fd);
    buf[n] = 0;
    if (len)
        *len = n;
    return buf;
}

void config_file_free(char *data, size_t len)
{
    if (!data)
        return;
    // Only len bytes are wiped, so pass the length that config_file_read gave.
    explicit_bzero(data, len);
    free(data);
}

int config_subdir_ensure(const char *path)
{
    if (!path || !*path)
        return -1;
    struct stat st;
    if (stat(path, &st) == 0)
        return S_ISDIR(st.st_mode) ? 0 : -1;
    // EEXIST counts as success because another process may create the folder after the stat.
    if (mkdir(path, 0700) == 0 || errno == EEXIST)
        return 0;
    if (errno != ENOENT)
        return -1;
    // A missing parent (say ~/.config on a fresh account) is made first.
    char parent[4096];
    size_t n = strlen(path);
    if (n >= sizeof parent)
        return -1;
    memcpy(parent, path, n + 1);
    char *slash = strrchr(parent, '/');
    // A path with no slash, or directly below "/", has no parent that could be made.
    if (!slash || slash == parent)
        return -1;
    *slash = 0;
    if (plat_mkdir_p(parent) != 0)
        return -1;
    return (mkdir(path, 0700) == 0 || errno == EEXIST) ? 0 : -1;
}

int config_dir_ensure(char *out, size_t cap)
{
    if (plat_config_dir(out, cap) != 0)
        return -1;
    return config_subdir_ensure(out);
}
