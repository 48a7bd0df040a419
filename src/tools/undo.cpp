#include "tools/undo.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <map>
#include <mutex>
#include <fcntl.h>
#include <set>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "foundation/files.h"
#include "foundation/handles.h"
#include "foundation/paths.h"
#include "foundation/sha256.h"
#include "foundation/strbuf.h"
#include "foundation/text.h"
#include "foundation/utf8.h"
#include "tools/agent_files_guard.h"
#include "foundation/safe_files.h"

namespace {

constexpr size_t kPathCap = 4096;

// Calls of one turn may run on several threads (subagents); a MANIFEST is
// read and replaced whole.
std::mutex g_manifest_lock;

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

// A path as its MANIFEST line holds it. A name with a tab, newline or
// carriage return is written escaped ("\t", "\n", "\r", "\\") after a tab
// of its own, which no plain path begins with; an older build reads such a
// line as a path it does not accept and leaves it alone.
std::string manifest_path(const std::string &rel) {
    if (rel.find_first_of("\t\n\r") == std::string::npos) return rel;
    std::string out = "\t";
    for (char c : rel) {
        switch (c) {
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\\': out += "\\\\"; break;
        default: out += c;
        }
    }
    return out;
}

// The path of a MANIFEST line's last field; false for a broken escape.
bool parse_path(const std::string &field, std::string *out) {
    if (field.empty() || field[0] != '\t') {
        *out = field;
        return true;
    }
    out->clear();
    for (size_t i = 1; i < field.size(); i++) {
        if (field[i] != '\\') {
            *out += field[i];
            continue;
        }
        if (++i == field.size()) return false;
        char c = field[i];
        if (c == 't') *out += '\t';
        else if (c == 'n') *out += '\n';
        else if (c == 'r') *out += '\r';
        else if (c == '\\') *out += '\\';
        else return false;
    }
    return !out->empty();
}

bool read_all(int fd, size_t limit, std::string &out) {
    StrBuf sb{};
    int rc = safe_read_fd(fd, limit, &sb);
    out.assign(sb.data ? sb.data : "", sb.len);
    sb_free(&sb);
    return rc == 0;
}

std::string sha_hex(const std::string &data) {
    char hex[65];
    sha256_hex(data.data(), data.size(), hex);
    return hex;
}

// ---- the key that marks the snapshots this program took

constexpr const char *kKeyName = "undo-key";
constexpr size_t kKeyLen = 32;

// This user's key, from the configuration folder; made there (32 random
// bytes, 0600, never through a link) when it is missing.
bool undo_key(unsigned char key[kKeyLen]) {
    char cfg[kPathCap];
    if (plat_config_dir(cfg, sizeof cfg) != 0) return false;
    std::string dir = cfg;
    size_t slash = dir.rfind('/');
    if (slash != std::string::npos && slash > 0) plat_mkdir_p(dir.substr(0, slash).c_str());
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    UniqueFd dfd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dfd.get() < 0) return false;
    for (int attempt = 0; attempt < 3; attempt++) {
        UniqueFd fd(openat(dfd.get(), kKeyName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (fd.get() >= 0) {
            struct stat st;
            if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != (off_t)kKeyLen) return false;
            size_t got = 0;
            while (got < kKeyLen) {
                ssize_t n = read(fd.get(), key + got, kKeyLen - got);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return false;
                got += (size_t)n;
            }
            return true;
        }
        if (errno != ENOENT) return false;
        // Written whole under a name of its own and then linked into place,
        // so that another process never reads half a key.
        unsigned char fresh[kKeyLen];
        if (plat_random_bytes(fresh, sizeof fresh) != 0) return false;
        static std::atomic<unsigned> counter{0};
        std::string tmp = std::string(kKeyName) + "." + std::to_string(getpid()) + "." +
                          std::to_string(counter.fetch_add(1)) + ".tmp";
        unlinkat(dfd.get(), tmp.c_str(), 0);
        UniqueFd out(openat(dfd.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        bool ok = out.get() >= 0 && safe_write_fd(out.get(), fresh, kKeyLen) == 0 && fsync(out.get()) == 0;
        explicit_bzero(fresh, sizeof fresh);
        if (ok && linkat(dfd.get(), tmp.c_str(), dfd.get(), kKeyName, 0) != 0 && errno != EEXIST) ok = false;
        if (out.get() >= 0) unlinkat(dfd.get(), tmp.c_str(), 0);
        if (!ok) return false;
    }
    return false;
}

// The keyed hash of a MANIFEST's lines (everything before its "hmac" line),
// bound to the session and step it belongs to.
std::string manifest_mac(const unsigned char key[kKeyLen], const std::string &session, const std::string &step,
                         std::string_view body) {
    std::string msg = "kiv-agent undo 1\n" + session + "\n" + step + "\n";
    msg.append(body);
    unsigned char mac[32];
    hmac_sha256(key, kKeyLen, msg.data(), msg.size(), mac);
    char hex[65];
    text_hex_encode(mac, sizeof mac, hex);
    return hex;
}

// The MANIFEST's lines without their "hmac" line, when that line is the last
// and matches; false for anything else (also for no key).
bool manifest_verified(const std::string &text, const std::string &session, const std::string &step,
                       std::string *body) {
    if (text.empty() || text.back() != '\n') return false;
    size_t start = text.rfind('\n', text.size() - 2);
    start = start == std::string::npos ? 0 : start + 1;
    std::string_view last(text.data() + start, text.size() - 1 - start);
    if (last.substr(0, 5) != "hmac\t") return false;
    unsigned char key[kKeyLen];
    if (!undo_key(key)) return false;
    std::string want = manifest_mac(key, session, step, std::string_view(text.data(), start));
    explicit_bzero(key, sizeof key);
    std::string_view got = last.substr(5);
    if (got.size() != want.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < want.size(); i++) diff |= (unsigned char)(got[i] ^ want[i]);
    if (diff != 0) return false;
    if (body) body->assign(text, 0, start);
    return true;
}

// Replaces the step's MANIFEST with body and its keyed hash. Without a key
// the step is still written, and an undo reports it as not made by this
// program rather than trusting it.
int write_manifest(int stepfd, const std::string &session, const std::string &step, const std::string &body) {
    unsigned char key[kKeyLen];
    std::string text = body;
    if (undo_key(key)) {
        text += "hmac\t" + manifest_mac(key, session, step, body) + "\n";
        explicit_bzero(key, sizeof key);
    }
    return safe_replace_file(stepfd, "MANIFEST", text.data(), text.size(), 0644);
}

// What a snapshot finds at the name.
enum class Found { Absent, File, TooLarge, Other, Failed };

// The state of the file now; for a file that fits, its backup is written
// into the step folder and *bak_line describes it.
Found take_backup(const std::string &ws, const std::string &rel, int stepfd, int index, std::string *bak_line) {
    const char *leaf = nullptr;
    UniqueFd parent(safe_parent_open(ws.c_str(), rel.c_str(), 0, &leaf));
    if (parent.get() < 0) return errno == ENOENT || errno == ENOTDIR ? Found::Absent : Found::Other;
    struct stat st;
    if (fstatat(parent.get(), leaf, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? Found::Absent : Found::Failed;
    // A folder, FIFO, socket or device is no file a write tool changes; it
    // gets no entry, so an undo never removes it.
    if (!S_ISREG(st.st_mode)) return Found::Other;
    if ((uint64_t)st.st_size > UNDO_MAX_FILE) return Found::TooLarge;
    UniqueFd in(openat(parent.get(), leaf, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    std::string data;
    if (in.get() < 0 || !read_all(in.get(), UNDO_MAX_FILE + 1, data)) return Found::Failed;
    if (data.size() > UNDO_MAX_FILE) return Found::TooLarge;
    std::string bak = std::to_string(index) + ".bak";
    // The backup keeps the file's permission bits, so a deleted script comes
    // back runnable; its line records the set-id and sticky bits as well,
    // which the backup itself does not get.
    mode_t mode = (st.st_mode & 0777) | 0600;
    unlinkat(stepfd, bak.c_str(), 0);
    int out = openat(stepfd, bak.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) return Found::Failed;
    bool ok = safe_write_fd(out, data.data(), data.size()) == 0 && fchmod(out, mode) == 0;
    int err = errno;
    if (close(out) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        unlinkat(stepfd, bak.c_str(), 0);
        errno = err;
        return Found::Failed;
    }
    char line[128];
    snprintf(line, sizeof line, "bak\t%d\t%o\t", index, (unsigned)(mode | (st.st_mode & 07000)));
    *bak_line = line + sha_hex(data) + "\n";
    return Found::File;
}

struct Entry {
    std::string index;
    std::string state;
    std::string path;   // as the MANIFEST has it; reports use it
    std::string key;    // normalised
    std::string line;
    std::string bak_line;   // "bak" line of a file entry
    unsigned bak_mode = 0;
    std::string bak_hash;
};

std::vector<Entry> parse_manifest(const std::string &text) {
    std::vector<Entry> out;
    std::set<std::string> seen;
    std::map<std::string, std::string> baks;   // index -> its "bak" line
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(pos, nl - pos);
        pos = nl + 1;
        size_t t1 = line.find('\t');
        size_t t2 = t1 == std::string::npos ? t1 : line.find('\t', t1 + 1);
        if (t2 == std::string::npos) continue;
        if (line.compare(0, t1, "bak") == 0) {
            baks[line.substr(t1 + 1, t2 - t1 - 1)] = line.substr(t2 + 1);
            continue;
        }
        Entry e{line.substr(0, t1), line.substr(t1 + 1, t2 - t1 - 1), "", "", line, "", 0, ""};
        if (!parse_path(line.substr(t2 + 1), &e.path)) continue;
        if (e.index.empty() || e.index.find_first_not_of("0123456789") != std::string::npos) continue;
        if (!undo_path_ok(e.path.c_str())) continue;
        e.key = normalise(e.path);
        // One file under two spellings is one entry: the first holds the oldest state.
        if (e.key.empty() || !seen.insert(e.key).second) continue;
        out.push_back(std::move(e));
    }
    for (Entry &e : out) {
        auto it = baks.find(e.index);
        if (it == baks.end()) continue;
        size_t t = it->second.find('\t');
        if (t == std::string::npos) continue;
        e.bak_mode = (unsigned)strtoul(it->second.substr(0, t).c_str(), nullptr, 8) & 07777;
        e.bak_hash = it->second.substr(t + 1);
        e.bak_line = "bak\t" + e.index + "\t" + it->second + "\n";
    }
    return out;
}

// Git's own files name programs that git runs, and the trust files decide
// what runs outside the sandbox: an undo never writes there, whatever a
// step says.
bool protected_path(const std::string &key) {
    if (agent_files_is_trust_path(key.c_str())) return true;
    size_t pos = 0;
    while (pos <= key.size()) {
        size_t slash = key.find('/', pos);
        if (slash == std::string::npos) slash = key.size();
        std::string_view c(key.data() + pos, slash - pos);
        if (c == ".git" || c == ".gitattributes" || c == ".gitmodules") return true;
        pos = slash + 1;
    }
    return false;
}

// Puts one entry back; true when that entry's backup must be kept.
bool restore_entry(const std::string &ws, int stepfd, const Entry &e, std::string &report, int &changes,
                   int &problems) {
    const char *p = e.path.c_str();
    auto say = [&](const char *fmt, bool problem, const char *why = nullptr) {
        char line[kPathCap + 128];
        snprintf(line, sizeof line, fmt, p, why);
        report += line;
        (problem ? problems : changes)++;
    };
    bool is_file = e.state == "file";
    if (protected_path(e.key)) {
        if (is_file || e.state == "absent") say("skipped %s (a git or trust file)\n", true);
        return is_file;
    }
    const char *leaf = nullptr;
    UniqueFd parent(safe_parent_open(ws.c_str(), e.key.c_str(), is_file ? 1 : 0, &leaf));
    if (parent.get() < 0 && errno == ELOOP) {
        say("skipped %s (now a symlink)\n", true);
        return is_file;
    }
    struct stat st;
    bool exists = parent.get() >= 0 && fstatat(parent.get(), leaf, &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists && S_ISLNK(st.st_mode) && is_file) {
        say("skipped %s (now a symlink)\n", true);
        return is_file;
    }
    if (is_file) {
        std::string bak = e.index + ".bak";
        UniqueFd in(openat(stepfd, bak.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        struct stat bst;
        std::string data;
        if (in.get() < 0 || fstat(in.get(), &bst) != 0 || !S_ISREG(bst.st_mode) ||
            !read_all(in.get(), UNDO_MAX_FILE + 1, data) || data.size() > UNDO_MAX_FILE || e.bak_hash.empty() ||
            sha_hex(data) != e.bak_hash || (bst.st_mode & 0777) != (e.bak_mode & 0777)) {
            say("FAILED to restore %s (its backup is missing or changed)\n", true);
            return in.get() >= 0;
        }
        int rc = parent.get() >= 0 ? safe_write_at(parent.get(), leaf, data.data(), data.size(), (int)e.bak_mode) : -1;
        if (rc == 0) {
            say("restored %s\n", false);
            return false;
        }
        say("FAILED to restore %s: %s\n", true, strerror(errno));
        return true;
    }
    if (e.state == "absent") {
        // Only a file or link the step made goes; a folder, FIFO, socket or
        // device at the name is someone else's.
        if (exists && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) && unlinkat(parent.get(), leaf, 0) == 0)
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
        manifest += e->line + "\n" + e->bak_line;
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
    std::string dir = session_dir(session);
    if (dir.empty()) return -1;
    if (!real_workspace(workspace, ws) || !resolve_rel(ws, path, rel) || !undo_path_ok(rel.c_str())) return -1;
    std::string sess = session && *session ? session : "_";
    dir += "/";
    dir += step;
    if (ws.size() + 1 + dir.size() >= kPathCap) return -1;
    std::lock_guard<std::mutex> hold(g_manifest_lock);
    // A store folder that is a link or a file fails the snapshot (and so
    // the write); nothing is recorded through it.
    UniqueFd stepfd(safe_dir_open(ws.c_str(), dir.c_str(), 1));
    if (stepfd.get() < 0) return errno == EINVAL ? -1 : UNDO_SNAPSHOT_FAILED;
    std::string manifest, body;
    {
        UniqueFd mfd(openat(stepfd.get(), "MANIFEST", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (mfd.get() < 0 && errno != ENOENT) return UNDO_SNAPSHOT_FAILED;
        if (mfd.get() >= 0 && !read_all(mfd.get(), SIZE_MAX, manifest)) return UNDO_SNAPSHOT_FAILED;
    }
    // A step someone else changed is not extended (and so never signed
    // anew). Without a key nothing is signed, and nothing will be restored.
    if (!manifest.empty() && !manifest_verified(manifest, sess, step, &body)) {
        unsigned char key[kKeyLen];
        if (undo_key(key)) {
            explicit_bzero(key, sizeof key);
            errno = EBADMSG;
            return UNDO_SNAPSHOT_FAILED;
        }
        body = manifest;
    }
    int index = 0;
    for (const Entry &e : parse_manifest(body)) {
        if (e.key == rel) return 0;   // the oldest state stays
        index = std::max(index, atoi(e.index.c_str()) + 1);
    }
    std::string bak_line;
    Found found = take_backup(ws, rel, stepfd.get(), index, &bak_line);
    if (found == Found::Failed) return UNDO_SNAPSHOT_FAILED;
    if (found == Found::Other) return 0;
    const char *state = found == Found::File ? "file" : found == Found::TooLarge ? "toolarge" : "absent";
    body += std::to_string(index) + "\t" + state + "\t" + manifest_path(rel) + "\n" + bak_line;
    if (write_manifest(stepfd.get(), sess, step, body) != 0) {
        int err = errno;
        if (found == Found::File) unlinkat(stepfd.get(), (std::to_string(index) + ".bak").c_str(), 0);
        errno = err;
        return UNDO_SNAPSHOT_FAILED;
    }
    return 0;
}

namespace {
bool step_manifest(int sessfd, const std::string &session, const std::string &step, int *stepfd_out,
                   std::string *body);
} // namespace

int undo_forget_unchanged(const char *workspace, const char *session, const char *step, const char *path) {
    std::string ws, rel;
    if (!step || !name_ok(step) || step[0] == '.' || !path || !*path) return -1;
    std::string dir = session_dir(session);
    if (dir.empty() || !real_workspace(workspace, ws) || !resolve_rel(ws, path, rel)) return -1;
    std::string sess = session && *session ? session : "_";
    std::lock_guard<std::mutex> hold(g_manifest_lock);
    UniqueFd sessfd(safe_dir_open(ws.c_str(), dir.c_str(), 0));
    if (sessfd.get() < 0) return -1;
    int fd = -1;
    std::string body;
    if (!step_manifest(sessfd.get(), sess, step, &fd, &body)) return -1;
    UniqueFd stepfd(fd);
    std::vector<Entry> entries = parse_manifest(body);
    const Entry *hit = nullptr;
    for (const Entry &e : entries)
        if (e.key == rel) hit = &e;
    if (!hit) return 0;
    // Is the name still as recorded?
    const char *leaf = nullptr;
    int pfd = safe_parent_open(ws.c_str(), rel.c_str(), 0, &leaf);
    int perr = errno;
    UniqueFd parent(pfd);
    struct stat st;
    bool exists = false, missing = false;
    if (parent.get() >= 0) {
        exists = fstatat(parent.get(), leaf, &st, AT_SYMLINK_NOFOLLOW) == 0;
        missing = !exists && errno == ENOENT;
    } else {
        missing = perr == ENOENT || perr == ENOTDIR;
    }
    bool same = false;
    if (hit->state == "absent") {
        same = missing;
    } else if (hit->state == "file" && exists && S_ISREG(st.st_mode) && (uint64_t)st.st_size <= UNDO_MAX_FILE) {
        UniqueFd in(openat(parent.get(), leaf, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        std::string data;
        same = in.get() >= 0 && read_all(in.get(), UNDO_MAX_FILE + 1, data) && sha_hex(data) == hit->bak_hash;
    }
    if (!same) return 0;
    std::string rest;
    for (const Entry &e : entries)
        if (&e != hit) rest += e.line + "\n" + e.bak_line;
    std::string bak = hit->index + ".bak";
    if (rest.empty()) {
        unlinkat(stepfd.get(), bak.c_str(), 0);
        unlinkat(stepfd.get(), "MANIFEST", 0);
        unlinkat(sessfd.get(), step, AT_REMOVEDIR);
        return 0;
    }
    if (write_manifest(stepfd.get(), sess, step, rest) != 0) return -1;
    unlinkat(stepfd.get(), bak.c_str(), 0);
    return 0;
}

namespace {

// The step folder names of the session, newest first.
std::vector<std::string> steps_newest_first(int sessfd) {
    std::vector<std::string> steps;
    for_each_step(sessfd, [&](const char *name) { steps.push_back(name); });
    std::sort(steps.begin(), steps.end(), std::greater<>());
    return steps;
}

// The verified lines of a step's MANIFEST; false for a step this program
// did not sign (an older build's, or one planted by a repository).
bool step_manifest(int sessfd, const std::string &session, const std::string &step, int *stepfd_out,
                   std::string *body) {
    int stepfd = openat(sessfd, step.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (stepfd < 0) return false;
    std::string manifest;
    {
        UniqueFd mfd(openat(stepfd, "MANIFEST", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st;
        if (mfd.get() >= 0 && fstat(mfd.get(), &st) == 0 && S_ISREG(st.st_mode)) read_all(mfd.get(), 16u << 20, manifest);
    }
    if (!manifest_verified(manifest, session, step, body)) {
        close(stepfd);
        return false;
    }
    if (stepfd_out)
        *stepfd_out = stepfd;
    else
        close(stepfd);
    return true;
}

} // namespace

int undo_count(const char *workspace, const char *session) {
    std::string ws;
    std::string dir = session_dir(session);
    if (dir.empty() || !real_workspace(workspace, ws)) return 0;
    UniqueFd sessfd(safe_dir_open(ws.c_str(), dir.c_str(), 0));
    if (sessfd.get() < 0) return 0;
    std::string sess = session && *session ? session : "_";
    int n = 0;
    for (const std::string &step : steps_newest_first(sessfd.get()))
        if (step_manifest(sessfd.get(), sess, step, nullptr, nullptr)) n++;
    return n;
}

int undo_restore_last(const char *workspace, const char *session, char *report, size_t cap) {
    std::string ws;
    std::string dir = session_dir(session);
    if (dir.empty() || !real_workspace(workspace, ws)) return fail("nothing to undo", report, cap);
    UniqueFd sessfd(safe_dir_open(ws.c_str(), dir.c_str(), 0));
    if (sessfd.get() < 0) return fail("nothing to undo", report, cap);
    std::string sess = session && *session ? session : "_";
    std::string text, step, body;
    int fd = -1;
    for (const std::string &name : steps_newest_first(sessfd.get())) {
        if (ws.size() + 1 + dir.size() + 1 + name.size() >= kPathCap) continue;
        if (step_manifest(sessfd.get(), sess, name, &fd, &body)) {
            step = name;
            break;
        }
        text += "skipped step " + name + " (not made by this program)\n";
    }
    if (step.empty()) return fail((text + "nothing to undo").c_str(), report, cap);
    UniqueFd stepfd(fd);

    std::vector<Entry> entries = parse_manifest(body);
    int changes = 0, problems = 0;
    std::vector<const Entry *> keep;
    // Newest first, so that a later change is undone before an earlier one
    // on the same folders.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        if (ws.size() + 1 + it->key.size() >= kPathCap) continue;
        if (restore_entry(ws, stepfd.get(), *it, text, changes, problems)) keep.push_back(&*it);
    }
    std::reverse(keep.begin(), keep.end());   // back into recording order
    std::string kept = consume_step(sessfd.get(), stepfd.get(), step, keep);
    if (!kept.empty()) text += "kept the backups that could not be restored in " + dir + "/" + kept + "\n";
    if (changes == 0 && problems == 0) text += "nothing changed\n";
    copy_report(text, report, cap);
    return problems > 0 && changes == 0 ? -1 : 0;
}
