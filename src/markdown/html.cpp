/*
 * Renders Markdown as HTML, either whole or in steps while the text is still growing.
 * md_html_blocks runs a Walk from *pos up to limit; open tags, fence, table and formula flags and
 * an already classified next line live in the caller's MdHtmlState, so a later call can resume
 * from the *pos left behind. Block methods hand their content to md_html_inline, which tracks open
 * tags in an MdSpans: the lines of one paragraph share theirs, other blocks use a fresh one. A
 * call that is not final may stop before a line whose meaning depends on text still to come, and a
 * final call closes what is open.
 */
#include "markdown/html.h"

#include <cstring>
#include <initializer_list>

#include "markdown/scan.h"

namespace {

// The result is passed on so that the call can stand in a return or a conditional expression.
// Elsewhere it is dropped, because o->overflow tells the same story later.
template <size_t N>
inline int lit(MdOut *o, const char (&s)[N])
{
    return md_out_write(o, s, N - 1);
}

inline int raw(MdOut *o, const char *t, uint64_t s, uint64_t e)
{
    return e > s ? md_out_write(o, t + s, static_cast<size_t>(e - s)) : 0;
}

inline bool blank(unsigned char c) { return c == ' ' || c == '\t'; }

inline bool ascii_punct(unsigned char c)
{
    return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
           (c >= 0x7B && c <= 0x7E);
}

// The double quote is in the first table only: between tags it has no special meaning, while
// attribute values are written through md_html_escape or md_html_escape_url.
struct EscapeTable {
    uint8_t html[256];   // the four characters md_html_escape rewrites
    uint8_t inline_[256]; // bytes that end a plain run in md_html_inline
    constexpr EscapeTable() : html(), inline_()
    {
        html[static_cast<unsigned char>('"')] = 1;
        html[static_cast<unsigned char>('&')] = 1;
        html[static_cast<unsigned char>('<')] = 1;
        html[static_cast<unsigned char>('>')] = 1;
        for (char c : {'!', '$', '&', '*', '<', '>', '[', '\\', '_', '`', '~'})
            inline_[static_cast<unsigned char>(c)] = 1;
    }
};
constexpr EscapeTable k_tab;

// Characters other than the four pass through unchanged, so backslash escapes can use this as
// well: "\<" becomes "&lt;".
int write_entity(MdOut *o, char c)
{
    switch (c) {
    case '"': return lit(o, "&quot;");
    case '&': return lit(o, "&amp;");
    case '<': return lit(o, "&lt;");
    case '>': return lit(o, "&gt;");
    default: return md_out_putc(o, c);
    }
}

// Next byte at or after s that md_html_escape must rewrite, or e. Whole
// 8-byte words without one are skipped at once.
inline uint64_t next_special(const char *t, uint64_t s, uint64_t e)
{
    const unsigned char *u = reinterpret_cast<const unsigned char *>(t);
    while (s + 8 <= e) {
        uint64_t w;
        // memcpy reads the word at any alignment. Byte order does not matter, because the test
        // asks whether a byte occurs and not where.
        memcpy(&w, u + s, 8);
        // A byte equal to one of the four, found with the zero-byte trick.
        auto has = [w](uint64_t c) {
            // x has a zero byte exactly where w holds c. Subtracting 1 turns that zero into 0xFF,
            // whose top bit survives the mask. A borrow may also flag the byte above a match,
            // which is harmless because the result is only compared with zero.
            uint64_t x = w ^ (0x0101010101010101ULL * c);
            return (x - 0x0101010101010101ULL) & ~x & 0x8080808080808080ULL;
        };
        // The word holds a match somewhere, and the byte loop below finds its place. The same loop
        // handles the last bytes that do not fill a word.
        if (has('"') | has('&') | has('<') | has('>'))
            break;
        s += 8;
    }
    while (s < e && !k_tab.html[u[s]])
        s++;
    return s;
}

// Alternates between copying a clean run and writing one entity: "a<b" goes out as "a", "&lt;" and
// "b".
int md_html_escape(MdOut *o, const char *t, uint64_t s, uint64_t e)
{
    while (s < e) {
        uint64_t r = next_special(t, s, e);
        raw(o, t, s, r);
        if (r >= e)
            break;
        write_entity(o, t[r]);
        s = r + 1;
    }
    return o->overflow ? -1 : 0;
}

// Each byte of 0x80 and above is percent-encoded on its own, so C3 A9 becomes "%C3%A9". A "%" in
// the source is copied, which leaves addresses that are already encoded as they are.
int md_html_escape_url(MdOut *o, const char *t, uint64_t s, uint64_t e)
{
    static const char hex[] = "0123456789ABCDEF";
    // Start of the bytes not yet written. They are copied in one piece when a byte needs
    // rewriting, and the rest after the loop.
    uint64_t run = s;
    for (uint64_t p = s; p < e; p++) {
        unsigned char c = static_cast<unsigned char>(t[p]);
        if (c < 0x80 && !k_tab.html[c])
            continue;
        raw(o, t, run, p);
        if (c >= 0x80) {
            char b[3] = {'%', hex[c >> 4], hex[c & 15]};
            md_out_write(o, b, 3);
        } else {
            write_entity(o, static_cast<char>(c));
        }
        run = p + 1;
    }
    raw(o, t, run, e);
    return o->overflow ? -1 : 0;
}

// The math flag is left alone, because a formula wrote a plain "$" and has no tag to close.
// Clearing the others makes a second call write nothing.
void md_html_close_spans(MdOut *o, MdSpans *sp)
{
    if (sp->strong)
        lit(o, "</strong>");
    if (sp->em)
        lit(o, "</em>");
    if (sp->code)
        lit(o, "</code>");
    if (sp->del)
        lit(o, "</del>");
    sp->strong = sp->em = sp->code = sp->del = 0;
}

bool starts(const char *t, uint64_t p, uint64_t e, const char *s)
{
    // p must not lie behind e, or the unsigned difference would wrap. The length is tested first
    // so that memcmp stays inside the range.
    size_t n = strlen(s);
    return e - p >= n && memcmp(t + p, s, n) == 0;
}

// Look-ups of one md_html_inline range.
struct Scan {
    // One memory per searched byte or set, so that an answer found for "]" is not taken for ">".
    MdNext rbracket, dest_end, gt, quote, term, at_sign, lt;
    uint64_t failed_tail = UINT64_MAX; // a "]" whose "(...)" did not match
};

// Stopping at a byte does not mean accepting it: link_tail still wants a title or ")" behind the
// destination, and autolink wants ">". A line feed or a blank therefore ends the search early and
// makes the match fail.
struct StopSets {
    uint8_t dest_end[256]; // where a bare link destination ends
    uint8_t term[256];     // where an autolink address ends
    constexpr StopSets() : dest_end(), term()
    {
        for (char c : {' ', '\t', '\n', '"', ')'})
            dest_end[static_cast<unsigned char>(c)] = 1;
        for (char c : {'\n', '\r', ' ', '>'})
            term[static_cast<unsigned char>(c)] = 1;
    }
};
constexpr StopSets k_stop;

// The "(destination "title")" after the "]" at te; the offset behind ")" or 0.
uint64_t link_tail(const char *t, uint64_t te, uint64_t e, Scan &sc, uint64_t *ds, uint64_t *de,
                   uint64_t *tts, uint64_t *tte, bool *title)
{
    // Fills in the offsets and writes no output. For [a](u "t") with te at 2, ds..de is 4..5,
    // tts..tte is 7..8 and the result is 10.
    uint64_t q = te + 1;
    if (q >= e || t[q] != '(')
        return 0;
    q++;
    while (q < e && blank(static_cast<unsigned char>(t[q])))
        q++;
    if (q >= e)
        return 0;
    // In angle brackets a destination may hold blanks and ")", because only ">" ends it.
    if (t[q] == '<') {
        *ds = q + 1;
        *de = md_next_byte(&sc.gt, t, *ds, e, '>');
        if (*de >= e)
            return 0;
        q = *de + 1;
    } else {
        *ds = q;
        // A bare destination may be empty: "[a]()" gives ds equal to de and an empty href. It ends
        // at the first ")", without counting nested parentheses.
        q = md_next_in(&sc.dest_end, t, q, e, k_stop.dest_end);
        if (q >= e)
            return 0;
        *de = q;
    }
    while (q < e && blank(static_cast<unsigned char>(t[q])))
        q++;
    if (q >= e)
        return 0;
    *title = false;
    if (t[q] == '"') {
        *tts = q + 1;
        *tte = md_next_byte(&sc.quote, t, *tts, e, '"');
        if (*tte >= e)
            return 0;
        *title = true;
        q = *tte + 1;
        while (q < e && blank(static_cast<unsigned char>(t[q])))
            q++;
        if (q >= e)
            return 0;
    }
    if (t[q] != ')')
        return 0;
    return q + 1;
}

// A link or image at p ("[" or "!"); the offset behind its ")" or 0.
uint64_t md_html_link(MdOut *o, const char *t, uint64_t len, uint64_t p, uint64_t e, int image,
                      Scan &sc)
{
    // All checks come before the first output, so on 0 the caller can print the bracket as text.
    uint64_t b = image ? p + 1 : p;
    uint64_t ts = b + 1;
    if (ts > e)
        return 0;
    // The first "]" ends the label, so in "[a [b](u)" the outer "[" wins and the label is "a [b".
    uint64_t te = md_next_byte(&sc.rbracket, t, ts, e, ']');
    if (te >= e || te == sc.failed_tail)
        return 0;
    uint64_t ds = 0, de = 0, tts = 0, tte = 0;
    bool title = false;
    uint64_t q = link_tail(t, te, e, sc, &ds, &de, &tts, &tte, &title);
    if (!q) {
        // Every later "[" before this "]" ends at it too, and fails the same way.
        sc.failed_tail = te;
        return 0;
    }
    // The alternative text is escaped source, not rendered Markdown, because an attribute cannot
    // hold tags.
    if (image) {
        lit(o, "<img src=\"");
        md_html_escape_url(o, t, ds, de);
        lit(o, "\" alt=\"");
        md_html_escape(o, t, ts, te);
        lit(o, "\"");
        if (title) {
            lit(o, " title=\"");
            md_html_escape(o, t, tts, tte);
            lit(o, "\"");
        }
        lit(o, " />");
    } else {
        lit(o, "<a href=\"");
        md_html_escape_url(o, t, ds, de);
        lit(o, "\"");
        if (title) {
            lit(o, " title=\"");
            md_html_escape(o, t, tts, tte);
            lit(o, "\"");
        }
        lit(o, ">");
        // The label gets its own spans, closed before "</a>", so its emphasis cannot cross the
        // link's border. It contains no "]", so the inner call finds no further bracket link and
        // the recursion stops at this depth.
        MdSpans fresh{};
        md_html_inline(o, t, len, ts, te, &fresh, 1);
        lit(o, "</a>");
    }
    return q;
}

// An autolink at p ("<"); the offset behind its ">" or 0.
uint64_t autolink(MdOut *o, const char *t, uint64_t p, uint64_t e, Scan &sc)
{
    // The count covers all bytes left in the range, from the "<" on, so a short "<a@b>" at the
    // very end stays text.
    if (e - p < 8)
        return 0;
    uint64_t a = p + 1;
    bool scheme = starts(t, a, e, "http://") || starts(t, a, e, "https://") ||
                  starts(t, a, e, "mailto:") || starts(t, a, e, "ftp://");
    uint64_t q = md_next_in(&sc.term, t, a, e, k_stop.term);
    // The address must reach ">" without a blank or a line end and must not be empty, so "<>" is
    // text.
    if (q >= e || t[q] != '>' || q == a)
        return 0;
    // Without a known scheme it must look like an e-mail address: an "@" before the ">" and no
    // further "<" in between. "<me@host>" becomes a mailto link, "<b>" does not.
    if (!scheme && (md_next_byte(&sc.at_sign, t, a, e, '@') >= q || md_next_byte(&sc.lt, t, a, e, '<') < q))
        return 0;
    lit(o, "<a href=\"");
    if (!scheme)
        lit(o, "mailto:"); // an e-mail address needs its scheme to be a link
    md_html_escape_url(o, t, a, q);
    lit(o, "\">");
    md_html_escape(o, t, a, q);
    lit(o, "</a>");
    return q + 1;
}

} // namespace

// Markers toggle tags as they come, without a search for a partner. The open ones are kept in sp,
// so with close 0 a "**" can open on one line and close in the call for the next.
int md_html_inline(MdOut *o, const char *t, uint64_t len, uint64_t s, uint64_t e, MdSpans *sp,
                   int close)
{
    if (e > len)
        e = len;
    uint64_t i = s;
    const unsigned char *u = reinterpret_cast<const unsigned char *>(t);
    Scan sc{};
    while (i < e) {
        // Inside a code span or a formula nothing but the closing character counts, and the rest
        // is escaped as it stands. If that character is missing, the flag stays set and the next
        // call with the same sp goes on here.
        if (sp->math || sp->code) {
            char stop = sp->math ? '$' : '`';
            const char *d = static_cast<const char *>(memchr(t + i, stop, static_cast<size_t>(e - i)));
            if (!d) {
                md_html_escape(o, t, i, e);
                i = e;
                break;
            }
            uint64_t q = static_cast<uint64_t>(d - t);
            md_html_escape(o, t, i, q);
            if (sp->math) {
                // The "$" signs remain in the output on both sides of the formula.
                md_out_putc(o, '$');
                sp->math = 0;
            } else {
                lit(o, "</code>");
                sp->code = 0;
            }
            i = q + 1;
            continue;
        }
        i = md_copy_text(o, t, i, e, k_tab.inline_);
        if (i >= e)
            break;
        unsigned char c = u[i];
        switch (c) {
        case '`':
            lit(o, "<code>");
            sp->code = 1;
            i++;
            break;
        case '$':
            if (i + 1 == e) {
                md_out_putc(o, '$');
                sp->math = 1;
                i++;
            } else if (t[i + 1] == '$') {
                // A "$$" formula is copied in one go with both its pairs, or up to e when the
                // second one is missing. No flag is set, so it does not carry over to the next
                // call.
                uint64_t q = md_find_pair(t, i + 2, e, '$');
                uint64_t end = q < e ? q + 2 : e;
                md_html_escape(o, t, i, end);
                i = end;
            } else {
                md_out_putc(o, '$');
                sp->math = 1;
                i++;
            }
            break;
        case '*':
            // The pair is tested before the single star, otherwise "**" would open and close em.
            // Inside strong a single "*" is plain text, while "_" below still toggles em there.
            if (i + 1 < e && t[i + 1] == '*') {
                sp->strong ? lit(o, "</strong>") : lit(o, "<strong>");
                sp->strong ^= 1;
                i += 2;
            } else if (sp->strong) {
                md_out_putc(o, '*');
                i++;
            } else {
                sp->em ? lit(o, "</em>") : lit(o, "<em>");
                sp->em ^= 1;
                i++;
            }
            break;
        case '_':
            if (i + 1 < e && t[i + 1] == '_') {
                sp->strong ? lit(o, "</strong>") : lit(o, "<strong>");
                sp->strong ^= 1;
                i += 2;
            } else {
                sp->em ? lit(o, "</em>") : lit(o, "<em>");
                sp->em ^= 1;
                i++;
            }
            break;
        case '~':
            if (i + 1 < e && t[i + 1] == '~') {
                sp->del ? lit(o, "</del>") : lit(o, "<del>");
                sp->del ^= 1;
                i += 2;
            } else {
                md_out_putc(o, '~');
                i++;
            }
            break;
        case '\\':
            // write_entity is needed because the escaped character may itself be "<" or "&".
            if (i + 1 < e && ascii_punct(u[i + 1])) {
                write_entity(o, t[i + 1]);
                i += 2;
            } else {
                md_out_putc(o, '\\');
                i++;
            }
            break;
        case '[': {
            uint64_t q = md_html_link(o, t, len, i, e, 0, sc);
            if (q) {
                i = q;
            } else {
                md_out_putc(o, '[');
                i++;
            }
            break;
        }
        case '!': {
            uint64_t q = (i + 1 < e && t[i + 1] == '[') ? md_html_link(o, t, len, i, e, 1, sc) : 0;
            if (q) {
                i = q;
            } else {
                md_out_putc(o, '!');
                i++;
            }
            break;
        }
        case '<': {
            // A "<" that starts no autolink is written as an entity, so HTML tags in the source
            // show up as text.
            uint64_t q = autolink(o, t, i, e, sc);
            if (q) {
                i = q;
            } else {
                lit(o, "&lt;");
                i++;
            }
            break;
        }
        case '>':
            lit(o, "&gt;");
            i++;
            break;
        case '&':
            lit(o, "&amp;");
            i++;
            break;
        default:
            md_out_putc(o, c);
            i++;
            break;
        }
        if (o->overflow)
            return -1;
    }
    // With close 0 the tags stay open and the caller has to close them, as close_para and
    // close_blocks do.
    if (close)
        md_html_close_spans(o, sp);
    return o->overflow ? -1 : 0;
}

namespace {

// One block walk over a text; the state is the caller's.
struct Walk {
    MdOut *o;
    MdHtmlState *st;
    const char *t;
    uint64_t len;
    // Blocks are consumed up to limit, but bytes between limit and len may be read, for instance
    // to see whether a line is complete.
    uint64_t limit;
    // Nonzero means that no more text follows: a line without a line feed then counts as complete,
    // and nothing is put off.
    int final;

    uint64_t line_end(uint64_t p) const { return md_line_end(o->lines, t, len, p); }
    uint64_t next_line(uint64_t p) const { return md_next_line(o->lines, t, len, p); }
    bool fail() const { return o->overflow != 0; }

    // At most one of the two lists is open, because an item of one kind closes the list of the
    // other kind before it opens its own.
    void close_lists()
    {
        if (st->in_ul)
            lit(o, "</ul>\n");
        if (st->in_ol)
            lit(o, "</ol>\n");
        st->in_ul = st->in_ol = 0;
    }

    // Closes from the inside out, with the inline tags before "</p>". Tables, fences and formulas
    // end in their own methods. last_break is not reset here, so callers do that themselves.
    void close_blocks()
    {
        close_lists();
        if (st->in_para) {
            md_html_close_spans(o, &st->spans);
            lit(o, "</p>\n");
        }
        if (st->in_quote)
            lit(o, "</blockquote>\n");
        st->in_para = st->in_quote = 0;
        // This also drops the math flag, which md_html_close_spans leaves set, so an unclosed "$"
        // does not reach the next paragraph.
        st->spans = MdSpans{};
    }

    // Writes "</p>" without a test, so it may be called only while in_para is set. An open quote
    // is not touched.
    void close_para()
    {
        md_html_close_spans(o, &st->spans);
        lit(o, "</p>\n");
        st->in_para = 0;
        st->spans = MdSpans{};
    }

    // Tags left open in a heading, cell, quote line or list item end with it and do not mix with
    // the spans of a paragraph.
    void inline_fresh(uint64_t s, uint64_t e)
    {
        MdSpans fresh{};
        md_html_inline(o, t, len, s, e, &fresh, 1);
    }

    void cell(uint64_t s, uint64_t e)
    {
        while (s < e && t[s] == ' ')
            s++;
        while (e > s && t[e - 1] == ' ')
            e--;
        if (s < e)
            inline_fresh(s, e);
    }

    // Writes exactly cols cells, so the body keeps the header's width: with cols 2, "|a|b|c|"
    // loses c, and "|a|" gets an empty second cell.
    void table_row(uint64_t s, uint64_t e, uint32_t cols, bool header)
    {
        lit(o, "<tr>");
        uint64_t p = s;
        while (p < e && blank(static_cast<unsigned char>(t[p])))
            p++;
        if (p < e && t[p] == '|')
            p++;
        for (uint32_t c = 0; c < cols; c++) {
            uint64_t cs = p;
            while (p < e && t[p] != '|')
                p++;
            header ? lit(o, "<th>") : lit(o, "<td>");
            cell(cs, p);
            header ? lit(o, "</th>") : lit(o, "</td>");
            if (p < e)
                p++;
        }
        lit(o, "</tr>\n");
    }

    // -1 overflow, 0 the table ended (p at the line that ended it), 1 waiting.
    int table_body(uint64_t *pos)
    {
        uint64_t p = *pos;
        while (p < limit) {
            uint64_t e = line_end(p);
            // The line that ends the table is not consumed; *pos points to it and run reads it as
            // an ordinary line.
            if (md_blank_line(t, p, e) || !md_has_byte(t, p, e, '|') || md_is_table_delim(t, p, e)) {
                lit(o, "</tbody>\n</table>\n");
                st->in_table = 0;
                st->table_cols = 0;
                *pos = p;
                return fail() ? -1 : 0;
            }
            // A row is written once its line feed lies inside the limit. Until then *pos stays at
            // its start, so a later call renders the whole row and no half row goes out.
            if (!(final || (e < len && t[e] == '\n' && e < limit))) {
                *pos = p;
                return 1;
            }
            table_row(p, e, st->table_cols, false);
            p = next_line(p);
            if (fail())
                return -1;
        }
        *pos = p;
        // Also reached in a final call when the text ends inside the table. The end tags are then
        // left to run.
        return 1;
    }

    // -1 overflow, 0 closed, 1 open at the limit.
    int fence(uint64_t *pos, const MdLine *open)
    {
        uint64_t p = *pos;
        // With open set, the opening line is written and skipped; a null open resumes a block
        // begun by an earlier call.
        if (open) {
            lit(o, "<pre><code");
            if (open->info_end > open->info_start) {
                uint64_t w = open->info_start;
                // Just the first word of the info text names the language: "cpp main" gives the
                // class "language-cpp".
                while (w < open->info_end && !blank(static_cast<unsigned char>(t[w])))
                    w++;
                lit(o, " class=\"language-");
                md_html_escape(o, t, open->info_start, w);
                lit(o, "\"");
            }
            lit(o, ">");
            st->in_fence = 1;
            // The closing line may come in a later call, when the opening line is no longer at
            // hand, so its length and character are kept in the state.
            st->fence_len = open->fence_len;
            st->fence_char = open->fence_char;
            p = next_line(p);
        }
        while (p < limit) {
            uint64_t e = line_end(p);
            uint64_t nx = next_line(p);
            int32_t run = 0;
            uint8_t ch = 0;
            if (md_fence_open(t, p, e, &run, &ch) && ch == st->fence_char && run >= st->fence_len) {
                uint64_t is, ie;
                md_fence_info(t, p, e, &is, &ie);
                // Text behind the run makes the line content, even if the run itself would be long
                // enough.
                if (is == ie) {
                    lit(o, "</code></pre>\n");
                    st->in_fence = 0;
                    *pos = nx;
                    return fail() ? -1 : 0;
                }
            }
            md_html_escape(o, t, p, e);
            // A last line without a line feed gets none here either.
            if (e < len)
                md_out_putc(o, '\n');
            p = nx;
            if (fail())
                return -1;
        }
        *pos = p;
        if (final) {
            lit(o, "</code></pre>\n");
            st->in_fence = 0;
            return fail() ? -1 : 0;
        }
        return 1;
    }

    int math_block(uint64_t *pos, bool open)
    {
        uint64_t p = *pos;
        // Only the call that opens the formula skips the two "$"; a resumed one is already behind
        // them.
        if (open) {
            lit(o, "<p>$$");
            st->in_math = 1;
            p += 2;
        }
        uint64_t q = md_find_pair(t, p, limit, '$');
        if (q < limit) {
            md_html_escape(o, t, p, q);
            lit(o, "$$</p>\n");
            st->in_math = 0;
            p = q + 2;
            if (p < len && t[p] == '\n')
                p++;
            *pos = p;
            return fail() ? -1 : 0;
        }
        // The text so far is written although the closing pair has not come. in_math stays set, so
        // the next call continues from limit.
        if (p < limit) {
            md_html_escape(o, t, p, limit);
            p = limit;
        }
        *pos = p;
        if (final) {
            lit(o, "$$</p>\n");
            st->in_math = 0;
            return fail() ? -1 : 0;
        }
        return fail() ? -1 : 1;
    }

    // The first non-blank line at or after nb_from is nb_at (limit: none), so
    // a run of blank lines is walked once, not once per blank line.
    uint64_t nb_from = UINT64_MAX;
    uint64_t nb_at = 0;

    bool next_is_list_item(uint64_t p)
    {
        uint64_t q = p;
        // Example: blank lines at 11 and 12 with an item at 13. The call for 11 stores the range
        // 11 to 13, and the calls for 12 and 13 jump straight to 13. The start value of nb_from
        // makes the first call miss.
        if (nb_from <= p && p <= nb_at) {
            q = nb_at;
        } else {
            while (q < limit) {
                uint64_t e = line_end(q);
                if (!md_blank_line(t, q, e))
                    break;
                q = next_line(q);
            }
            nb_from = p;
            nb_at = q;
        }
        if (q >= limit)
            return false;
        MdLine l;
        md_line_classify(&l, o, t, len, q, line_end(q));
        return l.kind == MD_LINE_BULLET || l.kind == MD_LINE_ORDERED;
    }

    // STOP means that the caller must come back with more text, from the offset left in *pos.
    enum Step { GO_ON, STOP, OVERFLOW };

    // The table test for a line holding "|": STOP, GO_ON with *pos moved
    // past the table, or GO_ON with *handled false when it is no table.
    Step table_test(uint64_t *pos, uint64_t e, bool *handled)
    {
        *handled = false;
        uint64_t p = *pos;
        // The next line decides whether this is a table header. If there is none yet, the line
        // waits; in a final call it is no table.
        if (e >= len || e + 1 >= len)
            return final ? GO_ON : STOP;
        uint64_t nx = e + 1;
        if (!final && nx >= limit)
            return STOP;
        uint64_t ne = line_end(nx);
        if (!md_is_table_delim(t, nx, ne))
            return GO_ON;
        // A delimiter row without its line end could still grow into something else, so it counts
        // only once that end is known or the text is final.
        if (!(ne < limit || (ne < len && t[ne] == '\n') || final))
            return STOP;
        close_blocks();
        // The header line may have been classified ahead as a paragraph; that result must not be
        // used again.
        st->has_pending = 0;
        st->last_break = 0;
        lit(o, "<table>\n<thead>\n");
        int cols = md_table_columns(t, p, e, nullptr);
        table_row(p, e, static_cast<uint32_t>(cols), true);
        lit(o, "</thead>\n<tbody>\n");
        // The column count goes into the state because rows that arrive in later calls need it
        // too.
        st->in_table = 1;
        st->table_cols = static_cast<uint32_t>(cols);
        uint64_t b = next_line(nx);
        int r = table_body(&b);
        *pos = b;
        *handled = true;
        if (r < 0)
            return OVERFLOW;
        if (r == 1 && !final)
            return STOP;
        return GO_ON;
    }

    void heading(int level, uint64_t s, uint64_t e)
    {
        static const char open[][5] = {"<h1>", "<h2>", "<h3>", "<h4>", "<h5>", "<h6>"};
        static const char shut[][7] = {"</h1>\n", "</h2>\n", "</h3>\n", "</h4>\n", "</h5>\n", "</h6>\n"};
        // The level indexes both arrays. The lengths 4 and 6 are those of "<h1>" and of "</h1>"
        // with its line feed, without the NUL.
        if (level < 1)
            level = 1;
        if (level > 6)
            level = 6;
        md_out_write(o, open[level - 1], 4);
        inline_fresh(s, e);
        md_out_write(o, shut[level - 1], 6);
    }

    // Renders one paragraph-kind line at *pos.
    Step paragraph(uint64_t *pos, uint64_t e)
    {
        uint64_t p = *pos;
        MdLine h;
        uint64_t after = 0;
        // A negative result means that the line below, a possible underline, cannot be judged yet,
        // so nothing is written and the line is read again later.
        int sr = md_setext_heading(t, len, o->lines, p, e, limit, final, &h, &after);
        if (sr < 0)
            return STOP;
        if (sr == 1) {
            close_blocks();
            st->has_pending = 0;
            st->last_break = 0;
            heading(h.level, h.start, h.end);
            *pos = after;
            return fail() ? OVERFLOW : GO_ON;
        }
        uint64_t re = e;
        // The carriage return of a CRLF line end goes first, otherwise it would hide a hard break
        // marker in front of it.
        if (re > p && t[re - 1] == '\r')
            re--;
        bool hard = false;
        if (re > p && t[re - 1] == '\\') {
            re--;
            hard = true;
        } else if (re >= p + 2 && t[re - 1] == ' ' && t[re - 2] == ' ') {
            // Exactly two spaces are taken off, so of three trailing spaces one stays in the text.
            re -= 2;
            hard = true;
        }
        // A plain line ends an open quote; it is not taken as a continuation of it.
        if (st->in_quote) {
            lit(o, "</blockquote>\n");
            st->in_quote = 0;
        }
        close_lists();
        if (!st->in_para) {
            lit(o, "<p>");
            // The lines of a paragraph are joined by a line feed, except after a hard break, whose
            // "<br />" has already written one.
            st->in_para = 1;
        } else if (!st->last_break) {
            md_out_putc(o, '\n');
        }
        // All lines of the paragraph share these spans and close is 0, so bold opened on one line
        // can end on the next.
        md_html_inline(o, t, len, p, re, &st->spans, 0);
        if (hard) {
            lit(o, "<br />\n");
            st->last_break = 1;
        } else {
            st->last_break = 0;
        }
        uint64_t nx = next_line(p);
        // The next line is classified now to learn whether the paragraph ends, and the result is
        // stored so that run need not classify it again. If no next line is in reach and the call
        // is not final, the paragraph stays open for the next call.
        if (nx < limit) {
            uint64_t ne = line_end(nx);
            md_line_classify(&st->pending, o, t, len, nx, ne);
            st->has_pending = 1;
            st->pending_start = nx;
            st->pending_end = ne;
            if (st->pending.kind != MD_LINE_PARAGRAPH && st->in_para)
                close_para();
        } else if (final && st->in_para) {
            close_para();
        }
        *pos = nx;
        return fail() ? OVERFLOW : GO_ON;
    }

    int run(uint64_t *pos)
    {
        uint64_t p = *pos;
        // Blocks left open by the last call come first, because their lines must not be classified
        // as ordinary Markdown.
        if (st->in_fence) {
            int r = fence(&p, nullptr);
            if (r < 0)
                return -1;
            if (r == 1) {
                *pos = p;
                return 0;
            }
        }
        if (st->in_math) {
            int r = math_block(&p, false);
            if (r < 0)
                return -1;
            if (r == 1) {
                *pos = p;
                return 0;
            }
        }
        if (st->in_table) {
            int r = table_body(&p);
            if (r < 0)
                return -1;
            if (r == 1 && !final) {
                *pos = p;
                return 0;
            }
        }
        // Blocks that end inside a line ($$ $$) step along it: the pipe
        // search is remembered so the rest of the line is not walked again.
        MdNext pipe_scan{};
        while (p < limit) {
            uint64_t e = line_end(p);
            // A stored classification is valid just for the line starting at pending_start; for
            // another line it is dropped. Even a pending line still goes through the table test
            // below.
            bool use_pending = st->has_pending && st->pending_start == p;
            if (!use_pending)
                st->has_pending = 0;
            MdLine ln{};
            bool classified = false;
            if (!use_pending && md_blank_line(t, p, e)) {
                ln.kind = MD_LINE_BLANK;
                classified = true;
            } else if (md_next_byte(&pipe_scan, t, p, e, '|') < e) {
                bool handled = false;
                Step s = table_test(&p, e, &handled);
                if (s == OVERFLOW)
                    return -1;
                if (s == STOP) {
                    *pos = p;
                    return fail() ? -1 : 0;
                }
                if (handled)
                    continue;
            }
            if (!classified) {
                if (use_pending) {
                    ln = st->pending;
                    st->has_pending = 0;
                } else {
                    md_line_classify(&ln, o, t, len, p, e);
                }
            }
            switch (ln.kind) {
            case MD_LINE_BLANK: {
                uint64_t nx = next_line(p);
                if (!(!final && (st->in_ul || st->in_ol) && next_is_list_item(nx))) {
                    close_blocks();
                    st->last_break = 0;
                }
                p = nx;
                break;
            }
            case MD_LINE_FENCE: {
                close_blocks();
                st->last_break = 0;
                // p still points to the opening line, which fence writes and skips. On 1 the state
                // holds the open block, and the next call resumes it at the top of run.
                int r = fence(&p, &ln);
                if (r < 0)
                    return -1;
                if (r == 1) {
                    *pos = p;
                    return 0;
                }
                break;
            }
            case MD_LINE_HEADING:
                close_blocks();
                st->last_break = 0;
                heading(ln.level, ln.start, ln.end);
                p = next_line(p);
                break;
            case MD_LINE_RULE:
                close_blocks();
                st->last_break = 0;
                lit(o, "<hr />\n");
                p = next_line(p);
                break;
            case MD_LINE_QUOTE:
                close_lists();
                st->last_break = 0;
                // Consecutive quote lines share one blockquote, and each becomes a paragraph of
                // its own.
                if (!st->in_quote) {
                    lit(o, "<blockquote>\n");
                    st->in_quote = 1;
                }
                lit(o, "<p>");
                inline_fresh(ln.start, ln.end);
                lit(o, "</p>\n");
                p = next_line(p);
                break;
            case MD_LINE_BULLET:
                st->last_break = 0;
                // A change of marker ends the other list, so bullets after numbered items start a
                // new list.
                if (st->in_ol) {
                    lit(o, "</ol>\n");
                    st->in_ol = 0;
                }
                if (!st->in_ul) {
                    lit(o, "<ul>\n");
                    st->in_ul = 1;
                }
                lit(o, "<li>");
                if (ln.task == 1)
                    lit(o, "<input type=\"checkbox\" disabled=\"\" /> ");
                else if (ln.task == 2)
                    lit(o, "<input type=\"checkbox\" disabled=\"\" checked=\"\" /> ");
                inline_fresh(ln.start, ln.end);
                lit(o, "</li>\n");
                p = next_line(p);
                break;
            case MD_LINE_ORDERED:
                st->last_break = 0;
                if (st->in_ul) {
                    lit(o, "</ul>\n");
                    st->in_ul = 0;
                }
                if (!st->in_ol) {
                    // No start value is written, so the browser counts the items from 1 whatever
                    // numbers the source uses.
                    lit(o, "<ol>\n");
                    st->in_ol = 1;
                }
                lit(o, "<li>");
                inline_fresh(ln.start, ln.end);
                lit(o, "</li>\n");
                p = next_line(p);
                break;
            case MD_LINE_MATH:
                close_blocks();
                st->last_break = 0;
                lit(o, "<p>$$");
                md_html_escape(o, t, ln.start, ln.end);
                lit(o, "$$</p>\n");
                p = next_line(p);
                break;
            case MD_LINE_MATH_FENCE: {
                close_blocks();
                st->last_break = 0;
                int r = math_block(&p, true);
                if (r < 0)
                    return -1;
                if (r == 1) {
                    *pos = p;
                    return 0;
                }
                break;
            }
            default: {
                Step s = paragraph(&p, e);
                if (s == OVERFLOW)
                    return -1;
                // Earlier lines are already written, and *pos keeps the place from which the next
                // call must read.
                if (s == STOP) {
                    *pos = p;
                    return fail() ? -1 : 0;
                }
                break;
            }
            }
            if (fail())
                return -1;
        }
        if (final) {
            // table_body reports 1 at the end of the text even in a final call, so a table that
            // runs to the end is closed here.
            if (st->in_table) {
                lit(o, "</tbody>\n</table>\n");
                st->in_table = 0;
                st->table_cols = 0;
            }
            close_blocks();
        }
        *pos = p;
        return fail() ? -1 : 0;
    }
};

} // namespace

// The state must start zeroed and be handed back unchanged together with *pos from call to call.
// After an overflow *pos may still hold its old value although part of the output was written.
int md_html_blocks(MdOut *out, MdHtmlState *state, const char *text, uint64_t len, uint64_t *pos,
                   uint64_t limit, int final)
{
    if (!out || !state || !pos || (!text && len))
        return -1;
    // A final call takes the whole text whatever limit was given, since nothing may be left
    // waiting.
    if (final || limit > len)
        limit = len;
    Walk w{out, state, text, len, limit, final};
    return w.run(pos);
}

int md_render_html(MdOut *out, const char *text, uint64_t len)
{
    MdHtmlState st;
    // All zero means no open block, no open tag and no pending line.
    memset(&st, 0, sizeof st);
    out->text = text;
    out->text_len = len;
    md_out_begin(out);
    uint64_t pos = 0;
    // One final call over the whole text, so no line waits. md_out_end runs even after a failure,
    // to pair with md_out_begin.
    int r = md_html_blocks(out, &st, text, len, &pos, len, 1);
    md_out_end(out);
    return r < 0 || out->overflow ? -1 : 0;
}
