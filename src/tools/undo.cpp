#include "tools/undo.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "foundation/files.h"
#include "foundation/strbuf.h"
#include "foundation/utf8.h"
#include "tools/safe_files.h"

namespace {

constexpr size_t kPathCap = 4096;

struct FdGuard {
    int fd;
    explicit FdGuard(int f) : fd(f) {}
    ~FdGuard() {
        if (fd >= 0) close(fd);
    }
    FdGuard(const FdGuard &) = delete;
    FdGuard &operator=(const FdGuard &) = delete;
};

bool real_workspace(const char *ws, std::string &out) {
    if (!ws || !*ws) return false;
    char real[kPathCap];
    if (plat_realpath(ws, real, sizeof real) != 0) return false;
    out = real;
    return true;
}

// A folder name of our own below .agent/undo: one component.
bool name_ok(std::string_view s) {
    return !s.empty() && s != "." && s != ".." && s.find('/') == std::string_view::npos;
}

// The path as the workspace-relative path of the file it names, resolved
// through the file system: "a.txt", "./a.txt", "sub/../a.txt" and the
// absolute spelling give one text. Folders that do not exist yet (a write
// makes them) are taken as named; a ".." among them refuses.
bool resolve_rel(const std::string &ws, const char *path, std::string &rel) {
    std::string cand = path[0] == '/' ? std::string(path) : ws + "/" + path;
    if (cand.size() >= kPathCap) return false;
    while (cand.size() > 1 && cand.back() == '/') cand.pop_back();
    std::vector<std::string> missing;   // innermost first
    std::string head = cand;
    for (;;) {
        struct stat st;
        if (lstat(head.c_str(), &st) == 0) break;
        if (errno != ENOENT) return false;
        size_t slash = head.rfind('/');
        if (slash == std::string::npos) return false;
        missing.push_back(head.substr(slash + 1));
        head = slash == 0 ? "/" : head.substr(0, slash);
    }
    char real[kPathCap];
    if (plat_realpath(head.c_str(), real, sizeof real) != 0) return false;   // a dangling link
    std::string full = real;
    if (!missing.empty()) {
        struct stat st;
        if (stat(full.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (*it == "..") return false;
        if (it->empty() || *it == ".") continue;
        full += "/" + *it;
    }
    if (full.size() >= kPathCap || full == ws || !plat_path_within(ws.c_str(), full.c_str())) return false;
    rel = full.substr(ws == "/" ? 1 : ws.size() + 1);
    return !rel.empty();
}

// Drops "." and empty components, so older spellings of one file compare equal.
std::string normalise(std::string_view p) {
    std::string out;
    size_t pos = 0;
    while (pos <= p.size()) {
        size_t slash = p.find('/', pos);
        if (slash == std::string_view::npos) slash = p.size();
        std::string_view c = p.substr(pos, slash - pos);
        pos = slash + 1;
        if (c.empty() || c == ".") continue;
        if (!out.empty()) out += '/';
        out += c;
    }
    return out;
}

bool read_all(int fd, size_t limit, std::string &out) {
    StrBuf sb{};
    int rc = safe_read_fd(fd, limit, &sb);
    out.assign(sb.data ? sb.data : "", sb.len);
    sb_free(&sb);
    return rc == 0;
}

// The state of the file now, with its backup written when it is "file".
const char *take_backup(const std::string &ws, const std::string &rel, int stepfd, int index) {
    const char *leaf = nullptr;
    FdGuard parent(safe_parent_open(ws.c_str(), rel.c_str(), 0, &leaf));
    struct stat st;
    if (parent.fd < 0 || fstatat(parent.fd, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        return "absent";
    if ((uint64_t)st.st_size > UNDO_MAX_FILE) return "toolarge";
    FdGuard in(openat(parent.fd, leaf, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    std::string data;
    if (in.fd < 0 || !read_all(in.fd, UNDO_MAX_FILE + 1, data) || data.size() > UNDO_MAX_FILE) return "toolarge";
    std::string bak = std::to_string(index) + ".bak";
    // The backup keeps the file's permission bits, so a deleted script comes back runnable.
    mode_t mode = (st.st_mode & 0777) | 0600;
    int out = openat(stepfd, bak.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) return "toolarge";
    bool ok = safe_write_fd(out, data.data(), data.size()) == 0 && fchmod(out, mode) == 0;
    if (close(out) != 0) ok = false;
    if (ok) return "file";
    unlinkat(stepfd, bak.c_str(), 0);
    return "toolarge";
}

struct Entry {
    std::string index;
    std::string state;
    std::string path;   // as the MANIFEST has it; reports use it
    std::string key;    // normalised
    std::string line;
};

std::vector<Entry> parse_manifest(const std::string &text) {
    std::vector<Entry> out;
    std::set<std::string> seen;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(pos, nl - pos);
        pos = nl + 1;
        size_t t1 = line.find('\t');
        size_t t2 = t1 == std::string::npos ? t1 : line.find('\t', t1 + 1);
        if (t2 == std::string::npos) continue;
        Entry e{line.substr(0, t1), line.substr(t1 + 1, t2 - t1 - 1), line.substr(t2 + 1), "", line};
        if (e.index.empty() || e.index.find_first_not_of("0123456789") != std::string::npos) continue;
        if (!undo_path_ok(e.path.c_str())) continue;
        e.key = normalise(e.path);
        // One file under two spellings is one entry: the first holds the oldest state.
        if (e.key.empty() || !seen.insert(e.key).second) continue;
        out.push_back(std::move(e));
    }
    return out;
}

// Puts one entry back; true when that entry's backup must be kept.
bool restore_entry(const std::string &ws, int stepfd, const Entry &e, std::string &report, int &changes,
                   int &problems) {
    const char *p = e.path.c_str();
    auto say = [&](const char *fmt, bool problem) {
        char line[kPathCap + 64];
        snprintf(line, sizeof line, fmt, p);
        report += line;
        (problem ? problems : changes)++;
    };
    bool is_file = e.state == "file";
    const char *leaf = nullptr;
    FdGuard parent(safe_parent_open(ws.c_str(), e.key.c_str(), is_file ? 1 : 0, &leaf));
    if (parent.fd < 0 && errno == ELOOP) {
        say("skipped %s (now a symlink)\n", true);
        return is_file;
    }
    struct stat st;
    bool exists = parent.fd >= 0 && fstatat(parent.fd, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists && S_ISLNK(st.st_mode)) {
        say("skipped %s (now a symlink)\n", true);
        return is_file;
    }
    if (is_file) {
        std::string bak = e.index + ".bak";
        FdGuard in(openat(stepfd, bak.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        struct stat bst;
        std::string data;
        bool ok = in.fd >= 0 && fstat(in.fd, &bst) == 0 && read_all(in.fd, UNDO_MAX_FILE + 1, data) &&
                  data.size() <= UNDO_MAX_FILE && parent.fd >= 0 && (!exists || S_ISREG(st.st_mode));
        if (ok && exists && st.st_nlink > 1) {
            // Another name shares the file, perhaps one outside the workspace:
            // put the old bytes under this name alone instead of writing
            // through to every name.
            ok = safe_replace_file(parent.fd, leaf, data.data(), data.size(), st.st_mode & 0777) == 0;
        } else if (ok) {
            int out = openat(parent.fd, leaf, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                             bst.st_mode & 0777);
            ok = out >= 0 && (exists || fchmod(out, bst.st_mode & 0777) == 0) &&
                 safe_write_fd(out, data.data(), data.size()) == 0;
            if (out >= 0 && close(out) != 0) ok = false;
        }
        if (ok) {
            say("restored %s\n", false);
            return false;
        }
        say("FAILED to restore %s\n", true);
        return in.fd >= 0;
    }
    if (e.state == "absent") {
        if (exists && unlinkat(parent.fd, leaf, S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) == 0)
            say("removed %s (did not exist before)\n", false);
        return false;
    }
    say("skipped %s (too large to snapshot)\n", true);
    return false;
}

// Removes the step's files; the backups named in keep stay, with a MANIFEST
// of their lines, in a folder whose name begins with "." so that it is no
// longer a step. Returns that folder's name, or "" when nothing was kept.
std::string consume_step(int sessfd, int stepfd, const std::string &step, const std::vector<const Entry *> &keep) {
    std::set<std::string> kept;
    std::string manifest;
    for (const Entry *e : keep) {
        kept.insert(e->index + ".bak");
        manifest += e->line + "\n";
    }
    int dfd = dup(stepfd);
    DIR *d = dfd >= 0 ? fdopendir(dfd) : nullptr;
    if (!d && dfd >= 0) close(dfd);
    std::vector<std::string> names;
    if (d) {
        while (struct dirent *de = readdir(d)) {
            std::string n = de->d_name;
            if (n != "." && n != ".." && !kept.count(n)) names.push_back(n);
        }
        closedir(d);
    }
    for (const std::string &n : names) unlinkat(stepfd, n.c_str(), 0);
    if (keep.empty()) {
        unlinkat(sessfd, step.c_str(), AT_REMOVEDIR);
        return "";
    }
    safe_replace_file(stepfd, "MANIFEST", manifest.data(), manifest.size(), 0644);
    for (int n = 1; n < 1000; n++) {
        std::string name = ".failed-" + step;
        if (n > 1) {
            name += '-';
            name += std::to_string(n);
        }
        if (renameat2(sessfd, step.c_str(), sessfd, name.c_str(), RENAME_NOREPLACE) == 0) return name;
        if (errno != EEXIST) break;
    }
    return step;   // it could not be moved aside; it stays as it is
}

template <typename Fn>
void for_each_step(int sessfd, Fn fn) {
    int dfd = dup(sessfd);
    DIR *d = dfd >= 0 ? fdopendir(dfd) : nullptr;
    if (!d) {
        if (dfd >= 0) close(dfd);
        return;
    }
    while (struct dirent *de = readdir(d)) {
        if (de->d_name[0] == '.') continue;
        struct stat st;
        if (fstatat(sessfd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) fn(de->d_name);
    }
    closedir(d);
}

// ".agent/undo/<session>", or "" for a session name that is not one folder name.
std::string session_dir(const char *session) {
    std::string name = session && *session ? session : "_";
    return name_ok(name) ? ".agent/undo/" + name : "";
}

void copy_report(const std::string &text, char *out, size_t cap) {
    if (!out || cap == 0) return;
    size_t n = std::min(text.size(), cap - 1);
    n = utf8_complete_len(text.data(), n);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

int fail(const char *msg, char *out, size_t cap) {
    copy_report(msg, out, cap);
    return -1;
}

} // namespace

int undo_path_ok(const char *path) {
    if (!path || !*path || path[0] == '/') return 0;
    std::string_view p(path);
    if (p.find_first_of("\t\n\r") != std::string_view::npos) return 0;
    size_t pos = 0;
    while (pos <= p.size()) {
        size_t slash = p.find('/', pos);
        if (slash == std::string_view::npos) slash = p.size();
        if (p.substr(pos, slash - pos) == "..") return 0;
        pos = slash + 1;
    }
    return 1;
}

int undo_snapshot_file(const char *workspace, const char *session, const char *step, const char *path) {
    std::string ws, rel;
    if (!step || !name_ok(step) || step[0] == '.' || !path || !*path) return -1;
    if (std::string_view(path).find_first_of("\t\n\r") != std::string_view::npos) return -1;
    std::string dir = session_dir(session);
    if (dir.empty()) return -1;
    if (!real_workspace(workspace, ws) || !resolve_rel(ws, path, rel) || !undo_path_ok(rel.c_str())) return -1;
    dir += "/";
    dir += step;
    if (ws.size() + 1 + dir.size() >= kPathCap) return -1;
    FdGuard stepfd(safe_dir_open(ws.c_str(), dir.c_str(), 1));
    if (stepfd.fd < 0) return -1;
    FdGuard mfd(openat(stepfd.fd, "MANIFEST", O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644));
    std::string manifest;
    if (mfd.fd < 0 || !read_all(mfd.fd, SIZE_MAX, manifest)) return -1;
    int index = 0;
    size_t pos = 0;
    while (pos < manifest.size()) {
        size_t nl = manifest.find('\n', pos);
        std::string_view line(manifest.data() + pos, (nl == std::string::npos ? manifest.size() : nl) - pos);
        size_t t1 = line.find('\t');
        size_t t2 = t1 == std::string_view::npos ? t1 : line.find('\t', t1 + 1);
        if (t2 != std::string_view::npos && line.substr(t2 + 1) == rel) return 0;   // the oldest state stays
        if (nl == std::string::npos) break;
        index++;
        pos = nl + 1;
    }
    const char *state = take_backup(ws, rel, stepfd.fd, index);
    std::string line = std::to_string(index) + "\t" + state + "\t" + rel + "\n";
    return safe_write_fd(mfd.fd, line.data(), line.size()) == 0 ? 0 : -1;
}

int undo_count(const char *workspace, const char *session) {
    std::string ws;
    std::string dir = session_dir(session);
    if (dir.empty() || !real_workspace(workspace, ws)) return 0;
    FdGuard sessfd(safe_dir_open(ws.c_str(), dir.c_str(), 0));
    if (sessfd.fd < 0) return 0;
    int n = 0;
    for_each_step(sessfd.fd, [&](const char *) { n++; });
    return n;
}

int undo_restore_last(const char *workspace, const char *session, char *report, size_t cap) {
    std::string ws;
    std::string dir = session_dir(session);
    if (dir.empty() || !real_workspace(workspace, ws)) return fail("nothing to undo", report, cap);
    FdGuard sessfd(safe_dir_open(ws.c_str(), dir.c_str(), 0));
    if (sessfd.fd < 0) return fail("nothing to undo", report, cap);
    std::string step;
    for_each_step(sessfd.fd, [&](const char *name) {
        if (step.empty() || std::string_view(name) > std::string_view(step)) step = name;
    });
    if (step.empty()) return fail("nothing to undo", report, cap);
    if (ws.size() + 1 + dir.size() + 1 + step.size() >= kPathCap) return fail("undo path too long", report, cap);
    FdGuard stepfd(openat(sessfd.fd, step.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (stepfd.fd < 0) return fail("nothing to undo", report, cap);

    std::string manifest;
    {
        FdGuard mfd(openat(stepfd.fd, "MANIFEST", O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (mfd.fd >= 0) read_all(mfd.fd, SIZE_MAX, manifest);
    }
    std::vector<Entry> entries = parse_manifest(manifest);
    std::string text;
    int changes = 0, problems = 0;
    std::vector<const Entry *> keep;
    // Newest first, so that a later change is undone before an earlier one
    // on the same folders.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        if (ws.size() + 1 + it->key.size() >= kPathCap) continue;
        if (restore_entry(ws, stepfd.fd, *it, text, changes, problems)) keep.push_back(&*it);
    }
    std::reverse(keep.begin(), keep.end());   // back into recording order
    std::string kept = consume_step(sessfd.fd, stepfd.fd, step, keep);
    if (!kept.empty()) text += "kept the backups that could not be restored in " + dir + "/" + kept + "\n";
    if (text.empty()) text = "nothing changed\n";
    copy_report(text, report, cap);
    return problems > 0 && changes == 0 ? -1 : 0;
}
