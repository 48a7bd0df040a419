/*
 * Turns two texts into tables of hashed lines, trims the equal lines at both ends, searches the
 * middle for a shortest edit script and prints that script as hunks. The script is a flat list of
 * entries pointing into the line tables, which point into the caller's texts, so both must outlive
 * it. When the search gives up, the whole middle becomes removals followed by additions, which is
 * still a correct diff but rarely the shortest.
 */
#include "tools/diff.h"

#include "foundation/strbuf.h"
#include "foundation/text.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace {

// Bounds memory as well as time: the trace holds (d+1)*(d+1) numbers after step d, so about 4
// million, or 16 MB, at 2000.
constexpr int kMaxEdits = 2000;
constexpr size_t kContext = 3;
// Twice kContext plus one: two contexts of 3 fill a gap of 6, so only from 7 on is a line left out
// between hunks. Change the two together.
constexpr size_t kMergeGap = 7;   // unchanged runs shorter than this join two changes

struct Entry {
    char op;                 // ' ', '-', '+'
    const DiffLine *line;
};

// The hash settles most unequal pairs cheaply; the byte comparison keeps a hash collision from
// passing as equality.
bool line_eq(const DiffLine &a, const DiffLine &b)
{
    return a.hash == b.hash && a.len == b.len && a.has_newline == b.has_newline &&
           (a.len == 0 || memcmp(a.start, b.start, a.len) == 0);
}

struct Table {
    DiffLine *lines = nullptr;
    size_t count = 0;
    ~Table() { free(lines); }
};

// Myers' forward greedy search over the middle parts a[0..n) and b[0..m).
// Appends the script to out and returns true, or returns false when no path
// reaches the end within the edit bound (or the trace cannot be stored).
bool myers(const DiffLine *a, size_t n, const DiffLine *b, size_t m, std::vector<Entry> *out)
{
    const long N = static_cast<long>(n), M = static_cast<long>(m);
    const long L = std::min<long>(N + M, kMaxEdits);
    // Diagonals -L-1 to L+1 are read, hence 2L+3 slots shifted by L+1. With L = 2, k = -3 lands on
    // slot 0 and k = 3 on slot 6.
    const long off = L + 1;
    std::vector<long> v;
    std::vector<int32_t> trace;   // V[-d..d] after step d starts at d*d
    try {
        v.assign(static_cast<size_t>(2 * L + 3), 0);
    } catch (const std::bad_alloc &) {
        return false;
    }
    long found = -1;
    for (long d = 0; d <= L; d++) {
        // v holds the furthest x reached on each diagonal k = x - y. An edit moves one diagonal
        // over, so after d edits only those with the parity of d can be reached.
        for (long k = -d; k <= d; k += 2) {
            long x;
            // Coming from k + 1 keeps x and adds a line of b; coming from k - 1 advances x and
            // removes a line of a. A tie goes to the removal.
            if (k == -d || (k != d && v[k - 1 + off] < v[k + 1 + off]))
                x = v[k + 1 + off];
            else
                x = v[k - 1 + off] + 1;
            long y = x - k;
            while (x < N && y < M && line_eq(a[x], b[y])) {
                x++;
                y++;
            }
            v[k + off] = x;
        }
        try {
            for (long k = -d; k <= d; k++)
                trace.push_back(static_cast<int32_t>(v[k + off]));
        } catch (const std::bad_alloc &) {
            return false;
        }
        // The end lies on diagonal N - M.
        long kend = N - M;
        // On this diagonal x >= N also means y >= M. The parity test skips a value left from the
        // step before.
        if (kend >= -d && kend <= d && ((kend + d) & 1) == 0 && v[kend + off] >= N) {
            found = d;
            break;
        }
    }
    if (found < 0)
        return false;

    std::vector<Entry> rev;
    long x = N, y = M;
    auto at = [&](long d, long k) -> long { return trace[static_cast<size_t>(d * d + k + d)]; };
    for (long d = found; d > 0; d--) {
        long k = x - y;
        // Must repeat the forward choice exactly, ties included, on the row of step d - 1;
        // otherwise the walk leaves the path that was found.
        bool from_up = k == -d || (k != d && at(d - 1, k - 1) < at(d - 1, k + 1));
        long pk = from_up ? k + 1 : k - 1;
        long px = at(d - 1, pk);
        // The diagonal run that followed the edit.
        long sx = from_up ? px : px + 1;
        while (x > sx) {
            rev.push_back({' ', &a[x - 1]});
            x--;
            y--;
        }
        if (from_up) {
            rev.push_back({'+', &b[y - 1]});
            y--;
        } else {
            rev.push_back({'-', &a[x - 1]});
            x--;
        }
    }
    // What remains is the equal run of step 0, on diagonal 0, where x and y are the same.
    while (x > 0 && y > 0) {
        rev.push_back({' ', &a[x - 1]});
        x--;
        y--;
    }
    // The walk went from end to start, so it is appended reversed. Nothing is added to out before
    // this, which lets the caller write its fallback after a false.
    out->insert(out->end(), rev.rbegin(), rev.rend());
    return true;
}

// Within every run of changes, removals come before additions.
void normalise(std::vector<Entry> *s)
{
    // For example -a +b -c becomes -a -c +b. Stable order within each side is what keeps both
    // texts intact.
    size_t i = 0, n = s->size();
    while (i < n) {
        if ((*s)[i].op == ' ') {
            i++;
            continue;
        }
        size_t j = i;
        while (j < n && (*s)[j].op != ' ')
            j++;
        std::stable_partition(s->begin() + static_cast<long>(i), s->begin() + static_cast<long>(j),
                              [](const Entry &e) { return e.op == '-'; });
        i = j;
    }
}

int put_range(StrBuf *sb, char c, size_t before, size_t count)
{
    // An empty range names the line before it, others their first line: with before = 4, counts 0,
    // 1 and 3 give 4,0 and 5 and 5,3.
    if (count == 0)
        return sb_appendf(sb, "%c%zu,0", c, before);
    if (count == 1)
        return sb_appendf(sb, "%c%zu", c, before + 1);
    return sb_appendf(sb, "%c%zu,%zu", c, before + 1, count);
}

bool write_hunks(const std::vector<Entry> &s, const char *label, StrBuf *sb)
{
    const size_t n = s.size();
    size_t old_before = 0, new_before = 0;   // lines before position i
    size_t i = 0;
    bool header = false;
    while (i < n) {
        if (s[i].op == ' ') {
            old_before++;
            new_before++;
            i++;
            continue;
        }
        // The context cannot reach into the previous hunk: that one ended 3 lines after its last
        // change, and at least 7 unchanged lines follow such a change.
        size_t start = i >= kContext ? i - kContext : 0;
        // Lines before start: step back over the context entries (all ' ').
        size_t ob = old_before - (i - start), nb = new_before - (i - start);
        size_t j = i, end;
        for (;;) {
            while (j < n && s[j].op != ' ')
                j++;
            if (j == n) {
                end = n;
                break;
            }
            size_t r = j;
            while (r < n && s[r].op == ' ')
                r++;
            // A long enough gap or the end of the script closes the hunk with at most 3 lines of
            // context; a shorter gap is swallowed and the scan goes on at the next change.
            if (r == n || r - j >= kMergeGap) {
                end = std::min(j + kContext, n);
                break;
            }
            j = r;
        }
        size_t oc = 0, nc = 0;
        for (size_t t = start; t < end; t++) {
            if (s[t].op != '+')
                oc++;
            if (s[t].op != '-')
                nc++;
        }
        if (!header) {
            if (sb_appendf(sb, "--- a/%s\n+++ b/%s\n", label, label) != 0)
                return false;
            header = true;
        }
        if (sb_append_str(sb, "@@ ") || put_range(sb, '-', ob, oc) || sb_append_str(sb, " ") ||
            put_range(sb, '+', nb, nc) || sb_append_str(sb, " @@\n"))
            return false;
        for (size_t t = start; t < end; t++) {
            const DiffLine *l = s[t].line;
            if (sb_append(sb, &s[t].op, 1) || sb_append(sb, l->start, l->len) || sb_append(sb, "\n", 1))
                return false;
            if (!l->has_newline && sb_append_str(sb, "\\ No newline at end of file\n"))
                return false;
        }
        // Counters move to the end of the hunk.
        for (size_t t = i; t < end; t++) {
            if (s[t].op != '+')
                old_before++;
            if (s[t].op != '-')
                new_before++;
        }
        i = end;
    }
    return true;
}

} // namespace

DiffLine *diff_split_lines(const char *text, size_t len, size_t *count_out)
{
    if (count_out)
        *count_out = 0;
    size_t cap = 64, count = 0;
    // Allocated even for an empty text, so a null result can only mean that memory ran out.
    DiffLine *t = static_cast<DiffLine *>(malloc(cap * sizeof(DiffLine)));
    if (!t)
        return nullptr;
    if (!text)
        len = 0;
    size_t i = 0;
    while (i < len) {
        const char *nl = static_cast<const char *>(memchr(text + i, '\n', len - i));
        size_t e = nl ? static_cast<size_t>(nl - text) : len;
        if (count == cap) {
            // Kept in a second pointer because a failed realloc leaves the old table allocated,
            // and it must still be freed.
            DiffLine *g = static_cast<DiffLine *>(realloc(t, cap * 2 * sizeof(DiffLine)));
            if (!g) {
                free(t);
                return nullptr;
            }
            t = g;
            cap *= 2;
        }
        DiffLine &l = t[count++];
        l.start = text + i;
        l.len = e - i;
        l.has_newline = nl ? 1 : 0;
        l.hash = util_fnv1a64(UTIL_FNV_START, l.start, l.len) ^ (nl ? 1u : 0u);
        // "a\nb" gives two lines, the second without the newline flag, while "a\n" gives one,
        // since i then equals len.
        i = nl ? e + 1 : len;
    }
    if (count_out)
        *count_out = count;
    return t;
}

char *diff_unified(const char *label, const char *old_text, size_t old_len, const char *new_text,
                   size_t new_len)
{
    if (!label)
        label = "";
    Table a, b;
    a.lines = diff_split_lines(old_text, old_text ? old_len : 0, &a.count);
    b.lines = diff_split_lines(new_text, new_text ? new_len : 0, &b.count);
    if (!a.lines || !b.lines)
        return nullptr;
    StrBuf sb = {};
    try {
        size_t pre = 0, lim = std::min(a.count, b.count);
        while (pre < lim && line_eq(a.lines[pre], b.lines[pre]))
            pre++;
        size_t suf = 0;
        // Limited to what the prefix left over, so no line is matched twice: old "x x" against new
        // "x", one per line, gives pre = 1, suf = 0 and one removal.
        while (suf < a.count - pre && suf < b.count - pre &&
               line_eq(a.lines[a.count - 1 - suf], b.lines[b.count - 1 - suf]))
            suf++;
        std::vector<Entry> script;
        // The longest the script can get, when the middle shares no line: pre + n + m + suf.
        script.reserve(a.count + b.count - pre - suf);
        for (size_t i = 0; i < pre; i++)
            script.push_back({' ', &a.lines[i]});
        size_t n = a.count - pre - suf, m = b.count - pre - suf;
        if (!myers(a.lines + pre, n, b.lines + pre, m, &script)) {
            for (size_t i = 0; i < n; i++)
                script.push_back({'-', &a.lines[pre + i]});
            for (size_t i = 0; i < m; i++)
                script.push_back({'+', &b.lines[pre + i]});
        }
        for (size_t i = a.count - suf; i < a.count; i++)
            script.push_back({' ', &a.lines[i]});
        normalise(&script);
        bool changed = std::any_of(script.begin(), script.end(), [](const Entry &e) { return e.op != ' '; });
        // A heap copy, because the caller frees the result; sb is still unused here.
        if (!changed)
            return strdup("");
        if (!write_hunks(script, label, &sb)) {
            sb_free(&sb);
            return nullptr;
        }
    } catch (const std::bad_alloc &) {
        // sb is declared outside the try block so that a partly written diff can be released here.
        sb_free(&sb);
        return nullptr;
    }
    return sb_detach(&sb);
}
