#include "builtins/search.h"

#include "foundation/files.h"
#include "foundation/safe_files.h"
#include "foundation/glob.h"
#include "foundation/utf8.h"
#include "tools/tool_runtime.h"
#include "tools/walker.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <deque>
#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <mutex>
#include <new>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <tre/tre.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t kPathMax = 4096;
constexpr int kListShown = 500;
constexpr int kListHiddenMax = 100000;
constexpr int kGlobKeep = 4000;
constexpr int kGlobShown = 200;
constexpr int kWalkDepth = 64;
constexpr uint64_t kGrepFileCap = 2097152;
constexpr int kGrepFilesMax = 19999;
constexpr int kGrepMatchesMax = 5000;
constexpr int kGroupsPerFile = 20;
constexpr int kGroupsTotal = 200;
constexpr size_t kGrepLineCut = 300;
constexpr size_t kGrepLineScan = 2399;

struct Rules {
    GitignoreRule *rules = nullptr;
    int count = 0;
    ~Rules() { free(rules); }
};

// A present, non-empty path other than "." and "./".
bool names_subpath(const char *p) { return p && *p && strcmp(p, ".") != 0 && strcmp(p, "./") != 0; }

const char *base_name(const char *rel)
{
    const char *s = strrchr(rel, '/');
    return s ? s + 1 : rel;
}

// Walks rel below the workspace ws with its .gitignore rules (kinds_only:
// the visitor gets each entry's kind from the listing, see walker_walk_kinds).
void walk_tree(const char *ws, const char *rel, int max_depth,
               int (*visit)(Walker *, const char *, const char *, const FileStat *, int), void *user,
               bool kinds_only = false)
{
    Rules rules;
    rules.count = gitignore_load(ws, &rules.rules);
    Walker w = {};
    w.root = ws;
    w.rules = rules.rules;
    w.rule_count = rules.count;
    w.visit = visit;
    w.user = user;
    w.max_depth = max_depth;
    if (kinds_only)
        walker_walk_kinds(&w, rel, 0);
    else
        walker_walk(&w, rel, 0);
}


// ---- list_dir ----

struct ListDir {
    StrBuf *out;
    int max_depth;
    int shown = 0;
    int hidden = 0;
    bool over = false;
};

int count_entries(const char *full, bool *ok)
{
    DirIter *it = plat_dir_open(full);
    *ok = it != nullptr;
    int n = 0;
    if (it) {
        while (const DirEntry *e = plat_dir_next(it))
            n += e->is_dir || !safe_is_temp_name(e->name);
        plat_dir_close(it);
    }
    return n;
}

int listdir_visit(Walker *w, const char *rel, const char *full, const FileStat *st, int depth)
{
    ListDir *s = static_cast<ListDir *>(w->user);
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

int glob_visit(Walker *w, const char *rel, const char *, const FileStat *st, int)
{
    GlobState *s = static_cast<GlobState *>(w->user);
    if (!st->is_file)
        return 0;
    bool m;
    if (s->has_slash) {
        const char *sub = rel;
        if (!s->base.empty())
            sub = rel + s->base.size() + 1;
        m = glob_match_path(s->pattern, sub) == 1;
    } else {
        m = glob_match(s->pattern, base_name(rel), GLOB_FLAG_PERIOD) == 0;
    }
    if (!m)
        return 0;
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

// ---- the required literal ----

// Whether an ASCII character under REG_ICASE stands for exactly its two ASCII
// cases in this locale (the regex library folds the pattern's literals with
// toupper/tolower; a locale that maps "i" to a dotted capital would not).
bool icase_plain(unsigned char c)
{
    unsigned char lo = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    unsigned char up = static_cast<unsigned char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    auto ok = [&](wint_t v) { return v == lo || v == up; };
    return ok(towlower(c)) && ok(towupper(c)) && ok(static_cast<wint_t>(tolower(c))) &&
           ok(static_cast<wint_t>(toupper(c)));
}

// The end of a bracket expression that opens at re[i], or npos when its
// form is not one this scan is sure of.
size_t bracket_end(const std::string &re, size_t i)
{
    size_t n = re.size(), k = i + 1;
    if (k < n && re[k] == '^')
        k++;
    if (k < n && re[k] == ']')
        k++;
    while (k < n) {
        char c = re[k];
        if (c == '\\')
            return std::string::npos;
        if (c == ']')
            return k + 1;
        if (c == '[' && k + 1 < n && (re[k + 1] == ':' || re[k + 1] == '=' || re[k + 1] == '.')) {
            char close = re[k + 1];
            size_t e = k + 2;
            while (e + 1 < n && !(re[e] == close && re[e + 1] == ']'))
                e++;
            if (e + 1 >= n)
                return std::string::npos;
            k = e + 2;
            continue;
        }
        k++;
    }
    return std::string::npos;
}

// The end of a group that opens at re[i], or npos.
size_t group_end(const std::string &re, size_t i)
{
    int depth = 0;
    for (size_t k = i; k < re.size();) {
        char c = re[k];
        if (c == '\\') {
            k += 2;
        } else if (c == '[') {
            k = bracket_end(re, k);
            if (k == std::string::npos)
                return k;
        } else {
            if (c == '(')
                depth++;
            else if (c == ')' && --depth == 0)
                return k + 1;
            k++;
        }
    }
    return std::string::npos;
}

// Parses a bound "{n}", "{n,}" or "{n,m}" at re[i]: its end, and its minimum
// in *min; npos for any other form.
size_t bound_end(const std::string &re, size_t i, long *min)
{
    size_t k = i + 1, n = re.size();
    size_t d0 = k;
    while (k < n && isdigit(static_cast<unsigned char>(re[k])))
        k++;
    if (k == d0)
        return std::string::npos;
    *min = strtol(re.c_str() + d0, nullptr, 10);
    if (k < n && re[k] == ',') {
        k++;
        while (k < n && isdigit(static_cast<unsigned char>(re[k])))
            k++;
    }
    return k < n && re[k] == '}' ? k + 1 : std::string::npos;
}

// A text that every match of the (rewritten, extended) expression contains:
// the longest run of literal characters that are each required once, in
// sequence, at the top level. Empty when there is none or the form is not one
// this scan is sure of; under ignore_case only ASCII characters that fold
// plainly are taken, and kept in lower case.
std::string required_literal(const std::string &re, bool icase)
{
    std::string best, cur;
    auto flush = [&] {
        if (cur.size() > best.size())
            best = cur;
        cur.clear();
    };
    size_t n = re.size();
    for (size_t i = 0; i < n;) {
        char c = re[i];
        std::string lit;   // the atom's bytes when it is one literal character
        bool quantifiable = true;
        if (c == '\\') {
            if (i + 1 >= n)
                return {};
            char d = re[i + 1];
            if (strchr(".[]()*+?{}|^$\\/-", d))
                lit.assign(1, d);
            else if (!strchr("bB<>wWsSdDntrfe`'", d) && !isdigit(static_cast<unsigned char>(d)))
                return {};   // an escape of a form this scan does not know
            i += 2;
        } else if (c == '[') {
            size_t e = bracket_end(re, i);
            if (e == std::string::npos)
                return {};
            i = e;
        } else if (c == '(') {
            size_t e = group_end(re, i);
            if (e == std::string::npos)
                return {};
            i = e;
        } else if (c == ')' || c == '|') {
            return {};
        } else if (c == '^' || c == '$' || c == '.') {
            i++;
        } else if (c == '*' || c == '+' || c == '?' || c == '{') {
            quantifiable = false;   // nothing before it to repeat; read below as a chain
        } else if (static_cast<unsigned char>(c) >= 0x80) {
            size_t k = utf8_seq_len(reinterpret_cast<const unsigned char *>(re.data() + i), n - i);
            if (k == 0)
                return {};
            lit = re.substr(i, k);
            i += k;
        } else {
            if (c != '\n' && c != '\r')   // no line holds one
                lit.assign(1, c);
            i++;
        }
        if (icase && !lit.empty()) {
            unsigned char b = static_cast<unsigned char>(lit[0]);
            if (b >= 0x80 || !icase_plain(b))
                lit.clear();
            else if (b >= 'A' && b <= 'Z')
                lit[0] = static_cast<char>(b + 32);
        }
        // The quantifiers after the atom: required only under exactly one
        // with a minimum of at least one.
        int quants = 0;
        bool required = true;
        while (i < n && (re[i] == '*' || re[i] == '+' || re[i] == '?' || re[i] == '{')) {
            quants++;
            if (re[i] == '{') {
                long min = 0;
                size_t e = bound_end(re, i, &min);
                if (e == std::string::npos)
                    return {};
                if (min < 1)
                    required = false;
                i = e;
            } else {
                if (re[i] != '+')
                    required = false;
                i++;
            }
        }
        if (!quantifiable || quants > 1)
            required = false;
        if (lit.empty()) {
            flush();
        } else if (quants == 0) {
            cur += lit;
        } else {
            if (required)
                cur += lit;
            flush();
        }
    }
    flush();
    return best;
}

// The literals of which every match holds at least one: the required literal
// of each top-level alternative. Empty when some alternative has none, when
// inline flags may change the case rules part-way, or when the form is not
// one the scan is sure of.
std::vector<std::string> required_literals(const std::string &re, bool icase)
{
    constexpr size_t kMaxLiterals = 16;
    if (re.find("(?") != std::string::npos)
        return {};
    std::vector<std::string> branches;
    size_t start = 0;
    int depth = 0;
    for (size_t k = 0; k < re.size();) {
        char c = re[k];
        if (c == '\\') {
            k += 2;
            continue;
        }
        if (c == '[') {
            k = bracket_end(re, k);
            if (k == std::string::npos)
                return {};
            continue;
        }
        if (c == '(') {
            depth++;
        } else if (c == ')') {
            if (--depth < 0)
                return {};
        } else if (c == '|' && depth == 0) {
            branches.push_back(re.substr(start, k - start));
            start = k + 1;
        }
        k++;
    }
    if (depth != 0)
        return {};
    branches.push_back(re.substr(std::min(start, re.size())));
    std::vector<std::string> lits;
    for (const std::string &b : branches) {
        std::string lit = required_literal(b, icase);
        if (lit.empty())
            return {};
        if (std::find(lits.begin(), lits.end(), lit) == lits.end())
            lits.push_back(lit);
    }
    if (lits.size() > kMaxLiterals)
        return {};
    return lits;
}

// A bracket expression of plain characters and ranges (no named class,
// whose copies under a bound the regex library does not keep exactly) that
// every match repeats at least twice in a row, at the top level: its text and
// that least count. False when there is none or the form is not one this
// scan is sure of.
bool required_run(const std::string &re, std::string *bracket, long *count)
{
    if (re.find("(?") != std::string::npos)
        return false;
    *count = 0;
    size_t n = re.size();
    for (size_t i = 0; i < n;) {
        char c = re[i];
        size_t atom = i;
        bool is_bracket = false;
        if (c == '\\') {
            if (i + 1 >= n)
                return false;
            i += 2;
        } else if (c == '[') {
            size_t e = bracket_end(re, i);
            if (e == std::string::npos)
                return false;
            is_bracket = true;
            i = e;
        } else if (c == '(') {
            size_t e = group_end(re, i);
            if (e == std::string::npos)
                return false;
            i = e;
        } else if (c == ')' || c == '|') {
            return false;
        } else {
            i++;
        }
        size_t atom_end = i;
        int quants = 0;
        long min = 0;
        bool bound = false;
        while (i < n && (re[i] == '*' || re[i] == '+' || re[i] == '?' || re[i] == '{')) {
            quants++;
            if (re[i] == '{') {
                size_t e = bound_end(re, i, &min);
                if (e == std::string::npos)
                    return false;
                bound = true;
                i = e;
            } else {
                i++;
            }
        }
        if (!is_bracket || quants != 1 || !bound || min < 2 || min <= *count)
            continue;
        std::string b = re.substr(atom, atom_end - atom);
        if (b.find("[:") != std::string::npos || b.find("[=") != std::string::npos ||
            b.find("[.") != std::string::npos)
            continue;
        *bracket = b;
        *count = min;
    }
    return *count >= 2;
}

// ---- matching ----

constexpr const char *kClassNames[] = {"alnum", "alpha", "blank", "cntrl", "digit", "graph",
                                       "lower", "print", "punct", "space", "upper", "xdigit"};

// Whether the active locale treats every ASCII character as the C locale
// does: the same classes, and (when case may be ignored) the same case
// partners. Under a Turkish locale, for example, "i" and "I" are not each
// other's partners.
bool ascii_as_in_c(locale_t c_loc, bool folds)
{
    for (const char *name : kClassNames) {
        wctype_t here = wctype(name), there = wctype_l(name, c_loc);
        for (wint_t c = 0; c < 128; c++)
            if ((iswctype(c, here) != 0) != (iswctype_l(c, there, c_loc) != 0))
                return false;
    }
    if (folds)
        for (wint_t c = 0; c < 128; c++)
            if (towlower(c) != towlower_l(c, c_loc) || towupper(c) != towupper_l(c, c_loc))
                return false;
    return true;
}

bool all_ascii(const char *p, size_t n)
{
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        memcpy(&w, p + i, 8);
        if (w & 0x8080808080808080ull)
            return false;
    }
    for (; i < n; i++)
        if (static_cast<unsigned char>(p[i]) >= 0x80)
            return false;
    return true;
}

// What every file of one call is searched with.
struct Matcher {
    const regex_t *rx = nullptr;     // compiled in the active locale
    locale_t c_loc = nullptr;        // ASCII-only lines are matched in it; NULL when that could differ
    std::vector<std::string> lits;   // every match holds one of them; empty: no prefilter
    bool icase = false;              // the literals are in lower case and found in either case
    // Without literals: every match holds run_min bytes in a row of run_set
    // (the bracket's ASCII characters, and every byte of a longer one);
    // 0: no such prefilter.
    long run_min = 0;
    bool run_set[256] = {};
    int context = 0;
};

// Fills the run prefilter from a bracket expression: which ASCII characters
// it takes is asked of the regex library itself, in the active locale and
// with the call's flags.
void set_run(Matcher *m, const std::string &bracket, long count, int flags)
{
    regex_t one;
    if (tre_regcomp(&one, ("^" + bracket + "$").c_str(), flags) != 0)
        return;
    for (int b = 1; b < 256; b++) {
        char s[2] = {static_cast<char>(b), 0};
        m->run_set[b] = b >= 0x80 || (b != '\n' && tre_regexec(&one, s, 0, nullptr, 0) == 0);
    }
    tre_regfree(&one);
    m->run_min = count;
}

// The end of the first run of the prefilter's bytes at or after from (the
// byte that completes it), or npos.
size_t find_run(const Matcher &m, const char *text, size_t len, size_t from)
{
    long run = 0;
    for (size_t i = from; i < len; i++) {
        if (m.run_set[static_cast<unsigned char>(text[i])]) {
            if (++run >= m.run_min)
                return i;
        } else {
            run = 0;
        }
    }
    return std::string::npos;
}

// How much of a line the expression sees: its first 2399 bytes, without a
// trailing newline (and a carriage return before it) or a trailing carriage
// return.
size_t scan_length(const char *line, size_t len)
{
    size_t n = len < kGrepLineScan ? len : kGrepLineScan;
    if (n > 0 && line[n - 1] == '\n') {
        n--;
        if (n > 0 && line[n - 1] == '\r')
            n--;
    } else if (n > 0 && line[n - 1] == '\r') {
        n--;
    }
    return n;
}

// One thread's side of the search: the locale it matches in and a buffer
// for the lower-cased text.
struct Lane {
    const Matcher &m;
    locale_t home;          // the thread's locale on entry
    bool in_c = false;
    std::vector<char> lower;
    explicit Lane(const Matcher &mm) : m(mm), home(uselocale(static_cast<locale_t>(0))) {}
    ~Lane() { go_home(); }
    void go_home()
    {
        if (in_c)
            uselocale(home);
        in_c = false;
    }
    Lane(const Lane &) = delete;
    Lane &operator=(const Lane &) = delete;

    // The regular expression on one line as grep_line_matches sees it (its
    // first 2399 bytes, without the line end), with the terminator written
    // into the text for the call and the byte it covered put back.
    bool hit(char *line, size_t len)
    {
        size_t n = scan_length(line, len);
        bool c = m.c_loc && all_ascii(line, n);
        if (c != in_c) {
            uselocale(c ? m.c_loc : home);
            in_c = c;
        }
        char saved = line[n];
        line[n] = '\0';
        bool r = tre_regexec(m.rx, line, 0, nullptr, 0) == 0;
        line[n] = saved;
        return r;
    }
};

// The first place at or after a point where one of the literals occurs, for
// points that only move forward: each literal's next place is kept, so the
// text is searched once per literal however many lines match.
struct LiteralScan {
    const std::vector<std::string> &lits;
    const char *hay;
    size_t len;
    std::vector<size_t> next;   // per literal: its first place at or after from[i], npos for none
    std::vector<size_t> from;
    LiteralScan(const std::vector<std::string> &l, const char *h, size_t n)
        : lits(l), hay(h), len(n), next(l.size(), std::string::npos), from(l.size(), std::string::npos)
    {
    }
    // memmem over windows of the text, so that no call looks far past the
    // place it finds (a checked build inspects the whole range it is given).
    size_t search(const std::string &lit, size_t at) const
    {
        constexpr size_t kWindow = 1 << 16;
        while (at < len && len - at >= lit.size()) {
            size_t n = std::min(len - at, kWindow);
            const void *p = memmem(hay + at, n, lit.data(), lit.size());
            if (p)
                return static_cast<size_t>(static_cast<const char *>(p) - hay);
            if (at + n >= len)
                break;
            at += n - std::min(n, lit.size() - 1);
        }
        return std::string::npos;
    }
    size_t find(size_t at)
    {
        size_t best = std::string::npos;
        for (size_t i = 0; i < lits.size(); i++) {
            bool known = from[i] != std::string::npos && from[i] <= at && (next[i] == std::string::npos || next[i] >= at);
            if (!known) {
                next[i] = search(lits[i], at);
                from[i] = at;
            }
            best = std::min(best, next[i]);
        }
        return best;
    }
};

size_t count_newlines(const char *p, size_t n)
{
    size_t c = 0;
    for (const char *e = p + n; (p = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(e - p))));
         p++)
        c++;
    return c;
}

// A file's matches as the one-file-at-a-time search prints them, before it
// is known how many matches and groups the files before it used up: the
// groups of its first 20 matching lines (each group's end in the block) and
// its matching lines, counted up to the 5000 that stop any search.
struct FileHits {
    int count = 0;
    int groups = 0;
    std::string block;
    size_t ends[kGroupsPerFile] = {};
};

void put_line(std::string *out, long number, char mark, const char *p, size_t len)
{
    if (len > 0 && p[len - 1] == '\n')
        len--;
    if (len > 0 && p[len - 1] == '\r')
        len--;
    char num[32];
    int k = snprintf(num, sizeof num, "%ld%c", number, mark);
    out->append(num, static_cast<size_t>(k));
    if (len > kGrepLineCut) {
        out->append(p, utf8_complete_len(p, kGrepLineCut));
        out->append(" …\n");
    } else {
        out->append(p, len);
        out->push_back('\n');
    }
}

// Searches a file's text (which has a writable byte past its end). Throws
// std::bad_alloc.
void scan_text(Lane &lane, char *text, size_t len, FileHits *out)
{
    const Matcher &m = lane.m;
    const char *hay = text;
    if (!m.lits.empty() && m.icase) {
        lane.lower.resize(len);
        for (size_t i = 0; i < len; i++) {
            unsigned char c = static_cast<unsigned char>(text[i]);
            lane.lower[i] = static_cast<char>(static_cast<unsigned>(c - 'A') < 26u ? c + 32 : c);
        }
        hay = lane.lower.data();
    }
    LiteralScan lits(m.lits, hay, len);
    long line_no = 0;   // of the line at pos, 0-based; kept only while groups are printed
    long last = -1;     // the last line printed
    size_t last_end = 0;   // where the line after it begins
    auto line_end = [&](size_t at) {
        const char *nl = static_cast<const char *>(memchr(text + at, '\n', len - at));
        return nl ? static_cast<size_t>(nl - text) + 1 : len;
    };
    for (size_t pos = 0; pos < len;) {
        size_t start = pos;
        if (!m.lits.empty() || m.run_min) {
            size_t at = m.run_min ? find_run(m, text, len, pos) : lits.find(pos);
            if (at == std::string::npos)
                break;
            const void *nl = at > pos ? memrchr(text + pos, '\n', at - pos) : nullptr;
            start = nl ? static_cast<size_t>(static_cast<const char *>(nl) - text) + 1 : pos;
            if (out->groups < kGroupsPerFile)
                line_no += static_cast<long>(count_newlines(text + pos, start - pos));
        }
        size_t end = line_end(start);
        if (lane.hit(text + start, end - start)) {
            out->count++;
            if (out->groups < kGroupsPerFile) {
                long first = std::max<long>(0, line_no - m.context);
                if (first <= last)
                    first = last + 1;
                else if (m.context > 0 && last >= 0)
                    out->block.append("--\n");
                // The lines before, found backwards from this one.
                size_t before[5];
                size_t nb = static_cast<size_t>(line_no - first), at = start;
                for (size_t b = 0; b < nb; b++) {
                    // Never further back than the end of the last line printed.
                    const void *nl = at >= last_end + 2 ? memrchr(text + last_end, '\n', at - 1 - last_end) : nullptr;
                    at = nl ? static_cast<size_t>(static_cast<const char *>(nl) - text) + 1 : last_end;
                    before[nb - 1 - b] = at;
                }
                for (size_t b = 0; b < nb; b++) {
                    size_t s = before[b], e = b + 1 < nb ? before[b + 1] : start;
                    put_line(&out->block, first + static_cast<long>(b) + 1, '-', text + s, e - s);
                }
                put_line(&out->block, line_no + 1, ':', text + start, end - start);
                last = line_no;
                last_end = end;
                size_t q = end;
                for (int a = 0; a < m.context && q < len; a++) {
                    size_t qe = line_end(q);
                    if (lane.hit(text + q, qe - q))
                        break;
                    last = line_no + 1 + a;
                    put_line(&out->block, last + 1, '-', text + q, qe - q);
                    q = qe;
                    last_end = qe;
                }
                out->ends[out->groups++] = out->block.size();
            }
            if (out->count >= kGrepMatchesMax)
                break;
        }
        pos = end;
        line_no++;
    }
}

// Reads and searches one file: false when it does not count (unreadable or
// binary).
bool search_file(Lane &lane, int root_fd, const char *root, const char *rel, const char *full, FileHits *out)
{
    size_t len = 0;
    char *text = root_fd >= 0 ? fs_read_beneath_fd(root_fd, rel, &len, kGrepFileCap)
                              : root ? fs_read_beneath(root, full, &len, kGrepFileCap)
                                     : fs_read_all(full, &len, kGrepFileCap);
    if (!text)
        return false;
    if (util_is_binary(text, len)) {
        free(text);
        return false;
    }
    try {
        scan_text(lane, text, len, out);
    } catch (const std::bad_alloc &) {
        // Out of memory: the file counts, with no lines (neither happens in practice).
        *out = FileHits();
    }
    lane.go_home();
    free(text);
    return true;
}

// Adds a counted file's matches to the state where the one-file-at-a-time
// search would have stopped: at the 5000th match in all, after 20 groups in
// the file and 200 over all files.
void add_file(GrepState *s, const char *rel, const FileHits &h)
{
    s->files_scanned++;
    int n = std::min(h.count, kGrepMatchesMax - s->matches);
    if (n <= 0)
        return;
    int shown = std::min({n, h.groups, std::max(0, kGroupsTotal - s->groups)});
    s->matches += n;
    s->groups += shown;
    s->files_matched++;
    if (s->matches >= kGrepMatchesMax)
        s->stop = 1;
    if (n == 1)
        sb_appendf(&s->out, "%s\n", rel);
    else
        sb_appendf(&s->out, "%s (%d matches)\n", rel, n);
    if (shown > 0)
        sb_append(&s->out, h.block.data(), h.ends[shown - 1]);
    if (n > shown)
        sb_appendf(&s->out, "… %d more in this file\n", n - shown);
}

// ---- the parallel search of a folder ----
//
// One thread walks and queues the files the search would read, in walk
// order; the others take them in that order, read and search them, and
// whoever finishes the oldest unmerged file adds it and every finished one
// after it to the state, so the caps fall exactly where the one-file-at-a-
// time search puts them. What was read past a stop is dropped.

struct Job {
    std::string rel;
    bool done = false;
    bool counted = false;
    FileHits hits;
};

// Files the walk may queue ahead of the merge, and the bytes of finished,
// unmerged results beyond which workers wait (the oldest file always goes
// on, so the merge never waits for memory).
constexpr size_t kQueueAhead = 4096;
constexpr uint64_t kHeldMax = 16ull << 20;
// Files the walk queues at once, and the most a worker takes at once.
constexpr size_t kPushFiles = 32;
constexpr size_t kTakeMax = 16;

struct Search {
    GrepState *s;
    const Matcher *m;
    int root_fd = -1;   // the workspace, opened once for all the reads
    std::mutex mu;
    std::condition_variable work_cv, walk_cv;
    std::deque<Job> jobs;   // queued, not yet merged; jobs[0] is number `merged`
    size_t merged = 0;      // files merged so far (walk order)
    size_t taken = 0;       // files handed to a worker so far
    uint64_t held = 0;      // bytes of finished, unmerged results
    bool walk_done = false;
    std::atomic<bool> aborted{false};   // a cap or a stop was reached: nothing more is read
    bool capped = false;    // the 20000-file cap was reached
    bool left_out = false;  // and a file the search would have read was left
    std::vector<std::string> gathered;  // files the walk found, not yet queued (the walk's own)
    std::vector<std::thread> threads;   // the workers, started by the walk (the walk's own)
    size_t max_workers = 1;
    size_t running = 0;                 // worker threads started
    Lane *walker_lane = nullptr;        // for the files the walk searches itself
};

// Whether a file that the walk queued or met after the cap is one the search
// would have read (the one-file-at-a-time search skipped files over the size
// cap before reading them).
bool left_out_file(Search *sr, const char *rel)
{
    struct stat st;
    int r = sr->root_fd >= 0 ? fstatat(sr->root_fd, rel, &st, AT_SYMLINK_NOFOLLOW)
                             : lstat((std::string(sr->s->root) + "/" + rel).c_str(), &st);
    return r == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= kGrepFileCap;
}

// Merges the finished files at the front. Called with the lock held.
void merge_ready(Search *sr)
{
    GrepState *s = sr->s;
    while (!sr->jobs.empty() && sr->jobs.front().done) {
        Job &j = sr->jobs.front();
        sr->held -= j.hits.block.capacity();
        if (!sr->aborted && j.counted) {
            add_file(s, j.rel.c_str(), j.hits);
            if (s->stop || s->files_scanned > kGrepFilesMax) {
                sr->aborted = true;
                if (!s->stop) {
                    sr->capped = true;
                    for (size_t k = 1; k < sr->jobs.size() && !sr->left_out; k++)
                        sr->left_out = left_out_file(sr, sr->jobs[k].rel.c_str());
                }
                sr->work_cv.notify_all();
                sr->walk_cv.notify_all();
            }
        }
        sr->jobs.pop_front();
        sr->merged++;
    }
}

// Takes a few of the queued files (called with the lock held and at least
// one file queued), searches them and merges what is ready.
void run_some(Search *sr, Lane &lane, std::unique_lock<std::mutex> &lk)
{
    size_t avail = sr->merged + sr->jobs.size() - sr->taken;
    // A few files at a time while many wait, so the lock is not taken for
    // every small file.
    size_t n = std::clamp<size_t>(avail / (2 * (sr->running + 1)), 1, kTakeMax);
    Job *mine[kTakeMax];
    for (size_t k = 0; k < n; k++)
        mine[k] = &sr->jobs[sr->taken++ - sr->merged];
    lk.unlock();
    // The deque keeps its elements in place while others are added or
    // merged, and these are merged only once they are done.
    for (size_t k = 0; k < n; k++) {
        Job *j = mine[k];
        if (sr->aborted.load(std::memory_order_relaxed))
            break;
        try {
            std::string full = sr->root_fd < 0 ? std::string(sr->s->root) + "/" + j->rel : std::string();
            j->counted = search_file(lane, sr->root_fd, sr->s->root, j->rel.c_str(), full.c_str(), &j->hits);
        } catch (const std::bad_alloc &) {
            j->counted = false;
        }
    }
    lk.lock();
    for (size_t k = 0; k < n; k++) {
        mine[k]->done = true;
        sr->held += mine[k]->hits.block.capacity();
    }
    bool was_over = sr->held > kHeldMax;
    merge_ready(sr);
    // Workers wait for memory only while the results are over the bound.
    if (was_over)
        sr->work_cv.notify_all();
    sr->walk_cv.notify_one();
}

void worker(Search *sr)
{
    Lane lane(*sr->m);
    std::unique_lock<std::mutex> lk(sr->mu);
    for (;;) {
        sr->work_cv.wait(lk, [&] {
            if (sr->aborted)
                return true;
            bool queued = sr->taken < sr->merged + sr->jobs.size();
            if (!queued)
                return sr->walk_done;
            return sr->held <= kHeldMax || sr->taken == sr->merged;
        });
        if (sr->aborted || sr->taken >= sr->merged + sr->jobs.size())
            return;
        run_some(sr, lane, lk);
    }
}

// Queues the files the walk gathered. False when the search stopped.
bool push_files(Search *sr)
{
    std::unique_lock<std::mutex> lk(sr->mu);
    // Without a worker thread the walk searches what it queued itself.
    while (sr->running == 0 && !sr->aborted && sr->jobs.size() >= kQueueAhead &&
           sr->taken < sr->merged + sr->jobs.size())
        run_some(sr, *sr->walker_lane, lk);
    sr->walk_cv.wait(lk, [&] { return sr->aborted || sr->jobs.size() < kQueueAhead; });
    if (sr->aborted) {
        // A file the walk met after the cap is one the cap left out.
        for (size_t k = 0; k < sr->gathered.size() && sr->capped && !sr->left_out; k++)
            sr->left_out = left_out_file(sr, sr->gathered[k].c_str());
        sr->gathered.clear();
        return false;
    }
    try {
        for (std::string &rel : sr->gathered) {
            sr->jobs.emplace_back();
            sr->jobs.back().rel = std::move(rel);
        }
    } catch (const std::bad_alloc &) {
        if (!sr->jobs.empty() && sr->jobs.back().rel.empty())
            sr->jobs.pop_back();
        sr->aborted = true;
    }
    sr->gathered.clear();
    size_t pending = sr->merged + sr->jobs.size() - sr->taken;
    lk.unlock();
    sr->work_cv.notify_all();
    if (!sr->aborted && sr->threads.size() < sr->max_workers && pending > 8 * (sr->threads.size() + 1)) {
        try {
            sr->threads.emplace_back(worker, sr);
            std::lock_guard<std::mutex> g(sr->mu);
            sr->running++;
        } catch (const std::exception &) {
            sr->max_workers = sr->threads.size();   // no more threads to be had: those there go on
        }
    }
    return !sr->aborted;
}

// The walk's visitor: gathers the files the search would read.
int queue_visit(Walker *w, const char *rel, const char *, const FileStat *st, int)
{
    Search *sr = static_cast<Search *>(w->user);
    if (sr->aborted.load(std::memory_order_relaxed)) {
        // After the cap the walk goes on only to learn whether it left a file out.
        std::lock_guard<std::mutex> lk(sr->mu);
        if (!sr->capped || sr->left_out)
            return 1;
    }
    if (!st->is_file)
        return 0;
    GrepState *s = sr->s;
    if (s->name_filter) {
        const char *subject = strchr(s->name_filter, '/') ? rel : base_name(rel);
        if (glob_match(s->name_filter, subject, 0) != 0)
            return 0;
    }
    try {
        sr->gathered.emplace_back(rel);
    } catch (const std::bad_alloc &) {
        return 1;
    }
    if (sr->gathered.size() < kPushFiles)
        return 0;
    if (push_files(sr))
        return 0;
    std::lock_guard<std::mutex> lk(sr->mu);
    return !sr->capped || sr->left_out ? 1 : 0;
}

void grep_folder(GrepState *s, const Matcher *m, const char *ws, const char *rel)
{
    Search sr;
    sr.s = s;
    sr.m = m;
    if (s->root)
        sr.root_fd = open(s->root, O_PATH | O_DIRECTORY | O_CLOEXEC);
    unsigned hw = std::thread::hardware_concurrency();
    sr.max_workers = static_cast<size_t>(std::clamp(hw, 2u, 12u)) - 1;
    // This thread walks (workers are started as the queue grows, so a small
    // tree costs no crowd of threads), then searches too.
    Lane lane(*m);
    sr.walker_lane = &lane;
    // The kinds from the listing are enough: a file over the size cap is
    // refused by the read, as the visitor would have skipped it.
    walk_tree(ws, rel, kWalkDepth, queue_visit, &sr, true);
    if (!sr.gathered.empty())
        push_files(&sr);
    {
        std::lock_guard<std::mutex> lk(sr.mu);
        sr.walk_done = true;
        sr.work_cv.notify_all();
    }
    worker(&sr);
    for (std::thread &t : sr.threads)
        t.join();
    s->walk_capped = sr.capped && sr.left_out ? 1 : 0;
    if (sr.root_fd >= 0)
        close(sr.root_fd);
}

} // namespace

int grep_line_matches(GrepState *state, const char *line, size_t len)
{
    if (!state || !state->regex)
        return 0;
    char buf[kGrepLineScan + 1];
    size_t n = scan_length(line, len);
    memcpy(buf, line, n);
    buf[n] = '\0';
    return tre_regexec(static_cast<regex_t *>(state->regex), buf, 0, nullptr, 0) == 0 ? 1 : 0;
}

namespace {

void grep_file_with(GrepState *s, const Matcher &m, const char *rel, const char *full)
{
    Lane lane(m);
    FileHits hits;
    if (search_file(lane, -1, s->root, rel, full, &hits))
        add_file(s, rel, hits);
}

// The resolved workspace (ws) and the search folder or file below it (rel,
// kind 0 for a folder, 1 for a file). False with the message already in the
// result and its setter's return value in *rc.
bool search_root(const ToolEnv *env, const ToolCall *call, char *ws, char *rel, int *kind, ToolResult *result,
                 int *rc)
{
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

// search_root for a tool whose pattern argument must be there.
bool pattern_and_root(const ToolEnv *env, const ToolCall *call, const char **pattern, char *ws, char *rel, int *kind,
                      ToolResult *result, int *rc)
{
    *pattern = tool_call_arg(call, "pattern");
    if (!*pattern || !**pattern) {
        *rc = tool_result_set(result, "error: missing pattern", 1);
        return false;
    }
    return search_root(env, call, ws, rel, kind, result, rc);
}

} // namespace

int list_dir_tool(const ToolEnv *env, const ToolCall *call, ToolResult *result)
{
    char ws[kPathMax], rel[kPathMax];
    int kind, rc;
    if (!search_root(env, call, ws, rel, &kind, result, &rc))
        return rc;
    if (kind == 1)
        return tool_result_printf(result, 1, "error: %.200s is a file (use read_file)", rel);
    int depth = std::clamp(tool_call_arg_int(call, "depth", 2), 1, 6);
    StrBuf sb = {};
    sb_appendf(&sb, "%s/\n", *rel ? rel : ".");
    ListDir st;
    st.out = &sb;
    st.max_depth = depth;
    walk_tree(ws, rel, depth, listdir_visit, &st);
    if (st.shown == 0)
        sb_append_str(&sb, "(empty)\n");
    if (st.hidden > 0)
        sb_appendf(&sb, "… %s%d more entries not shown (list a subdirectory or use a smaller depth)\n",
                   st.over ? "over " : "", st.hidden);
    return tool_result_take(result, &sb, 0);
}

int glob_tool(const ToolEnv *env, const ToolCall *call, ToolResult *result)
{
    const char *pattern;
    char ws[kPathMax], rel[kPathMax];
    int kind, rc;
    if (!pattern_and_root(env, call, &pattern, ws, rel, &kind, result, &rc))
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
    if (count > kGlobShown || gs.truncated) {
        const char *over = gs.truncated ? "over " : "";
        sb_appendf(&sb, "… %s%d more files (showing the %d newest of %s%d; narrow the pattern or path)\n", over,
                   count - kGlobShown, kGlobShown, over, count);
    }
    return tool_result_take(result, &sb, 0);
}

namespace {

// Whether lines of plain ASCII may be matched in the C locale, where the
// regex library reads them byte by byte instead of decoding each character:
// only in a UTF-8 locale that classes every ASCII character as the C locale
// does and, when case may be ignored, gives each the same case partners
// (under a Turkish locale "i" and "I" are not partners). The expression is
// the one compiled in the active locale: compiled a second time in the C
// locale the library builds a different automaton for some patterns (a
// class under a bound), so that one could answer differently.
bool ascii_in_c(const std::string &re, int flags, locale_t c_loc)
{
    if (!c_loc || MB_CUR_MAX == 1 || strcmp(nl_langinfo(CODESET), "UTF-8") != 0)
        return false;
    bool folds = (flags & REG_ICASE) != 0 || re.find("(?") != std::string::npos;
    return ascii_as_in_c(c_loc, folds);
}

struct Compiled {
    regex_t rx;
    bool have = false;
    locale_t c_loc = nullptr;
    ~Compiled()
    {
        if (have)
            tre_regfree(&rx);
        if (c_loc)
            freelocale(c_loc);
    }
};

} // namespace

int grep_tool(const ToolEnv *env, const ToolCall *call, ToolResult *result)
{
    const char *pattern;
    char ws[kPathMax], rel[kPathMax];
    int kind, rc;
    if (!pattern_and_root(env, call, &pattern, ws, rel, &kind, result, &rc))
        return rc;
    std::string re;
    if (!rewrite_pattern(pattern, &re))
        return tool_result_set(result, "error: bad regex: out of memory", 1);
    Compiled cx;
    int flags = REG_EXTENDED | REG_NOSUB;
    if (tool_call_arg_bool(call, "ignore_case", 0))
        flags |= REG_ICASE;
    int bad = tre_regcomp(&cx.rx, re.c_str(), flags);
    if (bad != 0) {
        char msg[200];
        tre_regerror(bad, &cx.rx, msg, sizeof msg);
        return tool_result_printf(result, 1, "error: bad regex: %s", msg);
    }
    cx.have = true;
    // The regex library's matcher for back-references can run without end.
    if (tre_have_backrefs(&cx.rx))
        return tool_result_set(result, "error: bad regex: back-references are not supported", 1);
    GrepState gs = {};
    gs.regex = &cx.rx;
    gs.root = ws;
    const char *filter = tool_call_arg(call, "glob");
    gs.name_filter = filter && *filter ? filter : nullptr;
    gs.context = std::clamp(tool_call_arg_int(call, "context", 0), 0, 5);
    Matcher m;
    m.rx = &cx.rx;
    m.icase = (flags & REG_ICASE) != 0;
    m.context = gs.context;
    // A locale whose multibyte text could hide an ASCII byte inside another
    // character gets neither the prefilter nor the ASCII-only expression.
    if (MB_CUR_MAX == 1 || strcmp(nl_langinfo(CODESET), "UTF-8") == 0) {
        try {
            m.lits = required_literals(re, m.icase);
            std::string bracket;
            long count = 0;
            if (m.lits.empty() && required_run(re, &bracket, &count))
                set_run(&m, bracket, count, flags);
        } catch (const std::bad_alloc &) {
            m.lits.clear();
        }
        cx.c_loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
        if (ascii_in_c(re, flags, cx.c_loc))
            m.c_loc = cx.c_loc;
    }
    if (kind == 0) {
        grep_folder(&gs, &m, ws, rel);
    } else {
        std::string full = std::string(ws) + "/" + rel;
        if (full.size() < kPathMax)
            grep_file_with(&gs, m, rel, full.c_str());
    }
    StrBuf sb = {};
    const char *cap_note = gs.walk_capped && !gs.stop ? " (stopped at 20000 files; narrow with path/glob)" : "";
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
    return tool_result_take(result, &sb, 0);
}
