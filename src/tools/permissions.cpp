/*
 * Keeps a workspace's remembered permissions, which are tool names and shell prefixes that may run
 * without asking, in memory and in a JSON file under the workspace. Loading fills the lists from
 * the file and then keeps them only if the workspace is trusted and not distrusted, or if the
 * file's hash equals the one recorded at the last save. That hash lives in the user's
 * configuration folder, outside the record itself. Functions that change the lists end in
 * perm_save, which replaces the file first and records its hash second. The distrust list and the
 * trust callback are shared by the whole process, while each Permissions record belongs to its
 * caller and has no lock of its own.
 */
#include "tools/permissions.h"

#include "foundation/sha256.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cjson/cJSON.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/fixed_text.h"
#include "foundation/files.h"
#include "foundation/handles.h"
#include "foundation/paths.h"
#include "foundation/strbuf.h"
#include "foundation/text.h"
#include "foundation/safe_files.h"
#include "tools/json.h"

namespace {

constexpr std::string_view kSuffix = "/.agent/permissions.json";
constexpr const char *kFileName = "permissions.json";
constexpr size_t kReadLimit = 262144;
constexpr const char *kHashFile = "permission-hashes.json";
constexpr int kMaxHashEntries = 1000;

// Null until perm_set_trust_check runs; perm_load then relies on the stored hash alone.
std::atomic<int (*)(const char *)> g_trust_check{nullptr};
// Real paths of workspaces whose file a sandboxed command changed.
std::mutex g_distrust_mutex;
// Entries are only added, so distrust lasts until the process ends.
std::vector<std::string> g_distrusted;
// Saves of every workspace's file and of the hash file, within this process;
// flock keeps other processes out.
std::mutex g_save_mutex;

// The hash must not be forgeable by whoever writes the file.
std::string sha256_hex(std::string_view data) {
    // 64 hex digits for the 32-byte digest, plus the terminating NUL.
    char hex[65];
    ::sha256_hex(data.data(), data.size(), hex);
    return hex;
}

// An exclusive lock on "<name>.lock" beside the file, held while it lives.
class FileLock {
  public:
    FileLock(int dirfd, const std::string &name)
        : fd_(openat(dirfd, (name + ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)) {
        if (fd_.get() < 0) return;
        // A signal can interrupt the wait, so EINTR tries again. Any other error gives up the
        // descriptor, which makes held() false, and callers must check that before writing.
        while (flock(fd_.get(), LOCK_EX) != 0) {
            if (errno != EINTR) {
                close(fd_.release());
                return;
            }
        }
    }
    bool held() const { return fd_.get() >= 0; }
  private:
    UniqueFd fd_;
};

// ---- where the record's file lives

struct Place {
    std::string ws;        // from the path "<ws>/.agent/permissions.json"
    std::string real_ws;   // its real path; empty when it does not exist
};

// Splits the path by its fixed 24-character ending: "/w/.agent/permissions.json" has 26
// characters, so ws becomes "/w". A path that is only the suffix, or ends differently, leaves both
// fields empty, and open_agent_dir then refuses it.
Place place_of(const Permissions *p) {
    Place pl;
    std::string_view path(p->path);
    if (path.size() <= kSuffix.size() || !path.ends_with(kSuffix)) return pl;
    pl.ws = std::string(path.substr(0, path.size() - kSuffix.size()));
    char real[4096];
    if (plat_realpath(pl.ws.c_str(), real, sizeof real) == 0) pl.real_ws = real;
    return pl;
}

// The workspace's ".agent", reached without following links, so that a
// planted link cannot carry the file out of the workspace.
int open_agent_dir(const Place &pl, int create) {
    if (pl.real_ws.empty()) return -1;
    return safe_dir_open(pl.real_ws.c_str(), ".agent", create);
}

// ---- the hashes of what this program last wrote, per workspace

bool hash_dir(std::string &out) {
    char cfg[4096];
    if (plat_config_dir(cfg, sizeof cfg) != 0) return false;
    out = cfg;
    return true;
}

// Returns null alike for a missing, unreadable or malformed file and for JSON that is not an
// object. stored_hash takes that as no hash, and store_hash starts again from an empty object. The
// read limit is 16 MiB.
JsonPtr read_hashes(int dirfd) {
    UniqueFd fd(openat(dirfd, kHashFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return nullptr;
    StrBuf text{};
    JsonPtr j;
    if (safe_read_fd(fd.get(), 16u << 20, &text) == 0) j.reset(cJSON_ParseWithLength(text.data, text.len));
    sb_free(&text);
    if (!j || !cJSON_IsObject(j.get())) return nullptr;
    return j;
}

// An empty string stands for every failure, so perm_load must test for it before comparing.
std::string stored_hash(const std::string &real_ws) {
    std::string dir;
    if (real_ws.empty() || !hash_dir(dir)) return "";
    UniqueFd dfd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dfd.get() < 0) return "";
    JsonPtr j = read_hashes(dfd.get());
    if (!j) return "";
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(j.get(), real_ws.c_str());
    return cJSON_IsString(v) && v->valuestring ? v->valuestring : "";
}

// Failures are not reported: perm_save still returns 0, and the entry recorded earlier, if any,
// stays in place.
void store_hash(const std::string &real_ws, const std::string &hex) {
    std::string dir;
    if (real_ws.empty() || !hash_dir(dir)) return;
    // Parents are made first, then the folder itself with mode 0700, so that a folder created here
    // is private to the user. If creation fails, the open below fails too and nothing is stored.
    if (access(dir.c_str(), F_OK) != 0) {
        size_t slash = dir.rfind('/');
        if (slash != std::string::npos && slash > 0) plat_mkdir_p(dir.substr(0, slash).c_str());
        mkdir(dir.c_str(), 0700);
    }
    UniqueFd dfd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dfd.get() < 0) return;
    // Held from the read to the replacement. Without it, two processes saving different workspaces
    // could both read the old object, and the later write would lose the other's entry.
    FileLock lock(dfd.get(), kHashFile);
    if (!lock.held()) return;
    JsonPtr j = read_hashes(dfd.get());
    if (!j) j.reset(cJSON_CreateObject());
    if (!j) return;
    // Adding to a cJSON object appends without replacing an equal key, so the old entry has to go
    // first. This also moves the workspace to the end, leaving the longest unsaved one at index 0.
    // With 1000 other entries, the loop drops that one and the addition brings the count back to
    // 1000.
    cJSON_DeleteItemFromObjectCaseSensitive(j.get(), real_ws.c_str());
    while (cJSON_GetArraySize(j.get()) >= kMaxHashEntries) cJSON_DeleteItemFromArray(j.get(), 0);
    if (!cJSON_AddStringToObject(j.get(), real_ws.c_str(), hex.c_str())) return;
    MallocPtr<char> text(cJSON_Print(j.get()));
    if (!text) return;
    std::string out = std::string(text.get()) + "\n";
    safe_replace_file(dfd.get(), kHashFile, out.data(), out.size(), 0600);
}

// ---- the rule lists

void fill_from_json(Permissions *p, const std::string &text) {
    size_t skip = text_bom_len(text.data(), text.size());
    JsonPtr root(cJSON_ParseWithLength(text.data() + skip, text.size() - skip));
    if (!root || !cJSON_IsObject(root.get())) return;
    const cJSON *item;
    cJSON_ArrayForEach(item, cJSON_GetObjectItemCaseSensitive(root.get(), "tools")) {
        if (p->tool_count >= PERM_MAX_TOOLS) break;
        if (!cJSON_IsString(item) || !item->valuestring) continue;
        ftext_copy(p->tools[p->tool_count++], sizeof p->tools[0], item->valuestring);
    }
    cJSON_ArrayForEach(item, cJSON_GetObjectItemCaseSensitive(root.get(), "shell_prefixes")) {
        if (p->prefix_count >= PERM_MAX_PREFIXES) break;
        if (!cJSON_IsString(item) || !item->valuestring || !*item->valuestring) continue;
        ftext_copy(p->shell_prefixes[p->prefix_count++], sizeof p->shell_prefixes[0], item->valuestring);
    }
}

} // namespace

void perm_set_trust_check(int (*trusted)(const char *workspace)) { g_trust_check.store(trusted); }

static bool distrusted(const std::string &real_ws) {
    std::lock_guard<std::mutex> guard(g_distrust_mutex);
    return std::find(g_distrusted.begin(), g_distrusted.end(), real_ws) != g_distrusted.end();
}

// Resolves the path first, because perm_load looks up the real path; two spellings of one folder
// share a single entry.
void perm_distrust_file(const char *workspace) {
    char real[4096];
    if (!workspace || plat_realpath(workspace, real, sizeof real) != 0) return;
    std::lock_guard<std::mutex> guard(g_distrust_mutex);
    if (std::find(g_distrusted.begin(), g_distrusted.end(), real) == g_distrusted.end())
        g_distrusted.emplace_back(real);
}

// A path that does not fit is cleared rather than cut, since a cut one would name another file.
// The record then works in memory with empty lists, but perm_save returns -1. Release it with
// perm_free.
Permissions *perm_open(const char *workspace) {
    auto *p = static_cast<Permissions *>(calloc(1, sizeof(Permissions)));
    if (!p) return nullptr;
    int n = snprintf(p->path, sizeof p->path, "%s%.*s", workspace ? workspace : "", (int)kSuffix.size(),
                     kSuffix.data());
    if (n < 0 || (size_t)n >= sizeof p->path) p->path[0] = '\0';
    perm_load(p);
    return p;
}

void perm_free(Permissions *p) { free(p); }

// Returns -1 only for a null record. A file that is absent, unreadable or not accepted gives 0
// with empty lists.
int perm_load(Permissions *p) {
    if (!p) return -1;
    p->tool_count = 0;
    p->prefix_count = 0;
    p->ignored = 0;
    if (!p->path[0]) return 0;
    Place pl = place_of(p);
    UniqueFd dir(open_agent_dir(pl, 0));
    if (dir.get() < 0) return 0;
    // O_NONBLOCK keeps a FIFO under this name from stalling the open; the fstat check then turns
    // away whatever is not a regular file.
    UniqueFd fd(openat(dir.get(), kFileName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    StrBuf buf{};
    int rc = safe_read_fd(fd.get(), kReadLimit, &buf);
    std::string text(buf.data ? buf.data : "", buf.len);
    sb_free(&buf);
    if (rc != 0) return 0;
    // Parsed before the decision on trust, so that ignored can tell a refused file that held rules
    // from one that held none.
    fill_from_json(p, text);
    int (*trusted)(const char *) = g_trust_check.load();
    // Distrust is tested first and overrides the callback; a distrusted file can still pass by its
    // hash below.
    if (trusted && !pl.ws.empty() && !distrusted(pl.real_ws) && trusted(pl.ws.c_str())) return 0;
    std::string stored = stored_hash(pl.real_ws);
    // The hash covers the exact bytes, including the final newline perm_save adds, so even a
    // change of whitespace breaks the match.
    if (!stored.empty() && stored == sha256_hex(text)) return 0;
    // Neither trusted nor ours: it grants nothing.
    p->ignored = (p->tool_count > 0 || p->prefix_count > 0) ? 1 : 0;
    p->tool_count = 0;
    p->prefix_count = 0;
    return 0;
}

int perm_save(Permissions *p) {
    if (!p || !p->path[0]) return -1;
    JsonPtr root(cJSON_CreateObject());
    if (!root) return -1;
    cJSON *tools = cJSON_AddArrayToObject(root.get(), "tools");
    cJSON *prefixes = cJSON_AddArrayToObject(root.get(), "shell_prefixes");
    if (!tools || !prefixes) return -1;
    for (int i = 0; i < p->tool_count; i++) {
        cJSON *s = cJSON_CreateString(p->tools[i]);
        if (!s || !cJSON_AddItemToArray(tools, s)) return -1;
    }
    for (int i = 0; i < p->prefix_count; i++) {
        cJSON *s = cJSON_CreateString(p->shell_prefixes[i]);
        if (!s || !cJSON_AddItemToArray(prefixes, s)) return -1;
    }
    MallocPtr<char> printed(cJSON_Print(root.get()));
    if (!printed) return -1;
    std::string text = std::string(printed.get()) + "\n";

    std::lock_guard<std::mutex> guard(g_save_mutex);
    Place pl = place_of(p);
    UniqueFd dir(open_agent_dir(pl, 1));
    if (dir.get() < 0) return -1;
    FileLock lock(dir.get(), kFileName);
    if (!lock.held()) return -1;
    // The hash is stored only after the replacement succeeds, and with the file lock still held,
    // so another saver cannot slip its file between this file and its hash.
    if (safe_replace_file(dir.get(), kFileName, text.data(), text.size(), 0644) != 0) return -1;
    store_hash(pl.real_ws, sha256_hex(text));
    return 0;
}

int perm_tool_allowed(const Permissions *p, const char *name) {
    if (!p || !name) return 0;
    for (int i = 0; i < p->tool_count && i < PERM_MAX_TOOLS; i++)
        if (strcmp(p->tools[i], name) == 0) return 1;
    return 0;
}

// A prefix must end at a word boundary. "git status" has 10 characters, so "git status -s" matches
// because cmd[10] is a space, while "git statusx" does not. Lines with shell metacharacters are
// refused before any prefix is compared.
int perm_shell_prefix_allowed(const Permissions *p, const char *cmd) {
    if (!p || !cmd) return 0;
    cmd = skip_blanks(cmd);
    if (!*cmd || shell_has_metachar(cmd)) return 0;
    for (int i = 0; i < p->prefix_count && i < PERM_MAX_PREFIXES; i++) {
        size_t n = strlen(p->shell_prefixes[i]);
        if (n == 0 || strncmp(cmd, p->shell_prefixes[i], n) != 0) continue;
        char after = cmd[n];
        if (after == '\0' || after == ' ' || after == '\t') return 1;
    }
    return 0;
}

// A name already listed returns 0 without writing. Otherwise the rule enters memory before the
// save, so -1 from perm_save leaves it in force for this record.
int perm_allow_tool(Permissions *p, const char *name) {
    if (!p || !name || !*name || strlen(name) >= sizeof p->tools[0]) return -1;
    if (perm_tool_allowed(p, name)) return 0;
    if (p->tool_count >= PERM_MAX_TOOLS) return -1;
    ftext_copy(p->tools[p->tool_count++], sizeof p->tools[0], name);
    return perm_save(p);
}

int perm_allow_shell_prefix(Permissions *p, const char *prefix) {
    if (!p || !prefix) return -1;
    prefix = skip_blanks(prefix);
    // A cut prefix would allow more than the user agreed to.
    if (!*prefix || shell_has_metachar(prefix) || strlen(prefix) >= sizeof p->shell_prefixes[0]) return -1;
    for (int i = 0; i < p->prefix_count; i++)
        if (strcmp(p->shell_prefixes[i], prefix) == 0) return 0;
    if (p->prefix_count >= PERM_MAX_PREFIXES) return -1;
    ftext_copy(p->shell_prefixes[p->prefix_count++], sizeof p->shell_prefixes[0], prefix);
    return perm_save(p);
}

// Saves the empty lists instead of deleting the file, so the stored hash is renewed along with it.
int perm_reset(Permissions *p) {
    if (!p) return -1;
    p->tool_count = 0;
    p->prefix_count = 0;
    p->ignored = 0;
    return perm_save(p);
}

int perm_forget_shell_prefixes(Permissions *p, int (*drop)(const char *prefix), char *names, size_t cap) {
    if (names && cap) names[0] = '\0';
    if (!p || !drop) return 0;
    std::string dropped;
    // Compacts in place: kept is the next free slot. With A, B, C and B dropped, A stays, C is
    // copied from slot 2 to slot 1, and prefix_count becomes 2.
    int kept = 0, gone = 0;
    for (int i = 0; i < p->prefix_count && i < PERM_MAX_PREFIXES; i++) {
        if (drop(p->shell_prefixes[i])) {
            dropped += std::string(gone ? ", `" : "`") + p->shell_prefixes[i] + "`";
            gone++;
        } else if (kept++ != i) {
            std::memcpy(p->shell_prefixes[kept - 1], p->shell_prefixes[i], sizeof p->shell_prefixes[0]);
        }
    }
    if (gone == 0) return 0;
    p->prefix_count = kept;
    if (names && cap) ftext_copy(names, cap, dropped.c_str());
    // The result is the number dropped, or -1 when the save failed; by then the prefixes are
    // already gone from memory and names is filled.
    return perm_save(p) == 0 ? gone : -1;
}

// Once an append fails, ok stays false and skips the rest, so the caller gets the whole text or
// null. A null record reads as two empty lists.
char *perm_describe(const Permissions *p) {
    StrBuf sb{};
    bool ok = sb_append_str(&sb, "always allowed tools: ") == 0;
    int tools = p ? p->tool_count : 0;
    for (int i = 0; ok && i < tools; i++) ok = sb_appendf(&sb, "%s%s", i ? ", " : "", p->tools[i]) == 0;
    if (ok && tools == 0) ok = sb_append_str(&sb, "(none)") == 0;
    if (ok) ok = sb_append_str(&sb, "\nallowed shell prefixes: ") == 0;
    int prefixes = p ? p->prefix_count : 0;
    for (int i = 0; ok && i < prefixes; i++)
        ok = sb_appendf(&sb, "%s`%s`", i ? ", " : "", p->shell_prefixes[i]) == 0;
    if (ok && prefixes == 0) ok = sb_append_str(&sb, "(none)") == 0;
    if (ok) ok = sb_append_str(&sb, "\n") == 0;
    if (!ok) {
        sb_free(&sb);
        return nullptr;
    }
    return sb_detach(&sb);
}
