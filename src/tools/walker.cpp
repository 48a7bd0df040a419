/*
 * Matches paths against "/"-separated glob patterns, reads ignore rules from the root's
 * .gitignore, and walks a folder tree in sorted order, handing each entry that passes to a
 * callback. The state of a walk lives in one Walker: the caller fills in root, rules, visitor and
 * depth limit, and a visitor that returns nonzero sets the stop flag that ends every level of the
 * recursion. Listing files is one such walk, with a visitor that gathers path copies. Loaded rules
 * are only borrowed by the walk, so they must outlive it.
 */
#include "tools/walker.h"

#include "foundation/files.h"
#include "foundation/glob.h"
#include "foundation/handles.h"
#include "foundation/paths.h"
#include "foundation/safe_files.h"
#include "tools/tool_runtime.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t kPathMax = 4096;
constexpr size_t kSegMax = 255;

const char *const kSkipped[] = {".git", ".hg", ".svn", "node_modules", ".agent", "__pycache__", ".venv", ".cache",
                                ".idea", ".vscode", ".mypy_cache", ".pytest_cache"};

// Compares one segment. The views point into the middle of longer strings, so they are copied to
// get the terminating zero that glob_match needs.
bool seg_match(std::string_view pat, std::string_view seg)
{
    if (pat.size() > kSegMax || seg.size() > kSegMax)
        return false;
    std::string p(pat), s(seg);
    return glob_match(p.c_str(), s.c_str(), GLOB_FLAG_PERIOD) == 0;
}

// Splits off the first segment of a "/"-separated text.
std::string_view first_seg(std::string_view s, std::string_view *rest, bool *has_rest)
{
    size_t k = s.find('/');
    if (k == std::string_view::npos) {
        *rest = {};
        *has_rest = false;
        return s;
    }
    *rest = s.substr(k + 1);
    *has_rest = true;
    return s.substr(0, k);
}

// Answers already worked out, keyed by where the rest of the pattern and the
// rest of the path begin: a "**" retries the rest of the pattern at every
// later segment, so without them several "**" cost exponential time.
struct Memo {
    // Starts of the whole pattern and path; offsets in the keys are measured from them, so one
    // Memo serves a single pattern and path pair.
    const char *pat0, *path0;
    size_t path_len;
    std::unordered_map<uint64_t, bool> seen;
};

bool match_path(Memo *m, std::string_view pat, std::string_view path, bool path_left);

bool match_rest(Memo *m, std::string_view pat, std::string_view path, bool path_left)
{
    // Once the path is used up its view may hold a null pointer, so no offset can be taken from
    // it; path_len + 1 stands in, a value no real position has.
    uint64_t soff = path_left ? static_cast<uint64_t>(path.data() - m->path0) : m->path_len + 1;
    uint64_t key = (static_cast<uint64_t>(pat.data() - m->pat0) << 32) | (soff << 1) | (path_left ? 1 : 0);
    auto it = m->seen.find(key);
    if (it != m->seen.end())
        return it->second;
    bool r = match_path(m, pat, path, path_left);
    m->seen.emplace(key, r);
    return r;
}

// Consumes one segment of each side per call. path_left tells "nothing remains" apart from an
// empty last segment, as after the slash in "a/", which an empty view alone could not.
bool match_path(Memo *m, std::string_view pat, std::string_view path, bool path_left)
{
    if (pat.empty())
        return !path_left;
    std::string_view prest;
    bool pmore;
    std::string_view pseg = first_seg(pat, &prest, &pmore);
    if (pseg == "**") {
        if (!pmore || prest.empty())
            return true;
        // The rest against the path, then against the path after each "/".
        std::string_view p = path;
        bool left = path_left;
        for (;;) {
            if (match_rest(m, prest, p, left))
                return true;
            if (!left)
                return false;
            size_t k = p.find('/');
            if (k == std::string_view::npos)
                return false;
            p = p.substr(k + 1);
        }
    }
    if (!path_left)
        return false;
    std::string_view srest;
    bool smore;
    std::string_view sseg = first_seg(path, &srest, &smore);
    if (!seg_match(pseg, sseg))
        return false;
    // The last pattern segment matched, so the path must end here too: "src" does not match
    // "src/a.c".
    if (!pmore)
        return !smore;
    return match_path(m, prest, srest, smore);
}

} // namespace

// Returns the number of rules and gives the caller an array to free(). A file that is absent or
// cannot be opened gives 0 and a null array, the same as no rules.
int gitignore_load(const char *root, GitignoreRule **rules_out)
{
    if (rules_out)
        *rules_out = nullptr;
    if (!root || !rules_out)
        return 0;
    char path[kPathMax];
    if (plat_path_join(path, sizeof path, root, ".gitignore") != 0)
        return 0;
    // Never follows a link out of the workspace, never waits on a FIFO.
    int fd = plat_open_beneath(root, path, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0);
    struct stat st;
    if (plat_fd_regular_or_close(fd, &st) != 0)
        return 0;
    FILE *f = fdopen(fd, "rb");
    if (!f) {
        close(fd);
        return 0;
    }
    // From here the stream owns the descriptor, so fclose alone closes it; only the failed fdopen
    // above needs its own close.
    std::unique_ptr<FILE, decltype(&fclose)> closer(f, &fclose);
    int count = 0, cap = 0;
    GitignoreRule *rules = nullptr;
    char line[512];
    while (fgets(line, sizeof line, f)) {
        size_t n = strlen(line);
        while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r' || line[n - 1] == ' '))
            n--;
        line[n] = '\0';
        // Lines starting with "!" are dropped, so "!keep.log" does not bring back a file that
        // "*.log" excludes.
        if (n == 0 || line[0] == '#' || line[0] == '!')
            continue;
        GitignoreRule r = {};
        char *p = line;
        // The closing slash must go before the search for an inner one, or "build/" would count as
        // anchored. "/src/gen/" becomes "src/gen", anchored and for folders only.
        if (n > 0 && p[n - 1] == '/') {
            r.dir_only = 1;
            p[--n] = '\0';
        }
        if (p[0] == '/') {
            r.anchored = 1;
            p++;
            n--;
        }
        if (strchr(p, '/'))
            r.anchored = 1;
        if (n == 0)
            continue;
        size_t k = n < sizeof r.text - 1 ? n : sizeof r.text - 1;
        memcpy(r.text, p, k);
        r.text[k] = '\0';
        if (count == cap) {
            int nc = cap ? cap * 2 : 16;
            GitignoreRule *g = static_cast<GitignoreRule *>(realloc(rules, sizeof(GitignoreRule) * nc));
            // A failed realloc leaves the old block intact, so the rules read so far are still
            // returned.
            if (!g)
                break;
            rules = g;
            cap = nc;
        }
        rules[count++] = r;
    }
    *rules_out = rules;
    return count;
}

// Any single match excludes, so rule order has no effect. For "lib/x.o", the rule "*.o" is tested
// against "x.o" and an anchored one against the whole relative path.
int gitignore_excludes(const GitignoreRule *rules, int count, const char *rel, const char *name, int is_dir)
{
    for (int i = 0; i < count; i++) {
        if (rules[i].dir_only && !is_dir)
            continue;
        if (glob_match(rules[i].text, rules[i].anchored ? rel : name, 0) == 0)
            return 1;
    }
    return 0;
}

int walker_is_skipped_dir(const char *name)
{
    for (const char *s : kSkipped)
        if (strcmp(s, name) == 0)
            return 1;
    return 0;
}

namespace {

struct Listed {
    std::string name;
    FileStat kind;   // is_dir, is_file and is_link from the listing
};

// kinds_only: the visitor gets the entry's kind from the folder listing and
// no stat call is made (size and mtime stay 0).
void walk(Walker *w, const char *rel, int depth, bool kinds_only)
{
    if (!w || !w->root || w->stop)
        return;
    if (!rel)
        rel = "";
    std::string dir = *rel ? std::string(w->root) + "/" + rel : std::string(w->root);
    std::vector<Listed> names;
    // Entries are looked up from the folder, not by their whole path again.
    int dfd = kinds_only ? -1 : open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    UniqueFd dir_fd(dfd);
    try {
        DirIter *it = plat_dir_open(dir.c_str());
        if (!it)
            return;
        // The whole folder is read and the iterator closed before any visit, so no listing stays
        // open during recursion, and sorting by byte value makes the order repeatable.
        while (const DirEntry *e = plat_dir_next(it)) {
            FileStat k = {};
            k.is_dir = e->is_dir;
            k.is_link = e->is_link;
            k.is_file = e->is_file;
            names.push_back({e->name, k});
        }
        plat_dir_close(it);
        std::sort(names.begin(), names.end(),
                  [](const Listed &a, const Listed &b) { return strcmp(a.name.c_str(), b.name.c_str()) < 0; });
    } catch (const std::bad_alloc &) {
        return;
    }
    for (const Listed &l : names) {
        if (w->stop)
            return;
        const std::string &name = l.name;
        std::string r = *rel ? std::string(rel) + "/" + name : name;
        std::string full = std::string(w->root) + "/" + r;
        if (r.size() >= kPathMax || full.size() >= kPathMax)
            continue;
        // A write's temporary file (one a killed run left, or one about to
        // be renamed) is no file of the workspace.
        if (!l.kind.is_dir && safe_is_temp_name(name.c_str()))
            continue;
        FileStat st = l.kind;
        if (!kinds_only && (dfd >= 0 ? plat_stat_at(dfd, name.c_str(), &st) : plat_stat(full.c_str(), &st)) != 0)
            continue;
        // An excluded folder is neither visited nor entered, so everything below it is left out
        // without being tested.
        if (gitignore_excludes(w->rules, w->rule_count, r.c_str(), name.c_str(), st.is_dir))
            continue;
        if (w->visit && w->visit(w, r.c_str(), full.c_str(), &st, depth) != 0) {
            w->stop = 1;
            return;
        }
        // A folder on the skip list is still shown to the visitor, just not entered. With
        // max_depth 16 and a start at 0, entries get depths 0 to 15.
        if (st.is_dir && !walker_is_skipped_dir(name.c_str()) && depth + 1 < w->max_depth)
            walk(w, r.c_str(), depth + 1, kinds_only);
    }
}

} // namespace

void walker_walk(Walker *w, const char *rel, int depth) { walk(w, rel, depth, false); }

void walker_walk_kinds(Walker *w, const char *rel, int depth) { walk(w, rel, depth, true); }

int glob_match_path(const char *pattern, const char *path)
{
    if (!pattern || !path)
        return 0;
    std::string_view p(path);
    Memo m{pattern, path, p.size(), {}};
    try {
        return match_path(&m, pattern, p, !p.empty()) ? 1 : 0;
    } catch (const std::bad_alloc &) {
        return 0;
    }
}

// Returns 0 for a folder, 1 for anything else that exists, -1 on error. err needs room for 512
// bytes and rel_out for kPathMax; either may be null.
int resolve_search_root(const char *workspace, const char *path, const char *root_real, char *rel_out, char *err)
{
    char real[kPathMax];
    if (rel_out)
        rel_out[0] = '\0';
    if (plat_resolve_in_workspace(workspace, path, real, sizeof real) != 0) {
        if (err)
            snprintf(err, 512, "error: path outside workspace: %.200s", path ? path : "");
        return -1;
    }
    FileStat st;
    if (plat_stat(real, &st) != 0) {
        if (err)
            snprintf(err, 512, "error: no such path: %.200s", path ? path : "");
        return -1;
    }
    if (rel_out) {
        const char *r = fs_rel_to_workspace(root_real, real);
        // The walk expects the root as "", since "." would put "./" before every reported path.
        if (strcmp(r, ".") == 0)
            r = "";
        snprintf(rel_out, kPathMax, "%s", r);
    }
    return st.is_dir ? 0 : 1;
}

namespace {

struct ListState {
    char **items;
    int count, cap, limit;
    bool failed;
};

int list_visit(Walker *w, const char *rel, const char *, const FileStat *st, int)
{
    ListState *s = static_cast<ListState *>(w->user);
    if (!st->is_file)
        return 0;
    // Tested before adding, so the walk ends at the first file beyond the limit; a limit of 0
    // leaves the list empty.
    if (s->count >= s->limit)
        return 1;
    if (s->count == s->cap) {
        int nc = s->cap ? s->cap * 2 : 64;
        char **g = static_cast<char **>(realloc(s->items, sizeof(char *) * nc));
        if (!g) {
            s->failed = true;
            return 1;
        }
        s->items = g;
        s->cap = nc;
    }
    // rel points into a string of the running walk that is gone after this entry, so the list
    // keeps its own copy.
    char *c = strdup(rel);
    if (!c) {
        s->failed = true;
        return 1;
    }
    s->items[s->count++] = c;
    return 0;
}

} // namespace

// Lists at most n regular files, relative to the workspace; a negative n counts as 0. The caller
// frees each string and then the array, which is null when nothing was stored.
int fs_list_files(const char *workspace, char ***out, int n)
{
    if (out)
        *out = nullptr;
    char root[kPathMax];
    if (!out || !workspace || plat_realpath(workspace, root, sizeof root) != 0)
        return 0;
    ListState s = {nullptr, 0, 0, n < 0 ? 0 : n, false};
    Walker w = {};
    w.root = root;
    w.rule_count = gitignore_load(root, &w.rules);
    w.visit = list_visit;
    w.user = &s;
    w.max_depth = 16;
    walker_walk(&w, "", 0);
    free(w.rules);
    *out = s.items;
    return s.count;
}
