#include "foundation/files.h"

#include "foundation/handles.h"
#include "foundation/paths.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <memory>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

struct DirIter {
    DIR *dir;
    DirEntry entry;
};

namespace {

constexpr size_t kWork = 4096;
constexpr int kMaxLinks = 40;

int put(char *out, size_t cap, std::string_view s)
{
    if (!out || s.size() >= cap)
        return -1;
    memmove(out, s.data(), s.size());
    out[s.size()] = '\0';
    return 0;
}

// realpath(3) as a string; false when the path does not resolve.
bool real(const std::string &path, std::string *out)
{
    std::unique_ptr<char, decltype(&free)> r(realpath(path.c_str(), nullptr), &free);
    if (!r)
        return false;
    *out = r.get();
    return true;
}

bool within(const std::string &base, const std::string &path)
{
    return plat_path_within(base.c_str(), path.c_str()) == 1;
}

std::string dirname_of(const std::string &p)
{
    size_t s = p.rfind('/');
    if (s == std::string::npos)
        return ".";
    return s == 0 ? "/" : p.substr(0, s);
}

std::string read_link(const char *path)
{
    std::vector<char> buf(256);
    for (;;) {
        ssize_t n = readlink(path, buf.data(), buf.size());
        if (n < 0)
            return {};
        if (static_cast<size_t>(n) < buf.size())
            return std::string(buf.data(), static_cast<size_t>(n));
        buf.resize(buf.size() * 2);
    }
}

// The parent of path must really exist inside the workspace; then the result
// is that parent's real path and the final name.
bool parent_inside(const std::string &rws, const std::string &path, std::string *out)
{
    size_t s = path.rfind('/');
    if (s == std::string::npos)
        return false;
    std::string name = path.substr(s + 1);
    if (name.empty() || name == "." || name == "..")
        return false;
    std::string parent = s == 0 ? "/" : path.substr(0, s);
    std::string rp;
    if (!real(parent, &rp) || !within(rws, rp))
        return false;
    if (out)
        *out = (rp == "/" ? "" : rp) + "/" + name;
    return true;
}

// A dangling link is accepted only when the chain of links ends at a name
// that does not exist yet and whose folder is inside the workspace: writing
// through it then creates a file inside. A chain that leads outside, loops
// or ends in a missing folder is refused.
bool dangling_target_inside(const std::string &rws, std::string cur)
{
    for (int hops = 0; hops <= kMaxLinks; hops++) {
        struct stat st;
        if (lstat(cur.c_str(), &st) != 0)
            return errno == ENOENT && parent_inside(rws, cur, nullptr);
        if (!S_ISLNK(st.st_mode)) {
            std::string rp;
            return real(cur, &rp) && within(rws, rp);
        }
        std::string t = read_link(cur.c_str());
        if (t.empty())
            return false;
        cur = t[0] == '/' ? t : dirname_of(cur) + "/" + t;
    }
    return false;
}

// ---- opening beneath a root ----

void split_into(std::deque<std::string> *q, std::string_view s, bool front)
{
    std::vector<std::string> parts;
    size_t i = 0;
    while (i <= s.size()) {
        size_t j = s.find('/', i);
        if (j == std::string_view::npos)
            j = s.size();
        if (j > i)
            parts.emplace_back(s.substr(i, j - i));
        i = j + 1;
    }
    if (front)
        q->insert(q->begin(), parts.begin(), parts.end());
    else
        q->insert(q->end(), parts.begin(), parts.end());
}

int fail(int e)
{
    errno = e;
    return -1;
}

// Reads the link name in dirfd; false when it cannot be read.
bool read_link_at(int dirfd, const char *name, std::string *out)
{
    std::vector<char> buf(256);
    for (;;) {
        ssize_t n = readlinkat(dirfd, name, buf.data(), buf.size());
        if (n < 0)
            return false;
        if (static_cast<size_t>(n) < buf.size()) {
            out->assign(buf.data(), static_cast<size_t>(n));
            return true;
        }
        buf.resize(buf.size() * 2);
    }
}

// Walks rel from rootfd one component at a time, never letting the kernel
// follow a link: links are read and their (relative) targets walked by the
// same rules, so nothing can climb above the root. Absolute links and ".."
// at the root are refused with EXDEV, as openat2 with RESOLVE_BENEATH does.
int walk_beneath(int rootfd, std::string_view rel, int flags, int mode)
{
    std::vector<UniqueFd> stack;
    stack.emplace_back(fcntl(rootfd, F_DUPFD_CLOEXEC, 0));
    if (stack.back().get() < 0)
        return -1;
    std::deque<std::string> todo;
    split_into(&todo, rel, false);
    int hops = 0;
    auto follow = [&](const std::string &target) -> int {
        if (++hops > kMaxLinks)
            return fail(ELOOP);
        if (target.empty())
            return fail(ENOENT);
        if (target[0] == '/')
            return fail(EXDEV);
        split_into(&todo, target, true);
        return 0;
    };
    if (todo.empty())
        return openat(stack.back().get(), ".", flags | O_CLOEXEC, mode);
    while (!todo.empty()) {
        std::string c = std::move(todo.front());
        todo.pop_front();
        int top = stack.back().get();
        if (c == "." || c == "..") {
            if (c == "..") {
                if (stack.size() == 1)
                    return fail(EXDEV);
                stack.pop_back();
                top = stack.back().get();
            }
            if (todo.empty())
                return openat(top, ".", flags | O_CLOEXEC, mode);
            continue;
        }
        if (todo.empty()) {
            int fd = openat(top, c.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
            if (fd >= 0 || errno != ELOOP || (flags & O_NOFOLLOW))
                return fd;
            std::string t;
            if (!read_link_at(top, c.c_str(), &t))
                return fail(ELOOP);
            if (follow(t) != 0)
                return -1;
            continue;
        }
        UniqueFd f(openat(top, c.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (f.get() < 0)
            return -1;
        struct stat st;
        if (fstat(f.get(), &st) != 0)
            return -1;
        if (S_ISLNK(st.st_mode)) {
            std::string t;
            if (!read_link_at(f.get(), "", &t) || follow(t) != 0)
                return -1;
            continue;
        }
        if (!S_ISDIR(st.st_mode))
            return fail(ENOTDIR);
        stack.push_back(std::move(f));
    }
    return fail(ENOENT);
}

std::atomic<bool> g_no_openat2{false};

int open_beneath_at(int rootfd, std::string_view rel, int flags, int mode)
{
    if (!g_no_openat2.load(std::memory_order_relaxed)) {
        struct open_how how;
        memset(&how, 0, sizeof how);
        how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
        if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE)
            how.mode = static_cast<uint64_t>(mode);
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
        std::string r(rel.empty() ? std::string_view(".") : rel);
        long fd = syscall(SYS_openat2, rootfd, r.c_str(), &how, sizeof how);
        if (fd >= 0)
            return static_cast<int>(fd);
        if (errno == ENOSYS)
            g_no_openat2.store(true, std::memory_order_relaxed);
        // A filter may refuse the call, and the kernel answers EAGAIN when a
        // rename or mount anywhere raced a ".." in the path; the walk below
        // is as strict.
        if (errno != ENOSYS && errno != EPERM && errno != EAGAIN)
            return -1;
    }
    return walk_beneath(rootfd, rel, flags, mode);
}

int copy_bytes(int from, int to)
{
    struct Sink {
        int to;
        bool failed;
    } sink{to, false};
    auto put = [](const char *bytes, size_t n, void *ctx) {
        Sink *s = static_cast<Sink *>(ctx);
        for (size_t off = 0; off < n;) {
            ssize_t w = write(s->to, bytes + off, n - off);
            if (w < 0) {
                if (errno == EINTR)
                    continue;
                s->failed = true;
                return 0;
            }
            off += static_cast<size_t>(w);
        }
        return 1;
    };
    if (plat_read_blocks(from, put, &sink) != 0 || sink.failed)
        return -1;
    return 0;
}

// The folder name in the folder at as a stream, never through a link; null
// (errno set) when it cannot be opened.
DirPtr open_dir_at(int at, const char *name)
{
    UniqueFd fd(openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0)
        return nullptr;
    DIR *d = fdopendir(fd.get());
    if (d)
        fd.release();
    return DirPtr(d);
}

// Removes the entry name in the folder at and, for a folder, everything in it; links
// are removed, never followed.
int remove_tree_at(int at, const char *name)
{
    struct stat st;
    if (fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? 0 : -1;
    if (!S_ISDIR(st.st_mode))
        return unlinkat(at, name, 0);
    DirPtr d = open_dir_at(at, name);
    if (!d)
        return -1;
    int rc = 0;
    std::vector<std::string> names;
    while (struct dirent *e = readdir(d.get()))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, ".."))
            names.emplace_back(e->d_name);
    for (const std::string &n : names)
        if (remove_tree_at(dirfd(d.get()), n.c_str()) != 0)
            rc = -1;
    d.reset();
    if (rc != 0)
        return -1;
    return unlinkat(at, name, AT_REMOVEDIR);
}

// Copies the entry sname of the folder sfd to dname in the folder dfd as it
// is: a folder with everything in it, a file's bytes, a link as a link, a
// FIFO as a FIFO; permission bits and modification times kept. Sockets and
// devices cannot be copied (EXDEV).
int copy_tree_at(int sfd, const char *sname, int dfd, const char *dname)
{
    struct stat st;
    if (fstatat(sfd, sname, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return -1;
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (S_ISLNK(st.st_mode)) {
        std::string target;
        if (!read_link_at(sfd, sname, &target) || symlinkat(target.c_str(), dfd, dname) != 0)
            return -1;
        utimensat(dfd, dname, times, AT_SYMLINK_NOFOLLOW);
        return 0;
    }
    if (S_ISFIFO(st.st_mode)) {
        if (mkfifoat(dfd, dname, st.st_mode & 07777) != 0 || fchmodat(dfd, dname, st.st_mode & 07777, 0) != 0)
            return -1;
        utimensat(dfd, dname, times, 0);
        return 0;
    }
    if (S_ISREG(st.st_mode)) {
        UniqueFd src(openat(sfd, sname, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (src.get() < 0)
            return -1;
        UniqueFd dst(openat(dfd, dname, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (dst.get() < 0)
            return -1;
        if (copy_bytes(src.get(), dst.get()) != 0 || fchmod(dst.get(), st.st_mode & 07777) != 0 || fsync(dst.get()) != 0)
            return -1;
        futimens(dst.get(), times);
        return 0;
    }
    if (!S_ISDIR(st.st_mode))
        return fail(EXDEV);
    // The copy is made 0700 and gets its own mode once it is full, so that a
    // folder without write permission can still be filled.
    if (mkdirat(dfd, dname, 0700) != 0)
        return -1;
    UniqueFd dst(openat(dfd, dname, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dst.get() < 0)
        return -1;
    DirPtr d = open_dir_at(sfd, sname);
    if (!d)
        return -1;
    int rc = 0;
    errno = 0;
    while (struct dirent *e = readdir(d.get())) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        if (copy_tree_at(dirfd(d.get()), e->d_name, dst.get(), e->d_name) != 0) {
            rc = -1;
            break;
        }
        errno = 0;
    }
    if (rc == 0 && errno != 0)
        rc = -1;   // readdir failed
    int e = errno;
    d.reset();
    if (rc != 0)
        return fail(e);
    if (fchmod(dst.get(), st.st_mode & 07777) != 0)
        return -1;
    futimens(dst.get(), times);
    return 0;
}

// A move to another file system: the entry is copied into a fresh folder
// beside `to`, moved from there into place and only then removed at its
// source. A failure on the way removes the partial copy and keeps the source.
int copy_across(const char *from, const char *to)
{
    struct stat st;
    if (lstat(from, &st) != 0)
        return -1;
    if (S_ISDIR(st.st_mode)) {
        // A folder cannot be copied into a place inside itself.
        std::string rfrom, rto;
        if (real(from, &rfrom) && real(dirname_of(to), &rto) && within(rfrom, rto))
            return fail(EINVAL);
    }
    std::string box = dirname_of(to) + "/.kiv-move-XXXXXX";
    if (!mkdtemp(box.data()))
        return -1;
    UniqueFd boxfd(open(box.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    auto undo = [&](int e) {
        if (boxfd.get() >= 0)
            remove_tree_at(boxfd.get(), "entry");
        boxfd.reset();
        rmdir(box.c_str());
        return fail(e);
    };
    if (boxfd.get() < 0 || copy_tree_at(AT_FDCWD, from, boxfd.get(), "entry") != 0)
        return undo(errno);
    std::string tmp = box + "/entry";
    if (rename(tmp.c_str(), to) != 0)
        return undo(errno);
    boxfd.reset();
    rmdir(box.c_str());
    // The copy is in place; a source that cannot be removed makes this a
    // copy rather than a move, which the caller hears about.
    return remove_tree_at(AT_FDCWD, from) == 0 ? 0 : -1;
}

} // namespace

int plat_realpath(const char *path, char *out, size_t cap)
{
    if (!path || !*path || !out || cap < 2)
        return -1;
    std::string r;
    if (!real(path, &r))
        return -1;
    return put(out, cap, r);
}

int plat_path_within(const char *base, const char *path)
{
    if (!base || !path)
        return 0;
    size_t n = strlen(base);
    if (strncmp(base, path, n) != 0)
        return 0;
    if (path[n] == '/' || path[n] == '\0')
        return 1;
    return n > 0 && base[n - 1] == '/' ? 1 : 0;
}

DirIter *plat_dir_open(const char *path)
{
    if (!path || !*path)
        return nullptr;
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    DIR *d = fdopendir(fd);
    if (!d) {
        close(fd);
        return nullptr;
    }
    DirIter *it = static_cast<DirIter *>(calloc(1, sizeof(DirIter)));
    if (!it) {
        closedir(d);
        return nullptr;
    }
    it->dir = d;
    return it;
}

const DirEntry *plat_dir_next(DirIter *it)
{
    if (!it || !it->dir)
        return nullptr;
    for (;;) {
        struct dirent *e = readdir(it->dir);
        if (!e)
            return nullptr;
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, ".."))
            continue;
        unsigned char type = e->d_type;
        if (type == DT_UNKNOWN) {
            struct stat st;
            if (fstatat(dirfd(it->dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
                type = S_ISLNK(st.st_mode)   ? DT_LNK
                       : S_ISDIR(st.st_mode) ? DT_DIR
                       : S_ISREG(st.st_mode) ? DT_REG
                                             : DT_UNKNOWN;
        }
        it->entry.name = e->d_name;
        it->entry.is_link = type == DT_LNK;
        it->entry.is_dir = type == DT_DIR;
        it->entry.is_file = type == DT_REG;
        return &it->entry;
    }
}

void plat_dir_close(DirIter *it)
{
    if (!it)
        return;
    if (it->dir)
        closedir(it->dir);
    free(it);
}

namespace {

void fill_stat(const struct stat &s, FileStat *st)
{
    st->is_link = S_ISLNK(s.st_mode);
    st->is_dir = S_ISDIR(s.st_mode);
    st->is_file = S_ISREG(s.st_mode);
    st->size = static_cast<uint64_t>(s.st_size);
    st->mtime = static_cast<double>(s.st_mtim.tv_sec) + static_cast<double>(s.st_mtim.tv_nsec) / 1e9;
}

} // namespace

int plat_read_blocks(int fd, int (*fn)(const char *bytes, size_t n, void *ctx), void *ctx)
{
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0 || !fn(buf, static_cast<size_t>(n), ctx))
            return 0;
    }
}

int plat_fd_regular_or_close(int fd, struct stat *st)
{
    if (fd < 0)
        return -1;
    if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
        close(fd);
        return -1;
    }
    return 0;
}

int plat_stat(const char *path, FileStat *st)
{
    if (st)
        memset(st, 0, sizeof *st);
    if (!path || !*path || !st)
        return -1;
    struct stat s;
    if (lstat(path, &s) != 0)
        return -1;
    fill_stat(s, st);
    return 0;
}

int plat_stat_at(int dir_fd, const char *name, FileStat *st)
{
    if (st)
        memset(st, 0, sizeof *st);
    if (dir_fd < 0 || !name || !*name || !st)
        return -1;
    struct stat s;
    if (fstatat(dir_fd, name, &s, AT_SYMLINK_NOFOLLOW) != 0)
        return -1;
    fill_stat(s, st);
    return 0;
}

int plat_rename(const char *from, const char *to)
{
    if (!from || !to || !*from || !*to)
        return fail(EINVAL);
    if (rename(from, to) == 0)
        return 0;
    if (errno != EXDEV)
        return -1;
    return copy_across(from, to);
}

int plat_resolve_in_workspace(const char *ws, const char *path, char *out, size_t cap)
{
    if (!ws || !path || !out)
        return -1;
    std::string rws;
    if (!real(ws, &rws))
        return -1;
    std::string cand;
    if (plat_path_is_absolute(path)) {
        cand = path;
    } else {
        char buf[kWork];
        if (plat_path_join(buf, sizeof buf, rws.c_str(), path) != 0)
            return -1;
        cand = buf;
    }
    std::string rp;
    if (real(cand, &rp))
        return within(rws, rp) ? put(out, cap, rp) : -1;
    std::string res;
    if (!parent_inside(rws, cand, &res))
        return -1;
    // A dangling link names itself (so it can be removed), but only when the
    // file it would create lies inside the workspace.
    struct stat st;
    if (lstat(cand.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && !dangling_target_inside(rws, cand))
        return -1;
    return put(out, cap, res);
}

int plat_open_beneath(const char *root, const char *path, int flags, int mode)
{
    if (!root || !*root || !path)
        return fail(EINVAL);
    std::string rroot;
    if (!real(root, &rroot))
        return -1;
    std::string_view rel(path);
    if (plat_path_is_absolute(path)) {
        std::string given(root);
        while (given.size() > 1 && given.back() == '/')
            given.pop_back();
        const std::string *base = within(rroot, path) ? &rroot : within(given, path) ? &given : nullptr;
        if (!base)
            return fail(EXDEV);
        rel.remove_prefix(base->size());
    }
    while (!rel.empty() && rel.front() == '/')
        rel.remove_prefix(1);
    UniqueFd rootfd(open(rroot.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (rootfd.get() < 0)
        return -1;
    return open_beneath_at(rootfd.get(), rel, flags, mode);
}

int plat_open_beneath_fd(int root_fd, const char *rel, int flags, int mode)
{
    if (root_fd < 0 || !rel || plat_path_is_absolute(rel))
        return fail(EINVAL);
    return open_beneath_at(root_fd, rel, flags, mode);
}
