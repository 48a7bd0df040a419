/*
 * Renders Markdown as terminal text, writing pieces of the source straight to an MdOut and taking
 * escape strings from an MdStyle by slot number. md_render_ansi walks the source one block at a
 * time, and each branch moves the offset past what it consumed. The text inside a block goes to
 * md_ansi_inline, which copies plain runs and acts on marker bytes. Output is not taken back, so
 * emphasis is opened only after Partners has found a closing run further on. Overflow is a flag on
 * the MdOut: the small writing helpers ignore it, while the loops and the return values test it.
 */
#include "markdown/ansi.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "markdown/scan.h"

namespace {

#define ESC "\x1b"

// The entries must stay in the order of MdStyleSlot, since they are found by index alone. Slot 1
// is empty because heading styles are addressed as MD_STYLE_HEADING plus a level that starts at 1.
// Italic ends with 23;39, which drops the slant and the colour but leaves a surrounding bold on;
// headings, code blocks and header cells end with a full reset.
const MdStyle k_color = {{
    ESC "[0m",                                                                  // 0 reset
    nullptr,                                                                    // 1
    ESC "[1;96m", ESC "[1;94m", ESC "[1;92m", ESC "[1;95m", ESC "[1;93m", ESC "[1;91m", // 2-7
    ESC "[0m",                                                                  // 8 heading end
    ESC "[1m", ESC "[22m",                                                      // 9, 10 bold
    ESC "[3;33m", ESC "[23;39m",                                                // 11, 12 italic
    ESC "[9m", ESC "[29m",                                                      // 13, 14 strike
    ESC "[1;36m", ESC "[22;39m",                                                // 15, 16 code span
    ESC "[32m", ESC "[0m",                                                      // 17, 18 code block
    ESC "[4;94m", ESC "[24;39m",                                                // 19, 20 link text
    ESC "[2;36m", ESC "[22;39m",                                                // 21, 22 URL
    ESC "[95m", ESC "[39m",                                                     // 23, 24 image
    ESC "[93m\xe2\x80\xa2 " ESC "[0m",                                          // 25 bullet
    "",                                                                         // 26 bullet end
    ESC "[93m", ESC "[0m",                                                      // 27, 28 number
    ESC "[2;35m\xe2\x94\x82 " ESC "[0m",                                        // 29 quote bar
    ESC "[1;96m", ESC "[0m",                                                    // 30, 31 header cell
    ESC "[2m \xe2\x94\x82 " ESC "[0m",                                          // 32 cell separator
    ESC "[95m", ESC "[39m",                                                     // 33, 34 formula
}};

#undef ESC

inline bool blank(unsigned char c) { return c == ' ' || c == '\t'; }

// Class 1 is exactly the ASCII punctuation, so this decides which characters a backslash can
// escape.
inline bool ascii_punct(unsigned char c) { return md_ansi_char_class(c) == 1; }

// A null style, a null slot and an empty string all write nothing. The renderer can therefore run
// without a style table and still write its fixed text, such as "---" or the brackets around an
// address.
inline void slot(MdOut *o, const MdStyle *st, int i)
{
    const char *s = st ? st->slot[i] : nullptr;
    if (s && *s)
        md_out_write(o, s, strlen(s));
}

// The range is half open. The test also keeps e - s from wrapping to a huge length when e lies
// before s.
inline void raw(MdOut *o, const char *t, uint64_t s, uint64_t e)
{
    if (e > s)
        md_out_write(o, t + s, static_cast<size_t>(e - s));
}

// N counts the terminating NUL, so N - 1 bytes go out: "\n" has N = 2 and writes one byte. This
// fits string literals, not partly filled buffers.
template <size_t N>
inline void lit(MdOut *o, const char (&s)[N])
{
    md_out_write(o, s, N - 1);
}

// Marks the bytes at which the plain copy in md_ansi_inline stops. Each one has a case in the
// switch there, so a new marker needs an entry here and a case there.
struct InlineTable {
    uint8_t special[256];
    constexpr InlineTable() : special()
    {
        for (char c : {'*', '_', '`', '~', '$', '\\', '[', '!'})
            special[static_cast<unsigned char>(c)] = 1;
    }
};
constexpr InlineTable k_inline;

// Class of the character beside a run: t[p - 1] when before is set, otherwise t[p]. Positions
// outside s..e count as blank, so a marker at the very start of a range has a blank before it.
int class_at(const char *t, uint64_t s, uint64_t e, uint64_t p, bool before)
{
    if (before)
        return p > s ? md_ansi_char_class(static_cast<unsigned char>(t[p - 1])) : 0;
    return p < e ? md_ansi_char_class(static_cast<unsigned char>(t[p])) : 0;
}

// Whether the run rs..re may open emphasis, judged by its two neighbours; md_ansi_can_close is the
// mirror image.
bool can_open(const char *t, uint64_t s, uint64_t e, uint64_t rs, uint64_t re)
{
    int after = class_at(t, s, e, re, false);
    int before = class_at(t, s, e, rs, true);
    // A run followed by a blank or by the end of the range stays text, as the star in "2 * 3"
    // does.
    if (after == 0)
        return false;
    if (after == 1 && before == 2)
        return false;
    // An underscore inside a word is text, so snake_case keeps its "_", while a star may open in
    // mid-word as in "a*b*".
    if (before == 2 && t[rs] != '*')
        return false;
    return true;
}

// Shared by all links of one md_ansi_inline call, so that many "[" on a line need not each search
// the rest of it again. It is started afresh for each range.
struct LinkScan {
    MdNext rbracket, rparen;
};

// Writes a link or image and returns the offset behind its ")". It returns 0 before anything is
// written when the syntax does not fit, so the caller can still print the bracket as text. For
// "[a](u)" at pos 0, te is 2, us is 4, ue is 5 and the result is 6.
uint64_t ansi_link(MdOut *o, const MdStyle *st, const char *t, uint64_t pos, uint64_t end,
                   int image, LinkScan &sc)
{
    // The scan stays inside the range it was given (one line).
    uint64_t b = image ? pos + 1 : pos;
    if (b + 1 > end)
        return 0;
    uint64_t te = md_next_byte(&sc.rbracket, t, b + 1, end, ']');
    // This also covers a missing "]", where te is end, and it comes first so that t[te + 1] is
    // read inside the range.
    if (te + 2 >= end || t[te + 1] != '(')
        return 0;
    uint64_t us = te + 2;
    uint64_t ue = md_next_byte(&sc.rparen, t, us, end, ')');
    if (ue >= end)
        return 0;
    if (image) {
        slot(o, st, MD_STYLE_IMAGE_ON);
        lit(o, "[img:");
        raw(o, t, b + 1, te);
        lit(o, "](");
        slot(o, st, MD_STYLE_URL_ON);
        raw(o, t, us, ue);
        slot(o, st, MD_STYLE_URL_OFF);
        lit(o, ")");
        slot(o, st, MD_STYLE_IMAGE_OFF);
    } else {
        // The label is copied raw, so markers inside it show as typed: "[**a**](u)" prints "**a**
        // (u)".
        slot(o, st, MD_STYLE_LINK_ON);
        raw(o, t, b + 1, te);
        slot(o, st, MD_STYLE_LINK_OFF);
        lit(o, " (");
        slot(o, st, MD_STYLE_URL_ON);
        raw(o, t, us, ue);
        slot(o, st, MD_STYLE_URL_OFF);
        lit(o, ")");
    }
    return ue + 1;
}

// Searches for a closing partner. A search that failed remembers which
// positions it stood on: a later search for the same run from such a
// position walks the same way and fails too, so a long line of openers
// without partners costs one walk per run shape instead of one per run.
struct Partners {
    // The range is set by the caller before the first find, and visited is indexed relative to s,
    // so it must not change afterwards.
    uint64_t s = 0, e = 0;
    // One record per run shape: the first index is 1 for "_" and 0 for "*", the second is the run
    // length minus 1. That limits n to 1 to 3, which md_ansi_inline ensures by treating longer
    // runs as text.
    struct Failed {
        uint32_t stamp = 0;       // the walk that is marking now
        uint32_t failed = 0;      // the last walk that found nothing
        uint64_t from = 0;
        uint32_t *visited = nullptr; // per position: the walk that stood there
    } failed[2][3];

    // Arrays that were not needed are still null, which free accepts. The struct owns them through
    // plain pointers, so a copy would free them twice.
    ~Partners()
    {
        for (auto &row : failed)
            for (auto &f : row)
                free(f.visited);
    }

    bool find(const char *t, uint64_t q, char c, uint64_t n)
    {
        Failed &f = failed[c == '_'][n - 1];
        if (f.failed && f.visited && q >= f.from && q < e && f.visited[q - s] == f.failed)
            return false;
        // Zeroed marks match no walk, because stamps begin at 1. If the allocation fails, visited
        // stays null and the search gives the same answers without its memory.
        if (!f.visited && e - s >= 256) // short lines are cheap to walk again
            f.visited = static_cast<uint32_t *>(calloc(static_cast<size_t>(e - s) + 1, sizeof(uint32_t)));
        uint32_t stamp = ++f.stamp;
        uint64_t j = q;
        while (j < e) {
            if (f.visited)
                f.visited[j - s] = stamp;
            char b = t[j];
            // An escaped character cannot close anything, so both bytes are skipped. j may land
            // one past e, which the loop test catches.
            if (b == '\\') {
                j += 2;
                continue;
            }
            // A code span is jumped over whole, so a star between backticks is no partner. A
            // backtick without a second one is stepped over like any other character.
            if (b == '`') {
                const char *k = static_cast<const char *>(memchr(t + j + 1, '`', static_cast<size_t>(e - j - 1)));
                j = k ? static_cast<uint64_t>(k - t) + 1 : j + 1;
                continue;
            }
            if (b == c) {
                uint64_t k = j;
                while (k < e && t[k] == c)
                    k++;
                // The run must be exactly n long: "**" does not close a single "*", and the search
                // goes on behind it.
                if (k - j == n && md_ansi_can_close(t, s, e, j, k))
                    return true;
                j = k;
                continue;
            }
            j++;
        }
        // Only a walk that reached the end makes its stamp count as failed. Marks left by a
        // successful walk carry another stamp, so the test at the top does not trust them.
        if (f.visited) {
            f.failed = stamp;
            f.from = q;
        }
        return false;
    }
};

} // namespace

const MdStyle *md_style_color(void)
{
    return &k_color;
}

// Bytes of 0x80 and above fall through to 2, so the parts of a multi-byte UTF-8 character count
// like letters in the emphasis rules.
int md_ansi_char_class(int c)
{
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r')
        return 0;
    if ((c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
        (c >= 0x7B && c <= 0x7E))
        return 1;
    return 2;
}

int md_ansi_can_close(const char *text, uint64_t start, uint64_t end, uint64_t run_start,
                      uint64_t run_end)
{
    int before = class_at(text, start, end, run_start, true);
    int after = class_at(text, start, end, run_end, false);
    if (before == 0)
        return 0;
    // With a letter right behind it, a run closes only if it is made of stars and also has a
    // letter before it: "*a*b" closes after a, "_a_b" and "*(a)*b" do not.
    if (after == 2 && (before != 2 || text[run_start] != '*'))
        return 0;
    return 1;
}

// Renders one range in a single forward pass. Styles opened in it are also ended in it, so callers
// can write their own text right behind it.
int md_ansi_inline(MdOut *o, const MdStyle *st, const char *t, uint64_t len, uint64_t s,
                   uint64_t e)
{
    if (e > len)
        e = len;
    const unsigned char *u = reinterpret_cast<const unsigned char *>(t);
    // The opening character is kept, not just a flag, because a run of "_" must not close what "*"
    // opened.
    char bold = 0, italic = 0; // the character that opened each style
    bool strike = false, formula = false;
    LinkScan links{};
    Partners partners;
    partners.s = s;
    partners.e = e;
    uint64_t i = s;
    while (i < e) {
        i = md_copy_text(o, t, i, e, k_inline.special);
        if (i >= e)
            break;
        unsigned char c = u[i];
        switch (c) {
        case '*':
        case '_': {
            uint64_t q = i;
            while (q < e && t[q] == static_cast<char>(c))
                q++;
            uint64_t n = q - i;
            char ch = static_cast<char>(c);
            // The length of the run and the styles already open choose the action. Inside bold
            // opened by "**", a single "*" opens italic, another "**" closes, and "***" is text.
            // With both open by the same character, "***" closes both.
            enum { TEXT, OPEN, CLOSE } act = TEXT;
            if (n >= 4)
                act = TEXT;
            else if (!bold && !italic)
                act = OPEN;
            else if (bold && !italic)
                act = (ch == bold && n == 2) ? CLOSE : n == 1 ? OPEN : TEXT;
            else if (bold && italic)
                act = (ch == bold && n == 2) || (ch == bold && n == 3 && italic == bold) ||
                              (ch == italic && n == 1)
                          ? CLOSE
                          : TEXT;
            else
                act = (ch == italic && n == 1) ? CLOSE : n == 2 ? OPEN : TEXT;
            if (act == OPEN) {
                // Without a partner the run is printed as typed and no style changes, so a lone
                // star in "a *b" stays a star.
                if (can_open(t, s, e, i, q) && partners.find(t, q, ch, n)) {
                    // Two or three markers mean bold, one or three mean italic. For "***" bold
                    // goes first, and the closing branch ends italic first, so the two stay
                    // nested.
                    if (n >= 2) {
                        slot(o, st, MD_STYLE_BOLD_ON);
                        bold = ch;
                    }
                    if (n != 2) {
                        slot(o, st, MD_STYLE_ITALIC_ON);
                        italic = ch;
                    }
                } else {
                    raw(o, t, i, q);
                }
            } else if (act == CLOSE) {
                // The chosen action is still checked against the neighbours: a "**" with a blank
                // before it is printed and bold stays on.
                if (md_ansi_can_close(t, s, e, i, q)) {
                    if (n != 2) {
                        slot(o, st, MD_STYLE_ITALIC_OFF);
                        italic = 0;
                    }
                    if (n >= 2) {
                        slot(o, st, MD_STYLE_BOLD_OFF);
                        bold = 0;
                    }
                } else {
                    raw(o, t, i, q);
                }
            } else {
                raw(o, t, i, q);
            }
            i = q;
            break;
        }
        case '`': {
            // What lies between the backticks is copied raw, so neither escapes nor emphasis work
            // there.
            const char *k = i + 1 < e ? static_cast<const char *>(memchr(t + i + 1, '`', static_cast<size_t>(e - i - 1))) : nullptr;
            if (k) {
                uint64_t q = static_cast<uint64_t>(k - t);
                slot(o, st, MD_STYLE_CODE_ON);
                raw(o, t, i + 1, q);
                slot(o, st, MD_STYLE_CODE_OFF);
                i = q + 1;
            } else {
                md_out_putc(o, '`');
                i++;
            }
            break;
        }
        case '~':
            if (i + 1 < e && t[i + 1] == '~') {
                // Strike is a plain toggle without a search for a partner, so an unclosed "~~"
                // runs to the end of the range and is ended there.
                slot(o, st, strike ? MD_STYLE_STRIKE_OFF : MD_STYLE_STRIKE_ON);
                strike = !strike;
                i += 2;
            } else {
                md_out_putc(o, '~');
                i++;
            }
            break;
        case '$':
            if (i + 1 < e && t[i + 1] == '$') {
                // Both "$$" pairs are kept in the output, hence q + 2. Without a closing pair the
                // formula takes the rest of the range.
                uint64_t q = md_find_pair(t, i + 2, e, '$');
                uint64_t end = q < e ? q + 2 : e;
                slot(o, st, MD_STYLE_FORMULA_ON);
                raw(o, t, i, end);
                slot(o, st, MD_STYLE_FORMULA_OFF);
                i = end;
            } else {
                slot(o, st, MD_STYLE_FORMULA_ON);
                md_out_putc(o, '$');
                // A single "$" without a partner styles everything behind it, so in "costs $5" the
                // "$5" is shown as a formula. The formula flag then leaves the off string to the
                // end of the method.
                const char *k = i + 1 < e ? static_cast<const char *>(memchr(t + i + 1, '$', static_cast<size_t>(e - i - 1))) : nullptr;
                if (k) {
                    uint64_t q = static_cast<uint64_t>(k - t);
                    raw(o, t, i + 1, q + 1);
                    slot(o, st, MD_STYLE_FORMULA_OFF);
                    i = q + 1;
                } else {
                    raw(o, t, i + 1, e);
                    formula = true;
                    i = e;
                }
            }
            break;
        case '\\':
            // The backslash is dropped and the next character written without being interpreted:
            // "\*" prints "*". Before a letter the backslash stays.
            if (i + 1 < e && ascii_punct(u[i + 1])) {
                md_out_putc(o, t[i + 1]);
                i += 2;
            } else {
                md_out_putc(o, '\\');
                i++;
            }
            break;
        case '[':
        case '!': {
            uint64_t q = 0;
            if (c == '[')
                q = ansi_link(o, st, t, i, e, 0, links);
            else if (i + 1 < e && t[i + 1] == '[')
                q = ansi_link(o, st, t, i, e, 1, links);
            // On failure just this one character is printed, so markers inside the would-be label
            // are still interpreted.
            if (q) {
                i = q;
            } else {
                md_out_putc(o, c);
                i++;
            }
            break;
        }
        default:
            md_out_putc(o, c);
            i++;
            break;
        }
        if (o->overflow)
            return -1;
    }
    // Whatever is still on is ended here, so that it does not colour the lines that follow.
    if (bold)
        slot(o, st, MD_STYLE_BOLD_OFF);
    if (italic)
        slot(o, st, MD_STYLE_ITALIC_OFF);
    if (strike)
        slot(o, st, MD_STYLE_STRIKE_OFF);
    if (formula)
        slot(o, st, MD_STYLE_FORMULA_OFF);
    return o->overflow ? -1 : 0;
}

// The number of cells comes from the header, whatever the row holds: with cols 3, "|a|b|" writes
// a, b and an empty cell, and surplus cells are dropped. Cells are cut out before inline parsing,
// so each one begins and ends its own styles.
int md_ansi_table_row(MdOut *o, const MdStyle *st, const char *t, uint64_t len, uint64_t s,
                      uint64_t e, int cols, int header)
{
    if (cols < 1) {
        lit(o, "\n");
        return o->overflow ? -1 : 0;
    }
    uint64_t p = s;
    while (p < e && blank(static_cast<unsigned char>(t[p])))
        p++;
    if (p < e && t[p] == '|')
        p++;
    for (int c = 0; c < cols; c++) {
        uint64_t cs = p;
        while (p < e && t[p] != '|')
            p++;
        uint64_t ce = p;
        while (cs < ce && t[cs] == ' ')
            cs++;
        while (ce > cs && t[ce - 1] == ' ')
            ce--;
        if (c > 0)
            slot(o, st, MD_STYLE_CELL_SEP);
        if (header)
            slot(o, st, MD_STYLE_TH_ON);
        md_ansi_inline(o, st, t, len, cs, ce);
        if (header)
            slot(o, st, MD_STYLE_TH_OFF);
        // Steps over the "|". At the end of the row p stays at e, which makes the remaining cells
        // empty.
        if (p < e)
            p++;
    }
    lit(o, "\n");
    return o->overflow ? -1 : 0;
}

int md_render_ansi(MdOut *o, const char *t, uint64_t len, const MdStyle *st)
{
    // A null text is accepted when len is 0; the style may be null too.
    if (!o || (!t && len))
        return -1;
    o->text = t;
    o->text_len = len;
    md_out_begin(o);
    MdLines *idx = o->lines;
    // The line end of a paragraph line is held back when the next line classifies as a paragraph
    // as well. That next line may turn out to be a table header, so every branch that can follow
    // has to write the owed line end before its own output.
    bool owed = false;  // a paragraph line was written without its line end
    int counter = 0;    // the current ordered list's number
    bool in_ol = false;
    uint64_t p = 0;
    MdNext pipe_scan{};   // see the HTML renderer: lines are walked once for "|"
    while (p < len && !o->overflow) {
        uint64_t e = md_line_end(idx, t, len, p);
        uint64_t nx = md_next_line(idx, t, len, p);
        if (md_blank_line(t, p, e)) {
            if (owed)
                lit(o, "\n");
            owed = false;
            lit(o, "\n");
            // After a blank line, an ordered item without a usable number counts from 1 again.
            counter = 0;
            in_ol = false;
            p = nx;
            continue;
        }
        // A table needs a second line, so a line without a line feed cannot start one. The search
        // for "|" comes before the costlier column count and delimiter test.
        if (e < len && t[e] == '\n' && md_next_byte(&pipe_scan, t, p, e, '|') < e) {
            int pipe = 0;
            int cols = md_table_columns(t, p, e, &pipe);
            uint64_t ne = md_line_end(idx, t, len, nx);
            if (pipe && md_is_table_delim(t, nx, ne)) {
                if (owed)
                    lit(o, "\n");
                owed = false;
                md_ansi_table_row(o, st, t, len, p, e, cols, 1);
                // The delimiter row itself is not printed, so the body starts behind it. The line
                // that ends the body is not consumed and is read again as an ordinary line.
                uint64_t q = md_next_line(idx, t, len, nx);
                while (q < len) {
                    uint64_t qe = md_line_end(idx, t, len, q);
                    if (md_blank_line(t, q, qe) || !md_has_byte(t, q, qe, '|') ||
                        md_is_table_delim(t, q, qe))
                        break;
                    md_ansi_table_row(o, st, t, len, q, qe, cols, 0);
                    q = md_next_line(idx, t, len, q);
                }
                lit(o, "\n");
                p = q;
                continue;
            }
        }
        MdLine ln;
        md_line_classify(&ln, o, t, len, p, e);
        if (owed && ln.kind != MD_LINE_QUOTE && ln.kind != MD_LINE_BULLET &&
            ln.kind != MD_LINE_ORDERED) {
            lit(o, "\n");
            owed = false;
        }
        switch (ln.kind) {
        case MD_LINE_FENCE: {
            slot(o, st, MD_STYLE_BLOCK_ON);
            uint64_t q = nx;
            while (q < len) {
                uint64_t qe = md_line_end(idx, t, len, q);
                uint64_t qn = md_next_line(idx, t, len, q);
                int32_t run = 0;
                uint8_t ch = 0;
                // A closing fence uses the same character, is at least as long as the opening one
                // and has nothing behind it. A block opened with four backticks is thus not ended
                // by three, and a line with an info word is content. Without a closing line the
                // block runs to the end of the text.
                if (md_fence_open(t, q, qe, &run, &ch) && ch == ln.fence_char &&
                    run >= ln.fence_len) {
                    uint64_t is, ie;
                    md_fence_info(t, q, qe, &is, &ie);
                    if (is == ie) {
                        q = qn;
                        break;
                    }
                }
                lit(o, "  ");
                raw(o, t, q, qe);
                lit(o, "\n");
                q = qn;
            }
            slot(o, st, MD_STYLE_BLOCK_OFF);
            lit(o, "\n");
            p = q;
            break;
        }
        case MD_LINE_HEADING: {
            // The clamp keeps the slot index within 2 to 7, the six heading styles.
            int level = ln.level < 1 ? 1 : ln.level > 6 ? 6 : ln.level;
            slot(o, st, MD_STYLE_HEADING + level);
            md_ansi_inline(o, st, t, len, ln.start, ln.end);
            slot(o, st, MD_STYLE_HEADING_END);
            lit(o, "\n");
            if (level <= 2)
                lit(o, "\n");
            p = nx;
            break;
        }
        case MD_LINE_RULE:
            lit(o, "---\n\n");
            p = nx;
            break;
        case MD_LINE_QUOTE:
            slot(o, st, MD_STYLE_QUOTE);
            md_ansi_inline(o, st, t, len, ln.start, ln.end);
            lit(o, "\n");
            p = nx;
            break;
        case MD_LINE_BULLET:
            if (in_ol) {
                counter = 0;
                in_ol = false;
            }
            slot(o, st, MD_STYLE_BULLET);
            if (ln.task == 1)
                lit(o, "[ ] ");
            else if (ln.task == 2)
                lit(o, "[x] ");
            md_ansi_inline(o, st, t, len, ln.start, ln.end);
            slot(o, st, MD_STYLE_BULLET_END);
            lit(o, "\n");
            p = nx;
            break;
        case MD_LINE_ORDERED: {
            int32_t num = 0;
            md_ordered_marker(t, len, p, e, &num, nullptr);
            // A marker that yields zero or less continues from the item before, so after item 3 it
            // becomes 4. Other numbers are kept as given.
            if (num <= 0)
                num = counter + 1;
            counter = num;
            in_ol = true;
            // A positive 32-bit number has at most 10 digits, which with ". " and the NUL needs 13
            // of the 16 bytes.
            char b[16];
            int n = snprintf(b, sizeof b, "%d. ", static_cast<int>(num));
            slot(o, st, MD_STYLE_NUMBER_ON);
            md_out_write(o, b, static_cast<size_t>(n));
            slot(o, st, MD_STYLE_NUMBER_OFF);
            md_ansi_inline(o, st, t, len, ln.start, ln.end);
            lit(o, "\n");
            p = nx;
            break;
        }
        case MD_LINE_MATH:
            slot(o, st, MD_STYLE_FORMULA_ON);
            lit(o, "$$");
            raw(o, t, ln.start, ln.end);
            lit(o, "$$");
            slot(o, st, MD_STYLE_FORMULA_OFF);
            lit(o, "\n");
            p = nx;
            break;
        case MD_LINE_MATH_FENCE: {
            // The search starts behind the opening "$$" and runs to the end of the text, since
            // this formula may span lines.
            uint64_t fs = p + 2;
            uint64_t q = md_find_pair(t, fs, len, '$');
            slot(o, st, MD_STYLE_FORMULA_ON);
            lit(o, "$$");
            raw(o, t, fs, q);
            lit(o, "$$");
            slot(o, st, MD_STYLE_FORMULA_OFF);
            lit(o, "\n");
            if (q >= len) {
                p = len;
            } else {
                // One line feed directly behind the closing pair is swallowed; anything else there
                // is read as the start of a new line.
                p = q + 2;
                if (p < len && t[p] == '\n')
                    p++;
            }
            break;
        }
        default: {
            MdLine h;
            uint64_t after = 0;
            // An underlined heading takes two source lines, so it is tested before the first one
            // is written as a paragraph; after points behind the underline.
            if (md_setext_heading(t, len, idx, p, e, len, 1, &h, &after) == 1) {
                slot(o, st, MD_STYLE_HEADING + h.level);
                md_ansi_inline(o, st, t, len, h.start, h.end);
                slot(o, st, MD_STYLE_HEADING_END);
                lit(o, "\n\n");
                p = after;
                break;
            }
            md_ansi_inline(o, st, t, len, p, e);
            if (nx >= len) {
                lit(o, "\n");
            } else {
                MdLine next;
                md_line_classify(&next, o, t, len, nx, md_line_end(idx, t, len, nx));
                if (next.kind != MD_LINE_PARAGRAPH)
                    lit(o, "\n");
                else
                    owed = true;
            }
            p = nx;
            break;
        }
        }
    }
    if (owed)
        lit(o, "\n");
    md_out_end(o);
    return o->overflow ? -1 : 0;
}

int md_render_ansi_color(MdOut *out, const char *text, uint64_t len)
{
    return md_render_ansi(out, text, len, md_style_color());
}
