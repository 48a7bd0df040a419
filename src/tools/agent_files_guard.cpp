#include "tools/agent_files_guard.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "engine/settings.h"
#include "foundation/proc.h"
#include "foundation/sandbox.h"
#include "foundation/sha256.h"
#include "foundation/strbuf.h"
#include "tools/permissions.h"
#include "tools/safe_files.h"

namespace {

constexpr const char *kPermName = "permissions.json";
constexpr const char *kMcpName = "mcp.json";
constexpr const char *kPluginsName = "plugins";
constexpr size_t kHashFileMax = 16u << 20;  // larger files: identity and times only
constexpr size_t kHashBudget = 64u << 20;   // bytes hashed per snapshot
constexpr size_t kMaxEntries = 10000;
constexpr int kMaxDepth = 16;
constexpr size_t kKeepMax = 1u << 20;  // permissions.json bytes kept to be put back

struct Fd {
    int fd;
    explicit Fd(int f = -1) : fd(f) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd()
    {
        if (fd >= 0)
            close(fd);
    }
};

// What one watched path holds, as a canonical text.
struct Print {
    std::string text;
    bool unstable = false;  // a link, a special file, something unreadable or too big to walk
};

bool changed(const Print &before, const Print &after)
{
    return after.unstable || before.text != after.text;
}

struct Snapshot {
    Print perm, mcp, plugins;
    bool perm_kept = false;  // permissions.json was a regular file, its bytes are below
    std::string perm_bytes;
    mode_t perm_mode = 0644;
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

struct Walker {
    Print *print;
    size_t hashed = 0;
    size_t entries = 0;

    void add(const std::string &path, const std::string &what) { print->text += field(path) + " " + what + "\n"; }

    void file(int dirfd, const char *name, const std::string &path, const struct stat &lst, Snapshot *keep)
    {
        Fd f(openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st;
        if (f.fd < 0 || fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_ino != lst.st_ino ||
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
            if (safe_read_fd(f.fd, size + 1, &buf) != 0) {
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

    void entry(int dirfd, const char *name, const std::string &path, int depth, Snapshot *keep)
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
        if (!S_ISDIR(st.st_mode)) {
            print->unstable = true;  // a link may lead anywhere; special files are never plugin content
            add(path, "special");
            return;
        }
        add(path, "D " + num(st.st_mode & 07777));
        Fd d(openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (d.fd < 0 || depth >= kMaxDepth) {
            print->unstable = true;
            return;
        }
        std::vector<std::string> names;
        {
            int dup_fd = openat(d.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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
            entry(d.fd, n.c_str(), path + "/" + n, depth + 1, nullptr);
            if (print->unstable && entries > kMaxEntries)
                return;
        }
    }
};

Snapshot take_snapshot(const char *ws)
{
    Snapshot s;
    Fd dir(safe_dir_open(ws, ".agent", 0));
    if (dir.fd < 0) {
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
    w.entry(dir.fd, kPermName, kPermName, 0, &s);
    w.print = &s.mcp;
    w.entry(dir.fd, kMcpName, kMcpName, 0, nullptr);
    w.print = &s.plugins;
    w.entries = 0;
    w.entry(dir.fd, kPluginsName, kPluginsName, 0, nullptr);
    return s;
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
PermFix fix_permissions(const char *ws, const Snapshot &before, Permissions *perm)
{
    const bool has_rules = perm && (perm->tool_count > 0 || perm->prefix_count > 0);
    const bool write = has_rules || before.perm_kept;
    Fd dir(safe_dir_open(ws, ".agent", write ? 1 : 0));
    if (dir.fd < 0)
        return errno == ENOENT && !write ? PermFix::Removed : PermFix::Failed;
    make_owner_writable(dir.fd);
    struct stat st;
    if (fstatat(dir.fd, kPermName, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode))
        unlinkat(dir.fd, kPermName, S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0);

    PermFix fix = PermFix::Failed;
    if (has_rules && perm_save(perm) == 0)
        fix = PermFix::Restored;
    else if (!has_rules && before.perm_kept &&
             safe_replace_file(dir.fd, kPermName, before.perm_bytes.data(), before.perm_bytes.size(),
                               before.perm_mode) == 0)
        fix = PermFix::Restored;
    else if (unlinkat(dir.fd, kPermName, 0) == 0 || errno == ENOENT)
        fix = PermFix::Removed;

    // Whatever is there now must be a plain file, or nothing.
    bool there = fstatat(dir.fd, kPermName, &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (fix == PermFix::Restored && !(there && S_ISREG(st.st_mode)))
        return PermFix::Failed;
    if (fix == PermFix::Removed && (there || errno != ENOENT))
        return PermFix::Failed;
    return fix;
}

enum class Trust { NotTrusted, TakenAway, Kept };

Trust take_trust(const char *ws)
{
    if (!settings_workspace_trusted(ws))
        return Trust::NotTrusted;
    if (settings_trust_workspace(ws, 0) == 0 && !settings_workspace_trusted(ws))
        return Trust::TakenAway;
    return Trust::Kept;
}

const char *trust_phrase(Trust t)
{
    switch (t) {
    case Trust::TakenAway:
        return "the workspace is no longer trusted (/plugins trust to trust it again)";
    case Trust::NotTrusted:
        return "the workspace is not trusted, so it is not loaded (check it before /plugins trust)";
    default:
        return "the workspace's trust could not be taken away: check it before extensions are loaded again";
    }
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
    Snapshot before = take_snapshot(workspace);
    int rc = sandbox_shell_run(workspace, cmd, cap, out);
    Snapshot after = take_snapshot(workspace);

    const bool perm_changed = changed(before.perm, after.perm);
    const bool mcp_changed = changed(before.mcp, after.mcp);
    const bool plugins_changed = changed(before.plugins, after.plugins);
    if (!perm_changed && !mcp_changed && !plugins_changed)
        return rc;

    PermFix fix = PermFix::Restored;
    if (perm_changed) {
        // Even put back, it is never taken from disk again in this run unless
        // this program wrote it.
        perm_distrust_file(workspace);
        fix = fix_permissions(workspace, before, perm);
    }
    Trust trust = Trust::NotTrusted;
    if (mcp_changed || plugins_changed || fix == PermFix::Failed)
        trust = take_trust(workspace);

    std::string notes;
    if (perm_changed) {
        if (fix == PermFix::Restored)
            notes += "\n[kiv: the sandboxed command changed .agent/permissions.json; kiv-agent restored it, so the "
                     "remembered permissions are unchanged]\n";
        else if (fix == PermFix::Removed)
            notes += "\n[kiv: the sandboxed command changed .agent/permissions.json; kiv-agent removed it, so the "
                     "remembered permissions in use are unchanged]\n";
        else
            notes += std::string("\n[kiv: the sandboxed command changed .agent/permissions.json and kiv-agent could "
                                 "not restore it, so it is ignored for the rest of this run; ") +
                     trust_phrase(trust) + "]\n";
    }
    if (mcp_changed)
        notes += std::string("\n[kiv: the sandboxed command changed .agent/mcp.json; ") + trust_phrase(trust) + "]\n";
    if (plugins_changed)
        notes += std::string("\n[kiv: the sandboxed command changed .agent/plugins; ") + trust_phrase(trust) + "]\n";
    if (rc == 0)
        append(out, notes);
    return rc;
}
