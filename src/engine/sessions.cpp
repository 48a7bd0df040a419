#include "engine/sessions.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <cjson/cJSON.h>

#include "foundation/console.h"
#include "foundation/files.h"
#include "foundation/handles.h"
#include "foundation/paths.h"
#include "foundation/thread.h"
#include "foundation/utf8.h"
#include "foundation/safe_files.h"

namespace {

constexpr size_t NAME_MAX_LEN = 159;

std::atomic<uint32_t> g_id_counter{0};

struct FileCloser {
    void operator()(FILE *f) const { fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// The sessions folder, reached from the workspace without following a link;
// -1 when it is missing or refused.
int open_sessions(const char *workspace)
{
    return workspace && *workspace ? safe_dir_open(workspace, ".agent/sessions", 0) : -1;
}

// A regular file of the sessions folder opened for reading (never a link or
// a FIFO); NULL otherwise.
FILE *open_entry(int dirfd, const std::string &name)
{
    int fd = safe_file_open_at(dirfd, name.c_str(), O_RDONLY, 0);
    if (fd < 0)
        return nullptr;
    FILE *f = fdopen(fd, "rb");
    if (!f)
        close(fd);
    return f;
}

// What a name of the sessions folder is: 1 a regular file, 0 nothing,
// -1 something else (a link, a folder, a FIFO).
int entry_kind(int dirfd, const std::string &name)
{
    struct stat st;
    if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? 0 : -1;
    return S_ISREG(st.st_mode) ? 1 : -1;
}

// The first line of a file without its line end, at most max bytes (cut
// before a character that would not fit); false when it cannot be read.
bool read_first_line(FILE *file, char *out, size_t max)
{
    FilePtr f(file);
    if (!f)
        return false;
    std::string line;
    int c;
    while ((c = fgetc(f.get())) != EOF && c != '\n' && line.size() <= 4096)
        line.push_back((char)c);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.pop_back();
    size_t n = line.size() > max ? utf8_complete_len(line.data(), max) : line.size();
    memcpy(out, line.data(), n);
    out[n] = '\0';
    return true;
}

bool name_ok(const char *name)
{
    return name && *name && !strchr(name, '/') && !strchr(name, '\\') && strlen(name) <= NAME_MAX_LEN;
}

// The preview of one transcript line, when it is a real user prompt.
bool preview_of(const char *line, size_t len, char *out, size_t cap)
{
    cJSON *j = cJSON_ParseWithLength(line, len);
    bool found = false;
    const cJSON *role = cJSON_GetObjectItemCaseSensitive(j, "role");
    const cJSON *content = cJSON_GetObjectItemCaseSensitive(j, "content");
    const cJSON *meta = cJSON_GetObjectItemCaseSensitive(j, "meta");
    const cJSON *kind = cJSON_GetObjectItemCaseSensitive(meta, "kind");
    if (cJSON_IsObject(j) && cJSON_IsString(role) && strcmp(role->valuestring, "user") == 0 &&
        !(cJSON_IsString(kind) && strcmp(kind->valuestring, "note") == 0) && cJSON_IsString(content) &&
        content->valuestring[0]) {
        std::string s = content->valuestring;
        for (char &c : s)
            if (c == '\t' || c == '\n' || c == '\r')
                c = ' ';
        size_t n = s.size() > cap - 1 ? utf8_complete_len(s.data(), cap - 1) : s.size();
        memcpy(out, s.data(), n);
        out[n] = '\0';
        found = true;
    }
    cJSON_Delete(j);
    return found;
}

// Lines of at least 2 bytes; the first real user prompt into info->preview.
void scan_transcript(FILE *file, SessionInfo *info)
{
    FilePtr f(file);
    if (!f)
        return;
    std::vector<char> buf(65536);
    bool have_preview = false;
    while (fgets(buf.data(), (int)buf.size(), f.get())) {
        size_t n = strlen(buf.data());
        bool ended = n > 0 && buf[n - 1] == '\n';
        if (!ended && !feof(f.get())) {
            // Longer than the buffer: counted, skipped to its end, not read.
            int c;
            while ((c = fgetc(f.get())) != EOF && c != '\n') {
            }
            info->count++;
            continue;
        }
        if (n < 2)
            continue;
        info->count++;
        if (!have_preview)
            have_preview = preview_of(buf.data(), n, info->preview, sizeof info->preview);
    }
}

// A session whose transcript is a regular file of the sessions folder.
bool session_exists(const char *workspace, const char *name)
{
    UniqueFd dir(open_sessions(workspace));
    return name_ok(name) && dir.get() >= 0 && entry_kind(dir.get(), std::string(name) + ".jsonl") == 1;
}

// What a name of the sessions folder is, for a note: nullptr for a regular
// file, else why it cannot be reopened.
const char kMissing[] = "its transcript is missing";

const char *entry_problem(int dirfd, const std::string &name)
{
    struct stat st;
    if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? kMissing : "its transcript cannot be read";
    if (S_ISLNK(st.st_mode))
        return "its transcript is a symbolic link";
    return S_ISREG(st.st_mode) ? nullptr : "its transcript is not a regular file";
}

// The session CURRENT names: its transcript path in path and nullptr, or why
// it must not be reopened (missing, a link, a FIFO, a folder, or a path that
// leads out of the workspace; empty when there is nothing to say).
const char *current_problem(const char *workspace, const char *name, char *path, size_t cap)
{
    if (session_path_for(workspace, name, path, cap) != 0)
        return "the name is too long";
    if (!strchr(name, '/') && !strchr(name, '\\')) {
        UniqueFd dir(open_sessions(workspace));
        if (dir.get() < 0)
            return "the sessions folder cannot be read";
        // A session made current whose first line was never written (a start
        // that stopped early) is no fault: nothing is said.
        const char *problem = entry_problem(dir.get(), std::string(name) + ".jsonl");
        return problem == kMissing ? "" : problem;
    }
    // A path (recorded by a switch to a session file) is followed only into
    // a regular file inside this workspace, in its real form: CURRENT may
    // come with a cloned repository.
    char real_ws[4096], folder[4096], real_folder[4096];
    const char *slash = strrchr(path, '/');
    if (!slash || !slash[1] || plat_realpath(workspace, real_ws, sizeof real_ws) != 0)
        return "it names no file";
    snprintf(folder, sizeof folder, "%.*s", slash == path ? 1 : (int)(slash - path), path);
    if (plat_realpath(folder, real_folder, sizeof real_folder) != 0)
        return kMissing;
    if (!plat_path_within(real_ws, real_folder))
        return "it lies outside the workspace";
    std::string real = std::string(real_folder) + slash;
    if (real.size() >= cap)
        return "the name is too long";
    strcpy(path, real.c_str());
    const char *leaf = nullptr;
    UniqueFd dir(safe_store_parent(path, 0, &leaf, nullptr));
    return dir.get() >= 0 ? entry_problem(dir.get(), leaf) : "its folder cannot be read";
}

int pick_resume(const char *workspace, const char *id, char *chosen, size_t cap, const char **failure)
{
    // An exact id wins whatever its age.
    if (session_exists(workspace, id)) {
        snprintf(chosen, cap, "%s", id);
        return 0;
    }
    auto names = std::make_unique<char[][128]>(500);
    int n = session_list(workspace, names.get(), 500);
    int candidates = 0;
    size_t idlen = strlen(id);
    for (int i = 0; i < n; i++) {
        if (strcmp(names[i], id) == 0) {
            snprintf(chosen, cap, "%s", names[i]);
            return 0;
        }
        if (strncmp(names[i], id, idlen) == 0) {
            if (++candidates > 1) {
                *failure = "ambiguous";
                return -1;
            }
            snprintf(chosen, cap, "%s", names[i]);
        }
    }
    if (candidates == 1)
        return 0;
    *failure = "no such";
    return -1;
}

// An id whose name is there already in any form belongs to another session.
bool id_taken(const char *workspace, const char *id)
{
    UniqueFd dir(open_sessions(workspace));
    return dir.get() < 0 || entry_kind(dir.get(), std::string(id) + ".jsonl") != 0;
}

} // namespace

int session_dir(const char *workspace, char *buf, size_t cap)
{
    if (!workspace || !buf || cap < 16)
        return -1;
    return plat_path_join(buf, cap, workspace, ".agent/sessions");
}

int session_dir_ensure(const char *workspace)
{
    char sessions[4096];
    if (!workspace || !*workspace || session_dir(workspace, sessions, sizeof sessions) != 0)
        return -1;
    // Folder by folder from the workspace, never through a link: a cloned
    // repository may carry .agent or .agent/sessions as a link to elsewhere.
    UniqueFd agent(safe_dir_open(workspace, ".agent", 1));
    if (agent.get() < 0)
        return -1;
    UniqueFd ignore(safe_file_open_at(agent.get(), ".gitignore", O_WRONLY | O_CREAT | O_EXCL, 0644));
    if (ignore.get() >= 0 && write(ignore.get(), "*\n", 2) != 2) {
        // a missing .gitignore is not worth failing for
    }
    UniqueFd dir(safe_dir_open_at(agent.get(), "sessions", 1, 0755));
    return dir.get() >= 0 ? 0 : -1;
}

int session_file_path(const char *workspace, const char *name, const char *suffix, char out[4096])
{
    char dir[4096];
    if (!out || !name_ok(name) || session_dir(workspace, dir, sizeof dir) != 0)
        return -1;
    std::string file = std::string(name) + (suffix ? suffix : "");
    return plat_path_join(out, 4096, dir, file.c_str());
}

int session_new_id(char *buf, size_t cap)
{
    if (!buf || cap < 24)
        return -1;
    time_t now = time(nullptr);
    struct tm tm;
    if (plat_localtime(&now, &tm) != 0)
        return -1;
    uint32_t counter = g_id_counter.fetch_add(1);
    uint32_t tag = (((uint32_t)plat_getpid() ^ (uint32_t)now) + counter * 40503u) % 65536u;
    snprintf(buf, cap, "%04d%02d%02d-%02d%02d%02d-%04x", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
             tm.tm_min, tm.tm_sec, tag);
    return 0;
}

int session_path_for(const char *workspace, const char *name, char *out, size_t cap)
{
    if (!name || !*name || !out || cap == 0)
        return -1;
    if (strchr(name, '/') || strchr(name, '\\')) {
        if (strlen(name) >= cap)
            return -1;
        strcpy(out, name);
        return 0;
    }
    char path[4096];
    if (session_file_path(workspace, name, ".jsonl", path) != 0 || strlen(path) >= cap)
        return -1;
    strcpy(out, path);
    return 0;
}

int session_set_current(const char *workspace, const char *name)
{
    if (!name || !*name || strchr(name, '\n') || session_dir_ensure(workspace) != 0)
        return -1;
    UniqueFd dir(open_sessions(workspace));
    std::string line = std::string(name) + "\n";
    return dir.get() >= 0 ? safe_replace_regular(dir.get(), "CURRENT", line.data(), line.size(), 0644) : -1;
}

int session_get_current(const char *workspace, char *buf, size_t cap)
{
    char line[4097];
    if (!buf || cap == 0)
        return -1;
    UniqueFd dir(open_sessions(workspace));
    if (dir.get() < 0 || !read_first_line(open_entry(dir.get(), "CURRENT"), line, sizeof line - 1) || !line[0] ||
        strlen(line) >= cap)
        return -1;
    strcpy(buf, line);
    return 0;
}

namespace {

// session_resolve_current; when CURRENT named a session that cannot be
// reopened, *note tells which and why (a new session is made current then,
// so that nothing planted there or left behind locks the workspace out).
int resolve_current(const char *workspace, char *path, size_t path_cap, char *id, size_t id_cap, std::string *note)
{
    if (!path || path_cap == 0 || session_dir_ensure(workspace) != 0)
        return -1;
    char name[4096];
    bool kept_odd = false;   // CURRENT is there, no regular file, and stays
    if (session_get_current(workspace, name, sizeof name) == 0) {
        const char *problem = current_problem(workspace, name, path, path_cap);
        if (!problem) {
            if (id && id_cap > 0)
                snprintf(id, id_cap, "%s", name);
            return 0;
        }
        if (note && *problem)
            *note = "note: the current session \"" + std::string(name).substr(0, 200) +
                    "\" cannot be reopened (" + problem + "); a new session was started\n";
    } else if (UniqueFd dir(open_sessions(workspace)); dir.get() >= 0) {
        // CURRENT itself a link, FIFO or socket (a cloned repository can ship
        // one): removing the entry touches nothing it points at, and the new
        // session can then be recorded. A folder is left as it is; the new
        // session is then not recorded, and the next start says so again.
        struct stat st;
        if (fstatat(dir.get(), "CURRENT", &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
            kept_odd = S_ISDIR(st.st_mode) || unlinkat(dir.get(), "CURRENT", 0) != 0;
            if (note)
                *note = "note: .agent/sessions/CURRENT is not a regular file; a new session was started\n";
        }
    }
    char fresh[32];
    if (session_new_id(fresh, sizeof fresh) != 0 || session_path_for(workspace, fresh, path, path_cap) != 0 ||
        (session_set_current(workspace, fresh) != 0 && !kept_odd))
        return -1;
    if (id && id_cap > 0)
        snprintf(id, id_cap, "%s", fresh);
    return 0;
}

} // namespace

int session_resolve_current(const char *workspace, char *path, size_t path_cap, char *id, size_t id_cap)
{
    return resolve_current(workspace, path, path_cap, id, id_cap, nullptr);
}

int session_list(const char *workspace, char (*names)[128], int n)
{
    if (!names || n <= 0)
        return 0;
    UniqueFd dir(open_sessions(workspace));
    int fd = dir.get() >= 0 ? fcntl(dir.get(), F_DUPFD_CLOEXEC, 0) : -1;
    DIR *d = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!d) {
        if (fd >= 0)
            close(fd);
        return 0;
    }
    struct Entry {
        std::string name;
        double mtime;
    };
    std::vector<Entry> all;
    while (struct dirent *e = readdir(d)) {
        size_t len = strlen(e->d_name);
        if (len < 7 || strcmp(e->d_name + len - 6, ".jsonl") != 0 || len - 6 > 127)
            continue;
        // Regular files only: a link, a folder or a FIFO is no session.
        struct stat st;
        if (fstatat(dir.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        double mtime = (double)st.st_mtim.tv_sec + (double)st.st_mtim.tv_nsec / 1e9;
        all.push_back({std::string(e->d_name, len - 6), mtime});
    }
    closedir(d);
    // Newest first; among equal times the larger name (a later id) first.
    auto newer = [](const Entry &a, const Entry &b) {
        return a.mtime != b.mtime ? a.mtime > b.mtime : a.name > b.name;
    };
    size_t keep = std::min(all.size(), (size_t)n);
    std::partial_sort(all.begin(), all.begin() + (ptrdiff_t)keep, all.end(), newer);
    for (size_t i = 0; i < keep; i++)
        memcpy(names[i], all[i].name.c_str(), all[i].name.size() + 1);
    return (int)keep;
}

int session_info(const char *workspace, const char *name, SessionInfo *info)
{
    if (!info)
        return -1;
    memset(info, 0, sizeof *info);
    if (!name)
        return -1;
    snprintf(info->name, sizeof info->name, "%s", name);
    char path[4096];
    if (session_file_path(workspace, name, ".jsonl", path) != 0)
        return -1;
    UniqueFd dir(open_sessions(workspace));
    std::string file = std::string(name) + ".jsonl";
    struct stat st;
    if (dir.get() < 0 || fstatat(dir.get(), file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        return -1;
    info->mtime = (int64_t)st.st_mtim.tv_sec;
    if (!read_first_line(open_entry(dir.get(), std::string(name) + ".title"), info->title, sizeof info->title - 1))
        info->title[0] = '\0';
    scan_transcript(open_entry(dir.get(), file), info);
    return 0;
}

int session_set_title(const char *workspace, const char *name, const char *title)
{
    char path[4096];
    if (session_file_path(workspace, name, ".title", path) != 0)
        return -1;
    UniqueFd dir(open_sessions(workspace));
    if (dir.get() < 0)
        return -1;
    std::string file = std::string(name) + ".title";
    if (!title || !*title)
        return unlinkat(dir.get(), file.c_str(), 0) == 0 || errno == ENOENT ? 0 : -1;
    std::string s = title;
    for (char &c : s)
        if (c == '\r' || c == '\n')
            c = ' ';
    s += "\n";
    return safe_replace_regular(dir.get(), file.c_str(), s.data(), s.size(), 0644);
}

int session_delete(const char *workspace, const char *name)
{
    char path[4096];
    if (session_file_path(workspace, name, ".jsonl", path) != 0)
        return -1;
    UniqueFd dir(open_sessions(workspace));
    // Names are removed inside the folder itself: a link among them goes,
    // never what it points at.
    if (dir.get() < 0 || unlinkat(dir.get(), (std::string(name) + ".jsonl").c_str(), 0) != 0)
        return -1;
    unlinkat(dir.get(), (std::string(name) + ".title").c_str(), 0);
    UniqueFd sub(safe_dir_open_at(dir.get(), name, 0, 0755));
    int fd = sub.get() >= 0 ? fcntl(sub.get(), F_DUPFD_CLOEXEC, 0) : -1;
    if (DIR *d = fd >= 0 ? fdopendir(fd) : nullptr) {
        std::vector<std::string> subs;
        while (struct dirent *e = readdir(d)) {
            struct stat st;
            if (strncmp(e->d_name, "sub-", 4) == 0 && fstatat(sub.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                !S_ISDIR(st.st_mode))
                subs.push_back(e->d_name);
        }
        closedir(d);
        for (const std::string &s : subs)
            unlinkat(sub.get(), s.c_str(), 0);
        unlinkat(dir.get(), name, AT_REMOVEDIR);
    } else if (fd >= 0) {
        close(fd);
    }
    char current[4096];
    if (session_get_current(workspace, current, sizeof current) == 0 && strcmp(current, name) == 0)
        unlinkat(dir.get(), "CURRENT", 0);
    return 0;
}

int session_cli_list(const char *workspace, FILE *out)
{
    auto names = std::make_unique<char[][128]>(200);
    int n = session_list(workspace, names.get(), 200);
    if (n <= 0) {
        fprintf(out, "no sessions under %s/.agent/sessions\n", workspace);
        return 0;
    }
    char current[4096] = "";
    if (session_get_current(workspace, current, sizeof current) != 0)
        current[0] = '\0';
    for (int i = 0; i < n; i++) {
        SessionInfo info;
        if (session_info(workspace, names[i], &info) != 0)
            continue;
        char when[64] = "";
        time_t t = (time_t)info.mtime;
        struct tm tm;
        if (plat_localtime(&t, &tm) == 0)
            strftime(when, sizeof when, "%Y-%m-%d %H:%M", &tm);
        fprintf(out, "%c %-24s %s %4d msgs  %s\n", strcmp(current, names[i]) == 0 ? '*' : ' ', names[i], when,
                info.count, info.title[0] ? info.title : info.preview);
    }
    fflush(out);
    return 0;
}

int session_cli_select(const char *workspace, const char *resume_id, int new_session, char *session_file,
                       size_t cap, FILE *err)
{
    char id[160];
    const char *suffix = "";
    if (resume_id && !new_session) {
        const char *failure = "no such";
        if (pick_resume(workspace, resume_id, id, sizeof id, &failure) != 0) {
            fprintf(err, "%s session: %s (see --list-sessions)\n", failure, resume_id);
            return 1;
        }
    } else if (!new_session) {
        std::string note;
        if (resolve_current(workspace, session_file, cap, id, sizeof id, &note) != 0) {
            fprintf(err, "failed to init .agent/sessions under %s\n", workspace);
            return 1;
        }
        fprintf(err, "session %s\n", id);
        if (!note.empty())
            cp_printf(err, "%s", note.c_str());
        return 0;
    } else {
        if (session_dir_ensure(workspace) != 0)
            return 1;
        // An id whose transcript already exists belongs to another session.
        int tries = 0;
        char path[4096];
        do {
            if (session_new_id(id, sizeof id) != 0 || session_path_for(workspace, id, path, sizeof path) != 0)
                return 1;
        } while (id_taken(workspace, id) && ++tries < 16);
        // Sixteen taken ids in a row: fail rather than open another session as new.
        if (id_taken(workspace, id))
            return 1;
        suffix = " (new)";
    }
    if (session_path_for(workspace, id, session_file, cap) != 0)
        return 1;
    session_set_current(workspace, id);
    fprintf(err, "session %s%s\n", id, suffix);
    return 0;
}
