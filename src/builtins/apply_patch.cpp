/*
 * Applies unified diffs to workspace files, or shows what they would do. The text is cut into one
 * section per file, and each section's hunks are matched against the file's lines and spliced in
 * memory, which builds a PatchPlan of old and new texts. The real call then stages and renames
 * that plan, while the preview only prints it. Line tables hold pointers into the file text and
 * the patch, so both must outlive them. A patch that opens with the Update File line skips all
 * this and becomes a write_file call.
 */
#include "builtins/apply_patch.h"

#include "foundation/fixed_text.h"
#include "foundation/files.h"
#include "foundation/strbuf.h"
#include "foundation/text.h"
#include "foundation/safe_files.h"
#include "tools/tool_runtime.h"
#include "builtins/write_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr char kUpdateFile[] = "*** Update File: ";
constexpr size_t kPathBuf = 4096;

bool starts(const char *p, size_t len, const char *prefix)
{
    size_t n = strlen(prefix);
    return len >= n && memcmp(p, prefix, n) == 0;
}

bool is_dev_null(const char *p) { return strcmp(p, "/dev/null") == 0; }

// Trailing tabs, CRs and spaces do not count in the tolerant comparison.
size_t trimmed_len(const PatchLine &l)
{
    size_t n = l.len;
    while (n > 0 && (l.start[n - 1] == ' ' || l.start[n - 1] == '\t' || l.start[n - 1] == '\r'))
        n--;
    return n;
}

// Empty lines match on length alone, so memcmp never sees their pointers. The tolerant form
// forgives only the end of a line; a difference in indentation still counts.
bool same(const PatchLine &a, const PatchLine &b, bool tolerant)
{
    size_t na = tolerant ? trimmed_len(a) : a.len, nb = tolerant ? trimmed_len(b) : b.len;
    return na == nb && (na == 0 || memcmp(a.start, b.start, na) == 0);
}

// Returns the index at or after start where all hunk lines match in a row, -1 for no place, -2 for
// several. A hint of -1 means the place is unknown, and then the match must be the only one. With
// another hint the nearest match wins, and of two equally near ones the earlier: matches at 4 and
// 10 with hint 7 give 4.
int find(const PatchLines *file, int start, const PatchLines *hunk, int hint, bool tolerant)
{
    long n = static_cast<long>(file->count), m = static_cast<long>(hunk->count);
    if (n < m || start < 0)
        return -1;
    long best = -1;
    for (long p = start; p + m <= n; p++) {
        bool ok = true;
        for (long j = 0; j < m && ok; j++)
            ok = same(file->lines[p + j], hunk->lines[j], tolerant);
        if (!ok)
            continue;
        if (hint == -1) {
            if (best >= 0)
                return -2;
            best = p;
            continue;
        }
        if (best < 0 || labs(p - hint) < labs(best - hint))
            best = p;
        else if (p > hint)
            break;   // later places are only farther away
    }
    return static_cast<int>(best);
}

// Doubles the table from 64 entries on. When realloc fails, the old table stays valid and still
// belongs to t.
bool push(PatchLines *t, const char *start, size_t len)
{
    if (t->count == t->cap) {
        size_t nc = t->cap ? t->cap * 2 : 64;
        PatchLine *g = static_cast<PatchLine *>(realloc(t->lines, nc * sizeof(PatchLine)));
        if (!g)
            return false;
        t->lines = g;
        t->cap = nc;
    }
    t->lines[t->count++] = {start, len};
    return true;
}

struct Lines : PatchLines {
    Lines() : PatchLines{nullptr, 0, 0} {}
    ~Lines() { patch_lines_free(this); }
};

// One hunk split into its two sides. Context lines go into both, so old_lines is what must be
// found in the file and new_lines is what takes its place.
struct Hunk {
    bool numbered = false;
    // The count stays 1 when the header leaves it out, as in "@@ -7 +7 @@". A count of 0 changes
    // how old_start is read.
    long old_start = 0, old_count = 1;
    Lines old_lines, new_lines;
    bool old_no_nl = false, new_no_nl = false;
};

// Keeps the numbers of the old side only. A bare "@@" leaves the hunk unnumbered, and its place
// must then be found by content alone. The line has no NUL of its own, so sscanf gets a copy.
void parse_header(const PatchLine &l, Hunk *h)
{
    char buf[128];
    size_t n = l.len < 127 ? l.len : 127;
    memcpy(buf, l.start, n);
    buf[n] = '\0';
    // The four forms differ in which counts are left out. A failed try may already have stored a
    // count, so oc and used are set back before the next one. For "@@ -5 +5,2 @@" the first try
    // stops after the 5, and the second gives start 5, count 1.
    long os = 0, oc = 1, ns = 0, nc = 1;
    int used = 0;
    // %n after the last conversion tells a complete match from a partial one.
    if (sscanf(buf, "@@ -%ld,%ld +%ld,%ld%n", &os, &oc, &ns, &nc, &used) == 4 && used > 0) {
        h->numbered = true;
    } else if (oc = 1, used = 0, sscanf(buf, "@@ -%ld +%ld,%ld%n", &os, &ns, &nc, &used) == 3 && used > 0) {
        h->numbered = true;
    } else if (oc = 1, used = 0, sscanf(buf, "@@ -%ld,%ld +%ld%n", &os, &oc, &ns, &used) == 3 && used > 0) {
        h->numbered = true;
    } else if (oc = 1, used = 0, sscanf(buf, "@@ -%ld +%ld%n", &os, &ns, &used) == 2 && used > 0) {
        h->numbered = true;
    }
    if (h->numbered) {
        h->old_start = os;
        h->old_count = oc;
    }
}

// Replaces count lines at p by the hunk's new lines.
bool splice(PatchLines *file, size_t p, size_t count, const PatchLines *with)
{
    size_t n = file->count, add = with->count;
    size_t total = n - count + add;
    if (total > file->cap) {
        size_t nc = file->cap ? file->cap : 64;
        while (nc < total)
            nc *= 2;
        PatchLine *g = static_cast<PatchLine *>(realloc(file->lines, nc * sizeof(PatchLine)));
        if (!g)
            return false;
        file->lines = g;
        file->cap = nc;
    }
    // With 10 lines, p 4, count 2 and 3 new lines the total is 11, and the 4 lines from index 6 on
    // move to index 7. The ranges overlap, hence memmove, and the tail moves first or the new
    // entries would overwrite it.
    memmove(file->lines + p + add, file->lines + p + count, (n - p - count) * sizeof(PatchLine));
    if (add)
        memcpy(file->lines + p, with->lines, add * sizeof(PatchLine));
    file->count = total;
    return true;
}

// A diff of a file with a byte-order mark shows the mark at the start of
// its first line. Since the mark is taken off the file before matching, it
// goes from the first old-side and first new-side line of each hunk too.
void drop_hunk_boms(std::string *body)
{
    static const char bom[] = "\xEF\xBB\xBF";
    std::string out;
    out.reserve(body->size());
    // Each @@ line arms both flags. A context line is the first line of both sides, a - line of
    // the old and a + line of the new, so a hunk opening with - and + can lose a mark on each,
    // while later lines keep theirs.
    bool need_old = false, need_new = false;
    size_t i = 0;
    while (i < body->size()) {
        size_t nl = body->find('\n', i);
        size_t e = nl == std::string::npos ? body->size() : nl + 1;
        std::string_view l(body->data() + i, e - i);
        char c = l.empty() ? 0 : l[0];
        bool has_bom = l.size() >= 4 && l.compare(1, 3, bom) == 0;
        if (l.size() >= 2 && l[0] == '@' && l[1] == '@') {
            need_old = need_new = true;
        } else if (c == ' ' || c == '-' || c == '+') {
            bool strip = has_bom && (c == ' ' ? (need_old || need_new) : c == '-' ? need_old : need_new);
            if (c != '+')
                need_old = false;
            if (c != '-')
                need_new = false;
            if (strip) {
                out += c;
                out.append(l.substr(4));
                i = e;
                continue;
            }
        }
        out.append(l);
        i = e;
    }
    body->swap(out);
}

// The write_file call that the "*** Update File: " form stands for: the rest
// of the first line (cut at 1023 bytes, into path) and everything after the
// first newline (nl). The call borrows both.
void update_file_call(const char *patch, size_t len, const char *nl, char *path, ToolCall *wc)
{
    const size_t ul = sizeof kUpdateFile - 1;
    size_t pl = static_cast<size_t>(nl - patch) - ul;
    if (pl > 1023)
        pl = 1023;
    memcpy(path, patch + ul, pl);
    path[pl] = '\0';
    memset(wc, 0, sizeof *wc);
    strcpy(wc->name, "write_file");
    strcpy(wc->args[0].name, "path");
    wc->args[0].value = path;
    wc->args[0].len = pl;
    strcpy(wc->args[1].name, "content");
    wc->args[1].value = const_cast<char *>(nl + 1);
    wc->args[1].len = len - static_cast<size_t>(nl + 1 - patch);
    wc->argc = 2;
}

char *heap_buf(size_t n)
{
    char *p = static_cast<char *>(calloc(1, n));
    return p;
}

} // namespace

// The buffer needs 1024 bytes; a longer path is cut at 1023. Blanks around the name go, and a tab
// ends it because diff tools put a time stamp behind one. One leading a/ or b/ is dropped:
// "a/src/x.c" gives "src/x.c", while "/dev/null" stays whole.
size_t patch_header_path(const char *line, size_t len, char *out)
{
    size_t i = 0;
    while (i < len && (line[i] == ' ' || line[i] == '\t'))
        i++;
    size_t e = i;
    while (e < len && line[e] != '\t' && line[e] != '\r' && line[e] != '\n')
        e++;
    while (e > i && line[e - 1] == ' ')
        e--;
    if (e - i > 1 && (starts(line + i, e - i, "a/") || starts(line + i, e - i, "b/")))
        i += 2;
    size_t n = e - i < 1023 ? e - i : 1023;
    memcpy(out, line + i, n);
    out[n] = '\0';
    return n;
}

// Returns the number of sections, 0 without a header pair, or -1 for more than PATCH_MAX_FILES. In
// that last case the first PATCH_MAX_FILES are already filled in, which apply_patch_call_paths
// relies on. Bodies point into text.
int patch_split_files(const char *text, size_t len, FilePatch *sections)
{
    if (!text)
        return 0;
    auto line_end = [&](size_t at) -> size_t {
        const char *nl = static_cast<const char *>(memchr(text + at, '\n', len - at));
        return nl ? static_cast<size_t>(nl - text) : len;
    };
    auto next = [&](size_t at) -> size_t {
        size_t e = line_end(at);
        return e < len ? e + 1 : len;
    };
    // A section starts at a "--- " line followed by a "+++ " line.
    auto is_start = [&](size_t at) -> bool {
        if (!starts(text + at, len - at, "--- "))
            return false;
        size_t nx = next(at);
        return nx < len && starts(text + nx, len - nx, "+++ ");
    };
    int count = 0;
    size_t at = 0;
    while (at < len) {
        if (!is_start(at)) {
            at = next(at);
            continue;
        }
        if (count == PATCH_MAX_FILES)
            return -1;
        FilePatch &s = sections[count++];
        memset(&s, 0, sizeof s);
        size_t e = line_end(at);
        patch_header_path(text + at + 4, e - at - 4, s.old_path);
        size_t plus = next(at);
        size_t pe = line_end(plus);
        patch_header_path(text + plus + 4, pe - plus - 4, s.new_path);
        size_t body = next(plus);
        // A body also ends at "diff --git ", since git's own lines for the next file would
        // otherwise reach patch_apply_hunks as malformed hunk lines.
        size_t b = body;
        while (b < len && !is_start(b) && !starts(text + b, len - b, "diff --git "))
            b = next(b);
        s.body = text + body;
        s.body_len = b - body;
        at = b;
    }
    return count;
}

// A final newline does not open another line: "a\nb\n" and "a\nb" both give two entries, so a
// caller that cares must look at the text itself, as patch_apply_hunks does for ends_nl. The
// table's memory is reused, so it has to be zeroed or filled by an earlier call.
int patch_split_lines(const char *text, size_t len, PatchLines *table)
{
    if (!table)
        return -1;
    table->count = 0;
    if (!text)
        return 0;
    size_t i = 0;
    while (i < len) {
        const char *nl = static_cast<const char *>(memchr(text + i, '\n', len - i));
        size_t e = nl ? static_cast<size_t>(nl - text) : len;
        if (!push(table, text + i, e - i))
            return -1;
        i = nl ? e + 1 : len;
    }
    return 0;
}

void patch_lines_free(PatchLines *table)
{
    if (!table)
        return;
    free(table->lines);
    table->lines = nullptr;
    table->count = table->cap = 0;
}

int patch_find_hunk(const PatchLines *file_lines, int start, const PatchLines *hunk_lines, int hint)
{
    if (!file_lines || !hunk_lines)
        return -1;
    return find(file_lines, start, hunk_lines, hint, false);
}

// Takes the hunks in order, each one changing the line table that the next is matched against. Per
// hunk it collects both sides, works out the expected index, finds the old side and splices in the
// new. The text is joined only at the end, so a failing hunk gives -1 and a message but no partial
// result. The new text is heap memory that the caller frees.
int patch_apply_hunks(const char *old_text, size_t old_len, const char *body, size_t body_len, char **new_out,
                      size_t *new_len_out, int *hunks_out, char *err, size_t err_cap)
{
    if (new_out)
        *new_out = nullptr;
    if (new_len_out)
        *new_len_out = 0;
    if (hunks_out)
        *hunks_out = 0;
    if (!old_text)
        old_len = 0;
    Lines file, lines;
    if (patch_split_lines(old_text, old_len, &file) != 0 || patch_split_lines(body, body ? body_len : 0, &lines) != 0) {
        ftext_printf(err, err_cap, "oom");
        return -1;
    }
    // An empty old text counts as ending in a newline, so a file made by a patch gets one unless
    // its hunk says otherwise.
    bool ends_nl = old_len == 0 || old_text[old_len - 1] == '\n';
    // from is the line behind the last hunk's result, delta the lines gained or lost so far.
    // Header numbers refer to the old file, and delta carries them over to the changed one.
    int from = 0;
    long delta = 0;
    int applied = 0;
    const size_t nb = lines.count;
    size_t i = 0;
    while (i < nb) {
        const PatchLine &hl = lines.lines[i];
        if (!(hl.len >= 2 && hl.start[0] == '@' && hl.start[1] == '@')) {
            i++;
            continue;
        }
        Hunk h;
        parse_header(hl, &h);
        i++;
        char last = 0;   // kind of the previous hunk line
        while (i < nb) {
            const PatchLine &l = lines.lines[i];
            // An entirely empty line stands for an empty context line that lost its leading blank.
            // As the last line of the body it is only trailing space and ends the hunk.
            if (l.len == 0) {
                if (i == nb - 1) {
                    i++;
                    break;
                }
                if (!push(&h.old_lines, l.start, 0) || !push(&h.new_lines, l.start, 0)) {
                    ftext_printf(err, err_cap, "oom");
                    return -1;
                }
                last = ' ';
                i++;
                continue;
            }
            char c = l.start[0];
            bool ok = true;
            if (c == ' ') {
                ok = push(&h.old_lines, l.start + 1, l.len - 1) && push(&h.new_lines, l.start + 1, l.len - 1);
            } else if (c == '-') {
                // The header pair of another file looks like a removed and an added line. The pair
                // test of patch_split_files, repeated here, ends the hunk before it.
                if (starts(l.start, l.len, "--- ") && i + 1 < nb &&
                    starts(lines.lines[i + 1].start, lines.lines[i + 1].len, "+++ "))
                    break;
                ok = push(&h.old_lines, l.start + 1, l.len - 1);
            } else if (c == '+') {
                ok = push(&h.new_lines, l.start + 1, l.len - 1);
            } else if (c == '\\') {
                // The marker speaks of the line before it: after + the new side, after - the old,
                // after a context line both. last stays as it is, since the marker is no line of
                // the file.
                if (last == '+' || last == ' ')
                    h.new_no_nl = true;
                if (last == '-' || last == ' ')
                    h.old_no_nl = true;
                i++;
                continue;
            } else if (c == '@' && l.len >= 2 && l.start[1] == '@') {
                break;
            } else {
                ftext_printf(err, err_cap, "hunk %d: malformed line", applied + 1);
                return -1;
            }
            if (!ok) {
                ftext_printf(err, err_cap, "oom");
                return -1;
            }
            last = c;
            i++;
        }
        long w = -1;
        if (h.numbered) {
            // Header numbers count from 1, w from 0: "-10,3" after hunks that added 2 lines gives
            // 10 - 1 + 2 = 11. With count 0 the start names the line to insert behind, so "-5,0"
            // gives index 5 without the subtraction.
            w = h.old_count != 0 ? h.old_start - 1 + delta : h.old_start + delta;
            // The limits keep w within an int and off -1, which find would take for no number at
            // all: "-0,3" gives -1 and becomes 0.
            if (w < 0)
                w = 0;
            if (w > 0x7fffffffL)
                w = 0x7fffffffL;
        }
        const size_t nfile = file.count;
        long p;
        // With no old line to look for, only the number tells the place, and one past the end
        // appends. An empty file has a single place and needs no number.
        if (h.old_lines.count == 0) {
            if (h.numbered) {
                p = w < static_cast<long>(nfile) ? w : static_cast<long>(nfile);
            } else if (nfile == 0) {
                p = 0;
            } else {
                ftext_printf(err, err_cap, "hunk %d: pure insertion needs @@ -a,0 +c,d @@ line numbers", applied + 1);
                return -1;
            }
        } else {
            // The search widens step by step: exact behind the last hunk, then with trailing
            // blanks ignored, then both again from the top of the file for hunks out of order. An
            // ambiguous result ends it at once.
            int hint = static_cast<int>(w);
            p = find(&file, from, &h.old_lines, hint, false);
            if (p == -1 && nfile >= h.old_lines.count) {
                p = find(&file, from, &h.old_lines, hint, true);
                if (p == -1 && from > 0) {
                    p = find(&file, 0, &h.old_lines, hint, false);
                    if (p == -1)
                        p = find(&file, 0, &h.old_lines, hint, true);
                }
            }
            if (p == -2) {
                ftext_printf(err, err_cap,
                             "hunk %d: ambiguous, context matches several places; add line numbers or more context",
                             applied + 1);
                return -1;
            }
            if (p < 0) {
                const PatchLine &first = h.old_lines.lines[0];
                int cut = first.len > 80 ? 80 : static_cast<int>(first.len);
                ftext_printf(err, err_cap, "hunk %d: context/removed lines not found in file (first: \"%.*s\")",
                             applied + 1, cut, first.start);
                return -1;
            }
        }
        size_t j = h.old_lines.count;
        // Worked out before the splice, while p and nfile still describe the same table. Only a
        // hunk that reaches the last line may change how the file ends.
        bool at_end = static_cast<size_t>(p) + j == nfile;
        if (!splice(&file, static_cast<size_t>(p), j, &h.new_lines)) {
            ftext_printf(err, err_cap, "oom");
            return -1;
        }
        from = static_cast<int>(p + static_cast<long>(h.new_lines.count));
        delta += static_cast<long>(h.new_lines.count) - static_cast<long>(j);
        if (at_end) {
            // The new side's marker wins. If only the old side has one, the patch adds the missing
            // newline; with neither, the ending stays as it was.
            if (h.new_no_nl)
                ends_nl = false;
            else if (h.old_no_nl)
                ends_nl = true;
        }
        applied++;
    }
    if (applied == 0) {
        ftext_printf(err, err_cap, "no @@ hunk found");
        return -1;
    }
    // The newlines between lines and the optional final one need at most one byte per line, and
    // the extra byte holds the NUL. With no lines left the result is an empty text, whatever
    // ends_nl says.
    size_t total = 0;
    for (size_t k = 0; k < file.count; k++)
        total += file.lines[k].len + 1;
    char *out = static_cast<char *>(malloc(total + 1));
    if (!out) {
        ftext_printf(err, err_cap, "oom");
        return -1;
    }
    size_t o = 0;
    for (size_t k = 0; k < file.count; k++) {
        if (k)
            out[o++] = '\n';
        if (file.lines[k].len)
            memcpy(out + o, file.lines[k].start, file.lines[k].len);
        o += file.lines[k].len;
    }
    if (ends_nl && file.count > 0)
        out[o++] = '\n';
    out[o] = '\0';
    if (new_out)
        *new_out = out;
    else
        free(out);
    if (new_len_out)
        *new_len_out = o;
    if (hunks_out)
        *hunks_out = applied;
    return 0;
}

// Lets a patch match a file with CRLF endings or a byte-order mark. Both are taken off copies of
// the texts, the hunks are applied there, and the result gets the file's own form back. A file
// with neither goes straight to patch_apply_hunks.
int patch_apply_text(const char *old_text, size_t old_len, const char *body, size_t body_len, char **new_out,
                     size_t *new_len_out, int *hunks_out, char *err, size_t err_cap)
{
    if (!old_text)
        return patch_apply_hunks(old_text, old_len, body, body_len, new_out, new_len_out, hunks_out, err, err_cap);
    size_t bom = text_bom_len(old_text, old_len);
    bool crlf = text_uses_crlf(old_text, old_len) != 0;
    if (!bom && !crlf)
        return patch_apply_hunks(old_text, old_len, body, body_len, new_out, new_len_out, hunks_out, err, err_cap);
    if (new_out)
        *new_out = nullptr;
    std::string o(old_text + bom, old_len - bom), b;
    try {
        if (body)
            b.assign(body, body_len);
    } catch (const std::bad_alloc &) {
        ftext_printf(err, err_cap, "oom");
        return -1;
    }
    if (crlf) {
        o.resize(text_crlf_to_lf(o.data(), o.size()));
        b.resize(text_crlf_to_lf(b.data(), b.size()));
    }
    if (bom)
        drop_hunk_boms(&b);
    char *mid = nullptr;
    size_t mid_len = 0;
    if (patch_apply_hunks(o.data(), o.size(), b.data(), b.size(), &mid, &mid_len, hunks_out, err, err_cap) != 0)
        return -1;
    size_t out_len = 0;
    char *out = text_with_line_endings(mid, mid_len, crlf ? 1 : 0, bom ? 1 : 0, &out_len);
    free(mid);
    if (!out) {
        ftext_printf(err, err_cap, "oom");
        return -1;
    }
    if (new_out)
        *new_out = out;
    else
        free(out);
    if (new_len_out)
        *new_len_out = out_len;
    return 0;
}

namespace {

// The target as the writes will find it: no link as its last name, nothing
// but a regular file there, its folder a folder, and nothing at all for a
// new file. A preview accepts folders that do not exist yet.
int check_target(const char *workspace, const char *target, const char *path, bool created, int preview, char *err)
{
    const size_t ecap = 512;
    const char *leaf = nullptr;
    int dfd = safe_beneath_parent(workspace, path, &leaf);
    struct stat st;
    int rc = dfd < 0 ? -1 : safe_write_check_at(dfd, leaf, &st);
    // Saved at once, since close may change errno before the message is chosen.
    int e = errno;
    if (dfd >= 0)
        close(dfd);
    if (rc != 0) {
        if (preview && e == ENOENT)
            return 0;
        if (e == ELOOP || e == EXDEV)
            ftext_printf(err, ecap, "error: path outside workspace: %.200s", target);
        else if (e == EISDIR)
            ftext_printf(err, ecap, "error: %.200s is a directory (nothing was written)", target);
        else if (e == ENOTDIR)
            ftext_printf(err, ecap, "error: %.200s: a parent is not a directory (nothing was written)", target);
        else if (e == EINVAL)
            ftext_printf(err, ecap, "error: %.200s is not a regular file (nothing was written)", target);
        else
            ftext_printf(err, ecap, "error: cannot write %.200s: %s (nothing was written)", target, strerror(e));
        return -1;
    }
    // A link count above 0 is taken to mean that the name exists, which relies on
    // safe_write_check_at filling st even when it finds nothing there.
    if (created && st.st_nlink > 0) {
        ftext_printf(err, ecap, "error: %.200s already exists (nothing was written)", target);
        return -1;
    }
    return 0;
}

} // namespace

// Frees the plan itself too, so it must come from the heap. Every slot is walked, not just the
// first count, because a failed patch_prepare may stop halfway; unused slots are null.
void patch_plan_free(PatchPlan *plan)
{
    if (!plan)
        return;
    for (int i = 0; i < PATCH_MAX_FILES; i++) {
        free(plan->path[i]);
        free(plan->old_text[i]);
        free(plan->new_text[i]);
        plan->path[i] = plan->old_text[i] = plan->new_text[i] = nullptr;
    }
    free(plan);
}

// Fills the plan section by section and writes no file content. On failure err, of at least 512
// bytes, holds the message and the plan keeps what was filled so far, so the caller runs
// patch_plan_free either way. The plan is zeroed first and must not hold buffers from earlier use.
int patch_prepare(const char *workspace, const char *patch, PatchPlan *plan, int preview, char *err)
{
    const size_t ecap = 512;
    if (!plan)
        return -1;
    memset(plan, 0, sizeof *plan);
    size_t plen = patch ? strlen(patch) : 0;
    int n = patch_split_files(patch, plen, plan->sections);
    if (n < 0) {
        ftext_printf(err, ecap, "error: too many files in one patch");
        return -1;
    }
    if (n == 0) {
        ftext_printf(err, ecap,
                     "error: missing ---/+++ file header (use a unified diff: --- a/path, +++ b/path, then @@ -a,b "
                     "+c,d @@ hunks)");
        return -1;
    }
    plan->count = n;
    for (int i = 0; i < n; i++) {
        const FilePatch &s = plan->sections[i];
        // /dev/null on the new side means a deletion, on the old side a new file. In every other
        // case the file named on the new side is both read and written.
        bool del = is_dev_null(s.new_path);
        bool created = is_dev_null(s.old_path);
        const char *target = del ? s.old_path : s.new_path;
        plan->is_delete[i] = del ? 1 : 0;
        if (!*target) {
            ftext_printf(err, ecap, "error: empty path in file header");
            return -1;
        }
        // A real run makes the folders now, because the path is resolved and its parent opened
        // below. A preview leaves the disk alone and instead accepts an unresolved path for a new
        // file.
        if (!preview && !del)
            fs_make_parents(workspace, target);
        plan->path[i] = heap_buf(kPathBuf);
        if (!plan->path[i]) {
            ftext_printf(err, ecap, "error: oom");
            return -1;
        }
        if (plat_resolve_in_workspace(workspace, target, plan->path[i], kPathBuf) != 0) {
            if (preview && created && !del && strlen(target) < kPathBuf) {
                strcpy(plan->path[i], target);
            } else {
                ftext_printf(err, ecap, "error: path outside workspace: %.200s", target);
                return -1;
            }
        }
        // An earlier section of the same file: this one works on its result.
        int prev = -1;
        // Going backwards finds the latest earlier section, whose result is the file's current
        // state. Only the first section of a path is checked against the disk; later ones build on
        // text still in memory.
        for (int k = i - 1; k >= 0; k--)
            if (strcmp(plan->path[k], plan->path[i]) == 0) {
                prev = k;
                break;
            }
        // Everything the writes will meet is checked here, so that a patch
        // that cannot apply whole stops before its first file is written.
        if (prev < 0 && check_target(workspace, target, plan->path[i], created, preview, err) != 0)
            return -1;
        if (prev >= 0 && created && !plan->is_delete[prev]) {
            ftext_printf(err, ecap, "error: %.200s already exists (nothing was written)", target);
            return -1;
        }
        if (!created) {
            // The old text is copied from the earlier result, NUL included, or read from disk.
            // After an earlier deletion neither happens, and the null old_text makes the test
            // below report the file as missing.
            if (prev >= 0 && !plan->is_delete[prev]) {
                plan->old_len[i] = plan->new_len[prev];
                plan->old_text[i] = static_cast<char *>(malloc(plan->new_len[prev] + 1));
                if (!plan->old_text[i]) {
                    ftext_printf(err, ecap, "error: oom");
                    return -1;
                }
                memcpy(plan->old_text[i], plan->new_text[prev], plan->new_len[prev] + 1);
            } else if (prev < 0) {
                size_t ol = 0;
                plan->old_text[i] = fs_read_beneath(workspace, plan->path[i], &ol, 0);
                plan->old_len[i] = ol;
            }
            if (!plan->old_text[i]) {
                ftext_printf(err, ecap, "error: %.200s does not exist (use --- /dev/null for new files)", target);
                return -1;
            }
        }
        // A deletion needs no new text, so its hunks are not applied and new_text stays null.
        if (!del) {
            char herr[400] = "";
            char *out = nullptr;
            size_t out_len = 0;
            int hunks = 0;
            if (patch_apply_text(plan->old_text[i] ? plan->old_text[i] : "", plan->old_len[i], s.body, s.body_len,
                                 &out, &out_len, &hunks, herr, sizeof herr) != 0) {
                ftext_printf(err, ecap, "error: %.200s: %.280s (nothing was written)", target, herr);
                return -1;
            }
            plan->new_text[i] = out;
            plan->new_len[i] = out_len;
            plan->hunks[i] = static_cast<uint32_t>(hunks);
        }
    }
    return 0;
}

namespace {

// A dirfd of -1 marks a slot where nothing was staged. The destructor hands every slot to
// safe_stage_abort, so the early error returns of commit_plan need no clean-up of their own.
struct Stages {
    SafeStage s[PATCH_MAX_FILES];
    Stages()
    {
        for (SafeStage &x : s)
            x.dirfd = -1;
    }
    ~Stages()
    {
        for (SafeStage &x : s)
            safe_stage_abort(&x);
    }
};

// The folders on the way to the patch's new files that do not exist yet,
// outermost first.
std::vector<std::string> missing_folders(const char *workspace, const char *patch)
{
    // Has to run before patch_prepare makes the folders, or nothing would show which of them are
    // new.
    std::vector<std::string> out;
    char ws[kPathBuf];
    if (!workspace || plat_realpath(workspace, ws, sizeof ws) != 0)
        return out;
    std::vector<FilePatch> sections(PATCH_MAX_FILES);
    int n = patch_split_files(patch, strlen(patch), sections.data());
    for (int i = 0; i < n; i++) {
        std::string_view t(sections[i].new_path);
        if (is_dev_null(sections[i].new_path) || t.empty() || t[0] == '/' || t.find("..") != std::string_view::npos)
            continue;
        // Each slash ends one parent: for "x/y/z.txt" with no x yet, the list gets "x" and then
        // "x/y". Two files in the same new folder add it once.
        for (size_t slash = t.find('/', 1); slash != std::string_view::npos; slash = t.find('/', slash + 1)) {
            std::string dir(t.substr(0, slash));
            struct stat st;
            if (lstat((std::string(ws) + "/" + dir).c_str(), &st) == 0)
                continue;
            if (std::find(out.begin(), out.end(), dir) == out.end())
                out.push_back(dir);
        }
    }
    return out;
}

// Removes those of the folders that are there and empty, innermost first.
void remove_folders(const char *workspace, const std::vector<std::string> &dirs)
{
    for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
        const char *leaf = nullptr;
        int dfd = safe_beneath_parent(workspace, it->c_str(), &leaf);
        if (dfd < 0)
            continue;
        // AT_REMOVEDIR takes away empty directories only, so a folder that holds something stays.
        // That failure is expected, and the result is not looked at.
        unlinkat(dfd, leaf, AT_REMOVEDIR);
        close(dfd);
    }
}

// Writes the plan: every file's final bytes are staged and synced first, and
// only when all of them are on disk are they renamed into place and the
// deletions made, so that a full disk leaves every file as it was.
int commit_plan(const char *workspace, const PatchPlan *plan, ToolResult *result)
{
    Stages st;
    // Only the last section of each path reaches the disk. It was built on the results of the
    // earlier ones, so its text already holds their changes.
    bool final_of[PATCH_MAX_FILES] = {};
    for (int i = 0; i < plan->count; i++) {
        final_of[i] = true;
        for (int k = i + 1; k < plan->count; k++)
            if (strcmp(plan->path[k], plan->path[i]) == 0)
                final_of[i] = false;
    }
    for (int i = 0; i < plan->count; i++) {
        if (!final_of[i] || plan->is_delete[i])
            continue;
        if (safe_stage_beneath(workspace, plan->path[i], plan->new_text[i], plan->new_len[i], &st.s[i]) != 0) {
            const char *p = plan->sections[i].new_path;
            if (errno == ELOOP)
                return tool_result_printf(result, 1, "error: path outside workspace: %.200s", p);
            return tool_result_printf(result, 1, "error: cannot write %.200s: %s", p, strerror(errno));
        }
    }
    for (int i = 0; i < plan->count; i++) {
        if (!final_of[i])
            continue;
        const FilePatch &s = plan->sections[i];
        if (plan->is_delete[i]) {
            // A file made and removed by the same patch was never on disk.
            if (fs_remove_beneath(workspace, plan->path[i]) != 0 && errno != ENOENT)
                return tool_result_printf(result, 1, "error: cannot delete %.200s: %s", s.old_path, strerror(errno));
        } else if (safe_stage_commit(&st.s[i]) != 0) {
            return tool_result_printf(result, 1, "error: cannot write %.200s: %s", s.new_path, strerror(errno));
        }
    }
    StrBuf sb = {};
    // The report goes by section, not by file: a path patched twice gets two entries, each with
    // the diff of its own step.
    for (int i = 0; i < plan->count; i++) {
        const FilePatch &s = plan->sections[i];
        if (plan->is_delete[i]) {
            sb_appendf(&sb, "deleted %s\n", s.old_path);
            continue;
        }
        sb_appendf(&sb, "applied patch → %s (%u hunk%s)\n", s.new_path, plan->hunks[i], plan->hunks[i] == 1 ? "" : "s");
        diff_describe(&sb, s.new_path, plan->old_text[i], plan->old_len[i], plan->new_text[i], plan->new_len[i]);
    }
    return tool_result_take(result, &sb, 0);
}

} // namespace

int apply_patch_exec(const char *workspace, const ToolCall *call, ToolResult *result)
{
    size_t len = 0;
    const char *patch = tool_call_arg_n(call, "patch", &len);
    if (!patch || !*patch)
        return tool_result_set(result, "error: missing patch", 1);
    const size_t ul = sizeof kUpdateFile - 1;
    if (starts(patch, len, kUpdateFile)) {
        const char *nl = static_cast<const char *>(memchr(patch, '\n', len));
        if (!nl)
            return tool_result_set(result, "error: incomplete Update File header", 1);
        // A path of 1023 bytes still fits with its NUL. Refusing longer ones here keeps
        // update_file_call from cutting the name and so writing to another file.
        if (static_cast<size_t>(nl - patch) - ul >= 1024)
            return tool_result_set(result, "error: path too long", 1);
        char path[1024];
        ToolCall wc;
        update_file_call(patch, len, nl, path, &wc);
        return write_file_exec(workspace, &wc, result);
    }
    PatchPlan *plan = static_cast<PatchPlan *>(calloc(1, sizeof(PatchPlan)));
    if (!plan)
        return tool_result_set(result, "error: oom", 1);
    // Preparation makes the folders that new files need; a patch that then
    // does not apply takes them away again.
    std::vector<std::string> made = missing_folders(workspace, patch);
    char err[512] = "";
    if (patch_prepare(workspace, patch, plan, 0, err) != 0) {
        patch_plan_free(plan);
        remove_folders(workspace, made);
        return tool_result_set(result, err, 1);
    }
    int rc = commit_plan(workspace, plan, result);
    // The Stages of commit_plan are torn down by now, so its clean-up comes before the folders are
    // tried.
    if (result->is_error)
        remove_folders(workspace, made);
    patch_plan_free(plan);
    return rc;
}

// Prints the plan that patch_prepare makes in preview mode. Unless memory runs out, *out is heap
// text in both outcomes: the changes with 0, an error message with -1.
int apply_patch_preview(const char *workspace, const ToolCall *call, char **out)
{
    if (!out)
        return -1;
    *out = nullptr;
    size_t len = 0;
    const char *patch = tool_call_arg_n(call, "patch", &len);
    if (!patch || !*patch) {
        *out = strdup("error: missing patch");
        return -1;
    }
    if (starts(patch, len, kUpdateFile)) {
        const char *nl = static_cast<const char *>(memchr(patch, '\n', len));
        if (!nl) {
            *out = strdup("error: incomplete Update File header");
            return -1;
        }
        char path[1024];
        ToolCall wc;
        update_file_call(patch, len, nl, path, &wc);
        return write_file_preview(workspace, &wc, out);
    }
    PatchPlan *plan = static_cast<PatchPlan *>(calloc(1, sizeof(PatchPlan)));
    if (!plan) {
        *out = strdup("error: oom");
        return -1;
    }
    char err[512] = "";
    if (patch_prepare(workspace, patch, plan, 1, err) != 0) {
        patch_plan_free(plan);
        *out = strdup(err);
        return -1;
    }
    StrBuf sb = {};
    for (int i = 0; i < plan->count; i++) {
        const FilePatch &s = plan->sections[i];
        if (plan->is_delete[i])
            sb_appendf(&sb, "delete %s\n", s.old_path);
        else
            diff_describe(&sb, s.new_path, plan->old_text[i], plan->old_len[i], plan->new_text[i], plan->new_len[i]);
    }
    patch_plan_free(plan);
    *out = sb_detach(&sb);
    return *out ? 0 : -1;
}

int apply_patch_tool(const ToolEnv *env, const ToolCall *call, ToolResult *result)
{
    return apply_patch_exec(env ? env->workspace : nullptr, call, result);
}

int apply_patch_tool_preview(const ToolEnv *env, const ToolCall *call, char **out)
{
    return apply_patch_preview(env ? env->workspace : nullptr, call, out);
}

// Names the files a call would touch, as the patch spells them, without looking at the disk. Each
// row of out holds 1024 bytes, and the number of rows filled is returned.
int apply_patch_call_paths(const ToolCall *call, char (*out)[1024], int max)
{
    if (!call || !out || max <= 0)
        return 0;
    int n = 0;
    size_t len = 0;
    const char *patch = tool_call_arg_n(call, "patch", &len);
    if (!patch)
        return 0;
    size_t ul = sizeof kUpdateFile - 1;
    if (len >= ul && memcmp(patch, kUpdateFile, ul) == 0) {
        const char *p = patch + ul;
        const char *nl = static_cast<const char *>(memchr(p, '\n', len - ul));
        size_t pl = nl ? static_cast<size_t>(nl - p) : len - ul;
        // An overlong path gives no name; apply_patch_exec refuses such a call too.
        if (pl > 1023)
            return 0;
        memcpy(out[0], p, pl);
        out[0][pl] = '\0';
        return 1;
    }
    // On the heap because each FilePatch carries two path buffers, and nothrow so that a lack of
    // memory means no names instead of an exception.
    std::unique_ptr<FilePatch[]> secs(new (std::nothrow) FilePatch[PATCH_MAX_FILES]);
    if (!secs)
        return 0;
    int count = patch_split_files(patch, len, secs.get());
    if (count < 0)
        count = PATCH_MAX_FILES;   // the call will fail; name what can be named
    // The files that will be written or deleted first, so the snapshot of
    // every target fits; then the other names of the headers.
    for (int i = 0; i < count && n < max; i++) {
        // With max 2 and headers going from a to b and from c to d, this pass takes b and d; a and
        // c only get rows that are left over.
        const FilePatch &s = secs[i];
        const char *target = is_dev_null(s.new_path) ? s.old_path : s.new_path;
        if (*target && !is_dev_null(target))
            tool_call_paths_add(out, &n, max, target);
    }
    for (int i = 0; i < count && n < max; i++) {
        const FilePatch &s = secs[i];
        if (*s.old_path && !is_dev_null(s.old_path))
            tool_call_paths_add(out, &n, max, s.old_path);
        // Tested again because the old name may have taken the last row.
        if (n < max && *s.new_path && !is_dev_null(s.new_path))
            tool_call_paths_add(out, &n, max, s.new_path);
    }
    return n;
}
