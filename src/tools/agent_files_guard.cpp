#include "tools/agent_files_guard.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "foundation/proc.h"
#include "foundation/thread.h"
#include "foundation/sandbox.h"
#include "foundation/sha256.h"
#include "foundation/strbuf.h"
#include "foundation/files.h"
#include "foundation/handles.h"
#include "foundation/paths.h"
#include "tools/git_guard.h"
#include "tools/permissions.h"
#include "foundation/safe_files.h"

namespace {

constexpr const char *kPermName = "permissions.json";
constexpr const char *kMcpName = "mcp.json";
constexpr const char *kPluginsName = "plugins";
constexpr size_t kHashFileMax = 16u << 20;  // larger files: identity and times only
constexpr size_t kHashBudget = 64u << 20;   // bytes hashed per snapshot
constexpr size_t kMaxEntries = 10000;
constexpr int kMaxDepth = 16;
constexpr size_t kKeepMax = 1u << 20;  // permissions.json bytes kept to be put back

// What one watched path holds, as a canonical text.
struct Print {
    std::string text;
    bool unstable = false;  // a link, a special file, something unreadable or too big to walk
};

bool changed(const Print &before, const Print &after)
{
    return after.unstable || before.text != after.text;
}

// The files of one .agent folder that decide what runs.
struct AgentFiles {
    Print perm, mcp, plugins;
    bool perm_kept = false;  // permissions.json was a regular file, its bytes are below
    std::string perm_bytes;
    mode_t perm_mode = 0644;
};

struct Snapshot {
    AgentFiles own;
    Print git;
    std::vector<AgentFiles> subs;  // of the trusted workspaces inside, in their order
};

std::string num(unsigned long long v)
{
    return std::to_string(v);
}

// Names may hold any byte but "/" and NUL: each is written with its length.
std::string field(const std::string &path)
{
    return num(path.size()) + ":" + path;
}

struct GitRoots;

struct Walker {
    Print *print;
    size_t hashed = 0;
    size_t entries = 0;
    // For git's files: a link is its target text, and the target itself when
    // it lies where sandboxed commands write (hooks are often links).
    const GitRoots *links = nullptr;

    void link(int dirfd, const char *name, const std::string &path, int depth);

    void add(const std::string &path, const std::string &what) { print->text += field(path) + " " + what + "\n"; }

    void file(int dirfd, const char *name, const std::string &path, const struct stat &lst, AgentFiles *keep)
    {
        UniqueFd f(openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st;
        if (f.get() < 0 || fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_ino != lst.st_ino ||
            st.st_dev != lst.st_dev) {
            print->unstable = true;
            add(path, "unreadable");
            return;
        }
        std::string what = "F " + num(static_cast<unsigned long long>(st.st_size)) + " " +
                           num(static_cast<unsigned long long>(st.st_mtim.tv_sec)) + "." +
                           num(static_cast<unsigned long long>(st.st_mtim.tv_nsec)) + " " +
                           num(st.st_mode & 07777);
        size_t size = static_cast<size_t>(st.st_size);
        if (size <= kHashFileMax && hashed + size <= kHashBudget) {
            StrBuf buf{};
            if (safe_read_fd(f.get(), size + 1, &buf) != 0) {
                sb_free(&buf);
                print->unstable = true;
                add(path, "unreadable");
                return;
            }
            hashed += buf.len;
            char hex[65];
            sha256_hex(buf.data ? buf.data : "", buf.len, hex);
            what += std::string(" ") + hex;
            if (keep && buf.len <= kKeepMax) {
                keep->perm_kept = true;
                keep->perm_bytes.assign(buf.data ? buf.data : "", buf.len);
                keep->perm_mode = st.st_mode & 0777;
            }
            sb_free(&buf);
        } else {
            // Too big to hash: the change time cannot be set back by the command.
            what += " " + num(st.st_dev) + ":" + num(st.st_ino) + " " +
                    num(static_cast<unsigned long long>(st.st_ctim.tv_sec)) + "." +
                    num(static_cast<unsigned long long>(st.st_ctim.tv_nsec));
        }
        add(path, what);
    }

    void entry(int dirfd, const char *name, const std::string &path, int depth, AgentFiles *keep)
    {
        if (++entries > kMaxEntries) {
            print->unstable = true;
            return;
        }
        struct stat st;
        if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT)
                print->unstable = true;
            add(path, errno == ENOENT ? "missing" : "unreadable");
            return;
        }
        if (S_ISREG(st.st_mode)) {
            file(dirfd, name, path, st, keep);
            return;
        }
        if (S_ISLNK(st.st_mode) && links) {
            link(dirfd, name, path, depth);
            return;
        }
        if (!S_ISDIR(st.st_mode)) {
            print->unstable = true;  // a link may lead anywhere; special files are never plugin content
            add(path, "special");
            return;
        }
        add(path, "D " + num(st.st_mode & 07777));
        UniqueFd d(openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (d.get() < 0 || depth >= kMaxDepth) {
            print->unstable = true;
            return;
        }
        std::vector<std::string> names;
        {
            int dup_fd = openat(d.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            DIR *it = dup_fd >= 0 ? fdopendir(dup_fd) : nullptr;
            if (!it) {
                if (dup_fd >= 0)
                    close(dup_fd);
                print->unstable = true;
                return;
            }
            while (struct dirent *e = readdir(it)) {
                if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
                    continue;
                names.emplace_back(e->d_name);
                if (names.size() > kMaxEntries)
                    break;
            }
            closedir(it);
        }
        std::sort(names.begin(), names.end());
        for (const std::string &n : names) {
            entry(d.get(), n.c_str(), path + "/" + n, depth + 1, nullptr);
            if (print->unstable && entries > kMaxEntries)
                return;
        }
    }
};

// Where sandboxed commands write: the workspace and the sandbox's temporary folder.
struct GitRoots {
    std::string ws, temp, home;

    explicit GitRoots(const char *workspace) : ws(workspace)
    {
        char tmp[4096], buf[4096];
        if (plat_temp_dir(tmp, sizeof tmp) == 0) {
            std::string t = std::string(tmp) + "/kiv-agent-sandbox";
            temp = plat_realpath(t.c_str(), buf, sizeof buf) == 0 ? buf : t;
        }
        if (const char *h = getenv("HOME"))
            home = h;
    }

    // The real path of p when it lies in a write root, else "".
    std::string writable(const std::string &p) const
    {
        char buf[4096];
        if (p.empty() || plat_realpath(p.c_str(), buf, sizeof buf) != 0)
            return "";
        for (const std::string *root : {&ws, &temp})
            if (!root->empty() && plat_path_within(root->c_str(), buf) == 1)
                return buf;
        return "";
    }

    // p as git takes it: "~/" from HOME, a relative path from base.
    std::string resolve(const std::string &p, const std::string &base) const
    {
        if (p.compare(0, 2, "~/") == 0)
            return home.empty() ? "" : home + p.substr(1);
        if (!p.empty() && p[0] == '/')
            return p;
        return base + "/" + p;
    }
};

// A path by its real name: the folder above it opened, the last part walked.
void walk_path(Walker &w, const std::string &real, const std::string &label, int depth = 0)
{
    size_t cut = real.find_last_of('/');
    if (cut == std::string::npos || cut + 1 >= real.size())
        return;
    std::string parent = cut == 0 ? "/" : real.substr(0, cut);
    UniqueFd dir(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) {
        w.add(label, "unreadable");
        w.print->unstable = true;
        return;
    }
    w.entry(dir.get(), real.c_str() + cut + 1, label, depth, nullptr);
}

void Walker::link(int dirfd, const char *name, const std::string &path, int depth)
{
    char target[4096];
    ssize_t n = readlinkat(dirfd, name, target, sizeof target - 1);
    if (n < 0) {
        print->unstable = true;
        add(path, "unreadable");
        return;
    }
    target[n] = '\0';
    add(path, "L " + field(target));
    // The link's folder as a path, to find where it leads.
    char fdpath[64], dir[4096];
    snprintf(fdpath, sizeof fdpath, "/proc/self/fd/%d", dirfd);
    ssize_t dn = readlink(fdpath, dir, sizeof dir - 1);
    if (dn <= 0 || depth >= kMaxDepth) {
        print->unstable = true;
        return;
    }
    dir[dn] = '\0';
    std::string real = links->writable(links->resolve(target, dir));
    if (!real.empty())
        walk_path(*this, real, path + " ->", depth + 1);
}

constexpr size_t kGitTextMax = 1u << 20;
constexpr int kMaxIncludes = 64;

// The values of "path" (include.path, includeIf.*.path) and "hooksPath"
// keys of a git configuration text, read loosely: any section counts, so
// nothing git would follow is missed.
void config_paths(const std::string &text, std::vector<std::string> *includes, std::vector<std::string> *hooks)
{
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        at = nl == std::string::npos ? text.size() : nl + 1;
        size_t i = 0;
        auto blank = [&] {
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
                i++;
        };
        blank();
        // Section headers, possibly with a key on the same line.
        while (i < line.size() && line[i] == '[') {
            bool quoted = false;
            for (i++; i < line.size(); i++) {
                if (line[i] == '\\' && quoted)
                    i++;
                else if (line[i] == '"')
                    quoted = !quoted;
                else if (line[i] == ']' && !quoted)
                    break;
            }
            // Past the "]", or at the end of a header left open.
            i = std::min(i + 1, line.size());
            blank();
        }
        size_t k = i;
        while (i < line.size() && (isalnum(static_cast<unsigned char>(line[i])) || line[i] == '-'))
            i++;
        std::string key = line.substr(k, i - k);
        for (char &c : key)
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        if (key != "path" && key != "hookspath")
            continue;
        blank();
        if (i >= line.size() || line[i] != '=')
            continue;
        i++;
        blank();
        std::string value;
        bool quoted = false;
        for (; i < line.size(); i++) {
            char c = line[i];
            if (c == '"') {
                quoted = !quoted;
            } else if (c == '\\' && i + 1 < line.size()) {
                char e = line[++i];
                value += e == 't' ? '\t' : e == 'n' ? '\n' : e;
            } else if ((c == '#' || c == ';') && !quoted) {
                break;
            } else {
                value += c;
            }
        }
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
            value.pop_back();
        if (!value.empty())
            (key == "path" ? includes : hooks)->push_back(value);
    }
}

std::string read_text_at(int dirfd, const char *name)
{
    UniqueFd f(safe_file_open_at(dirfd, name, O_RDONLY, 0));
    StrBuf buf{};
    std::string text;
    if (f.get() >= 0 && safe_read_fd(f.get(), kGitTextMax, &buf) == 0 && buf.data)
        text.assign(buf.data, buf.len);
    sb_free(&buf);
    return text;
}

std::string fd_path(int fd)
{
    char fdpath[64], buf[4096];
    snprintf(fdpath, sizeof fdpath, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(fdpath, buf, sizeof buf - 1);
    if (n <= 0)
        return "";
    buf[n] = '\0';
    return buf;
}

struct GitPrinter {
    Walker w;
    const GitRoots &roots;
    int includes = 0;

    // The files of configuration named by an include, and what they include.
    void follow(const std::vector<std::string> &paths, const std::string &base, int depth)
    {
        for (const std::string &p : paths) {
            if (++includes > kMaxIncludes || depth > 10) {
                w.print->unstable = true;
                return;
            }
            std::string real = roots.writable(roots.resolve(p, base));
            if (real.empty())
                continue;  // outside where sandboxed commands write, or missing
            walk_path(w, real, "include " + field(real));
            UniqueFd f(open(real.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
            struct stat st;
            if (f.get() < 0 || fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode))
                continue;
            StrBuf buf{};
            std::string text;
            if (safe_read_fd(f.get(), kGitTextMax, &buf) == 0 && buf.data)
                text.assign(buf.data, buf.len);
            sb_free(&buf);
            std::vector<std::string> more, hooks;
            config_paths(text, &more, &hooks);
            hooks_folders(hooks);
            follow(more, real.substr(0, real.find_last_of('/')), depth + 1);
        }
    }

    void hooks_folders(const std::vector<std::string> &paths)
    {
        for (const std::string &p : paths) {
            std::string real = roots.writable(roots.resolve(p, roots.ws));
            if (!real.empty())
                walk_path(w, real, "hooks " + field(real));
        }
    }

    // A configuration file by what git reads from it rather than by its
    // bytes, leaving out the entries that honest git work changes and that
    // name no program and lead nowhere (branch tracking, the user's name).
    // Anything git cannot list is taken by its bytes.
    void config_file(int fd, const char *name, const std::string &label)
    {
        struct stat st;
        std::string listing;
        if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            !git_listing(fd_path(fd) + "/" + name, &listing)) {
            w.entry(fd, name, label, 0, nullptr);
            return;
        }
        std::string kept;
        std::string_view rest(listing);
        while (!rest.empty()) {
            size_t nul = rest.find('\0');
            std::string_view item = rest.substr(0, nul);
            rest.remove_prefix(nul == std::string_view::npos ? rest.size() : nul + 1);
            if (!inert_entry(item.substr(0, item.find('\n'))))
                kept.append(item).push_back('\0');
        }
        char hex[65];
        sha256_hex(kept.data(), kept.size(), hex);
        w.add(label, std::string("C ") + hex);
    }

    static bool git_listing(const std::string &path, std::string *out)
    {
        const char *argv[] = {"git", "config", "--file", path.c_str(), "--no-includes", "--list", "-z", nullptr};
        ProcOutput po{};
        int saved = shell_get_timeout();
        shell_set_timeout(10);
        int rc = proc_run_capture(nullptr, argv, kGitTextMax, &po, nullptr, nullptr);
        shell_set_timeout(saved);
        bool ok = rc == 0 && po.exit_code == 0 && po.len < kGitTextMax / 2;  // nothing cut
        if (ok)
            out->assign(po.data ? po.data : "", static_cast<size_t>(po.len));
        proc_output_free(&po);
        return ok;
    }

    // key as git lists it: section and variable in lower case.
    static bool inert_entry(std::string_view key)
    {
        if (key == "user.name" || key == "user.email")
            return true;
        size_t first = key.find('.'), last = key.rfind('.');
        if (key.substr(0, first) != "branch" || last == first)
            return false;
        std::string_view var = key.substr(last + 1);
        return var == "remote" || var == "merge" || var == "rebase" || var == "pushremote" || var == "description";
    }

    // A git folder: what decides which programs git runs, not its objects,
    // refs, logs or index (which honest git commands change all the time).
    void git_dir(int fd, const std::string &label, int depth)
    {
        for (const char *n : {"config", "config.worktree"})
            config_file(fd, n, label + "/" + n);
        for (const char *n : {"commondir", "info", "hooks"})
            w.entry(fd, n, label + "/" + n, 0, nullptr);
        std::string base = fd_path(fd);
        for (const char *n : {"config", "config.worktree"}) {
            std::vector<std::string> inc, hooks;
            config_paths(read_text_at(fd, n), &inc, &hooks);
            hooks_folders(hooks);
            follow(inc, base, 0);
        }
        UniqueFd mods(openat(fd, "modules", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (mods.get() >= 0)
            modules(mods.get(), label + "/modules", depth + 1);
        common_dir(fd, base, label, depth);
    }

    // A git folder whose commondir file names another: configuration and
    // hooks come from there.
    void common_dir(int fd, const std::string &base, const std::string &label, int depth)
    {
        std::string text = read_text_at(fd, "commondir");
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        if (text.empty())
            return;
        if (depth >= kMaxDepth) {
            w.print->unstable = true;
            return;
        }
        std::string real = roots.writable(roots.resolve(text, base));
        if (real.empty())
            return;
        UniqueFd dir(open(real.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir.get() >= 0)
            git_dir(dir.get(), label + "/commondir -> " + field(real), depth + 1);
    }

    // The user's own configuration files are not in the workspace, but may
    // include files or name a hooks folder that are.
    void user_files()
    {
        std::vector<std::string> files;
        if (const char *g = getenv("GIT_CONFIG_GLOBAL")) {
            files.emplace_back(g);
        } else {
            const char *xdg = getenv("XDG_CONFIG_HOME");
            if (xdg && *xdg == '/')
                files.push_back(std::string(xdg) + "/git/config");
            else if (!roots.home.empty())
                files.push_back(roots.home + "/.config/git/config");
            if (!roots.home.empty())
                files.push_back(roots.home + "/.gitconfig");
        }
        if (!getenv("GIT_CONFIG_NOSYSTEM")) {
            const char *sys = getenv("GIT_CONFIG_SYSTEM");
            files.emplace_back(sys ? sys : "/etc/gitconfig");
        }
        for (const std::string &f : files) {
            if (f.empty())
                continue;
            UniqueFd fd(open(f.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
            struct stat st;
            if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
                continue;
            StrBuf buf{};
            std::string text;
            if (safe_read_fd(fd.get(), kGitTextMax, &buf) == 0 && buf.data)
                text.assign(buf.data, buf.len);
            sb_free(&buf);
            std::vector<std::string> inc, hooks;
            config_paths(text, &inc, &hooks);
            hooks_folders(hooks);
            size_t cut = f.find_last_of('/');
            follow(inc, cut == std::string::npos ? "." : (cut == 0 ? "/" : f.substr(0, cut)), 0);
        }
    }

    // Submodules' git folders, under names that may hold "/".
    void modules(int fd, const std::string &label, int depth)
    {
        if (depth > kMaxDepth) {
            w.print->unstable = true;
            return;
        }
        std::vector<std::string> names;
        int dup_fd = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR *it = dup_fd >= 0 ? fdopendir(dup_fd) : nullptr;
        if (!it) {
            if (dup_fd >= 0)
                close(dup_fd);
            w.print->unstable = true;
            return;
        }
        while (struct dirent *e = readdir(it))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0 && names.size() <= kMaxEntries)
                names.emplace_back(e->d_name);
        closedir(it);
        std::sort(names.begin(), names.end());
        for (const std::string &n : names) {
            std::string path = label + "/" + n;
            UniqueFd sub(openat(fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (sub.get() < 0) {
                w.entry(fd, n.c_str(), path, 0, nullptr);
                continue;
            }
            struct stat st;
            if (fstatat(sub.get(), "HEAD", &st, AT_SYMLINK_NOFOLLOW) == 0 ||
                fstatat(sub.get(), "config", &st, AT_SYMLINK_NOFOLLOW) == 0) {
                w.add(path, "G");
                git_dir(sub.get(), path, depth);
            } else {
                w.add(path, "D");
                modules(sub.get(), path, depth + 1);
            }
        }
    }
};

constexpr int kMaxSubmoduleDepth = 4;
constexpr size_t kMaxSubmodules = 256;

// The ".git" of a work tree: a folder, or a file or link that leads to one
// when it lies where sandboxed commands write.
void dot_git(GitPrinter &g, int root, const std::string &dir, const std::string &pre)
{
    const GitRoots &roots = g.roots;
    struct stat st;
    if (fstatat(root, ".git", &st, AT_SYMLINK_NOFOLLOW) != 0) {
        g.w.add(pre + ".git", errno == ENOENT ? "missing" : "unreadable");
        if (errno != ENOENT)
            g.w.print->unstable = true;
        return;
    }
    if (S_ISDIR(st.st_mode)) {
        UniqueFd gd(openat(root, ".git", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (gd.get() < 0) {
            g.w.print->unstable = true;
            return;
        }
        g.w.add(pre + ".git", "G");
        g.git_dir(gd.get(), pre + ".git", 0);
        return;
    }
    std::string text;
    if (S_ISLNK(st.st_mode)) {
        // Not walked as a link target: the folder would be walked whole.
        char target[4096];
        ssize_t n = readlinkat(root, ".git", target, sizeof target - 1);
        target[n > 0 ? n : 0] = '\0';
        g.w.add(pre + ".git", "L " + field(target));
        std::string real = roots.writable(dir + "/.git");
        struct stat rs;
        if (real.empty() || stat(real.c_str(), &rs) != 0)
            return;
        if (S_ISDIR(rs.st_mode)) {
            UniqueFd gd(open(real.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (gd.get() >= 0)
                g.git_dir(gd.get(), "gitdir " + field(real), 0);
            return;
        }
        walk_path(g.w, real, pre + ".git ->");
        UniqueFd f(open(real.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        StrBuf buf{};
        if (f.get() >= 0 && S_ISREG(rs.st_mode) && safe_read_fd(f.get(), kGitTextMax, &buf) == 0 && buf.data)
            text.assign(buf.data, buf.len);
        sb_free(&buf);
    } else {
        g.w.entry(root, ".git", pre + ".git", 0, nullptr);  // a gitdir file
        if (!S_ISREG(st.st_mode))
            return;
        text = read_text_at(root, ".git");
    }
    if (text.compare(0, 8, "gitdir: ") != 0)
        return;
    size_t nl = text.find('\n');
    std::string target = text.substr(8, nl == std::string::npos ? std::string::npos : nl - 8);
    while (!target.empty() && (target.back() == '\r' || target.back() == ' '))
        target.pop_back();
    std::string real = roots.writable(roots.resolve(target, dir));
    if (real.empty())
        return;
    UniqueFd gd(open(real.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (gd.get() >= 0)
        g.git_dir(gd.get(), "gitdir " + field(real), 0);
}

// A work tree: its .gitattributes, .gitmodules and .git, and the same for
// the submodules that .gitmodules names (a submodule may keep its own git
// folder in its work tree, hooks and all).
void work_tree(GitPrinter &g, int root, const std::string &dir, const std::string &pre, int depth,
               size_t *count)
{
    g.w.entry(root, ".gitattributes", pre + ".gitattributes", 0, nullptr);
    g.w.entry(root, ".gitmodules", pre + ".gitmodules", 0, nullptr);
    dot_git(g, root, dir, pre);
    std::vector<std::string> paths, unused;
    config_paths(read_text_at(root, ".gitmodules"), &paths, &unused);
    for (const std::string &p : paths) {
        if (depth >= kMaxSubmoduleDepth || ++*count > kMaxSubmodules) {
            g.w.print->unstable = true;
            return;
        }
        std::string real = g.roots.writable(dir + "/" + p);
        if (real.empty() || !plat_path_within(g.roots.ws.c_str(), real.c_str()) || real == dir)
            continue;
        UniqueFd sub(open(real.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (sub.get() >= 0)
            work_tree(g, sub.get(), real, "submodule " + field(real) + " ", depth + 1, count);
    }
}

// Git's files in the workspace that name programs git runs: its folder's
// configuration, hooks and info (attributes), the submodules' likewise,
// the files they include, the hooks folder they name, and the top
// .gitattributes and .gitmodules. A ".git" file leads to its folder when
// that lies where sandboxed commands write.
void take_git_print(const char *ws, Print *print)
{
    GitRoots roots(ws);
    GitPrinter g{Walker{print}, roots};
    g.w.links = &roots;
    UniqueFd root(open(ws, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.get() < 0) {
        print->text = "unreadable\n";
        print->unstable = true;
        return;
    }
    g.user_files();
    size_t count = 0;
    work_tree(g, root.get(), roots.ws, "", 0, &count);
}

AgentFiles take_agent_files(const char *dir)
{
    AgentFiles s;
    UniqueFd agent(safe_dir_open(dir, ".agent", 0));
    if (agent.get() < 0) {
        // No .agent at all holds nothing; one that is a link or a file may lead anywhere.
        bool missing = errno == ENOENT;
        Print *prints[] = {&s.perm, &s.mcp, &s.plugins};
        const char *names[] = {kPermName, kMcpName, kPluginsName};
        for (int i = 0; i < 3; i++) {
            prints[i]->text = field(names[i]) + (missing ? " missing\n" : " unreadable\n");
            prints[i]->unstable = !missing;
        }
        return s;
    }
    Walker w{&s.perm};
    w.entry(agent.get(), kPermName, kPermName, 0, &s);
    w.print = &s.mcp;
    w.entry(agent.get(), kMcpName, kMcpName, 0, nullptr);
    w.print = &s.plugins;
    w.entries = 0;
    w.entry(agent.get(), kPluginsName, kPluginsName, 0, nullptr);
    return s;
}

Snapshot take_snapshot(const char *ws, const std::vector<std::string> &subs)
{
    Snapshot s;
    take_git_print(ws, &s.git);
    s.own = take_agent_files(ws);
    for (const std::string &sub : subs)
        s.subs.push_back(take_agent_files(sub.c_str()));
    return s;
}

// The trusted workspaces inside ws: a command here may plant what starts there.
std::vector<std::string> trusted_inside(const char *ws)
{
    std::vector<std::string> out;
    char *list = sandbox_trusted_beneath(ws);
    std::string_view rest(list ? list : "");
    while (!rest.empty()) {
        size_t nl = rest.find('\n');
        if (nl > 0)
            out.emplace_back(rest.substr(0, nl));
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
    free(list);
    return out;
}

// A command may have taken the owner's write right off the folder.
void make_owner_writable(int dirfd)
{
    struct stat st;
    if (fstat(dirfd, &st) == 0 && (st.st_mode & S_IRWXU) != S_IRWXU)
        fchmod(dirfd, (st.st_mode & 07777) | S_IRWXU);
}

enum class PermFix { Restored, Removed, Failed };

// The permissions file as the program knows it: saved from the gate's record
// when that holds rules, else the bytes from before the command, else none.
PermFix fix_permissions(const char *ws, const AgentFiles &before, Permissions *perm)
{
    const bool has_rules = perm && (perm->tool_count > 0 || perm->prefix_count > 0);
    const bool write = has_rules || before.perm_kept;
    UniqueFd dir(safe_dir_open(ws, ".agent", write ? 1 : 0));
    if (dir.get() < 0)
        return errno == ENOENT && !write ? PermFix::Removed : PermFix::Failed;
    make_owner_writable(dir.get());
    struct stat st;
    if (fstatat(dir.get(), kPermName, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode))
        unlinkat(dir.get(), kPermName, S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0);

    PermFix fix = PermFix::Failed;
    if (has_rules && perm_save(perm) == 0)
        fix = PermFix::Restored;
    else if (!has_rules && before.perm_kept &&
             safe_replace_file(dir.get(), kPermName, before.perm_bytes.data(), before.perm_bytes.size(),
                               before.perm_mode) == 0)
        fix = PermFix::Restored;
    else if (unlinkat(dir.get(), kPermName, 0) == 0 || errno == ENOENT)
        fix = PermFix::Removed;

    // Whatever is there now must be a plain file, or nothing.
    bool there = fstatat(dir.get(), kPermName, &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (fix == PermFix::Restored && !(there && S_ISREG(st.st_mode)))
        return PermFix::Failed;
    if (fix == PermFix::Removed && (there || errno != ENOENT))
        return PermFix::Failed;
    return fix;
}

// Later runs do not know that git's files were changed, and would let the
// remembered git commands that run the repository's hooks and transports
// through unasked: those prefixes go with the change.
std::string forget_git_prefixes(bool git_changed, Permissions *perm)
{
    if (!git_changed || !perm)
        return "";
    char names[1024];
    int gone = perm_forget_shell_prefixes(perm, git_guard_line_runs_repo_programs, names, sizeof names);
    if (gone == 0)
        return "";
    return std::string("\n[kiv: ") + (gone == 1 ? "the remembered prefix " : "the remembered prefixes ") + names +
           (gone < 0 ? " could not be forgotten on disk; they are not honoured for the rest of this run]\n"
                     : (gone == 1 ? " was" : " were") + std::string(" forgotten, so the user is asked again]\n"));
}

enum class Trust { NotTrusted, TakenAway, Kept };

std::atomic<int (*)(const char *)> trusted_hook{nullptr};
std::atomic<int (*)(const char *, int)> trust_hook{nullptr};

Trust take_trust(const char *ws)
{
    int (*trusted)(const char *) = trusted_hook.load();
    int (*trust)(const char *, int) = trust_hook.load();
    if (!trusted || !trusted(ws))
        return Trust::NotTrusted;
    if (trust && trust(ws, 0) == 0 && !trusted(ws))
        return Trust::TakenAway;
    return Trust::Kept;
}

// sub: the trusted workspace inside (workspace-relative), or "" for the workspace.
std::string trust_phrase(Trust t, const std::string &sub)
{
    if (!sub.empty()) {
        switch (t) {
        case Trust::TakenAway:
            return sub + " is no longer trusted (/plugins trust there to trust it again)";
        case Trust::NotTrusted:
            return sub + " is not trusted, so it is not loaded (check it before /plugins trust there)";
        default:
            return sub + "'s trust could not be taken away: check it before its extensions are loaded again";
        }
    }
    switch (t) {
    case Trust::TakenAway:
        return "the workspace is no longer trusted (/plugins trust to trust it again)";
    case Trust::NotTrusted:
        return "the workspace is not trusted, so it is not loaded (check it before /plugins trust)";
    default:
        return "the workspace's trust could not be taken away: check it before extensions are loaded again";
    }
}

// Puts back what a command changed among one folder's trust files (dir: the
// workspace, or a trusted workspace inside it, sub its relative name) and
// says so; perm is the gate's record, for the workspace's own only.
std::string fix_agent_files(const char *dir, const std::string &sub, const AgentFiles &before,
                            const AgentFiles &after, Permissions *perm)
{
    const bool perm_changed = changed(before.perm, after.perm);
    const bool mcp_changed = changed(before.mcp, after.mcp);
    const bool plugins_changed = changed(before.plugins, after.plugins);
    if (!perm_changed && !mcp_changed && !plugins_changed)
        return "";
    PermFix fix = PermFix::Restored;
    if (perm_changed) {
        // Even put back, it is never taken from disk again in this run unless
        // this program wrote it.
        perm_distrust_file(dir);
        fix = fix_permissions(dir, before, perm);
    }
    Trust trust = Trust::NotTrusted;
    if (mcp_changed || plugins_changed || fix == PermFix::Failed)
        trust = take_trust(dir);
    const std::string at = sub.empty() ? std::string() : sub + "/";
    std::string notes;
    if (perm_changed) {
        if (fix == PermFix::Restored)
            notes += "\n[kiv: the sandboxed command changed " + at +
                     ".agent/permissions.json; kiv-agent restored it, so the remembered permissions are unchanged]\n";
        else if (fix == PermFix::Removed)
            notes += "\n[kiv: the sandboxed command changed " + at +
                     ".agent/permissions.json; kiv-agent removed it, so the remembered permissions in use are "
                     "unchanged]\n";
        else
            notes += "\n[kiv: the sandboxed command changed " + at +
                     ".agent/permissions.json and kiv-agent could not restore it, so it is ignored for the rest of "
                     "this run; " + trust_phrase(trust, sub) + "]\n";
    }
    if (mcp_changed)
        notes += "\n[kiv: the sandboxed command changed " + at + ".agent/mcp.json; " + trust_phrase(trust, sub) + "]\n";
    if (plugins_changed)
        notes += "\n[kiv: the sandboxed command changed " + at + ".agent/plugins; " + trust_phrase(trust, sub) + "]\n";
    return notes;
}

void append(ProcOutput *out, const std::string &text)
{
    if (text.empty())
        return;
    char *nb = static_cast<char *>(realloc(out->data, static_cast<size_t>(out->len) + text.size() + 1));
    if (!nb)
        return;
    memcpy(nb + out->len, text.data(), text.size());
    out->len += text.size();
    nb[out->len] = '\0';
    out->data = nb;
}

} // namespace

int agent_files_sandbox_run(const char *workspace, const char *cmd, size_t cap, ProcOutput *out,
                            Permissions *perm)
{
    if (!workspace || !*workspace)
        return sandbox_shell_run(workspace, cmd, cap, out);
    const std::vector<std::string> subs = trusted_inside(workspace);
    Snapshot before = take_snapshot(workspace, subs);
    int rc = sandbox_shell_run(workspace, cmd, cap, out);
    Snapshot after = take_snapshot(workspace, subs);

    const bool git_changed = changed(before.git, after.git);
    std::string git_notes;
    if (git_changed) {
        git_guard_taint(workspace);
        git_notes = "\n[kiv: the sandboxed command changed git's configuration, hooks or attributes; for the rest "
                    "of this run git commands here are not let outside the sandbox without the user's approval]\n";
    }
    std::string notes = fix_agent_files(workspace, "", before.own, after.own, perm);
    const size_t wl = strlen(workspace);
    for (size_t i = 0; i < subs.size(); i++)
        notes += fix_agent_files(subs[i].c_str(), subs[i].substr(std::min(wl + 1, subs[i].size())), before.subs[i],
                                 after.subs[i], nullptr);
    // After the file is put back, so that the forgetting is what stays.
    git_notes += forget_git_prefixes(git_changed, perm);
    if (rc == 0)
        append(out, git_notes + notes);
    return rc;
}

void agent_files_set_trust_hooks(int (*trusted)(const char *path), int (*trust)(const char *path, int add))
{
    trusted_hook.store(trusted);
    trust_hook.store(trust);
}

int agent_files_is_trust_path(const char *rel)
{
    if (!rel)
        return 0;
    std::string_view p(rel);
    std::vector<std::string_view> parts;
    size_t pos = 0;
    while (pos <= p.size()) {
        size_t slash = p.find('/', pos);
        if (slash == std::string_view::npos)
            slash = p.size();
        std::string_view c = p.substr(pos, slash - pos);
        pos = slash + 1;
        if (!c.empty() && c != ".")
            parts.push_back(c);
    }
    if (parts.size() < 2 || parts[0] != ".agent")
        return 0;
    for (std::string_view f : {std::string_view(kPluginsName), std::string_view("skills"), std::string_view("agents")})
        if (parts[1] == f)
            return 1;
    return parts.size() == 2 && (parts[1] == kPermName || parts[1] == kMcpName) ? 1 : 0;
}
