// A frozen copy of the grep tool in its first, one-line-at-a-time form, the
// reference that search_test compares the tool with byte for byte. It shares
// nothing with the tool's search but the walker and the file reader: its own
// state, pattern rewrite, matching and output. (Apart from the test
// programs's other files: the regex library's header and the system's
// regex.h cannot meet in one file.)
#include "grep_reference.h"

#include "foundation/files.h"
#include "foundation/strbuf.h"
#include "foundation/glob.h"
#include "foundation/utf8.h"
#include "tools/tool_runtime.h"
#include "tools/walker.h"

#include <algorithm>
#include <clocale>
#include <cstring>
#include <string>
#include <tre/tre.h>
#include <vector>

namespace greptest {
namespace {

// Builds the ToolCall and owns its values: each one is malloc'ed here and released by
// tool_call_free_args in the destructor. The copy takes size() + 1 bytes, so t.value ends in a
// zero byte that t.len does not count.
struct Call {
    ToolCall c = {};
    explicit Call(const Args &args)
    {
        strncpy(c.name, "grep", sizeof c.name - 1);
        for (auto &a : args) {
            ToolArg &t = c.args[c.argc++];
            strncpy(t.name, a.first.c_str(), sizeof t.name - 1);
            t.value = static_cast<char *>(malloc(a.second.size() + 1));
            memcpy(t.value, a.second.data(), a.second.size() + 1);
            t.len = a.second.size();
        }
    }
    ~Call() { tool_call_free_args(&c); }
    const ToolCall *get() const { return &c; }
};

// The grep state as the first form had it.
struct GrepState {
    void *regex;
    const char *name_filter;
    int32_t context;
    StrBuf out;
    // Counts matching lines, not occurrences; a line with two hits adds one.
    int32_t matches;
    int32_t groups;
    // Counts text files that were read. A failed read or a binary leaves it alone, so neither uses
    // up the file cap.
    int32_t files_scanned;
    int32_t files_matched;
    int32_t stop;
    const char *root;
    int32_t capped;   // a file was left unread at the 20000-file cap
};

constexpr size_t kPathMax = 4096;
constexpr int kWalkDepth = 64;
constexpr uint64_t kGrepFileCap = 2097152;
// Compared with > before a file is read: with 20000 files scanned the test is 20000 > 19999, so
// exactly 20000 are read and the next candidate sets capped.
constexpr int kGrepFilesMax = 19999;
constexpr int kGrepMatchesMax = 5000;
constexpr int kGroupsPerFile = 20;
constexpr int kGroupsTotal = 200;
constexpr size_t kGrepLineCut = 300;
constexpr size_t kGrepLineScan = 2399;

const char *base_name(const char *rel)
{
    const char *s = strrchr(rel, '/');
    return s ? s + 1 : rel;
}

// Turns the shorthand classes into bracket expressions and copies the rest: \d+\b becomes
// [0-9]+\b. A lone backslash at the end passes through, for tre_regcomp to judge.
bool rewrite_pattern(const char *p, std::string *out)
{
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
            // An unknown escape is copied as a pair and both characters are skipped. In \\d the
            // first pair is the escaped backslash, so the d stays a plain letter.
            out->push_back('\\');
            out->push_back(c);
        }
        i++;
    }
    return true;
}

// Strips one line feed and then one carriage return, so "x\r\r\n" still prints a carriage return.
// 300 bytes print whole; at 301 the line is cut, further back if the cut would split a UTF-8
// character.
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

// The line is shortened before its end is stripped. With 2396 bytes and then "end\r\n", the 2399
// bytes kept finish in "end", so end$ matches; with 2397 bytes before it they finish in "en" and
// it does not.
int line_matches(GrepState *state, const char *line, size_t len)
{
    char buf[kGrepLineScan + 1];
    size_t n = len < kGrepLineScan ? len : kGrepLineScan;
    memcpy(buf, line, n);
    if (n > 0 && buf[n - 1] == '\n') {
        n--;
        if (n > 0 && buf[n - 1] == '\r')
            n--;
    } else if (n > 0 && buf[n - 1] == '\r') {
        // Reached for a last line without a line feed, and for a line whose 2399th byte is the
        // carriage return because the line feed was cut off.
        n--;
    }
    // tre_regexec takes a zero-terminated string, so a zero byte inside the line also ends what is
    // searched.
    buf[n] = '\0';
    return tre_regexec(static_cast<regex_t *>(state->regex), buf, 0, nullptr, 0) == 0 ? 1 : 0;
}

// Splits the text into lines, collects the printed groups in block and writes the heading
// afterwards, since the heading needs the final match count.
void ref_grep_file(GrepState *s, const char *rel, const char *full)
{
    size_t len = 0;
    char *text = fs_read_beneath(s->root, full, &len, kGrepFileCap);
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
    // Holds -1 for not yet tried, then 0 or 1. The trailing context looks at lines that the main
    // loop reaches later; the stored answer keeps the regex from running twice on them.
    std::vector<signed char> hit;
    for (size_t i = 0; i < len;) {
        const char *nl = static_cast<const char *>(memchr(text + i, '\n', len - i));
        // The length includes the line feed. "a\nb" gives lengths 2 and 1, and an empty file gives
        // no lines.
        size_t e = nl ? static_cast<size_t>(nl - text) + 1 : len;
        lines.push_back({text + i, e - i});
        i = e;
    }
    hit.assign(lines.size(), -1);
    auto matches = [&](size_t k) {
        if (hit[k] < 0)
            hit[k] = static_cast<signed char>(line_matches(s, lines[k].p, lines[k].len));
        return hit[k] == 1;
    };
    StrBuf block = {};
    int file_matches = 0, file_groups = 0;
    // Index of the last line printed from this file, -1 before the first; it keeps a context line
    // from being printed twice.
    long last = -1;
    for (size_t m = 0; m < lines.size(); m++) {
        if (!matches(m))
            continue;
        s->matches++;
        file_matches++;
        // The match that reaches 5000 still counts and may still be printed; the loop ends after
        // it.
        if (s->matches >= kGrepMatchesMax) {
            s->stop = 1;
            if (file_groups >= kGroupsPerFile)
                break;
        }
        if (file_groups < kGroupsPerFile && s->groups < kGroupsTotal) {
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
                // Trailing context ends at the next match, which opens a group of its own with the
                // ':' mark.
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
        // Covers both limits: a file may have used its 20 groups, or the 200 for the whole search
        // may be gone, in which case all its matches are counted here.
        if (file_matches > file_groups)
            sb_appendf(&s->out, "… %d more in this file\n", file_matches - file_groups);
    }
    sb_free(&block);
    free(text);
}

int grep_visit(Walker *w, const char *rel, const char *full, const FileStat *st, int)
{
    GrepState *s = static_cast<GrepState *>(w->user);
    if (s->stop)
        return 1;
    // Oversized files are dropped before the cap is tested, so one of them cannot set capped.
    if (!st->is_file || st->size > kGrepFileCap)
        return 0;
    if (s->name_filter) {
        // A filter with a slash is matched against the whole relative path, one without against
        // the file name: *.c takes sub/b.c.
        const char *subject = strchr(s->name_filter, '/') ? rel : base_name(rel);
        if (glob_match(s->name_filter, subject, 0) != 0)
            return 0;
    }
    // The walk goes on to the next file it would read, so that the text can
    // say whether the cap left something out.
    if (s->files_scanned > kGrepFilesMax) {
        s->capped = 1;
        return 1;
    }
    ref_grep_file(s, rel, full);
    return s->stop ? 1 : 0;
}

} // namespace

std::pair<std::string, int> grep_reference(const char *workspace, const Args &args)
{
    Call c(args);
    const ToolCall *call = c.get();
    const char *pattern = tool_call_arg(call, "pattern");
    if (!pattern || !*pattern)
        return {"error: missing pattern", 1};
    char ws[kPathMax], rel[kPathMax] = "";
    int kind = 0;
    if (plat_realpath(workspace, ws, kPathMax) != 0)
        return {"error: bad workspace", 1};
    const char *path = tool_call_arg(call, "path");
    if (path && *path && strcmp(path, ".") != 0 && strcmp(path, "./") != 0) {
        char err[512];
        // A negative kind is an error with its text in err, 0 is a folder to walk, and other
        // values are a single file.
        kind = resolve_search_root(workspace, path, ws, rel, err);
        if (kind < 0)
            return {err, 1};
    }
    std::string re;
    rewrite_pattern(pattern, &re);
    regex_t rx;
    int flags = REG_EXTENDED | REG_NOSUB;
    if (tool_call_arg_bool(call, "ignore_case", 0))
        flags |= REG_ICASE;
    int bad = tre_regcomp(&rx, re.c_str(), flags);
    if (bad != 0) {
        char msg[200];
        tre_regerror(bad, &rx, msg, sizeof msg);
        return {std::string("error: bad regex: ") + msg, 1};
    }
    GrepState gs = {};
    gs.regex = &rx;
    gs.root = ws;
    const char *filter = tool_call_arg(call, "glob");
    gs.name_filter = filter && *filter ? filter : nullptr;
    // A context of 9 acts as 5, and a negative one as 0.
    gs.context = std::clamp(tool_call_arg_int(call, "context", 0), 0, 5);
    if (kind == 0) {
        GitignoreRule *rules = nullptr;
        Walker w = {};
        w.root = ws;
        w.rule_count = gitignore_load(ws, &rules);
        w.rules = rules;
        w.visit = grep_visit;
        w.user = &gs;
        w.max_depth = kWalkDepth;
        walker_walk(&w, rel, 0);
        free(rules);
    } else {
        // A file named by path goes straight to the reader, so the glob filter and the ignore
        // rules do not apply to it.
        std::string full = std::string(ws) + "/" + rel;
        if (full.size() < kPathMax)
            ref_grep_file(&gs, rel, full.c_str());
    }
    tre_regfree(&rx);
    StrBuf sb = {};
    const char *cap_note = gs.capped && !gs.stop ? " (stopped at 20000 files; narrow with path/glob)" : "";
    if (gs.matches > 0) {
        sb_appendf(&sb, "%s%d match%s in %d file%s%s", gs.stop ? "over " : "", gs.matches,
                   gs.matches == 1 ? "" : "es", gs.files_matched, gs.files_matched == 1 ? "" : "s", cap_note);
        if (gs.groups < gs.matches)
            sb_appendf(&sb, " (showing %d; narrow with path/glob or a tighter pattern)", gs.groups);
        sb_append_str(&sb, "\n");
        if (gs.out.len)
            sb_append(&sb, gs.out.data, gs.out.len);
    } else {
        sb_appendf(&sb, "(no matches in %d file%s)%s\n", gs.files_scanned, gs.files_scanned == 1 ? "" : "s",
                   cap_note);
    }
    sb_free(&gs.out);
    std::string out(sb.data ? sb.data : "", sb.len);
    sb_free(&sb);
    return {out, 0};
}

} // namespace greptest
