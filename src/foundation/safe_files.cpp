#include "foundation/safe_files.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <mutex>
#include <set>
#include <signal.h>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include "foundation/files.h"
#include "foundation/paths.h"
#include "foundation/strbuf.h"
#include "foundation/text.h"

namespace {

// Opens one component below dirfd as a folder, never through a link. Other
// threads and processes may make or remove the same folder meanwhile: a
// folder that appears after a failed open, or that another creator made
// first, is opened on the next round.
int open_component(int dirfd, const std::string &name, int create, mode_t mode) {
    for (int attempt = 0; attempt < 16; attempt++) {
        int fd = openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) return fd;
        int err = errno;
        if (err == ENOENT) {
            if (!create) return -1;
            if (mkdirat(dirfd, name.c_str(), mode) != 0 && errno != EEXIST) return -1;
            continue;
        }
        struct stat st;
        if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;  // removed since the open: look again
            return -1;
        }
        errno = S_ISLNK(st.st_mode) ? ELOOP : (S_ISDIR(st.st_mode) ? err : ENOTDIR);
        return -1;
    }
    errno = EAGAIN;
    return -1;
}

// Walks rel below the folder fd (which it takes over and closes).
int walk_from(int fd, std::string_view rel, int create, mode_t mode) {
    if (fd < 0) return -1;
    size_t pos = 0;
    while (pos <= rel.size()) {
        size_t slash = rel.find('/', pos);
        if (slash == std::string_view::npos) slash = rel.size();
        std::string name(rel.substr(pos, slash - pos));
        pos = slash + 1;
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            close(fd);
            errno = EINVAL;
            return -1;
        }
        int next = open_component(fd, name, create, mode);
        int err = errno;
        close(fd);
        if (next < 0) {
            errno = err;
            return -1;
        }
        fd = next;
    }
    return fd;
}

int walk(const char *root, std::string_view rel, int create) {
    if (!root || !*root) {
        errno = EINVAL;
        return -1;
    }
    return walk_from(open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC), rel, create, 0755);
}

// A path inside a store: the workspace part and the folders from ".agent"
// down to the last component. False for any other path.
bool store_split(std::string_view path, std::string *root, std::string_view *dirs) {
    size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return false;
    std::string_view folder = path.substr(0, slash);
    size_t found = std::string_view::npos;
    for (size_t pos = 0; pos <= folder.size();) {
        size_t end = folder.find('/', pos);
        if (end == std::string_view::npos) end = folder.size();
        if (folder.substr(pos, end - pos) == ".agent") found = pos;
        pos = end + 1;
    }
    if (found == std::string_view::npos) return false;
    std::string r(folder.substr(0, found));
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    *root = r.empty() ? "." : r;
    *dirs = folder.substr(found);
    return true;
}

// The last component of p, which must name an entry (not empty, "." or
// ".."); slash is where the folder part ends, npos for a bare name.
bool split_leaf(std::string_view p, size_t *slash, const char **leaf) {
    *slash = p.rfind('/');
    std::string_view name = *slash == std::string_view::npos ? p : p.substr(*slash + 1);
    if (name.empty() || name == "." || name == "..") {
        errno = EINVAL;
        return false;
    }
    *leaf = name.data();
    return true;
}

int store_parent(const char *path, bool create_inside, bool create_outside, const char **leaf, int *inside) {
    if (!path || !*path || !leaf) {
        errno = EINVAL;
        return -1;
    }
    std::string_view p(path);
    size_t slash;
    if (!split_leaf(p, &slash, leaf)) return -1;
    std::string root;
    std::string_view dirs;
    if (store_split(p, &root, &dirs)) {
        if (inside) *inside = 1;
        return walk(root.c_str(), dirs, create_inside);
    }
    if (inside) *inside = 0;
    std::string dir = slash == std::string_view::npos ? "." : slash == 0 ? "/" : std::string(p.substr(0, slash));
    if (create_outside) plat_mkdir_p(dir.c_str());
    return open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

} // namespace

int safe_dir_open(const char *root, const char *rel, int create) {
    return walk(root, rel ? rel : "", create);
}

int safe_dir_open_at(int dirfd, const char *rel, int create, mode_t mode) {
    return walk_from(fcntl(dirfd, F_DUPFD_CLOEXEC, 0), rel ? rel : "", create, mode);
}

int safe_parent_open(const char *root, const char *rel, int create, const char **leaf) {
    if (!rel || !leaf) {
        errno = EINVAL;
        return -1;
    }
    std::string_view r(rel);
    size_t slash;
    if (!split_leaf(r, &slash, leaf)) return -1;
    return walk(root, slash == std::string_view::npos ? std::string_view() : r.substr(0, slash), create);
}

int safe_read_fd(int fd, size_t limit, StrBuf *out) {
    char buf[4096];
    while (out->len < limit) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        if (sb_append(out, buf, (size_t)n) != 0) return -1;
    }
    return 0;
}

int safe_write_fd(int fd, const void *data, size_t len) {
    const char *p = static_cast<const char *>(data);
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        p += n;
        len -= (size_t)n;
    }
    return 0;
}

int safe_replace_regular(int dirfd, const char *name, const void *data, size_t len, mode_t mode) {
    struct stat st;
    if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
        errno = S_ISLNK(st.st_mode) ? ELOOP : EINVAL;
        return -1;
    }
    return safe_replace_file(dirfd, name, data, len, mode);
}

int safe_file_open_at(int dirfd, const char *name, int flags, mode_t mode) {
    int fd = openat(dirfd, name, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    if (!(flags & O_NONBLOCK)) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

int safe_store_parent(const char *path, int create, const char **leaf, int *inside) {
    return store_parent(path, create != 0, create != 0, leaf, inside);
}

int safe_store_open(const char *path, int flags, mode_t mode) {
    const char *leaf = nullptr;
    int inside = 0;
    int dfd = store_parent(path, (flags & O_CREAT) != 0, false, &leaf, &inside);
    if (dfd < 0) return -1;
    int fd = inside ? safe_file_open_at(dfd, leaf, flags, mode) : openat(dfd, leaf, flags | O_CLOEXEC, mode);
    int err = errno;
    close(dfd);
    errno = err;
    return fd;
}

// ---- writes through a temporary file and a rename

namespace {

// Names of temporary files this process holds right now: the next write's
// sweep leaves them alone, also when their pid is this process's own.
std::mutex g_live_lock;
std::set<std::string> g_live;

void live_add(const char *name) {
    std::lock_guard<std::mutex> hold(g_live_lock);
    g_live.insert(name);
}

void live_drop(const char *name) {
    std::lock_guard<std::mutex> hold(g_live_lock);
    g_live.erase(name);
}

bool live_has(const char *name) {
    std::lock_guard<std::mutex> hold(g_live_lock);
    return g_live.count(name) != 0;
}

// The pid in a temporary file's name, or -1 when the name is none.
long temp_pid(const char *name) {
    std::string_view n(name);
    if (n.size() < 11 || n.substr(0, 5) != ".kiv-" || n.substr(n.size() - 4) != ".tmp") return -1;
    n = n.substr(5, n.size() - 9);
    size_t dash = n.find('-');
    if (dash == 0 || dash == std::string_view::npos || dash > 10 || dash + 1 == n.size()) return -1;
    long pid = 0;
    for (size_t i = 0; i < dash; i++) {
        if (n[i] < '0' || n[i] > '9') return -1;
        pid = pid * 10 + (n[i] - '0');
    }
    for (size_t i = dash + 1; i < n.size(); i++)
        if (!((n[i] >= '0' && n[i] <= '9') || (n[i] >= 'a' && n[i] <= 'f'))) return -1;
    return pid <= INT_MAX ? pid : -1;
}

// Removes the temporary files a killed write left in the folder: regular
// files of that name that no live process of this program holds. Another
// process of that pid may be mid-write (the name stays); a name of this
// pid that this process does not hold is an earlier run's (a container's
// first process has the same pid every time).
void sweep_leftovers(int dirfd) {
    int fd = openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    DIR *d = fdopendir(fd);
    if (!d) {
        close(fd);
        return;
    }
    std::vector<std::string> stale;
    long self = (long)getpid();
    while (struct dirent *de = readdir(d)) {
        long pid = temp_pid(de->d_name);
        if (pid < 0 || live_has(de->d_name)) continue;
        if (pid != self && pid > 0 && (kill((pid_t)pid, 0) == 0 || errno == EPERM)) continue;
        stale.push_back(de->d_name);
    }
    for (const std::string &n : stale) {
        struct stat st;
        if (fstatat(dirfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && !live_has(n.c_str()))
            unlinkat(dirfd, n.c_str(), 0);
    }
    closedir(d);
}

// A fresh name for a temporary file, held by this process until live_drop.
bool new_temp_name(char *out, size_t cap) {
    unsigned char r[8];
    if (plat_random_bytes(r, sizeof r) != 0) return false;
    char hex[17];
    text_hex_encode(r, sizeof r, hex);
    snprintf(out, cap, ".kiv-%ld-%s.tmp", (long)getpid(), hex);
    live_add(out);
    return true;
}

// Opens a temporary file in the folder for reading and writing: unnamed
// (*named false, tmp "") where the file system allows it, else under a
// fresh name in tmp. mode as open(2) takes it. -1 with errno.
int open_temp(int dirfd, mode_t mode, bool unnamed, char *tmp, size_t cap, bool *named) {
    tmp[0] = '\0';
    *named = false;
    int fd = unnamed ? openat(dirfd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode) : -1;
    if (fd >= 0) return fd;
    if (unnamed && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT) return -1;
    for (int attempt = 0; attempt < 16; attempt++) {
        if (!new_temp_name(tmp, cap)) return -1;
        fd = openat(dirfd, tmp, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) {
            *named = true;
            return fd;
        }
        int err = errno;
        live_drop(tmp);
        tmp[0] = '\0';
        errno = err;
        if (err != EEXIST) return -1;
    }
    return -1;
}

// Gives an unnamed temporary file a fresh name in the folder. Linking needs
// /proc, or else the right to open files by handle.
bool link_temp(int fd, int dirfd, char *tmp, size_t cap) {
    char proc[64];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    for (int attempt = 0; attempt < 16; attempt++) {
        if (!new_temp_name(tmp, cap)) return false;
        if (linkat(AT_FDCWD, proc, dirfd, tmp, AT_SYMLINK_FOLLOW) == 0 || linkat(fd, "", dirfd, tmp, AT_EMPTY_PATH) == 0)
            return true;
        int err = errno;
        live_drop(tmp);
        tmp[0] = '\0';
        errno = err;
        if (err != EEXIST) return false;
    }
    return false;
}

// The names of the extended attributes of fd; an empty list where the file
// system has none. False when they cannot be listed.
bool xattr_names(int fd, std::vector<std::string> *names) {
    names->clear();
    std::vector<char> buf(1024);
    for (;;) {
        ssize_t n = flistxattr(fd, buf.data(), buf.size());
        if (n >= 0) {
            for (ssize_t off = 0; off < n;) {
                std::string name(buf.data() + off);
                off += (ssize_t)name.size() + 1;
                if (!name.empty()) names->push_back(name);
            }
            return true;
        }
        if (errno == ENOTSUP) return true;
        if (errno != ERANGE || buf.size() >= (1u << 20)) return false;
        buf.resize(buf.size() * 4);
    }
}

bool copy_xattrs(int from, int to) {
    std::vector<std::string> have, got;
    if (!xattr_names(from, &have) || !xattr_names(to, &got)) return false;
    std::vector<char> value(4096);
    for (const std::string &name : have) {
        ssize_t n;
        for (;;) {
            n = fgetxattr(from, name.c_str(), value.data(), value.size());
            if (n >= 0 || errno != ERANGE || value.size() >= (1u << 20)) break;
            value.resize(value.size() * 4);
        }
        if (n < 0 || fsetxattr(to, name.c_str(), value.data(), (size_t)n, 0) != 0) return false;
    }
    // What the new file got from its folder (a default ACL) and the old one
    // did not have goes.
    for (const std::string &name : got)
        if (std::find(have.begin(), have.end(), name) == have.end() && fremovexattr(to, name.c_str()) != 0)
            return false;
    return true;
}

// The inode flags a user sets (chattr) and a replacement must keep; the
// immutable and append-only ones never get this far (the rename is refused).
constexpr int kCarriedFlags = FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL | FS_NODUMP_FL | FS_NOATIME_FL |
                              FS_NOTAIL_FL | FS_NOCOW_FL | FS_NOCOMP_FL | FS_DIRSYNC_FL;

int inode_flags(int fd) {
    int flags = 0;
    return ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 ? flags : 0;
}

bool copy_flags(int from, int to) {
    int want = inode_flags(from) & kCarriedFlags, have = inode_flags(to);
    if ((have & kCarriedFlags) == want) return true;
    int flags = (have & ~kCarriedFlags) | want;
    return ioctl(to, FS_IOC_SETFLAGS, &flags) == 0 && (inode_flags(to) & kCarriedFlags) == want;
}

// Gives the new file the old one's owner, group, extended attributes, inode
// flags and whole mode (last: a change of owner clears the set-id bits).
// False when any of it cannot be carried over.
bool carry_metadata(int oldfd, const struct stat &old, int fd) {
    struct stat now;
    if (fstat(fd, &now) != 0) return false;
    if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) && fchown(fd, old.st_uid, old.st_gid) != 0)
        return false;
    if (!copy_xattrs(oldfd, fd) || !copy_flags(oldfd, fd)) return false;
    mode_t want = old.st_mode & 07777;
    // The kernel drops a set-group-id bit it does not allow without saying so.
    return fchmod(fd, want) == 0 && fstat(fd, &now) == 0 && (now.st_mode & 07777) == want;
}

// For the tests that kill a write while its temporary file has a name:
// with KIV_TEST_WRITE_PAUSE set (to a path) a commit creates that file and
// waits there for good. Unset in every real run.
void test_pause_before_rename() {
    const char *marker = getenv("KIV_TEST_WRITE_PAUSE");
    if (!marker || !*marker) return;
    int fd = open(marker, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
    for (;;) pause();
}

void release(SafeStage *stage) {
    if (stage->tmp[0]) live_drop(stage->tmp);
    if (stage->fd >= 0) close(stage->fd);
    if (stage->dirfd >= 0) close(stage->dirfd);
    stage->dirfd = stage->fd = -1;
    stage->tmp[0] = '\0';
    stage->data = nullptr;
    stage->len = 0;
}

// Writes, syncs and names a temporary file: with old given it gets the old
// file's metadata (*carried false when that cannot be carried over; nothing
// is left then either), else new_mode, or 0666 less the umask when that is
// negative. 0 or -1 with errno.
int stage_temp(int dirfd, const void *data, size_t len, int new_mode, int oldfd, const struct stat *old,
               char *tmp, size_t cap, bool *carried) {
    *carried = true;
    // An unnamed file that cannot be linked (no /proc, no right to link by
    // handle) is made again under a name, and from then on named at once.
    static std::atomic<bool> cannot_link{false};
    for (bool unnamed : {true, false}) {
        if (unnamed && cannot_link.load(std::memory_order_relaxed)) continue;
        bool named = false, linked = true;
        int fd = open_temp(dirfd, old || new_mode >= 0 ? 0600 : 0666, unnamed, tmp, cap, &named);
        if (fd < 0) return -1;
        bool ok = safe_write_fd(fd, data, len) == 0;
        if (ok && old) {
            *carried = carry_metadata(oldfd, *old, fd);
            ok = *carried;
        } else if (ok && new_mode >= 0) {
            ok = fchmod(fd, (mode_t)new_mode & 07777) == 0;
        }
        ok = ok && fsync(fd) == 0;
        if (ok && !named) ok = linked = link_temp(fd, dirfd, tmp, cap);
        int err = errno;
        if (close(fd) != 0 && ok) {
            ok = false;
            err = errno;
        }
        if (ok) return 0;
        if (tmp[0]) {
            unlinkat(dirfd, tmp, 0);
            live_drop(tmp);
            tmp[0] = '\0';
        }
        errno = err;
        if (linked || named) return -1;
        cannot_link.store(true, std::memory_order_relaxed);
    }
    return -1;
}

} // namespace

int safe_is_temp_name(const char *name) { return name && temp_pid(name) >= 0 ? 1 : 0; }

int safe_replace_file(int dirfd, const char *name, const void *data, size_t len, mode_t mode) {
    char tmp[64];
    bool carried;
    sweep_leftovers(dirfd);
    if (stage_temp(dirfd, data, len, (int)(mode & 07777), -1, nullptr, tmp, sizeof tmp, &carried) != 0) return -1;
    if (renameat(dirfd, tmp, dirfd, name) == 0) {
        live_drop(tmp);
        return 0;
    }
    int err = errno;
    unlinkat(dirfd, tmp, 0);
    live_drop(tmp);
    errno = err;
    return -1;
}

int safe_write_check_at(int dirfd, const char *name, struct stat *st) {
    struct stat s;
    if (fstatat(dirfd, name, &s, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) return -1;
        memset(&s, 0, sizeof s);
    } else if (S_ISLNK(s.st_mode)) {
        errno = ELOOP;
        return -1;
    } else if (S_ISDIR(s.st_mode)) {
        errno = EISDIR;
        return -1;
    } else if (!S_ISREG(s.st_mode)) {
        errno = EINVAL;
        return -1;
    } else if (faccessat(dirfd, name, W_OK, 0) != 0) {
        // The file's own rules, as an open for writing would apply them
        // (with this process's real ids, which are its own).
        return -1;
    }
    if (st) *st = s;
    return 0;
}

int safe_stage_at(int dirfd, const char *name, const void *data, size_t len, int new_mode, SafeStage *stage) {
    if (!stage) {
        errno = EINVAL;
        return -1;
    }
    stage->dirfd = stage->fd = -1;
    stage->name[0] = stage->tmp[0] = '\0';
    stage->data = nullptr;
    stage->len = 0;
    size_t nlen = name ? strlen(name) : 0;
    if (nlen == 0 || nlen >= sizeof stage->name || strchr(name, '/') || (!data && len)) {
        errno = EINVAL;
        return -1;
    }
    struct stat old;
    if (safe_write_check_at(dirfd, name, &old) != 0) return -1;
    bool exists = old.st_nlink > 0;
    sweep_leftovers(dirfd);
    int oldfd = -1;
    if (exists) {
        oldfd = safe_file_open_at(dirfd, name, O_RDONLY, 0);
        struct stat now;
        if (oldfd >= 0 && (fstat(oldfd, &now) != 0 || now.st_ino != old.st_ino || now.st_dev != old.st_dev)) {
            close(oldfd);
            errno = EAGAIN;   // replaced since the check
            return -1;
        }
    }
    bool carried = false;
    int rc = -1;
    if (!exists || oldfd >= 0)
        rc = stage_temp(dirfd, data, len, new_mode, oldfd, exists ? &old : nullptr, stage->tmp, sizeof stage->tmp,
                        &carried);
    int err = errno;
    if (oldfd >= 0) close(oldfd);
    if (rc != 0 && exists && !carried) {
        // What the file is cannot be copied to a new one: it keeps being
        // itself and gets the new bytes in place at the commit.
        stage->fd = safe_file_open_at(dirfd, name, O_WRONLY | O_NOCTTY, 0);
        struct stat now;
        if (stage->fd >= 0 && (fstat(stage->fd, &now) != 0 || now.st_ino != old.st_ino || now.st_dev != old.st_dev)) {
            close(stage->fd);
            stage->fd = -1;
            errno = EAGAIN;
        }
        if (stage->fd < 0) return -1;
        stage->data = data;
        stage->len = len;
        rc = 0;
    } else if (rc != 0) {
        errno = err;
        return -1;
    }
    if ((stage->dirfd = fcntl(dirfd, F_DUPFD_CLOEXEC, 0)) < 0) {
        err = errno;
        if (stage->tmp[0]) unlinkat(dirfd, stage->tmp, 0);
        release(stage);
        errno = err;
        return -1;
    }
    memcpy(stage->name, name, nlen + 1);
    return 0;
}

int safe_stage_commit(SafeStage *stage) {
    if (!stage || stage->dirfd < 0) {
        errno = EINVAL;
        return -1;
    }
    int rc;
    if (stage->fd >= 0) {
        // Over the old bytes first, then cut: a full disk meets the write
        // before anything of the old length is given up.
        rc = lseek(stage->fd, 0, SEEK_SET) == 0 && safe_write_fd(stage->fd, stage->data, stage->len) == 0 &&
                     ftruncate(stage->fd, (off_t)stage->len) == 0 && fsync(stage->fd) == 0
                 ? 0
                 : -1;
    } else {
        // The target may have turned into a link or a folder since it was staged.
        rc = safe_write_check_at(stage->dirfd, stage->name, nullptr);
        if (rc == 0) test_pause_before_rename();
        if (rc == 0) rc = renameat(stage->dirfd, stage->tmp, stage->dirfd, stage->name);
        if (rc != 0) {
            int err = errno;
            unlinkat(stage->dirfd, stage->tmp, 0);
            errno = err;
        }
    }
    int err = errno;
    release(stage);
    errno = err;
    return rc == 0 ? 0 : -1;
}

void safe_stage_abort(SafeStage *stage) {
    if (!stage || stage->dirfd < 0) return;
    int err = errno;
    if (stage->tmp[0]) unlinkat(stage->dirfd, stage->tmp, 0);
    release(stage);
    errno = err;
}

int safe_write_at(int dirfd, const char *name, const void *data, size_t len, int new_mode) {
    SafeStage stage;
    if (safe_stage_at(dirfd, name, data, len, new_mode, &stage) != 0) return -1;
    return safe_stage_commit(&stage);
}

int safe_beneath_parent(const char *root, const char *path, const char **leaf) {
    if (!root || !*root || !path || !leaf) {
        errno = EINVAL;
        return -1;
    }
    std::string_view p(path);
    size_t slash;
    if (!split_leaf(p, &slash, leaf)) return -1;
    std::string dir = slash == std::string_view::npos ? "" : slash == 0 ? "/" : std::string(p.substr(0, slash));
    return plat_open_beneath(root, dir.c_str(), O_PATH | O_DIRECTORY, 0);
}

int safe_stage_beneath(const char *root, const char *path, const void *data, size_t len, SafeStage *stage) {
    if (stage) stage->dirfd = -1;
    const char *leaf = nullptr;
    int dfd = safe_beneath_parent(root, path, &leaf);
    if (dfd < 0) return -1;
    int rc = safe_stage_at(dfd, leaf, data, len, -1, stage);
    int err = errno;
    close(dfd);
    errno = err;
    return rc;
}

int safe_write_beneath(const char *root, const char *path, const void *data, size_t len) {
    SafeStage stage;
    if (safe_stage_beneath(root, path, data, len, &stage) != 0) return -1;
    return safe_stage_commit(&stage);
}
