#include "foundation/sandbox.h"

#include "foundation/files.h"
#include "foundation/handles.h"
#include "foundation/paths.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <mutex>
#include <pwd.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

// Landlock's kernel interface (system calls, flags, access rights).
constexpr long kSysCreateRuleset = 444;
constexpr long kSysAddRule = 445;
constexpr uint32_t kCreateRulesetVersion = 1U << 0;
constexpr int kRulePathBeneath = 1;

constexpr uint64_t kFsExecute = 1ULL << 0;
constexpr uint64_t kFsWriteFile = 1ULL << 1;
constexpr uint64_t kFsReadFile = 1ULL << 2;
constexpr uint64_t kFsReadDir = 1ULL << 3;
constexpr uint64_t kFsMakeChar = 1ULL << 6;
constexpr uint64_t kFsMakeBlock = 1ULL << 11;
constexpr uint64_t kFsAbi1 = (1ULL << 13) - 1;  // execute .. make_sym
constexpr uint64_t kFsRefer = 1ULL << 13;       // ABI 2
constexpr uint64_t kFsTruncate = 1ULL << 14;    // ABI 3
constexpr uint64_t kFsIoctlDev = 1ULL << 15;    // ABI 5
constexpr uint64_t kFsResolveUnix = 1ULL << 16; // connecting to pathname Unix sockets (later ABIs)
constexpr uint64_t kScopeAbstractUnix = 1ULL << 0;  // ABI 6
constexpr uint64_t kScopeSignal = 1ULL << 1;        // ABI 6

struct RulesetAttr {
    uint64_t handled_access_fs;
    uint64_t handled_access_net;
    uint64_t scoped;
};

struct __attribute__((packed)) PathBeneathAttr {
    uint64_t allowed_access;
    int32_t parent_fd;
};

const char kUnavailable[] = "[kiv: sandbox unavailable; command not run]\n";
const char kRefused[] =
    "[kiv: sandbox: will not label /, the home folder or a system folder writable; command not run. "
    "Start kiv-agent in a project folder]\n";
const char kNoticeFmt[] =
    "[kiv: sandbox: labeled %s as a Landlock write root so sandboxed commands can write there; "
    "/sandbox reset-labels undoes it]\n";
const char kNoLabel[] = "S:";

const char *const kDeniedTexts[] = {
    "Permission denied",
    "Read-only file system",
    "Operation not permitted",
    "EACCES",
    "EPERM",
    "EROFS",
    "[kiv: sandbox",
    "权限不够",
    "不允许的操作",
    "只读文件系统",
    "權限不足",
    "拒絕不符權限的操作",
    "許可がありません",
    "Keine Berechtigung",
    "Permission non accord",
    "Permiso denegado",
    "Отказано в доступе",
    "Access is denied",
    "Access to the path",
    "UnauthorizedAccess",
    "拒绝访问",
    "存取被拒",
    "Zugriff verweigert",
    "Accès refusé",
    "DLL initialization routine failed",
    "0xc0000142",
};

// Provider key variables and the agent's own secrets, kept from sandboxed children.
const char *const kHiddenVars[] = {
    "MINIMAX_API_KEY", "DEEPSEEK_API_KEY", "OPENAI_API_KEY", "LUMACONNECT_API_KEY",
    "KIV_API_KEY",     "KIV_WEB_TOKEN",
};

// Where command servers listen (tmux, screen, the session bus, docker): a
// command that reached one would have it run commands outside the sandbox.
const char *const kServerVars[] = {
    "TMUX", "TMUX_PANE", "STY", "DBUS_SESSION_BUS_ADDRESS", "DOCKER_HOST", "XDG_RUNTIME_DIR",
};

// Key variables of providers added at run time.
std::mutex g_hidden_mu;
std::vector<std::string> g_hidden_vars;

// Where common tools keep keys and tokens, under HOME.
const char *const kSecretPaths[] = {
    ".ssh",       ".gnupg",          ".aws",      ".azure",         ".kube",
    ".docker/config.json", ".netrc", ".git-credentials", ".config/gh", ".config/gcloud",
    ".npmrc",     ".pypirc",         ".cargo/credentials.toml", ".cargo/credentials", nullptr,
};

// Parts of a variable's name that mark it as a secret.
const char *const kSecretWords[] = {"KEY", "SECRET", "TOKEN", "PASSWORD", "PASSWD", "CREDENTIAL"};

const char *const kSystemDirs[] = {
    "/usr", "/etc", "/bin", "/sbin", "/boot", "/opt", "/var", "/srv",
    "/proc", "/sys", "/dev", "/run", "/root", "/snap",
};

// Capabilities that reach past the file rules (other processes' memory and
// environment, devices, the kernel, the network stack, file handles) or would
// keep the program from putting its own files back (immutable files). File
// access itself is Landlock's: DAC_OVERRIDE, CHOWN and FOWNER stay, so root
// in a container can still work on its workspace.
constexpr int kDroppedCaps[] = {
    CAP_SYS_ADMIN,  CAP_SYS_PTRACE,  CAP_SYS_MODULE,    CAP_SYS_RAWIO,  CAP_SYS_BOOT,
    CAP_MKNOD,      CAP_SYS_CHROOT,  CAP_NET_ADMIN,     CAP_NET_RAW,    CAP_BPF,
    CAP_PERFMON,    CAP_SYS_TIME,    CAP_AUDIT_CONTROL, CAP_MAC_ADMIN,  CAP_MAC_OVERRIDE,
    CAP_DAC_READ_SEARCH, CAP_LINUX_IMMUTABLE,
};

uint64_t dropped_caps_mask()
{
    uint64_t m = 0;
    for (int c : kDroppedCaps)
        m |= 1ULL << c;
    return m;
}

const char *const kWritableDevices[] = {"/dev/null", "/dev/zero", "/dev/full", "/dev/urandom"};

std::atomic<int> g_kind{-1};

// Whether the kernel's Landlock can refuse connections to pathname Unix
// sockets: -1 not yet known. Tests may take the right away to reach the
// way kernels without it are covered.
std::atomic<int> g_unix_right{-1};
std::atomic<bool> g_unix_right_off{false};

bool unix_right()
{
    if (g_unix_right_off.load())
        return false;
    int v = g_unix_right.load();
    if (v < 0) {
        // An access bit the kernel does not know makes the call fail.
        RulesetAttr attr{kFsResolveUnix, 0, 0};
        int fd = static_cast<int>(syscall(kSysCreateRuleset, &attr, sizeof attr, 0));
        v = fd >= 0 ? 1 : 0;
        if (fd >= 0)
            close(fd);
        g_unix_right.store(v);
    }
    return v == 1;
}

std::string strip_slashes(std::string_view p)
{
    while (!p.empty() && p.back() == '/')
        p.remove_suffix(1);
    return std::string(p);
}

// The real path when it can be found, else the path as given (stripped).
std::string real_or_given(const char *p)
{
    char buf[4096];
    if (plat_realpath(p, buf, sizeof buf) == 0)
        return strip_slashes(buf);
    return strip_slashes(p);
}

bool within(const std::string &base, const std::string &path)
{
    return !base.empty() && plat_path_within(base.c_str(), path.c_str()) == 1;
}

std::string home_dir()
{
    const char *h = getenv("HOME");
    return h && *h ? real_or_given(h) : std::string();
}

std::string config_dir()
{
    char buf[4096];
    return plat_config_dir(buf, sizeof buf) == 0 ? std::string(buf) : std::string();
}

// An XDG folder: the variable when absolute, else HOME plus the default.
std::string xdg_dir(const char *var, const char *home_rel)
{
    const char *v = getenv(var);
    if (v && v[0] == '/')
        return real_or_given(v);
    const char *h = getenv("HOME");
    if (!h || !*h)
        return std::string();
    std::string p = strip_slashes(h) + "/" + home_rel;
    return real_or_given(p.c_str());
}

std::string labels_path()
{
    std::string c = config_dir();
    return c.empty() ? c : c + "/sandbox-labels";
}

bool read_whole(const std::string &path, std::string &out)
{
    out.clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[8192];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            out.append(buf, static_cast<size_t>(n));
    close(fd);
    return n == 0;
}

// One ledger line: the folder, a tab and its old label (always "S:" here).
struct LedgerLine {
    std::string folder;
};

std::vector<LedgerLine> read_ledger()
{
    std::vector<LedgerLine> lines;
    std::string text;
    std::string path = labels_path();
    if (path.empty() || !read_whole(path, text))
        return lines;
    std::string_view rest = text;
    while (!rest.empty()) {
        size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        size_t tab = line.find('\t');
        lines.push_back(LedgerLine{std::string(line.substr(0, tab))});
    }
    return lines;
}

bool already_listed(const char *dir)
{
    for (const LedgerLine &l : read_ledger())
        if (!l.folder.empty() && plat_path_within(l.folder.c_str(), dir) == 1)
            return true;
    return false;
}

void ledger_append(const char *dir)
{
    std::string c = config_dir();
    if (c.empty())
        return;
    // The folder also holds the credentials: made private when made here.
    if (mkdir(c.c_str(), 0700) != 0 && errno != EEXIST) {
        size_t slash = c.rfind('/');
        if (slash == std::string::npos || slash == 0 || plat_mkdir_p(c.substr(0, slash).c_str()) != 0 ||
            (mkdir(c.c_str(), 0700) != 0 && errno != EEXIST))
            return;
    }
    std::string line = std::string(dir) + "\t" + kNoLabel + "\n";
    int fd = open(labels_path().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    ssize_t w = write(fd, line.data(), line.size());
    (void)w;
    close(fd);
}

// The sandbox temporary folder, made 0700 and used only when it is a real
// folder of this user.
bool sandbox_temp(std::string &out)
{
    char t[4096];
    if (plat_temp_dir(t, sizeof t) != 0)
        return false;
    out = std::string(t) + "/kiv-agent-sandbox";
    if (out.size() > 4095)
        return false;
    if (mkdir(out.c_str(), 0700) != 0 && errno != EEXIST) {
        if (plat_mkdir_p(t) != 0 || (mkdir(out.c_str(), 0700) != 0 && errno != EEXIST))
            return false;
    }
    struct stat st;
    if (lstat(out.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid())
        return false;
    if ((st.st_mode & 07777) != 0700 && chmod(out.c_str(), 0700) != 0)
        return false;
    return true;
}

// Keeps the credentials private; cheap enough to do before every run, so a
// file saved or replaced since is covered too.
void protect_credentials()
{
    std::string c = config_dir();
    if (!c.empty())
        sandbox_protect_file((c + "/credentials").c_str());
}

bool is_secret_name(const char *name)
{
    return strcmp(name, "credentials") == 0 || strncmp(name, "credentials.", 12) == 0;
}

// The terminals of the outside, by their names in /dev: another session's
// pseudo-terminals and their multiplexer, the consoles, the serial and
// virtual terminals and the virtual consoles' screens. /dev/tty stays: a
// command has no controlling terminal in its own session.
bool is_terminal_name(const char *name)
{
    return strcmp(name, "pts") == 0 || strcmp(name, "ptmx") == 0 || strcmp(name, "console") == 0 ||
           (strncmp(name, "tty", 3) == 0 && name[3] != '\0') || strncmp(name, "vcs", 3) == 0;
}

// The path from / to the configuration folder, its existing part resolved;
// empty when there is none.
std::string read_chain()
{
    std::string cfg = config_dir();
    if (cfg.empty())
        return cfg;
    std::string head = cfg, tail;
    char buf[4096];
    while (!head.empty() && plat_realpath(head.c_str(), buf, sizeof buf) != 0) {
        size_t slash = head.rfind('/');
        if (slash == std::string::npos)
            break;
        tail = head.substr(slash) + tail;
        head = head.substr(0, slash);
    }
    if (!head.empty() && plat_realpath(head.c_str(), buf, sizeof buf) == 0)
        return strip_slashes(buf) + tail;
    return std::string();
}

std::string ts(const struct statx_timestamp &t)
{
    return std::to_string(t.tv_sec) + "." + std::to_string(t.tv_nsec);
}

// A path's device and inode with, for when_changed, the times its entries
// last changed, else its birth time (which folder it is, not what it holds).
std::string statx_key(const char *path, bool when_changed)
{
    struct statx sx {};
    unsigned mask = STATX_INO | (when_changed ? STATX_MTIME | STATX_CTIME : STATX_BTIME);
    if (statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, mask, &sx) != 0)
        return "-";
    std::string k = std::to_string(sx.stx_dev_major) + ":" + std::to_string(sx.stx_dev_minor) + ":" +
                    std::to_string(sx.stx_ino) + ":";
    return k + (when_changed ? ts(sx.stx_mtime) + ":" + ts(sx.stx_ctime) : ts(sx.stx_btime));
}

std::string stamp(const char *path) { return statx_key(path, true); }
std::string ident(const char *path) { return statx_key(path, false); }

// What a ruleset was built from: its roots, and every folder whose entries
// got rules of their own, with the time its entries last changed. An entry
// made since has no rule, so a stale ruleset refuses rather than grants; it
// is built again when any of these changes.
std::string rules_key(int abi, bool writable, const std::string &real, const std::string &temp,
                      const std::string &chain)
{
    std::string k = std::to_string(abi) + (unix_right() ? "u" : "") + (writable ? "w|" : "r|") + real + "|" + temp +
                    "|" + ident(real.c_str()) + "|" + ident(temp.c_str()) + "|" + chain + "\n/" + stamp("/") +
                    "\n/dev " + stamp("/dev");
    if (chain.empty() || chain[0] != '/')
        return k;
    for (size_t at = chain.find('/', 1);; at = chain.find('/', at + 1)) {
        std::string prefix = chain.substr(0, at);
        k += "\n" + prefix + " " + stamp(prefix.c_str());
        if (at == std::string::npos)
            break;
    }
    return k;
}

// Rulesets kept for the next run with the same key: read-only and workspace runs.
// Each command with its own /proc adds a rule for it to the ruleset it was
// given; those rules die with their /proc but stay in the ruleset, so a
// ruleset is kept for a bounded number of commands.
constexpr int kRulesetUses = 64;
struct KeptRules {
    std::string key;
    int fd = -1;
    int uses = 0;
};
std::mutex g_rules_mu;
KeptRules g_rules[2];

class Ruleset {
  public:
    explicit Ruleset(int abi)
    {
        handled_ = kFsAbi1;
        if (abi >= 2)
            handled_ |= kFsRefer;
        if (abi >= 3)
            handled_ |= kFsTruncate;
        if (abi >= 5)
            handled_ |= kFsIoctlDev;
        if (unix_right())
            handled_ |= kFsResolveUnix;
        RulesetAttr attr;
        memset(&attr, 0, sizeof attr);
        attr.handled_access_fs = handled_;
        if (abi >= 6)
            attr.scoped = kScopeAbstractUnix | kScopeSignal;
        fd_.reset(static_cast<int>(syscall(kSysCreateRuleset, &attr, sizeof attr, 0)));
    }
    Ruleset(const Ruleset &) = delete;
    Ruleset &operator=(const Ruleset &) = delete;
    int fd() const { return fd_.get(); }
    int release() { return fd_.release(); }
    // Reading grants no connection to a socket: those are for the write roots.
    uint64_t read_rights() const { return kFsExecute | kFsReadFile | kFsReadDir; }
    uint64_t write_rights() const { return handled_ & ~(kFsMakeChar | kFsMakeBlock); }
    uint64_t device_rights() const { return handled_ & (kFsReadFile | kFsWriteFile | kFsTruncate | kFsIoctlDev); }

    // A rule on an opened entry; directories-only rights are dropped for files.
    bool add(int pathfd, uint64_t rights, bool is_dir)
    {
        if (!is_dir)
            rights &= kFsExecute | kFsWriteFile | kFsReadFile | kFsTruncate | kFsIoctlDev | kFsResolveUnix;
        PathBeneathAttr pb;
        pb.allowed_access = rights & handled_;
        pb.parent_fd = pathfd;
        return syscall(kSysAddRule, fd_.get(), kRulePathBeneath, &pb, 0) == 0;
    }

    bool add_path(const char *path, uint64_t rights, bool want_dir)
    {
        UniqueFd f(open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat st;
        if (f.get() < 0 || fstat(f.get(), &st) != 0)
            return false;
        if (want_dir && !S_ISDIR(st.st_mode))
            return false;
        return add(f.get(), rights, S_ISDIR(st.st_mode));
    }

    // Read rights on every entry of dir except those in skip and those hidden
    // names. Links get no rule: access is checked on their target.
    bool grant_entries(int dirfd, const std::vector<std::string> &skip, bool (*hidden)(const char *))
    {
        int dup_fd = openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dup_fd < 0)
            return false;
        DIR *d = fdopendir(dup_fd);
        if (!d) {
            close(dup_fd);
            return false;
        }
        while (struct dirent *e = readdir(d)) {
            const char *n = e->d_name;
            if (strcmp(n, ".") == 0 || strcmp(n, "..") == 0 || std::find(skip.begin(), skip.end(), n) != skip.end())
                continue;
            if (hidden && hidden(n))
                continue;
            UniqueFd f(openat(dirfd, n, O_PATH | O_NOFOLLOW | O_CLOEXEC));
            struct stat st;
            if (f.get() < 0 || fstat(f.get(), &st) != 0 || S_ISLNK(st.st_mode))
                continue;
            add(f.get(), read_rights(), S_ISDIR(st.st_mode));
        }
        closedir(d);
        return true;
    }

    // A folder whose entries are read entry by entry, with the names it hides.
    struct Hole {
        std::string path;
        bool (*hidden)(const char *);
    };

    // The entries of the folder at (dirfd), each level on the way to a hole
    // granted but the next step, which is walked in turn.
    bool grant_level(int dirfd, const std::string &at, const std::vector<Hole> &holes)
    {
        std::vector<std::string> next;
        bool (*hidden)(const char *) = nullptr;
        for (const Hole &h : holes) {
            if (h.path == at) {
                hidden = h.hidden;
            } else if (h.path.size() > at.size() && h.path.compare(0, at.size(), at) == 0 && h.path[at.size()] == '/') {
                size_t from = at.size() + 1;
                size_t end = h.path.find('/', from);
                std::string comp = h.path.substr(from, end == std::string::npos ? std::string::npos : end - from);
                if (std::find(next.begin(), next.end(), comp) == next.end())
                    next.push_back(comp);
            }
        }
        if (!grant_entries(dirfd, next, hidden))
            return false;
        for (const std::string &c : next) {
            UniqueFd sub(openat(dirfd, c.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (sub.get() < 0) {
                if (errno == ENOENT)
                    continue;  // the rest does not exist: nothing more to hide
                return false;
            }
            if (!grant_level(sub.get(), at + "/" + c, holes))
                return false;
        }
        return true;
    }

    // Reading everywhere but the credentials and the terminals: along the
    // paths from / to the configuration folder and to /dev each level grants
    // its entries except the next one; the configuration folder then grants
    // all but the credentials, /dev all but the terminals.
    bool grant_reads(const std::string &chain)
    {
        if (!add_path("/", kFsReadDir, true))
            return false;
        std::vector<Hole> holes = {{"/dev", is_terminal_name}};
        if (!chain.empty() && chain[0] == '/') {
            std::string c;
            for (char ch : chain)
                if (ch != '/' || c.empty() || c.back() != '/')
                    c += ch;
            c = strip_slashes(c);
            if (!c.empty())
                holes.push_back({c, is_secret_name});
        }
        UniqueFd root(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        return root.get() >= 0 && grant_level(root.get(), std::string(), holes);
    }

    bool grant_devices()
    {
        for (const char *dev : kWritableDevices)
            add_path(dev, device_rights(), false);
        return true;
    }

  private:
    UniqueFd fd_;
    uint64_t handled_ = 0;
};

// The environment of a sandboxed child: temporary folder variables, no keys
// and no command server's address.
void sandbox_env(const std::string *temp, const char *const *extra, std::vector<std::string> &store,
                 std::vector<const char *> &ptrs)
{
    if (temp) {
        store.push_back("TEMP=" + *temp);
        store.push_back("TMP=" + *temp);
        store.push_back("TMPDIR=" + *temp);
    }
    for (const char *v : kHiddenVars)
        store.emplace_back(v);
    for (const char *v : kServerVars)
        store.emplace_back(v);
    {
        std::lock_guard<std::mutex> lk(g_hidden_mu);
        store.insert(store.end(), g_hidden_vars.begin(), g_hidden_vars.end());
    }
    for (char **e = environ; e && *e; e++) {
        std::string_view entry(*e);
        std::string_view name = entry.substr(0, entry.find('='));
        if (sandbox_env_name_secret(name.data(), name.size()))
            store.emplace_back(name);
    }
    for (const char *const *e = extra; e && *e; e++)
        store.emplace_back(*e);
    for (const std::string &s : store)
        ptrs.push_back(s.c_str());
    ptrs.push_back(nullptr);
}

// Where the trusted workspaces come from (the settings, above this layer).
std::atomic<char *(*)(void)> g_trusted_source{nullptr};

// The trusted workspaces inside dir (a real path), dir itself left out.
std::vector<std::string> trusted_beneath(const std::string &dir)
{
    std::vector<std::string> out;
    char *(*source)(void) = g_trusted_source.load();
    if (!source || dir.empty())
        return out;
    char *text = source();
    if (!text)
        return out;
    std::string_view rest(text);
    while (!rest.empty()) {
        size_t nl = rest.find('\n');
        std::string line(rest.substr(0, nl));
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (line.empty() || line[0] != '/')
            continue;
        std::string real = real_or_given(line.c_str());
        if (real != dir && within(dir, real) && std::find(out.begin(), out.end(), real) == out.end())
            out.push_back(real);
    }
    free(text);
    return out;
}

// How the wall is made here: -1 not yet known, 0 it cannot be, 1 a mount
// namespace, 2 a user and a mount namespace; found for the user in g_wall_uid.
std::atomic<int> g_wall{-1};
std::atomic<long> g_wall_uid{-1};

std::string id_map(unsigned id)
{
    return std::to_string(id) + " " + std::to_string(id) + " 1";
}

// The home folder of this user's account, which HOME may not name; looked
// up once per user (the password database can be slow to read).
std::string account_home()
{
    static std::mutex mu;
    static long uid = -1;
    static std::string home;
    std::lock_guard<std::mutex> lk(mu);
    if (uid != static_cast<long>(geteuid())) {
        uid = static_cast<long>(geteuid());
        home.clear();
        if (struct passwd *pw = getpwuid(geteuid()))
            if (pw->pw_dir && pw->pw_dir[0] == '/')
                home = real_or_given(pw->pw_dir);
    }
    return home;
}

// A wall built once and kept (its namespaces held open) for the runs whose
// plan is the same: one for read-only runs, one for workspace runs.
struct HeldWall {
    std::string key;
    int user_fd = -1;
    int mnt_fd = -1;
    void drop()
    {
        if (user_fd >= 0)
            close(user_fd);
        if (mnt_fd >= 0)
            close(mnt_fd);
        user_fd = mnt_fd = -1;
        key.clear();
    }
};
std::mutex g_held_mu;
HeldWall g_held[2];

// The plan of one sandboxed run's wall, made before the fork.
struct Wall {
    std::vector<std::string> writable, readonly, hidden_dirs, hidden_files;
    std::string uid_map, gid_map;
    std::vector<const char *> ptrs;
    ProcWall wall{};
    int own_user = -1, own_mnt = -1;

    Wall() = default;
    Wall(const Wall &) = delete;
    Wall &operator=(const Wall &) = delete;
    ~Wall()
    {
        if (own_user >= 0)
            close(own_user);
        if (own_mnt >= 0)
            close(own_mnt);
    }

    // What the view was built from: every path with the file it named then,
    // so a folder removed and made again (its mount gone) builds a new one.
    std::string key() const
    {
        std::string k = std::to_string(wall.user_ns) + "|" + uid_map + "|" + gid_map;
        const std::vector<std::string> *lists[4] = {&writable, &readonly, &hidden_dirs, &hidden_files};
        for (const auto *l : lists) {
            k += "\n#";
            for (const std::string &p : *l) {
                // The devices come and go with /dev's own entries: its
                // times below tell, at one look for all of them.
                if (p.compare(0, 5, "/dev/") == 0) {
                    k += "\n" + p;
                    continue;
                }
                // An inode number may be handed out again at once: its birth
                // time (or change time) tells the new file from the old.
                struct statx sx {};
                statx(AT_FDCWD, p.c_str(), 0, STATX_INO | STATX_BTIME | STATX_CTIME, &sx);
                const struct statx_timestamp &t = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_ctime;
                k += "\n" + p + "\t" + std::to_string(sx.stx_dev_major) + ":" + std::to_string(sx.stx_dev_minor) +
                     ":" + std::to_string(sx.stx_ino) + ":" + std::to_string(t.tv_sec) + "." +
                     std::to_string(t.tv_nsec);
            }
        }
        return k + "\n/dev " + stamp("/dev");
    }

    // Joins the kept view for this plan, building and keeping it first when
    // there is none; without one the child builds its own.
    void join(int slot)
    {
        std::string k = key();
        std::lock_guard<std::mutex> lk(g_held_mu);
        HeldWall &h = g_held[slot];
        if (h.mnt_fd < 0 || h.key != k) {
            h.drop();
            int u = -1, m = -1;
            if (proc_wall_hold(&wall, &u, &m) != 0)
                return;
            h.key = k;
            h.user_fd = u;
            h.mnt_fd = m;
        }
        // Copies of its own: another run may replace the kept ones meanwhile.
        own_mnt = fcntl(h.mnt_fd, F_DUPFD_CLOEXEC, 3);
        own_user = h.user_fd >= 0 ? fcntl(h.user_fd, F_DUPFD_CLOEXEC, 3) : -1;
        if (own_mnt < 0 || (wall.user_ns && own_user < 0))
            return;
        wall.join_mnt_fd = own_mnt;
        wall.join_user_fd = own_user;
    }

    bool in_writable(const std::string &p) const
    {
        for (const std::string &w : writable)
            if (within(w, p))
                return true;
        return false;
    }
    bool holds_writable(const std::string &p) const
    {
        for (const std::string &w : writable)
            if (within(p, w))
                return true;
        return false;
    }
    static void add_once(std::vector<std::string> &v, std::string p)
    {
        if (std::find(v.begin(), v.end(), p) == v.end())
            v.push_back(std::move(p));
    }

    // An entry inside a writable tree that sandboxed commands may only read.
    void keep_readonly(const std::string &path)
    {
        char buf[4096];
        struct stat st;
        if (lstat(path.c_str(), &st) == 0 && plat_realpath(path.c_str(), buf, sizeof buf) == 0 && in_writable(buf))
            add_once(readonly, buf);
    }

    // A secret folder or file: empty in the child's view.
    void hide(const std::string &path)
    {
        char buf[4096];
        struct stat st;
        // Most stores are missing: one look before the longer walk.
        if (lstat(path.c_str(), &st) != 0 || plat_realpath(path.c_str(), buf, sizeof buf) != 0 ||
            stat(buf, &st) != 0 || holds_writable(buf))
            return;
        // Nothing is mounted inside a folder already left empty (it is not
        // there to mount on), and a folder hidden whole takes its entries.
        const std::string real = buf;
        for (const std::string &d : hidden_dirs)
            if (within(d, real))
                return;
        auto inside = [&](const std::string &p) { return within(real, p); };
        if (S_ISDIR(st.st_mode)) {
            hidden_files.erase(std::remove_if(hidden_files.begin(), hidden_files.end(), inside), hidden_files.end());
            hidden_dirs.erase(std::remove_if(hidden_dirs.begin(), hidden_dirs.end(), inside), hidden_dirs.end());
            hidden_dirs.push_back(real);
        } else if (S_ISREG(st.st_mode) || S_ISSOCK(st.st_mode)) {
            add_once(hidden_files, real);
        }
    }

    // Where Landlock cannot refuse connections to pathname sockets, the
    // sockets of the usual command servers (which run what a client asks,
    // outside the sandbox) are hidden: tmux, screen, the user's runtime
    // folder (session bus, systemd --user, podman), docker and podman.
    void hide_servers()
    {
        const std::string uid = std::to_string(geteuid());
        hide("/tmp/tmux-" + uid);
        if (const char *t = getenv("TMUX_TMPDIR"); t && t[0] == '/')
            hide(std::string(t) + "/tmux-" + uid);
        if (const char *t = getenv("TMUX"); t && t[0] == '/')
            hide(std::string(t, strcspn(t, ",")));
        for (const char *p : {"/tmp/screens", "/tmp/uscreens", "/run/screen", "/var/run/screen", "/run/docker.sock",
                              "/var/run/docker.sock", "/run/podman", "/var/run/podman"})
            hide(p);
        if (const char *t = getenv("SCREENDIR"); t && t[0] == '/')
            hide(t);
        hide("/run/user/" + uid);
        if (const char *t = getenv("XDG_RUNTIME_DIR"); t && t[0] == '/')
            hide(t);
        if (const char *t = getenv("DOCKER_HOST"); t && strncmp(t, "unix://", 7) == 0)
            hide(t + 7);
        // "unix:path=/run/user/1000/bus,guid=...;unix:path=..." (abstract ones are scoped).
        if (const char *t = getenv("DBUS_SESSION_BUS_ADDRESS")) {
            std::string_view rest(t);
            for (size_t at; (at = rest.find("path=")) != std::string_view::npos;) {
                rest.remove_prefix(at + 5);
                std::string_view path = rest.substr(0, rest.find_first_of(",;"));
                if (!path.empty() && path[0] == '/')
                    hide(std::string(path));
            }
        }
    }

    // The repository's own files: .git, or the folder a .git file names
    // ("gitdir: ...") and the common folder of that one.
    void keep_git(const std::string &ws)
    {
        std::string dot = ws + "/.git";
        struct stat st;
        if (lstat(dot.c_str(), &st) != 0)
            return;
        keep_readonly(dot);
        std::string text;
        if (!S_ISREG(st.st_mode) || !read_whole(dot, text) || text.compare(0, 8, "gitdir: ") != 0)
            return;
        std::string gitdir = text.substr(8);
        while (!gitdir.empty() && (gitdir.back() == '\n' || gitdir.back() == '\r' || gitdir.back() == ' '))
            gitdir.pop_back();
        if (gitdir.empty())
            return;
        if (gitdir[0] != '/')
            gitdir = ws + "/" + gitdir;
        keep_readonly(gitdir);
        std::string common;
        if (!read_whole(gitdir + "/commondir", common))
            return;
        while (!common.empty() && (common.back() == '\n' || common.back() == '\r'))
            common.pop_back();
        if (!common.empty())
            keep_readonly(common[0] == '/' ? common : gitdir + "/" + common);
    }

    void plan(const std::string &ws, const std::string &temp, int mode)
    {
        if (!ws.empty())
            writable.push_back(ws);
        if (!temp.empty())
            add_once(writable, real_or_given(temp.c_str()));
        std::sort(writable.begin(), writable.end(),
                  [](const std::string &a, const std::string &b) { return a.size() < b.size(); });
        if (!ws.empty()) {
            keep_git(ws);
            keep_readonly(ws + "/.agent");
        }
        // A trusted workspace inside decides what runs at its own start.
        for (const std::string &root : writable)
            for (const std::string &t : trusted_beneath(root)) {
                keep_git(t);
                keep_readonly(t + "/.agent");
            }
        std::vector<std::string> homes;
        std::string h = home_dir();
        if (!h.empty())
            homes.push_back(h);
        std::string account = account_home();
        if (!account.empty() && account != h)
            homes.push_back(account);
        for (const std::string &home : homes)
            for (const char *const *s = kSecretPaths; *s; s++)
                hide(home + "/" + *s);
        // The key agents sign with the user's keys for whoever reaches their
        // sockets (the null device in their place refuses connections).
        if (const char *sock = getenv("SSH_AUTH_SOCK"))
            if (sock[0] == '/')
                hide(sock);
        const char *run = getenv("XDG_RUNTIME_DIR");
        hide((run && run[0] == '/' ? std::string(run) : "/run/user/" + std::to_string(geteuid())) + "/gnupg");
        if (!unix_right())
            hide_servers();
        // Raw disks would show every file's bytes to whoever may read them;
        // the terminals of the outside what is typed and shown there.
        if (DIR *d = opendir("/dev")) {
            while (struct dirent *e = readdir(d)) {
                const bool terminal = is_terminal_name(e->d_name);
                std::string p = std::string("/dev/") + e->d_name;
                unsigned char type = e->d_type;
                struct stat st;
                if (type == DT_UNKNOWN && lstat(p.c_str(), &st) == 0)
                    type = S_ISBLK(st.st_mode) ? DT_BLK : S_ISCHR(st.st_mode) ? DT_CHR : S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
                if (type == DT_BLK && access(p.c_str(), R_OK) == 0)
                    hidden_files.push_back(p);
                else if (terminal && type == DT_CHR)
                    hidden_files.push_back(p);
                else if (terminal && type == DT_DIR)
                    hidden_dirs.push_back(p);
            }
            closedir(d);
        }
        uid_map = id_map(geteuid());
        gid_map = id_map(getegid());
        wall.user_ns = mode == 2;
        wall.join_user_fd = wall.join_mnt_fd = -1;
        wall.uid_map = uid_map.c_str();
        wall.gid_map = gid_map.c_str();
        // One array, four NULL-terminated lists.
        size_t at[4];
        const std::vector<std::string> *lists[4] = {&writable, &readonly, &hidden_dirs, &hidden_files};
        for (int i = 0; i < 4; i++) {
            at[i] = ptrs.size();
            for (const std::string &p : *lists[i])
                ptrs.push_back(p.c_str());
            ptrs.push_back(nullptr);
        }
        wall.writable = ptrs.data() + at[0];
        wall.readonly = ptrs.data() + at[1];
        wall.hidden_dirs = ptrs.data() + at[2];
        wall.hidden_files = ptrs.data() + at[3];
    }
};

int wall_mode()
{
    int m = g_wall.load();
    const long uid = static_cast<long>(geteuid());
    if (m >= 0 && g_wall_uid.load() == uid)
        return m;
    m = 0;
    const int tries[] = {geteuid() == 0 ? 1 : 2, 2};
    for (int t : tries) {
        Wall w;
        w.plan(std::string(), std::string(), t);
        if (proc_wall_try(&w.wall) == 1) {
            m = t;
            break;
        }
    }
    g_wall.store(m);
    g_wall_uid.store(uid);
    return m;
}

int refuse(ProcOutput *out, const char *text)
{
    size_t n = strlen(text);
    out->data = static_cast<char *>(malloc(n + 1));
    if (!out->data)
        return -1;
    memcpy(out->data, text, n + 1);
    out->len = n;
    out->exit_code = 126;
    return 0;
}

int run_confined(const char *dir, const char *cmd, size_t cap, ProcOutput *out, bool writable,
                 const char *const *extra_env)
{
    int abi = sandbox_landlock_abi();
    if (abi < 3)
        return refuse(out, kUnavailable);
    protect_credentials();
    std::string temp;
    std::string real;
    if (writable) {
        if (!dir || !*dir || !sandbox_temp(temp))
            return refuse(out, kUnavailable);
        char buf[4096];
        if (plat_realpath(dir, buf, sizeof buf) != 0)
            return refuse(out, kUnavailable);
        real = buf;
        if (sandbox_path_refused(dir))
            return refuse(out, kRefused);
    }
    // The rules along the way to the configuration folder take a system
    // call or four per entry: built once, kept while nothing they name changes.
    const std::string chain = read_chain();
    const std::string rkey = rules_key(abi, writable, real, temp, chain);
    UniqueFd rules(-1);
    {
        std::lock_guard<std::mutex> lk(g_rules_mu);
        KeptRules &k = g_rules[writable ? 1 : 0];
        if (k.fd >= 0 && k.key == rkey && ++k.uses <= kRulesetUses)
            rules.reset(fcntl(k.fd, F_DUPFD_CLOEXEC, 3));
    }
    if (rules.get() < 0) {
        Ruleset rs(abi);
        if (rs.fd() < 0 || !rs.grant_reads(chain) || !rs.grant_devices())
            return refuse(out, kUnavailable);
        if (writable && (!rs.add_path(real.c_str(), rs.write_rights(), true) ||
                         !rs.add_path(temp.c_str(), rs.write_rights(), true)))
            return refuse(out, kUnavailable);
        rules.reset(rs.release());
        std::lock_guard<std::mutex> lk(g_rules_mu);
        KeptRules &k = g_rules[writable ? 1 : 0];
        if (k.fd >= 0)
            close(k.fd);
        k.fd = fcntl(rules.get(), F_DUPFD_CLOEXEC, 3);
        k.key = k.fd >= 0 ? rkey : std::string();
        k.uses = 1;
    }

    std::string notice;
    if (writable && !already_listed(dir)) {
        ledger_append(dir);
        char buf[4096 + sizeof kNoticeFmt];
        snprintf(buf, sizeof buf, kNoticeFmt, dir);
        notice = buf;
    }
    std::vector<std::string> env_store;
    std::vector<const char *> env;
    sandbox_env(writable ? &temp : nullptr, extra_env, env_store, env);
    // Where namespaces can be made, a second wall stands before Landlock.
    Wall wall;
    const int mode = wall_mode();
    if (mode != 0) {
        wall.plan(real, temp, mode);
        wall.join(writable ? 1 : 0);
    }
    ProcConfine confine{rules.get(), kUnavailable, dropped_caps_mask(), mode != 0 ? &wall.wall : nullptr,
                        kFsExecute | kFsReadFile | kFsReadDir};
    int rc = shell_run_as(dir, cmd, cap, out, &confine, env.data());
    if (rc == 0 && mode != 0 && out->exit_code == 126 && out->data && strcmp(out->data, kUnavailable) == 0) {
        // Namespaces that could be made before no longer can be (a limit
        // reached, a policy changed): nothing ran, so run it in the Landlock
        // sandbox alone, as where they never could be.
        g_wall.store(-1);
        if (wall_mode() == 0) {
            proc_output_free(out);
            confine.wall = nullptr;
            rc = shell_run_as(dir, cmd, cap, out, &confine, env.data());
        }
    }
    if (rc == 0 && !notice.empty() && out->exit_code != 126) {
        char *nb = static_cast<char *>(malloc(notice.size() + out->len + 1));
        if (nb) {
            memcpy(nb, notice.data(), notice.size());
            memcpy(nb + notice.size(), out->data, out->len + 1);
            free(out->data);
            out->data = nb;
            out->len += notice.size();
        }
    }
    return rc;
}

// Without a sandbox a writing command is refused; a read-only one runs as is.
int run_sandboxed(const char *dir, const char *cmd, size_t cap, ProcOutput *out, bool writable,
                  const char *const *extra_env = nullptr)
{
    if (!out)
        return -1;
    out->data = nullptr;
    out->len = 0;
    out->exit_code = 0;
    if (!cmd)
        return -1;
    if (writable && sandbox_kind() == SANDBOX_NONE)
        return refuse(out, kUnavailable);
    if (!writable && sandbox_landlock_abi() < 3) {
        // No confinement to be had: the read-only rules alone decided; the
        // secrets in the environment at least stay behind.
        std::vector<std::string> env_store;
        std::vector<const char *> env;
        sandbox_env(nullptr, extra_env, env_store, env);
        return shell_run_as(dir, cmd, cap, out, nullptr, env.data());
    }
    return run_confined(dir, cmd, cap, out, writable, extra_env);
}

} // namespace

int sandbox_landlock_abi(void)
{
    long v = syscall(kSysCreateRuleset, nullptr, 0, kCreateRulesetVersion);
    return v > 0 ? static_cast<int>(v) : 0;
}

int sandbox_kind(void)
{
    int k = g_kind.load();
    if (k >= 0)
        return k;
    const char *v = getenv("KIV_SANDBOX");
    k = SANDBOX_NONE;
    if (!v || strcmp(v, "landlock") == 0 || strcmp(v, "lowil") == 0)
        k = sandbox_landlock_abi() >= 3 ? SANDBOX_LANDLOCK : SANDBOX_NONE;
    int expected = -1;
    g_kind.compare_exchange_strong(expected, k);
    return g_kind.load();
}

const char *sandbox_kind_name(int kind)
{
    switch (kind) {
    case SANDBOX_LANDLOCK:
        return "landlock";
    case SANDBOX_SEATBELT:
        return "seatbelt";
    case SANDBOX_SECCOMP:
        return "seccomp";
    case SANDBOX_LOWIL:
        return "lowil";
    default:
        return "none";
    }
}

int sandbox_protect_file(const char *path)
{
    if (!path || !*path)
        return -1;
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return -1;
    struct stat st;
    int rc = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && fchmod(fd, 0600) == 0 ? 0 : -1;
    close(fd);
    return rc;
}

int sandbox_path_refused(const char *dir)
{
    if (!dir)
        return 1;
    std::string given = strip_slashes(dir);
    if (given.size() <= 2)
        return 1;
    std::string real = real_or_given(dir);
    if (real.size() <= 2)
        return 1;
    std::string home = home_dir();
    std::string cfg = config_dir();
    std::string cfg_real = cfg.empty() ? cfg : real_or_given(cfg.c_str());
    char t[4096];
    std::string temp = plat_temp_dir(t, sizeof t) == 0 ? real_or_given(t) : std::string();
    const std::string equal_refs[] = {home, cfg_real, xdg_dir("XDG_DATA_HOME", ".local/share"),
                                      xdg_dir("XDG_CACHE_HOME", ".cache"), temp};
    for (const std::string &r : equal_refs)
        if (!r.empty() && r == real)
            return 1;
    // A folder that holds the home or configuration folder.
    if (within(real, home) || within(real, cfg_real))
        return 1;
    for (const char *s : kSystemDirs) {
        if (within(s, real))
            return 1;
        std::string sr = real_or_given(s);
        if (within(sr, real))
            return 1;
    }
    if (real.compare(0, 4, "/lib") == 0)
        return 1;
    return 0;
}

char *sandbox_labels_list(void)
{
    std::string text;
    for (const LedgerLine &l : read_ledger())
        if (!l.folder.empty())
            text += l.folder + "\n";
    if (text.empty())
        return nullptr;
    return strdup(text.c_str());
}

int sandbox_reset_labels(char **report)
{
    if (report)
        *report = nullptr;
    std::string rep;
    int done = 0;
    for (const LedgerLine &l : read_ledger()) {
        if (l.folder.empty())
            continue;
        // Write access lives only in each run's ruleset; nothing stays on the
        // folder itself, so dropping its line is the whole restoration.
        FileStat st;
        rep += plat_stat(l.folder.c_str(), &st) == 0 ? "restored " : "gone     ";
        rep += l.folder + "\n";
        done++;
    }
    std::string path = labels_path();
    bool failed = !path.empty() && unlink(path.c_str()) != 0 && errno != ENOENT;
    if (report)
        *report = strdup(rep.c_str());
    return failed ? -1 : done;
}

void sandbox_hide_env(const char *name)
{
    if (!name || !*name || strchr(name, '='))
        return;
    std::lock_guard<std::mutex> lk(g_hidden_mu);
    for (const std::string &v : g_hidden_vars)
        if (v == name)
            return;
    g_hidden_vars.emplace_back(name);
}

int sandbox_shell_run(const char *dir, const char *cmd, size_t cap, ProcOutput *out)
{
    return run_sandboxed(dir, cmd, cap, out, true);
}

int sandbox_shell_run_readonly(const char *dir, const char *cmd, size_t cap, ProcOutput *out,
                               const char *const *env)
{
    // Confined whenever the kernel can do it, whatever KIV_SANDBOX says: these
    // commands run without asking.
    return run_sandboxed(dir, cmd, cap, out, false, env);
}

int sandbox_readonly_available(void)
{
    return sandbox_landlock_abi() >= 3 ? 1 : 0;
}

int sandbox_wall_available(void)
{
    return wall_mode() != 0 ? 1 : 0;
}

int sandbox_terminal_name(const char *name)
{
    return name && is_terminal_name(name) ? 1 : 0;
}

int sandbox_unix_right_available(void)
{
    return unix_right() ? 1 : 0;
}

void sandbox_test_unix_right_off(int off)
{
    g_unix_right_off.store(off != 0);
}

void sandbox_set_trusted_source(char *(*list)(void))
{
    g_trusted_source.store(list);
}

char *sandbox_trusted_beneath(const char *dir)
{
    if (!dir || !*dir)
        return nullptr;
    std::string text;
    for (const std::string &t : trusted_beneath(real_or_given(dir)))
        text += t + "\n";
    return text.empty() ? nullptr : strdup(text.c_str());
}

const char *const *sandbox_secret_paths(void)
{
    return kSecretPaths;
}

int sandbox_env_name_secret(const char *name, size_t len)
{
    if (!name)
        return 0;
    std::string up(name, len);
    for (char &c : up)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    for (const char *w : kSecretWords)
        if (up.find(w) != std::string::npos)
            return 1;
    return 0;
}

int sandbox_output_denied(const char *out, size_t len, int exit_code)
{
    if (exit_code == 0 || !out)
        return 0;
    // The labelling notice before a first run's output is ours, not the
    // command's: it alone must not make a failure look like a denial.
    const std::string_view text(out, len);
    const std::string_view notice_start = "[kiv: sandbox: labeled ";
    const std::string_view notice_end = "; /sandbox reset-labels undoes it]\n";
    if (text.substr(0, notice_start.size()) == notice_start) {
        size_t end = text.find(notice_end, notice_start.size());
        if (end != std::string_view::npos) {
            out += end + notice_end.size();
            len -= end + notice_end.size();
        }
    }
    for (const char *t : kDeniedTexts)
        if (memmem(out, len, t, strlen(t)))
            return 1;
    return 0;
}
