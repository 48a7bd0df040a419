/*
 * Finds where lines start and end and decides what kind of block a line is. md_lines_build and
 * md_lines_extend record line starts in an MdLines; md_line_end and md_next_line look offsets up
 * there, and scan the text with memchr when the index is invalid or its end mark is stale, so a
 * failed index makes lookups slower but not different. The recognisers each test a single line
 * range, and md_line_classify chooses among them by the first non-blank byte. Setext headings and
 * tables are not decided there but have functions of their own, since a setext heading needs the
 * following line too.
 */
#include "markdown/lines.h"

#include <cstdlib>
#include <cstring>

#include "markdown/scan.h"

namespace {

inline bool blank(unsigned char c) { return c == ' ' || c == '\t'; }

inline uint64_t skip_blanks(const char *t, uint64_t p, uint64_t end)
{
    while (p < end && blank(static_cast<unsigned char>(t[p])))
        p++;
    return p;
}

inline bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Last line whose start is not above off.
uint32_t halving_search(const MdLines *idx, uint64_t off)
{
    uint32_t lo = 0, hi = idx->count ? idx->count - 1 : 0;
    while (lo < hi) {
        // Rounding up keeps mid above lo, so lo = mid still shrinks the range. With lo 0 and hi 1,
        // rounding down would give mid 0 and loop for ever.
        uint32_t mid = lo + (hi - lo + 1) / 2;
        if (idx->items[mid] <= off)
            lo = mid;
        else
            hi = mid - 1;
    }
    return lo;
}

inline bool index_usable(const MdLines *idx)
{
    return idx && idx->valid && idx->items && idx->count > 0;
}

} // namespace

// ---------------------------------------------------------------- line index

int md_lines_init(MdLines *idx, uint32_t capacity)
{
    // Two slots are the minimum: the start of the first line and the end mark behind it.
    if (capacity <= 1)
        capacity = 256;
    memset(idx, 0, sizeof *idx);
    idx->items = static_cast<uint32_t *>(malloc(sizeof(uint32_t) * capacity));
    if (!idx->items)
        return -1;
    idx->items[0] = 0;
    idx->items[1] = 0;
    idx->count = 1;
    idx->capacity = capacity;
    idx->valid = 1;
    idx->growable = 1;
    return 0;
}

void md_lines_free(MdLines *idx)
{
    if (!idx)
        return;
    // An index that is not growable sits on storage owned by the caller, such as the stack array
    // in md_render.
    if (idx->growable)
        free(idx->items);
    // Clearing valid sends later lookups to the scanning path, and clearing items makes a second
    // call harmless.
    memset(idx, 0, sizeof *idx);
}

// Makes room for needed entries (not bytes) by doubling, so 257 entries take a capacity of 256 to
// 512. Failure clears valid but leaves items alone, so md_lines_free can still release the old
// block.
int md_lines_grow(MdLines *idx, uint64_t needed)
{
    if (needed <= idx->capacity)
        return 0;
    if (!idx->growable || needed > UINT32_MAX) {
        idx->valid = 0;
        return -1;
    }
    uint64_t cap = idx->capacity;
    if (cap == 0)
        cap = needed <= 256 ? 256 : 512;
    while (cap < needed)
        cap *= 2;
    // needed was checked against UINT32_MAX above, so the clamped capacity still covers it.
    if (cap > UINT32_MAX)
        cap = UINT32_MAX;
    void *p = realloc(idx->items, sizeof(uint32_t) * cap);
    if (!p) {
        idx->valid = 0;
        return -1;
    }
    idx->items = static_cast<uint32_t *>(p);
    idx->capacity = static_cast<uint32_t>(cap);
    return 0;
}

// Indexes the whole text from scratch. For "a\nbc" the starts are 0 and 2, count is 2 and the end
// mark items[2] is 4. A text ending in a newline gets a last, empty line whose start equals the
// end mark.
int md_lines_build(const char *text, uint64_t len, MdLines *idx)
{
    // Offsets are stored in 32 bits, so longer texts go without an index.
    if (len >= UINT32_MAX || md_lines_grow(idx, 2) < 0) {
        idx->valid = 0;
        return -1;
    }
    idx->count = 1;
    idx->items[0] = 0;
    idx->cursor = 0;
    idx->valid = 1;
    const char *p = text;
    const char *end = text + len;
    while (p < end) {
        const char *nl = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
        if (!nl)
            break;
        // Room for the new start and for the end mark that must follow it.
        if (static_cast<uint64_t>(idx->count) + 2 > idx->capacity &&
            md_lines_grow(idx, static_cast<uint64_t>(idx->count) + 2) < 0)
            return -1;
        idx->items[idx->count++] = static_cast<uint32_t>(nl - text + 1);
        p = nl + 1;
    }
    idx->items[idx->count] = static_cast<uint32_t>(len);
    return 0;
}

// Adds the lines of text appended since the last build or extend; from must be the length indexed
// so far. Returns the offset behind the last newline found, or 0 when there is none or the index
// failed. A real offset is at least 1, so 0 is unambiguous.
uint64_t md_lines_extend(MdLines *idx, const char *text, uint64_t from, uint64_t to)
{
    if (!index_usable(idx) || from >= to)
        return 0;
    if (to >= UINT32_MAX) {
        idx->valid = 0;
        return 0;
    }
    uint64_t last = 0;
    const char *p = text + from;
    const char *end = text + to;
    while (p < end) {
        const char *nl = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
        if (!nl)
            break;
        if (static_cast<uint64_t>(idx->count) + 2 > idx->capacity &&
            md_lines_grow(idx, static_cast<uint64_t>(idx->count) + 2) < 0)
            return 0;
        last = static_cast<uint64_t>(nl - text + 1);
        // The first start added overwrites the old end mark, which is why the mark is written anew
        // after the loop.
        idx->items[idx->count++] = static_cast<uint32_t>(last);
        p = nl + 1;
    }
    idx->items[idx->count] = static_cast<uint32_t>(to);
    return last;
}

// Returns the number of the line holding off. Renderers mostly move forward, so the cursor's line
// and the one after it are tried first; they match only when off is exactly a line start, and
// other offsets take the binary search.
uint32_t md_lines_find(MdLines *idx, uint64_t off)
{
    if (!index_usable(idx))
        return 0;
    uint32_t c = idx->cursor;
    if (c < idx->count && idx->items[c] == off)
        return c;
    if (c + 1 < idx->count && idx->items[c + 1] == off) {
        idx->cursor = c + 1;
        return c + 1;
    }
    uint32_t r = halving_search(idx, off);
    idx->cursor = r;
    return r;
}

uint64_t md_line_end(MdLines *idx, const char *text, uint64_t len, uint64_t off)
{
    if (off >= len)
        return len;
    if (index_usable(idx)) {
        uint32_t i = md_lines_find(idx, off);
        // i is below count, so i + 1 reaches at most the end mark, which is always present.
        uint64_t next = idx->items[i + 1];
        // A stale end mark (text grew past the index) falls back to scanning.
        if (next > off && (i + 1 < idx->count || next == len)) {
            // For "ab\ncd", offset 0 gives next 3 and the newline at 2; offset 3 gives the end
            // mark 5, where no newline precedes, so the length is returned.
            if (text[next - 1] == '\n')
                return next - 1;
            return next < len ? next : len;
        }
    }
    const void *nl = memchr(text + off, '\n', static_cast<size_t>(len - off));
    return nl ? static_cast<uint64_t>(static_cast<const char *>(nl) - text) : len;
}

// Returns the start of the following line, or len when there is none. A final newline gives len as
// well, so callers can loop until they reach len.
uint64_t md_next_line(MdLines *idx, const char *text, uint64_t len, uint64_t off)
{
    if (off >= len)
        return len;
    if (index_usable(idx)) {
        uint32_t i = md_lines_find(idx, off);
        uint64_t next = idx->items[i + 1];
        if (next > off && (i + 1 < idx->count || next == len)) {
            // Below len, next cannot be the end mark, so i + 1 is a real line and the cursor stays
            // below count.
            if (next < len) {
                idx->cursor = i + 1;
                return next;
            }
            return len;
        }
    }
    const void *nl = memchr(text + off, '\n', static_cast<size_t>(len - off));
    return nl ? static_cast<uint64_t>(static_cast<const char *>(nl) - text) + 1 : len;
}

// ---------------------------------------------------------------- recognisers

int md_is_rule(const char *text, uint64_t start, uint64_t end)
{
    uint64_t p = skip_blanks(text, start, end);
    if (p >= end)
        return 0;
    char c = text[p];
    if (c != '*' && c != '-' && c != '_')
        return 0;
    int n = 0;
    for (; p < end; p++) {
        char b = text[p];
        if (b == c)
            n++;
        else if (b != ' ' && b != '\t' && b != '\r')
            return 0;
    }
    return n >= 3;
}

// Counts from start without skipping blanks, so an indented "#" is no heading. "## Hi" gives level
// 2 with content at offset 3.
int md_atx_heading(const char *text, uint64_t len, uint64_t start, uint64_t end, uint64_t *content)
{
    uint64_t q = start;
    while (q < end && text[q] == '#')
        q++;
    uint64_t n = q - start;
    if (n < 1 || n > 6)
        return 0;
    // q may equal end, where text[q] is the line's newline; a "#" closing the line or the text is
    // thus a heading with empty content.
    if (q < len && text[q] != ' ' && text[q] != '\n')
        return 0;
    while (q < end && text[q] == ' ')
        q++;
    if (content)
        *content = q;
    return static_cast<int>(n);
}

int md_fence_open(const char *text, uint64_t start, uint64_t end, int32_t *run, uint8_t *ch)
{
    uint64_t p = skip_blanks(text, start, end);
    if (p >= end)
        return 0;
    char c = text[p];
    if (c != '`' && c != '~')
        return 0;
    uint64_t q = p;
    while (q < end && text[q] == c)
        q++;
    if (q - p < 3)
        return 0;
    // The run length is kept so that a closing fence can be compared with it; it is clamped to fit
    // the 32-bit field.
    if (run)
        *run = static_cast<int32_t>(q - p > INT32_MAX ? INT32_MAX : q - p);
    if (ch)
        *ch = static_cast<uint8_t>(c);
    return 1;
}

// Assumes the line has passed md_fence_open, as it skips whatever byte comes first as the fence.
// "```  cpp \r" gives 5..8; a bare fence gives an empty range.
void md_fence_info(const char *text, uint64_t start, uint64_t end, uint64_t *info_start,
                   uint64_t *info_end)
{
    uint64_t p = skip_blanks(text, start, end);
    if (p < end) {
        char c = text[p];
        while (p < end && text[p] == c)
            p++;
    }
    p = skip_blanks(text, p, end);
    uint64_t q = p;
    while (q < end && text[q] != '\r' && text[q] != '\n')
        q++;
    while (q > p && blank(static_cast<unsigned char>(text[q - 1])))
        q--;
    *info_start = p;
    *info_end = q;
}

int md_quote_marker(const char *text, uint64_t start, uint64_t end, uint64_t *content)
{
    uint64_t p = skip_blanks(text, start, end);
    if (p >= end || text[p] != '>')
        return 0;
    p++;
    // Only one space belongs to the marker; further spaces, or a nested ">", stay in the content.
    if (p < end && text[p] == ' ')
        p++;
    if (content)
        *content = p;
    return 1;
}

int md_bullet_marker(const char *text, uint64_t len, uint64_t start, uint64_t end,
                     uint64_t *content)
{
    uint64_t p = skip_blanks(text, start, end);
    if (p >= end)
        return 0;
    char c = text[p];
    if (c != '*' && c != '+' && c != '-')
        return 0;
    uint64_t at;
    if (p + 1 == len)
        at = len; // a marker at the very end of the text has empty content
    else if (p + 1 < end && text[p + 1] == ' ')
        at = p + 2;
    else
        return 0;
    if (content)
        *content = at;
    return 1;
}

int md_task_box(const char *text, uint64_t start, uint64_t end, uint64_t *content)
{
    // The length test comes first, so the three bytes read below it lie inside the line.
    if (start + 3 > end || text[start] != '[' || text[start + 2] != ']')
        return 0;
    char m = text[start + 1];
    int kind;
    if (m == ' ')
        kind = 1;
    else if (m == 'x' || m == 'X')
        kind = 2;
    else
        return 0;
    uint64_t c = start + 3;
    if (c < end && text[c] == ' ')
        c++;
    if (content)
        *content = c;
    return kind;
}

// For "12. a" the number is 12 and the content starts at 4. The outputs are written only on a
// match.
int md_ordered_marker(const char *text, uint64_t len, uint64_t start, uint64_t end,
                      int32_t *number, uint64_t *content)
{
    uint64_t p = skip_blanks(text, start, end);
    uint64_t d = p;
    int32_t v = 0;
    while (p < end && is_digit(static_cast<unsigned char>(text[p]))) {
        if (p - d >= 9)
            return 0; // at most nine digits, so the number always fits
        v = v * 10 + (text[p] - '0');
        p++;
    }
    if (p == d || p >= end || text[p] != '.')
        return 0;
    uint64_t at;
    if (p + 1 == len)
        at = len;
    else if (p + 1 < end && text[p + 1] == ' ')
        at = p + 2;
    else
        return 0;
    if (number)
        *number = v;
    if (content)
        *content = at;
    return 1;
}

int md_math_line(const char *text, uint64_t start, uint64_t end, uint64_t *content_start,
                 uint64_t *content_end)
{
    uint64_t p = skip_blanks(text, start, end);
    if (p + 1 >= end || text[p] != '$' || text[p + 1] != '$')
        return 0;
    // p + 3 < end keeps the two pairs from sharing a "$": "$$$" fails, while "$$$$" passes with
    // empty content.
    if (!(p + 3 < end && text[end - 1] == '$' && text[end - 2] == '$'))
        return 0;
    *content_start = p + 2;
    *content_end = end - 2;
    return 1;
}

// One character is enough, and only trailing blanks or line-end bytes may follow the run, so "==
// =" fails.
int md_setext_underline(const char *text, uint64_t start, uint64_t end)
{
    uint64_t p = skip_blanks(text, start, end);
    if (p >= end)
        return 0;
    char c = text[p];
    if (c != '=' && c != '-')
        return 0;
    while (p < end && text[p] == c)
        p++;
    for (; p < end; p++) {
        char b = text[p];
        if (b != ' ' && b != '\t' && b != '\r' && b != '\n')
            return 0;
    }
    return c == '=' ? 1 : 2;
}

int md_setext_heading(const char *text, uint64_t len, MdLines *idx, uint64_t ls, uint64_t le,
                      uint64_t limit, int final, MdLine *heading, uint64_t *after)
{
    if (md_blank_line(text, ls, le))
        return 0;
    // The next line has not arrived: a stream must wait, but at the end of the text the answer is
    // settled.
    if (le >= len || le + 1 >= len)
        return final ? 0 : -1;
    uint64_t nx = le + 1;
    // The next line lies outside the range being rendered now, so the decision waits for a later
    // pass.
    if (!final && nx >= limit)
        return -1;
    uint64_t ne = md_line_end(idx, text, len, nx);
    uint64_t p = skip_blanks(text, nx, ne);
    if (p >= ne || (text[p] != '-' && text[p] != '='))
        return 0;
    int level = md_setext_underline(text, nx, ne);
    if (!level)
        return 0;
    uint64_t cs = skip_blanks(text, ls, le);
    uint64_t ce = le;
    while (ce > cs && (text[ce - 1] == ' ' || text[ce - 1] == '\t' || text[ce - 1] == '\r'))
        ce--;
    memset(heading, 0, sizeof *heading);
    heading->kind = MD_LINE_HEADING;
    heading->start = cs;
    heading->end = ce;
    heading->level = level;
    *after = ne < len ? ne + 1 : len;
    return 1;
}

int md_is_table_delim(const char *text, uint64_t start, uint64_t end)
{
    int pipe = 0, other = 0;
    for (uint64_t p = start; p < end; p++) {
        switch (text[p]) {
        case '|': pipe = 1; break;
        case '-': case ':': case ' ': other = 1; break;
        case '\r': break;
        default: return 0;
        }
    }
    // Without the pipe test a plain "---" would pass as a table delimiter.
    return pipe && other;
}

int md_table_columns(const char *text, uint64_t start, uint64_t end, int *has_pipe)
{
    // The carriage return and outer blanks go first, so that an outer pipe is the first or last
    // byte when it is tested below.
    while (end > start && text[end - 1] == '\r')
        end--;
    start = skip_blanks(text, start, end);
    while (end > start && blank(static_cast<unsigned char>(text[end - 1])))
        end--;
    // Taken before the outer pipes are dropped, so "| a |" reports a pipe though it has one cell.
    int pipe = start < end && memchr(text + start, '|', static_cast<size_t>(end - start)) != nullptr;
    if (has_pipe)
        *has_pipe = pipe;
    if (start < end && text[start] == '|')
        start++;
    if (end > start && text[end - 1] == '|')
        end--;
    // Cells are the inner pipes plus one: "| a | b |" keeps one pipe and gives 2. An empty row
    // counts as 1, and counting stops at 32.
    int n = 1;
    for (uint64_t p = start; p < end && n < 32; p++)
        if (text[p] == '|')
            n++;
    return n;
}

// ---------------------------------------------------------------- classifier

void md_line_classify(MdLine *line, MdOut *out, const char *text, uint64_t len, uint64_t ls,
                      uint64_t le)
{
    (void)out;
    // Zeroes level, task and the fence fields, so those that do not apply to the kind read as 0.
    memset(line, 0, sizeof *line);
    line->kind = MD_LINE_PARAGRAPH;
    line->start = ls;
    line->end = le;
    if (md_blank_line(text, ls, le)) {
        line->kind = MD_LINE_BLANK;
        return;
    }
    // This scan may run past le: a line of blanks finds its newline.
    uint64_t p = skip_blanks(text, ls, len);
    if (p >= len)
        return;
    char c = text[p];
    // Must come before the switch, where "- - -" or "* * *" would match as a bullet.
    if ((c == '*' || c == '-' || c == '_') && md_is_rule(text, ls, le)) {
        line->kind = MD_LINE_RULE;
        return;
    }
    uint64_t cs = 0, ce = 0;
    // The first byte only selects a recogniser. If that one refuses, the line stays a paragraph
    // with its full range.
    switch (c) {
    case '#': {
        int level = md_atx_heading(text, len, ls, le, &cs);
        if (level) {
            line->kind = MD_LINE_HEADING;
            line->level = level;
            line->start = cs;
        }
        break;
    }
    case '$':
        if (p + 1 < len && text[p + 1] == '$') {
            // Unindented "$$" is a math fence whatever follows it; the one-line form is tried only
            // behind blanks.
            if (p == ls) {
                line->kind = MD_LINE_MATH_FENCE;
            } else if (md_math_line(text, ls, le, &cs, &ce)) {
                line->kind = MD_LINE_MATH;
                line->start = cs;
                line->end = ce;
            }
        }
        break;
    case '*': case '+': case '-':
        if (md_bullet_marker(text, len, ls, le, &cs)) {
            line->kind = MD_LINE_BULLET;
            line->start = cs;
            uint64_t after = cs;
            // The box is looked for in the bullet's content, and start moves behind it only when
            // one is found.
            line->task = static_cast<uint32_t>(md_task_box(text, cs, le, &after));
            if (line->task)
                line->start = after;
        }
        break;
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
        // The number is not stored in MdLine; code that needs it has to call md_ordered_marker
        // itself.
        if (md_ordered_marker(text, len, ls, le, nullptr, &cs)) {
            line->kind = MD_LINE_ORDERED;
            line->start = cs;
        }
        break;
    case '>':
        if (md_quote_marker(text, ls, le, &cs)) {
            line->kind = MD_LINE_QUOTE;
            line->start = cs;
        }
        break;
    case '`': case '~': {
        int32_t run = 0;
        uint8_t ch = 0;
        if (md_fence_open(text, ls, le, &run, &ch)) {
            line->kind = MD_LINE_FENCE;
            line->fence_len = run;
            line->fence_char = ch;
            md_fence_info(text, ls, le, &line->info_start, &line->info_end);
        }
        break;
    }
    default:
        break;
    }
}
