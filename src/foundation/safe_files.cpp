#include "foundation/safe_files.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/files.h"
#include "foundation/paths.h"
#include "foundation/strbuf.h"

namespace {

std::atomic<unsigned> g_temp_counter{0};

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

int safe_replace_file(int dirfd, const char *name, const void *data, size_t len, mode_t mode) {
    std::string tmp = std::string(name) + "." + std::to_string(getpid()) + "." +
                      std::to_string(g_temp_counter.fetch_add(1)) + ".tmp";
    int fd = openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return -1;
    bool ok = fchmod(fd, mode) == 0 && safe_write_fd(fd, data, len) == 0 && fsync(fd) == 0;
    if (close(fd) != 0) ok = false;
    if (ok && renameat(dirfd, tmp.c_str(), dirfd, name) == 0) return 0;
    unlinkat(dirfd, tmp.c_str(), 0);
    return -1;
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
    }
    if (st) *st = s;
    return 0;
}

int safe_stage_at(int dirfd, const char *name, const void *data, size_t len, int new_mode, SafeStage *stage) {
    if (!stage) {
        errno = EINVAL;
        return -1;
    }
    stage->dirfd = -1;
    stage->name[0] = stage->tmp[0] = '\0';
    size_t nlen = name ? strlen(name) : 0;
    if (nlen == 0 || nlen >= sizeof stage->name || strchr(name, '/') || (!data && len)) {
        errno = EINVAL;
        return -1;
    }
    struct stat old;
    if (safe_write_check_at(dirfd, name, &old) != 0) return -1;
    bool exists = old.st_nlink > 0;
    // A short name of its own, so a target name near the length limit still
    // has room for its temporary file.
    snprintf(stage->tmp, sizeof stage->tmp, ".kiv-%ld-%u.tmp", (long)getpid(), g_temp_counter.fetch_add(1));
    mode_t create_mode = exists ? 0600 : new_mode >= 0 ? 0600 : 0666;
    int fd = openat(dirfd, stage->tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, create_mode);
    if (fd < 0) return -1;
    bool ok = true;
    if (exists) {
        // Not allowed to give the file away: its group alone, else ours.
        if ((old.st_uid != geteuid() || old.st_gid != getegid()) && fchown(fd, old.st_uid, old.st_gid) != 0 &&
            fchown(fd, (uid_t)-1, old.st_gid) != 0)
            errno = 0;
        ok = fchmod(fd, old.st_mode & 0777) == 0;
    } else if (new_mode >= 0) {
        ok = fchmod(fd, (mode_t)new_mode & 0777) == 0;
    }
    ok = ok && safe_write_fd(fd, data, len) == 0 && fsync(fd) == 0;
    int err = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok || (stage->dirfd = fcntl(dirfd, F_DUPFD_CLOEXEC, 0)) < 0) {
        if (ok) err = errno;
        unlinkat(dirfd, stage->tmp, 0);
        stage->tmp[0] = '\0';
        stage->dirfd = -1;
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
    // The target may have turned into a link or a folder since it was staged.
    int rc = safe_write_check_at(stage->dirfd, stage->name, nullptr);
    if (rc == 0) rc = renameat(stage->dirfd, stage->tmp, stage->dirfd, stage->name);
    int err = errno;
    if (rc != 0) unlinkat(stage->dirfd, stage->tmp, 0);
    close(stage->dirfd);
    stage->dirfd = -1;
    stage->tmp[0] = '\0';
    errno = err;
    return rc == 0 ? 0 : -1;
}

void safe_stage_abort(SafeStage *stage) {
    if (!stage || stage->dirfd < 0) return;
    int err = errno;
    unlinkat(stage->dirfd, stage->tmp, 0);
    close(stage->dirfd);
    stage->dirfd = -1;
    stage->tmp[0] = '\0';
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

int safe_write_check_beneath(const char *root, const char *path) {
    const char *leaf = nullptr;
    int dfd = safe_beneath_parent(root, path, &leaf);
    if (dfd < 0) return -1;
    int rc = safe_write_check_at(dfd, leaf, nullptr);
    int err = errno;
    close(dfd);
    errno = err;
    return rc;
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
