/*
 * Implements directory listing, file name search and text search over a workspace. Each tool
 * function resolves the workspace and the optional path with search_root, and for a folder runs
 * walk_tree, which loads the ignore rules and hands entries to a visitor. The visitors gather into
 * a state struct reached through the walker's user pointer and return 1 to end the walk early. The
 * tool function then turns that state into the result text. Fixed limits bound what is gathered
 * and what is shown.
 */
#include "tools/search.h"

#include "foundation/files.h"
#include "foundation/glob.h"
#include "foundation/utf8.h"
#include "tools/tool_runtime.h"
#include "tools/walker.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <tre/tre.h>
#include <vector>

namespace {

constexpr size_t kPathMax = 4096;
// The first 500 entries are printed; later ones are merely counted, and at 100000 of those the
// walk ends.
constexpr int kListShown = 500;
constexpr int kListHiddenMax = 100000;
// More hits are gathered than shown, so that the 200 newest are picked from up to 4000 and not
// from the first ones met.
constexpr int kGlobKeep = 4000;
constexpr int kGlobShown = 200;
constexpr int kWalkDepth = 64;
constexpr uint64_t kGrepFileCap = 2097152;
// Tested with >, so the walk ends once 20000 files have been searched.
constexpr int kGrepFilesMax = 19999;
constexpr int kGrepMatchesMax = 5000;
constexpr int kGroupsPerFile = 20;
constexpr int kGroupsTotal = 200;
// Display and matching have separate limits: a line is printed up to 300 bytes but matched on its
// first 2399, so a match may lie behind the printed part.
constexpr size_t kGrepLineCut = 300;
constexpr size_t kGrepLineScan = 2399;

// Owns the array from gitignore_load and frees it at the end of the scope, while the walker just
// borrows it. Copying a Rules would free the same array twice.
struct Rules {
    GitignoreRule *rules = nullptr;
    int count = 0;
    ~Rules() { free(rules); }
};

// A present, non-empty path other than "." and "./".
bool names_subpath(const char *p) { return p && *p && strcmp(p, ".") != 0 && strcmp(p, "./") != 0; }

// The result points into rel and is valid as long as rel is.
const char *base_name(const char *rel)
{
    const char *s = strrchr(rel, '/');
    return s ? s + 1 : rel;
}

// ---- list_dir ----

struct ListDir {
    StrBuf *out;
    int max_depth;
    int shown = 0;
    int hidden = 0;
    bool over = false;
};

// *ok tells a folder that could not be opened from an empty one, as both return 0.
int count_entries(const char *full, bool *ok)
{
    DirIter *it = plat_dir_open(full);
    *ok = it != nullptr;
    int n = 0;
    if (it) {
        while (plat_dir_next(it))
            n++;
        plat_dir_close(it);
    }
    return n;
}

int listdir_visit(Walker *w, const char *rel, const char *full, const FileStat *st, int depth)
{
    ListDir *s = static_cast<ListDir *>(w->user);
    // The limit is tested before anything is printed, so a tree with 620 entries prints 500 and
    // leaves hidden at 120. Reaching kListHiddenMax sets over, which makes the count in the final
    // line read as a lower bound.
    if (s->shown >= kListShown) {
        if (++s->hidden >= kListHiddenMax) {
            s->over = true;
            return 1;
        }
        return 0;
    }
    s->shown++;
    const char *name = base_name(rel);
    for (int i = 0; i < depth; i++)
        sb_append_str(s->out, "  ");
    if (st->is_dir) {
        bool opened = false;
        if (walker_is_skipped_dir(name)) {
            // The walker does not go below this depth, so the folder's entry count stands in for
            // its contents. With a max_depth of 2, folders at depth 0 are expanded and those at
            // depth 1 are counted. A folder that cannot be opened is shown without a count.
            sb_appendf(s->out, "%s/  (skipped)\n", name);
        } else if (depth + 1 >= s->max_depth) {
            int n = count_entries(full, &opened);
            if (!opened)
                sb_appendf(s->out, "%s/%s\n", name, "");
            else if (n == 0)
                sb_appendf(s->out, "%s/%s\n", name, "  (empty)");
            else
                sb_appendf(s->out, "%s/  (%d entr%s)\n", name, n, n == 1 ? "y" : "ies");
        } else {
            sb_appendf(s->out, "%s/%s\n", name, "");
        }
    } else if (st->is_link) {
        sb_appendf(s->out, "%s@\n", name);
    } else {
        sb_appendf(s->out, "%s  (%lld B)\n", name, static_cast<long long>(st->size));
    }
    return 0;
}

// ---- glob ----

struct GlobHit {
    std::string path;
    double mtime;
};

struct GlobState {
    const char *pattern;
    bool has_slash;
    std::string base;   // the search folder, workspace-relative ("" for the root)
    std::vector<GlobHit> hits;
    bool truncated = false;
};

// Keeps the regular files that match. A pattern with a slash is matched against the path below the
// search folder, one without a slash against the base name, so *.c finds src/a/b.c at any depth.
int glob_visit(Walker *w, const char *rel, const char *, const FileStat *st, int)
{
    GlobState *s = static_cast<GlobState *>(w->user);
    if (!st->is_file)
        return 0;
    bool m;
    if (s->has_slash) {
        const char *sub = rel;
        // Drops the search folder and the slash behind it: base "src/a" has 5 bytes, so
        // "src/a/b.c" is read from offset 6 as "b.c". This needs rel to begin with base, as it
        // does for entries below the search folder.
        if (!s->base.empty())
            sub = rel + s->base.size() + 1;
        m = glob_match_path(s->pattern, sub) == 1;
    } else {
        m = glob_match(s->pattern, base_name(rel), GLOB_FLAG_PERIOD) == 0;
    }
    if (!m)
        return 0;
    // Running out of memory is caught here, so the exception does not pass through the walker and
    // the hits gathered so far are still reported.
    try {
        s->hits.push_back({rel, st->mtime});
    } catch (const std::bad_alloc &) {
        s->truncated = true;
        return 1;
    }
    if (static_cast<int>(s->hits.size()) >= kGlobKeep) {
        s->truncated = true;
        return 1;
    }
    return 0;
}

// ---- grep ----

// \d \D \s \S \w \W as bracket classes; other escapes pass through.
bool rewrite_pattern(const char *p, std::string *out)
{
    try {
        // A backslash is consumed together with the character behind it. So \d+\.c becomes
        // [0-9]+\.c, while in \\d the first two characters are one pair and the d stays a plain
        // letter. A lone backslash at the end is copied as it is.
        for (size_t i = 0; p[i]; i++) {
            if (p[i] != '\\' || !p[i + 1]) {
                out->push_back(p[i]);
                continue;
            }
            char c = p[i + 1];
            const char *rep = nullptr;
            switch (c) {
            case 'd': rep = "[0-9]"; break;
            case 'D': rep = "[^0-9]"; break;
            case 's': rep = "[[:space:]]"; break;
            case 'S': rep = "[^[:space:]]"; break;
            case 'w': rep = "[A-Za-z0-9_]"; break;
            case 'W': rep = "[^A-Za-z0-9_]"; break;
            default: break;
            }
            if (rep) {
                out->append(rep);
            } else {
                out->push_back('\\');
                out->push_back(c);
            }
            i++;
        }
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

int grep_visit(Walker *w, const char *rel, const char *full, const FileStat *st, int)
{
    GrepState *s = static_cast<GrepState *>(w->user);
    // The limits are tested before and after a file: before, so that no further file is opened,
    // and after, so that the walk ends at once.
    if (s->stop || s->files_scanned > kGrepFilesMax)
        return 1;
    if (!st->is_file || st->size > kGrepFileCap)
        return 0;
    // A filter with a slash is matched against the workspace-relative path, not the path below the
    // search folder as in glob_visit; one without a slash is matched against the base name.
    if (s->name_filter) {
        const char *subject = strchr(s->name_filter, '/') ? rel : base_name(rel);
        if (glob_match(s->name_filter, subject, 0) != 0)
            return 0;
    }
    grep_file(s, rel, full);
    return s->stop || s->files_scanned > kGrepFilesMax ? 1 : 0;
}

// Removes the line end, whether \n or \r\n, and writes its own, so the output has uniform lines.
// The mark is ':' for a match and '-' for a context line. Text above 300 bytes is cut by
// utf8_complete_len and gets an ellipsis.
void put_line(StrBuf *sb, long number, char mark, const char *p, size_t len)
{
    if (len > 0 && p[len - 1] == '\n')
        len--;
    if (len > 0 && p[len - 1] == '\r')
        len--;
    sb_appendf(sb, "%ld%c", number, mark);
    if (len > kGrepLineCut) {
        sb_append(sb, p, utf8_complete_len(p, kGrepLineCut));
        sb_append_str(sb, " …\n");
    } else {
        sb_append(sb, p, len);
        sb_append_str(sb, "\n");
    }
}

} // namespace

// Copies the line into a local buffer because tre_regexec needs NUL-terminated text and the line
// is a slice of the whole file. The line end is removed first, so that $ matches at the end of the
// text in files with \r\n too.
int grep_line_matches(GrepState *state, const char *line, size_t len)
{
    if (!state || !state->regex)
        return 0;
    char buf[kGrepLineScan + 1];
    size_t n = len < kGrepLineScan ? len : kGrepLineScan;
    memcpy(buf, line, n);
    if (n > 0 && buf[n - 1] == '\n') {
        n--;
        if (n > 0 && buf[n - 1] == '\r')
            n--;
    } else if (n > 0 && buf[n - 1] == '\r') {
        n--;
    }
    buf[n] = '\0';
    return tre_regexec(static_cast<regex_t *>(state->regex), buf, 0, nullptr, 0) == 0 ? 1 : 0;
}

// Searches one file and appends its report to s->out. The groups are first written to a separate
// block, because the heading with the file's match count comes before them and that count is known
// only at the end. Unreadable and binary files leave the state unchanged.
void grep_file(GrepState *s, const char *rel, const char *full)
{
    size_t len = 0;
    // With a root set, the file is read through fs_read_beneath, which is given that root; a state
    // without one reads the path directly.
    char *text = s->root ? fs_read_beneath(s->root, full, &len, kGrepFileCap) : fs_read_all(full, &len, kGrepFileCap);
    if (!text)
        return;
    if (util_is_binary(text, len)) {
        free(text);
        return;
    }
    s->files_scanned++;
    struct Line {
        const char *p;
        size_t len;
    };
    std::vector<Line> lines;
    std::vector<signed char> hit;   // -1 unknown, 0 no, 1 match
    try {
        for (size_t i = 0; i < len;) {
            const char *nl = static_cast<const char *>(memchr(text + i, '\n', len - i));
            // A line includes its newline: "ab\ncd" gives lengths 3 and 2. Text that ends in a
            // newline does not produce an empty last line. The slices point into text, which
            // therefore has to live until the block is complete.
            size_t e = nl ? static_cast<size_t>(nl - text) + 1 : len;
            lines.push_back({text + i, e - i});
            i = e;
        }
        hit.assign(lines.size(), -1);
    } catch (const std::bad_alloc &) {
        free(text);
        return;
    }
    // Remembers the answer for each line, because the context loop looks ahead at lines the main
    // loop reaches later. The regex thus runs at most once per line.
    auto matches = [&](size_t k) {
        if (hit[k] < 0)
            hit[k] = static_cast<signed char>(grep_line_matches(s, lines[k].p, lines[k].len));
        return hit[k] == 1;
    };
    StrBuf block = {};
    int file_matches = 0, file_groups = 0;
    long last = -1;   // last line printed for this file
    for (size_t m = 0; m < lines.size(); m++) {
        if (!matches(m))
            continue;
        s->matches++;
        file_matches++;
        // s->matches counts across files, so the whole search ends here, not just this file. The
        // match that reaches the limit can still be printed if there is room for its group.
        if (s->matches >= kGrepMatchesMax) {
            s->stop = 1;
            if (file_groups >= kGroupsPerFile)
                break;
        }
        // Each printed match counts as one group. Beyond 20 in a file or 200 in all, matches are
        // still counted but not printed, which keeps the totals right.
        if (file_groups < kGroupsPerFile && s->groups < kGroupsTotal) {
            // Signed arithmetic, since m minus the context can fall below 0. Lines already printed
            // are not repeated: with a context of 2, last at 4 and a match at index 6, start moves
            // from 4 to 5. Otherwise "--" separates this group from the one before.
            long start = std::max<long>(0, static_cast<long>(m) - s->context);
            if (start <= last)
                start = last + 1;
            else if (s->context > 0 && last >= 0)
                sb_append_str(&block, "--\n");
            for (long k = start; k < static_cast<long>(m); k++)
                put_line(&block, k + 1, '-', lines[k].p, lines[k].len);
            put_line(&block, static_cast<long>(m) + 1, ':', lines[m].p, lines[m].len);
            last = static_cast<long>(m);
            for (int a = 0; a < s->context; a++) {
                size_t k = m + 1 + static_cast<size_t>(a);
                // Stops at the next match, which the main loop will print itself with ':' instead
                // of '-'.
                if (k >= lines.size() || matches(k))
                    break;
                put_line(&block, static_cast<long>(k) + 1, '-', lines[k].p, lines[k].len);
                last = static_cast<long>(k);
            }
            file_groups++;
            s->groups++;
        }
        if (s->stop)
            break;
    }
    if (file_matches > 0) {
        s->files_matched++;
        if (file_matches == 1)
            sb_appendf(&s->out, "%s\n", rel);
        else
            sb_appendf(&s->out, "%s (%d matches)\n", rel, file_matches);
        if (block.len)
            sb_append(&s->out, block.data, block.len);
        // Each group stands for one match, so the difference is the number of matches counted but
        // not printed. With 35 matches and 20 groups the line says 15 more.
        if (file_matches > file_groups)
            sb_appendf(&s->out, "… %d more in this file\n", file_matches - file_groups);
    }
    sb_free(&block);
    free(text);
}

namespace {

// The resolved workspace (ws) and the search folder or file below it (rel,
// kind 0 for a folder, 1 for a file). False with the message already in the
// result and its setter's return value in *rc.
bool search_root(const ToolEnv *env, const ToolCall *call, char *ws, char *rel, int *kind, ToolResult *result,
                 int *rc)
{
    // Set before anything can fail: without a path argument, or with ".", the empty rel and kind 0
    // mean the whole workspace.
    rel[0] = '\0';
    *kind = 0;
    if (!env || !env->workspace || plat_realpath(env->workspace, ws, kPathMax) != 0) {
        *rc = tool_result_set(result, "error: bad workspace", 1);
        return false;
    }
    const char *path = tool_call_arg(call, "path");
    if (names_subpath(path)) {
        char err[512];
        *kind = resolve_search_root(env->workspace, path, ws, rel, err);
        if (*kind < 0) {
            *rc = tool_result_set(result, err, 1);
            return false;
        }
    }
    return true;
}

// Walks rel below the workspace ws with its .gitignore rules.
void walk_tree(const char *ws, const char *rel, int max_depth,
               int (*visit)(Walker *, const char *, const char *, const FileStat *, int), void *user)
{
    // Declared before the walker, which borrows the array, and released on return after the walk
    // has ended. The rules come from the workspace root even when the walk starts in a subfolder.
    Rules rules;
    rules.count = gitignore_load(ws, &rules.rules);
    Walker w = {};
    w.root = ws;
    w.rules = rules.rules;
    w.rule_count = rules.count;
    w.visit = visit;
    w.user = user;
    w.max_depth = max_depth;
    walker_walk(&w, rel, 0);
}

} // namespace

int listdir_tool(const ToolEnv *env, const ToolCall *call, ToolResult *result)
{
    char ws[kPathMax], rel[kPathMax];
    int kind, rc;
    if (!search_root(env, call, ws, rel, &kind, result, &rc))
        return rc;
    if (kind == 1)
        return tool_result_printf(result, 1, "error: %.200s is a file (use read_file)", rel);
    // A missing depth counts as 2, and other values are brought into 1 to 6, so 0 lists one level
    // and 20 lists six.
    int depth = std::clamp(tool_call_arg_int(call, "depth", 2), 1, 6);
    StrBuf sb = {};
    sb_appendf(&sb, "%s/\n", *rel ? rel : ".");
    ListDir st;
    st.out = &sb;
    st.max_depth = depth;
    walk_tree(ws, rel, depth, listdir_visit, &st);
    // Looks at the count and not at the text, because sb already holds the heading line.
    if (st.shown == 0)
        sb_append_str(&sb, "(empty)\n");
    if (st.hidden > 0)
        sb_appendf(&sb, "… %s%d more entries not shown (list a subdirectory or use a smaller depth)\n",
                   st.over ? "over " : "", st.hidden);
    return tool_result_take(result, &sb, 0);
}

int glob_tool(const ToolEnv *env, const ToolCall *call, ToolResult *result)
{
    const char *pattern = tool_call_arg(call, "pattern");
    if (!pattern || !*pattern)
        return tool_result_set(result, "error: missing pattern", 1);
    char ws[kPathMax], rel[kPathMax];
    int kind, rc;
    if (!search_root(env, call, ws, rel, &kind, result, &rc))
        return rc;
    while (pattern[0] == '.' && pattern[1] == '/')
        pattern += 2;
    GlobState gs;
    gs.pattern = pattern;
    gs.has_slash = strchr(pattern, '/') != nullptr;
    try {
        gs.base = rel;
        if (kind == 0)
            walk_tree(ws, rel, kWalkDepth, glob_visit, &gs);
        // Newest first. Equal times fall back to the path, so that the output does not depend on
        // the order of the walk.
        std::sort(gs.hits.begin(), gs.hits.end(), [](const GlobHit &a, const GlobHit &b) {
            if (a.mtime != b.mtime)
                return a.mtime > b.mtime;
            return strcmp(a.path.c_str(), b.path.c_str()) < 0;
        });
    } catch (const std::bad_alloc &) {
        return -1;
    }
    StrBuf sb = {};
    int count = static_cast<int>(gs.hits.size());
    if (count == 0) {
        sb_appendf(&sb, "(no files match %s)\n", pattern);
        return tool_result_take(result, &sb, 0);
    }
    for (int i = 0; i < count && i < kGlobShown; i++)
        sb_appendf(&sb, "%s\n", gs.hits[i].path.c_str());
    // For 250 hits the line reports 50 more files. After an early stop "over " marks both numbers
    // as lower bounds.
    if (count > kGlobShown || gs.truncated) {
        const char *over = gs.truncated ? "over " : "";
        sb_appendf(&sb, "… %s%d more files (showing the %d newest of %s%d; narrow the pattern or path)\n", over,
                   count - kGlobShown, kGlobShown, over, count);
    }
    return tool_result_take(result, &sb, 0);
}

int grep_tool(const ToolEnv *env, const ToolCall *call, ToolResult *result)
{
    const char *pattern = tool_call_arg(call, "pattern");
    if (!pattern || !*pattern)
        return tool_result_set(result, "error: missing pattern", 1);
    char ws[kPathMax], rel[kPathMax];
    int kind, rc;
    if (!search_root(env, call, ws, rel, &kind, result, &rc))
        return rc;
    std::string re;
    if (!rewrite_pattern(pattern, &re))
        return tool_result_set(result, "error: bad regex: out of memory", 1);
    regex_t rx;
    // REG_NOSUB suits grep_line_matches, which asks whether a line matches and not where.
    int flags = REG_EXTENDED | REG_NOSUB;
    if (tool_call_arg_bool(call, "ignore_case", 0))
        flags |= REG_ICASE;
    int bad = tre_regcomp(&rx, re.c_str(), flags);
    if (bad != 0) {
        char msg[200];
        tre_regerror(bad, &rx, msg, sizeof msg);
        return tool_result_printf(result, 1, "error: bad regex: %s", msg);
    }
    GrepState gs = {};
    // gs borrows rx, ws and the filter text, so all three must stay valid until the search is
    // over; rx is freed right after it.
    gs.regex = &rx;
    gs.root = ws;
    const char *filter = tool_call_arg(call, "glob");
    // An empty filter counts as none; otherwise it would be matched against each file name.
    gs.name_filter = filter && *filter ? filter : nullptr;
    gs.context = std::clamp(tool_call_arg_int(call, "context", 0), 0, 5);
    if (kind == 0) {
        walk_tree(ws, rel, kWalkDepth, grep_visit, &gs);
    } else {
        // A path that names a file is searched directly, without the ignore rules, the glob filter
        // or the size test in grep_visit; kGrepFileCap is still passed to the read.
        std::string full = std::string(ws) + "/" + rel;
        if (full.size() < kPathMax)
            grep_file(&gs, rel, full.c_str());
    }
    tre_regfree(&rx);
    StrBuf sb = {};
    // The totals are known only after the search, so the heading is written to a new buffer and
    // the gathered text is added behind it.
    if (gs.matches > 0) {
        sb_appendf(&sb, "%s%d match%s in %d file%s", gs.stop ? "over " : "", gs.matches, gs.matches == 1 ? "" : "es",
                   gs.files_matched, gs.files_matched == 1 ? "" : "s");
        // groups falls below matches as soon as a limit has kept a match from being printed, so
        // the hint appears when output is missing.
        if (gs.groups < gs.matches)
            sb_appendf(&sb, " (showing %d; narrow with path/glob or a tighter pattern)", gs.groups);
        sb_append_str(&sb, "\n");
        if (gs.out.len)
            sb_append(&sb, gs.out.data, gs.out.len);
    } else {
        sb_appendf(&sb, "(no matches in %d file%s)\n", gs.files_scanned, gs.files_scanned == 1 ? "" : "s");
    }
    sb_free(&gs.out);
    return tool_result_take(result, &sb, 0);
}
