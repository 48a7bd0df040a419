#include "builtins/search.h"

#include "foundation/files.h"
#include "foundation/safe_files.h"
#include "foundation/glob.h"
#include "foundation/utf8.h"
#include "tools/tool_runtime.h"
#include "tools/walker.h"

#include "foundation/thread.h"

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
#include <mutex>
#include <new>
#include <string>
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

// ---- matching ----

struct Matcher {
    regex_t *rx;
    std::string lit;   // every match holds it; empty: none
    bool icase;        // lit is in lower case and found in either case
};

struct Span {
    size_t off, len;   // a line within the file's text, its newline included
};

unsigned char ascii_lower(unsigned char c) { return static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + 32 : c); }

// The first place at or after from where the literal occurs, or npos.
size_t find_literal(const Matcher &m, const char *text, size_t len, size_t from)
{
    const std::string &lit = m.lit;
    if (from >= len || len - from < lit.size())
        return std::string::npos;
    if (!m.icase) {
        const void *p = memmem(text + from, len - from, lit.data(), lit.size());
        return p ? static_cast<size_t>(static_cast<const char *>(p) - text) : std::string::npos;
    }
    unsigned char lo = static_cast<unsigned char>(lit[0]);
    unsigned char up = static_cast<unsigned char>(lo >= 'a' && lo <= 'z' ? lo - 32 : lo);
    size_t last = len - lit.size();
    // The next place of each case of the first byte, found ahead and kept.
    size_t nlo = from, nup = lo == up ? std::string::npos : from;
    auto next = [&](unsigned char b, size_t at) {
        const void *p = memchr(text + at, b, last + 1 - at);
        return p ? static_cast<size_t>(static_cast<const char *>(p) - text) : std::string::npos;
    };
    nlo = next(lo, nlo);
    if (nup != std::string::npos)
        nup = next(up, nup);
    while (nlo != std::string::npos || nup != std::string::npos) {
        size_t at = std::min(nlo, nup);
        size_t k = 1;
        while (k < lit.size() && ascii_lower(static_cast<unsigned char>(text[at + k])) ==
                                      static_cast<unsigned char>(lit[k]))
            k++;
        if (k == lit.size())
            return at;
        if (at == nlo)
            nlo = at + 1 <= last ? next(lo, at + 1) : std::string::npos;
        else
            nup = at + 1 <= last ? next(up, at + 1) : std::string::npos;
    }
    return std::string::npos;
}

// The regular expression on one line as grep_line_matches sees it (its first
// 2399 bytes, without the line end), with the terminator written into the
// text for the call and the byte it covered put back.
bool line_matches_in_place(const Matcher &m, char *line, size_t len)
{
    size_t n = len < kGrepLineScan ? len : kGrepLineScan;
    if (n > 0 && line[n - 1] == '\n') {
        n--;
        if (n > 0 && line[n - 1] == '\r')
            n--;
    } else if (n > 0 && line[n - 1] == '\r') {
        n--;
    }
    char saved = line[n];
    line[n] = '\0';
    bool r = tre_regexec(m.rx, line, 0, nullptr, 0) == 0;
    line[n] = saved;
    return r;
}

// Finds the matching lines of a file's text (which has a writable byte past
// its end). Lines are split only when some line can match. False when
// memory ran out.
bool scan_text(const Matcher &m, char *text, size_t len, std::vector<Span> *lines, std::vector<unsigned char> *hit,
               bool *any)
{
    *any = false;
    size_t first = 0;
    if (!m.lit.empty()) {
        first = find_literal(m, text, len, 0);
        if (first == std::string::npos)
            return true;
    }
    try {
        for (size_t i = 0; i < len;) {
            const char *nl = static_cast<const char *>(memchr(text + i, '\n', len - i));
            size_t e = nl ? static_cast<size_t>(nl - text) + 1 : len;
            lines->push_back({i, e - i});
            i = e;
        }
        hit->assign(lines->size(), 0);
    } catch (const std::bad_alloc &) {
        return false;
    }
    if (m.lit.empty()) {
        for (size_t k = 0; k < lines->size(); k++)
            if (line_matches_in_place(m, text + (*lines)[k].off, (*lines)[k].len))
                (*hit)[k] = 1, *any = true;
        return true;
    }
    // Only the lines that hold the literal go to the regular expression.
    size_t k = 0;
    for (size_t at = first; at != std::string::npos;) {
        while ((*lines)[k].off + (*lines)[k].len <= at)
            k++;
        const Span &l = (*lines)[k];
        if (line_matches_in_place(m, text + l.off, l.len))
            (*hit)[k] = 1, *any = true;
        at = find_literal(m, text, len, l.off + l.len);
    }
    return true;
}

// Appends a file's groups to the state as the one-file-at-a-time search
// would, given which of its lines match.
void emit_file(GrepState *s, const char *rel, const char *text, const std::vector<Span> &lines,
               const std::vector<unsigned char> &hit)
{
    auto put = [&](size_t k, char mark, StrBuf *sb) {
        put_line(sb, static_cast<long>(k) + 1, mark, text + lines[k].off, lines[k].len);
    };
    StrBuf block = {};
    int file_matches = 0, file_groups = 0;
    long last = -1;   // last line printed for this file
    for (size_t m = 0; m < lines.size(); m++) {
        if (!hit[m])
            continue;
        s->matches++;
        file_matches++;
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
                put(static_cast<size_t>(k), '-', &block);
            put(m, ':', &block);
            last = static_cast<long>(m);
            for (int a = 0; a < s->context; a++) {
                size_t k = m + 1 + static_cast<size_t>(a);
                if (k >= lines.size() || hit[k])
                    break;
                put(k, '-', &block);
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
        if (file_matches > file_groups)
            sb_appendf(&s->out, "… %d more in this file\n", file_matches - file_groups);
    }
    sb_free(&block);
}

char *read_for_grep(const char *root, const char *full, size_t *len)
{
    return root ? fs_read_beneath(root, full, len, kGrepFileCap) : fs_read_all(full, len, kGrepFileCap);
}

// ---- the parallel search of a folder ----
//
// The walk (on one thread) queues the files it would have searched, in
// batches; workers read and match them; the walking thread merges finished
// batches strictly in walk order, applying every cap exactly where the
// one-file-at-a-time search would, and drops whatever was read past the stop.

struct FileJob {
    std::string rel, full;
    char *text = nullptr;   // kept only when some line matches
    size_t len = 0;
    bool counted = false;   // read and not binary
    std::vector<Span> lines;
    std::vector<unsigned char> hit;
};

struct Batch {
    std::vector<FileJob> files;
    bool taken = false, done = false;
};

constexpr size_t kBatchFiles = 64;
constexpr size_t kBatchesInFlight = 16;
// The texts kept for merging (files with matches) beyond which workers wait
// for the merge, except on the oldest batch, which always goes on.
constexpr uint64_t kHeldMax = 64ull << 20;

struct Search {
    GrepState *s;
    const Matcher *m;
    int root_fd = -1;   // the workspace, opened once for all the reads
    std::mutex mu;
    std::condition_variable work_cv, done_cv;
    std::deque<Batch> queue;   // pushed, not yet merged, in walk order
    size_t next_take = 0;      // index in queue of the first batch nobody took
    std::atomic<uint64_t> held{0};   // bytes of the kept texts
    bool walk_done = false;
    std::atomic<bool> aborted{false};
    Batch filling;
};

void run_file(Search &sr, FileJob *f)
{
    size_t len = 0;
    char *text = sr.root_fd >= 0 ? fs_read_beneath_fd(sr.root_fd, f->rel.c_str(), &len, kGrepFileCap)
                                 : read_for_grep(sr.s->root, f->full.c_str(), &len);
    if (!text)
        return;
    if (util_is_binary(text, len)) {
        free(text);
        return;
    }
    f->counted = true;
    bool any = false;
    if (!scan_text(*sr.m, text, len, &f->lines, &f->hit, &any) || !any) {
        // Out of memory splitting lines: the file counts, with no lines
        // (the one-file search skipped such a file before counting it;
        // neither happens in practice).
        f->lines.clear();
        f->hit.clear();
        free(text);
        return;
    }
    f->text = text;
    f->len = len;
    sr.held += len;
}

void run_batch(Search &sr, Batch *b)
{
    for (FileJob &f : b->files) {
        if (sr.aborted.load(std::memory_order_relaxed))
            return;
        if (sr.held.load(std::memory_order_relaxed) > kHeldMax) {
            std::unique_lock<std::mutex> lk(sr.mu);
            sr.work_cv.wait(lk, [&] { return sr.aborted || sr.held <= kHeldMax || &sr.queue.front() == b; });
        }
        run_file(sr, &f);
    }
}

void free_batch(Batch *b)
{
    for (FileJob &f : b->files) {
        free(f.text);
        f.text = nullptr;
    }
}

// Merges the oldest batch, waiting for it (or running it here when nobody
// took it). Called with the lock held.
void merge_front(Search *sr, std::unique_lock<std::mutex> &lk)
{
    Batch &b = sr->queue.front();
    if (!b.taken) {
        b.taken = true;
        sr->next_take++;
        if (!sr->aborted) {
            lk.unlock();
            run_batch(*sr, &b);
            lk.lock();
        }
        b.done = true;
    }
    sr->done_cv.wait(lk, [&] { return b.done; });
    Batch mine = std::move(b);
    sr->queue.pop_front();
    sr->next_take--;
    lk.unlock();
    GrepState *s = sr->s;
    for (FileJob &f : mine.files) {
        if (sr->aborted)
            break;
        if (!f.counted)
            continue;
        s->files_scanned++;
        if (f.text)
            emit_file(s, f.rel.c_str(), f.text, f.lines, f.hit);
        if (s->stop || s->files_scanned > kGrepFilesMax)
            sr->aborted = true;
    }
    uint64_t kept = 0;
    for (FileJob &f : mine.files)
        if (f.text)
            kept += f.len;
    free_batch(&mine);
    lk.lock();
    sr->held -= kept;
    // Workers may wait for memory, or for a batch to become the oldest.
    sr->work_cv.notify_all();
}

void push_batch(Search *sr)
{
    std::unique_lock<std::mutex> lk(sr->mu);
    while (sr->queue.size() >= kBatchesInFlight)
        merge_front(sr, lk);
    // Whatever finished meanwhile is merged now, so the output keeps pace.
    while (!sr->queue.empty() && sr->queue.front().done)
        merge_front(sr, lk);
    if (sr->aborted) {
        sr->filling = Batch();
        return;
    }
    sr->queue.push_back(std::move(sr->filling));
    sr->filling = Batch();
    sr->work_cv.notify_all();
}

int parallel_visit(Walker *w, const char *rel, const char *full, const FileStat *st, int)
{
    Search *sr = static_cast<Search *>(w->user);
    if (sr->aborted)
        return 1;
    if (!st->is_file || st->size > kGrepFileCap)
        return 0;
    GrepState *s = sr->s;
    if (s->name_filter) {
        const char *subject = strchr(s->name_filter, '/') ? rel : base_name(rel);
        if (glob_match(s->name_filter, subject, 0) != 0)
            return 0;
    }
    try {
        sr->filling.files.emplace_back();
        sr->filling.files.back().rel = rel;
        sr->filling.files.back().full = full;
    } catch (const std::bad_alloc &) {
        sr->aborted = true;
        return 1;
    }
    if (sr->filling.files.size() >= kBatchFiles)
        push_batch(sr);
    return sr->aborted ? 1 : 0;
}

void worker(Search *sr)
{
    std::unique_lock<std::mutex> lk(sr->mu);
    for (;;) {
        sr->work_cv.wait(lk, [&] { return sr->aborted || sr->walk_done || sr->next_take < sr->queue.size(); });
        if (sr->aborted || sr->next_take >= sr->queue.size()) {
            if (sr->aborted || sr->walk_done)
                return;
            continue;
        }
        Batch &b = sr->queue[sr->next_take++];
        b.taken = true;
        lk.unlock();
        run_batch(*sr, &b);
        lk.lock();
        b.done = true;
        sr->done_cv.notify_all();
    }
}

struct Role {
    Search *sr;
    const char *ws, *rel;   // for the walking role
    bool walks;
};

void run_role(void *item)
{
    Role *r = static_cast<Role *>(item);
    Search *sr = r->sr;
    if (!r->walks) {
        worker(sr);
        return;
    }
    // The kinds from the listing are enough: a file over the size cap is
    // refused by the read, as the visitor would have skipped it.
    Rules rules;
    rules.count = gitignore_load(r->ws, &rules.rules);
    Walker w = {};
    w.root = r->ws;
    w.rules = rules.rules;
    w.rule_count = rules.count;
    w.visit = parallel_visit;
    w.user = sr;
    w.max_depth = kWalkDepth;
    walker_walk_kinds(&w, r->rel, 0);
    if (!sr->filling.files.empty() && !sr->aborted)
        push_batch(sr);
    std::unique_lock<std::mutex> lk(sr->mu);
    sr->walk_done = true;
    sr->work_cv.notify_all();
    while (!sr->queue.empty())
        merge_front(sr, lk);
}

void grep_folder(GrepState *s, const Matcher *m, const char *ws, const char *rel)
{
    Search sr;
    sr.s = s;
    sr.m = m;
    if (s->root)
        sr.root_fd = open(s->root, O_PATH | O_DIRECTORY | O_CLOEXEC);
    unsigned hw = std::thread::hardware_concurrency();
    int workers = static_cast<int>(std::clamp(hw, 2u, 12u)) - 1;
    std::vector<Role> roles(static_cast<size_t>(workers) + 1, Role{&sr, ws, rel, false});
    roles[0].walks = true;
    std::vector<void *> items;
    for (Role &r : roles)
        items.push_back(&r);
    plat_run_parallel(run_role, items.data(), static_cast<int>(items.size()));
    for (Batch &b : sr.queue)
        free_batch(&b);
    if (sr.root_fd >= 0)
        close(sr.root_fd);
}

} // namespace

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

namespace {

void grep_file_with(GrepState *s, const Matcher &m, const char *rel, const char *full)
{
    size_t len = 0;
    char *text = read_for_grep(s->root, full, &len);
    if (!text)
        return;
    if (util_is_binary(text, len)) {
        free(text);
        return;
    }
    s->files_scanned++;
    std::vector<Span> lines;
    std::vector<unsigned char> hit;
    bool any = false;
    if (!scan_text(m, text, len, &lines, &hit, &any)) {
        free(text);
        return;
    }
    if (any)
        emit_file(s, rel, text, lines, hit);
    free(text);
}

} // namespace

void grep_file(GrepState *s, const char *rel, const char *full)
{
    Matcher m{static_cast<regex_t *>(s->regex), {}, false};
    grep_file_with(s, m, rel, full);
}

namespace {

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

// Walks rel below the workspace ws with its .gitignore rules.
void walk_tree(const char *ws, const char *rel, int max_depth,
               int (*visit)(Walker *, const char *, const char *, const FileStat *, int), void *user)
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
    gs.regex = &rx;
    gs.root = ws;
    const char *filter = tool_call_arg(call, "glob");
    gs.name_filter = filter && *filter ? filter : nullptr;
    gs.context = std::clamp(tool_call_arg_int(call, "context", 0), 0, 5);
    Matcher m{&rx, {}, (flags & REG_ICASE) != 0};
    try {
        // A locale whose multibyte text could hide an ASCII byte inside another
        // character gets no prefilter.
        if (MB_CUR_MAX == 1 || strcmp(nl_langinfo(CODESET), "UTF-8") == 0)
            m.lit = required_literal(re, m.icase);
    } catch (const std::bad_alloc &) {
        m.lit.clear();
    }
    if (kind == 0) {
        grep_folder(&gs, &m, ws, rel);
    } else {
        std::string full = std::string(ws) + "/" + rel;
        if (full.size() < kPathMax)
            grep_file_with(&gs, m, rel, full.c_str());
    }
    tre_regfree(&rx);
    StrBuf sb = {};
    if (gs.matches > 0) {
        sb_appendf(&sb, "%s%d match%s in %d file%s", gs.stop ? "over " : "", gs.matches, gs.matches == 1 ? "" : "es",
                   gs.files_matched, gs.files_matched == 1 ? "" : "s");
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
