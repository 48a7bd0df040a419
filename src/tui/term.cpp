/*
 * Sits between the interface and the terminal: it decodes keys and mouse reports, measures and
 * draws text in cells, sets up colours and writes the control sequences curses does not send. Keys
 * must be defined before tui_term_start asks its question, because tui_read_key recognises the
 * answer by its key code and then switches on the extended key reports. Mouse reports met while
 * reading keys go into a queue that tui_mouse_pop empties. Measuring, copying and selecting share
 * one walk over the text, so they agree on columns. The state is kept in plain variables without a
 * lock.
 */
#include "tui/term.h"

// Must stand before curses.h, which uses it to decide whether to declare the wide-character calls
// such as wget_wch and setcchar.
#define NCURSES_WIDECHAR 1
#include <curses.h>

#include "foundation/utf8.h"
#include "tui/keys.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwctype>
#include <climits>
#include <deque>
#include <vector>
#include <wchar.h>

int tui_no_color = 0;
int tui_ascii_mode = 0;
// Read by the welcome screen, which writes plain words in place of the block logo when it is set.
int tui_blocks_missing = 0;

namespace {

// 0 until the terminal answers the query, 1 while the extended key mode is pushed, 2 once it has
// been popped. Since only 0 allows a push, an answer arriving after the restore does not switch it
// on again.
int kitty_sent = 0;
int kitty_reports_defined = 0;
int mouse_mode_on = 0;
int paste_mode_on = 0;
std::deque<TuiMouseEvent> mouse_queue;

// has_colors needs curses to be initialised, and so does everything that calls this.
bool colour_on() { return !tui_no_color && has_colors(); }

void write_out(const char *s)
{
    fputs(s, stdout);
    // These sequences bypass curses, so without the flush they could wait in the stdio buffer.
    fflush(stdout);
}

// Walks a text from column start_col: for each escape sequence (esc set,
// no cells) and each character, f(piece, bytes, ch, col, cells, esc) is
// called; returning false stops the walk.
template <typename F> void walk(const char *t, size_t len, int start_col, F f)
{
    int col = start_col;
    size_t i = 0;
    while (t && i < len) {
        // Escape sequences are tried before characters. One cut off at the end of the text gives 0
        // here, and its ESC is then walked as an ordinary one-cell character.
        size_t n = tui_csi_len(t + i, len - i);
        if (n > 0) {
            if (!f(t + i, n, 0x1bu, col, 0, true))
                return;
            i += n;
            continue;
        }
        uint32_t ch = 0;
        int cl = 1;
        tui_decode_char(t + i, len - i, &ch, &cl);
        // A NUL takes no cells; other control characters take one, matching the '?' that
        // tui_put_glyph draws for them.
        int w = ch == 0 ? 0 : tui_cell_width(ch);
        if (!f(t + i, static_cast<size_t>(cl), ch, col, w, false))
            return;
        col += w;
        i += static_cast<size_t>(cl);
    }
}

// Cells of the longest prefix within max_cells, and its bytes.
int measure(const char *text, size_t len, int max_cells, size_t *fit)
{
    int cells = 0;
    size_t bytes = 0;
    walk(text, len, 0, [&](const char *, size_t n, uint32_t, int, int w, bool) {
        // A two-cell character is not split: with one cell left the walk ends before it. Escape
        // sequences have no cells, so those right after a full row still count towards the bytes.
        if (cells + w > max_cells)
            return false;
        cells += w;
        bytes += n;
        return true;
    });
    if (fit)
        *fit = bytes;
    return cells;
}

// Punctuation common in paths and addresses belongs to the word, so a double click can take
// "src/a.cpp:12" whole.
bool sgr_word_char(uint32_t c)
{
    // strchr also finds the terminator, so 0 has to be ruled out separately.
    if (c < 128 && strchr("_-./:@~%+=?&#$", static_cast<int>(c)) && c != 0)
        return true;
    return iswalnum(static_cast<wint_t>(c)) != 0;
}

void init_pair_fg_bg(short n, short fg, short bg) { init_pair(n, fg, bg); }

void queue_mouse(const TuiMouseEvent &ev)
{
    // No bits means a report with no use here, such as the release of a wheel button.
    if (!ev.bstate)
        return;
    // Beyond 64 waiting events the oldest is dropped, which keeps the queue bounded if nobody
    // reads it.
    if (mouse_queue.size() >= 64)
        mouse_queue.pop_front();
    mouse_queue.push_back(ev);
}

// The button-state bits of a report's button code (press or release).
uint64_t mouse_bits(int b, bool release)
{
    // The low two bits are the button, 32 marks motion and 64 the wheel: 0 is a left press, 32 a
    // left drag, 64 wheel up, 65 wheel down. The modifier bits 4, 8 and 16 are not looked at, so
    // code 4 is still a left press.
    int button = b & 3;
    if (b & 64) {
        if (release)
            return 0;
        return button == 0 ? BUTTON4_PRESSED : (button == 1 ? BUTTON5_PRESSED : 0);
    }
    if (b & 32)
        return REPORT_MOUSE_POSITION;
    if (!release) {
        return button == 0 ? BUTTON1_PRESSED : button == 1 ? BUTTON2_PRESSED
                                           : button == 2 ? BUTTON3_PRESSED
                                                         : BUTTON1_RELEASED;
    }
    return button == 0 ? BUTTON1_RELEASED : button == 1 ? BUTTON2_RELEASED : BUTTON3_RELEASED;
}

// Reads the rest of a mouse report after its start: "b;x;yM" or "m" of the
// SGR form, or the three bytes of the old X10 form.
void read_mouse_report(WINDOW *win)
{
    // The window's own delay is put back on each way out. In between, a read waits at most 50 ms,
    // so a report that breaks off cannot block the interface.
    int saved = wgetdelay(win);
    wtimeout(win, 50);
    wint_t c = 0;
    if (wget_wch(win, &c) != OK) {
        wtimeout(win, saved);
        return;
    }
    TuiMouseEvent ev{};
    // The SGR form begins with a digit; anything else is taken as the button byte of the old form.
    if (c < '0' || c > '9') {
        wint_t cx = 0, cy = 0;
        if (wget_wch(win, &cx) == OK && wget_wch(win, &cy) == OK) {
            // Old-form coordinates are sent as the 1-based position plus 32, so 33 is column 0.
            ev.x = static_cast<int32_t>(cx) - 33;
            ev.y = static_cast<int32_t>(cy) - 33;
            int b = static_cast<int>(c) - 32;
            // In the old form button 3 means that some button was released without saying which;
            // it is taken as the left one.
            ev.bstate = (b & 3) == 3 && !(b & 64) ? BUTTON1_RELEASED : mouse_bits(b, false);
            queue_mouse(ev);
        }
        wtimeout(win, saved);
        return;
    }
    // The first digit has already been read and starts the first number. "0;10;5M" ends as 0, 10,
    // 5, which is a left press at x 9, y 4.
    int nums[3] = {static_cast<int>(c - '0'), 0, 0};
    int idx = 0;
    int final = 0;
    // Reads at most 32 more characters, so endless input without a final letter cannot hold the
    // loop.
    for (int guard = 0; guard < 32; guard++) {
        if (wget_wch(win, &c) != OK)
            break;
        if (c >= '0' && c <= '9') {
            // Digits are ignored once the number has reached 100000, so it stays below a million
            // and cannot overflow.
            if (nums[idx] < 100000)
                nums[idx] = nums[idx] * 10 + static_cast<int>(c - '0');
        } else if (c == ';') {
            if (idx < 2)
                idx++;
        } else {
            if (c == 'M' || c == 'm')
                final = static_cast<int>(c);
            break;
        }
    }
    wtimeout(win, saved);
    // Without the final letter and two semicolons the report is incomplete and is dropped.
    if (!final || idx != 2)
        return;
    ev.x = nums[1] - 1;
    ev.y = nums[2] - 1;
    ev.bstate = mouse_bits(nums[0], final == 'm');
    queue_mouse(ev);
}

// Gives each pair of character and modifier set a key code, base + ch * 8 + bits, where bits is
// the report's modifier number less one. "\033[99;5u" becomes base + 99 * 8 + 4 = base + 796, and
// tui_read_key divides by 8 to get both back. The codes fill 1024 values from the base.
void define_csiu_reports(void)
{
    if (kitty_reports_defined)
        return;
    kitty_reports_defined = 1;
    char seq[32];
    for (int ch = 0; ch < 128; ch++) {
        snprintf(seq, sizeof seq, "\033[%du", ch);
        // The short form without a modifier number gets the same code as bits 0.
        define_key(seq, TUI_KEY_CSIU_BASE + ch * 8);
        for (int bits = 0; bits < 8; bits++) {
            snprintf(seq, sizeof seq, "\033[%d;%du", ch, bits + 1);
            define_key(seq, TUI_KEY_CSIU_BASE + ch * 8 + bits);
        }
    }
}

const char B64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

} // namespace

// Bytes that are not valid UTF-8 are taken singly, with the byte's value as the character, so a
// caller inside its text moves forward by at least one. It returns -1 and leaves the outputs alone
// only for null or empty input.
int tui_decode_char(const char *bytes, size_t len, uint32_t *out_char, int *out_len)
{
    if (!bytes || len == 0)
        return -1;
    uint32_t cp = 0;
    int n = utf8_read_cp(bytes, len, &cp);
    if (n <= 0) {
        cp = static_cast<unsigned char>(bytes[0]);
        n = 1;
    }
    if (out_char)
        *out_char = cp;
    if (out_len)
        *out_len = n;
    return 0;
}

int tui_char_width(uint32_t c)
{
    if (c == 0)
        return 0;
    // -1 marks a control character. tui_cell_width turns that into one cell, and tui_put_glyph
    // draws '?'.
    if ((c >= 0x01 && c <= 0x1F) || (c >= 0x7F && c <= 0x9F))
        return -1;
    // These ranges are two cells wide whatever the locale says; characters outside them are left
    // to wcwidth.
    if ((c >= 0x1100 && c <= 0x115F) || (c >= 0x2329 && c <= 0x232A) ||
        (c >= 0x2E80 && c <= 0xA4CF && c != 0x303F) || (c >= 0xAC00 && c <= 0xD7A3) ||
        (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE10 && c <= 0xFE19) || (c >= 0xFE30 && c <= 0xFE6F) ||
        (c >= 0xFF00 && c <= 0xFF60) || (c >= 0xFFE0 && c <= 0xFFE6))
        return 2;
    // Curses places every character by the C library's width, and so does
    // the terminal: a character it draws two cells wide (emoji beyond the
    // first plane, and also ones like U+2705 and U+231A within it) counts 2
    // here too, or the next character lands on its second half and the rest
    // of the row is pushed past the window's edge.
    int w = wcwidth(static_cast<wchar_t>(c));
    // Widths of 0 and -1 from wcwidth count as one cell too.
    return w == 2 ? 2 : 1;
}

int tui_cell_width(uint32_t ch)
{
    int w = tui_char_width(ch);
    return w < 0 ? 1 : w;
}

// Length of the escape sequence at the start, or 0 if there is none or it is unfinished.
// "\033[97m" gives 5: ESC, bracket, two digits and the final letter.
size_t tui_csi_len(const char *bytes, size_t len)
{
    if (!bytes || len < 2 || bytes[0] != 0x1b)
        return 0;
    // An escape without the bracket counts as ESC plus one byte.
    if (bytes[1] != '[')
        return 2;
    for (size_t i = 2; i < len; i++) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c >= 0x40 && c <= 0x7E)
            return i + 1;
    }
    return 0;
}

int tui_text_cells(const char *text, size_t len) { return measure(text, len, INT_MAX, nullptr); }

// Returns bytes, not cells, so the result can be used directly to cut the text.
size_t tui_text_fit(const char *text, size_t len, int max_cells)
{
    size_t fit = 0;
    measure(text, len, max_cells, &fit);
    return fit;
}

int md_is_fence_line(const char *line, size_t len)
{
    if (!line)
        return 0;
    size_t i = 0;
    // At most three blanks of indentation are skipped. With four, the fourth stands where the
    // fence should begin and the line is no fence.
    while (i < len && i < 3 && line[i] == ' ')
        i++;
    if (len - i < 3)
        return 0;
    if ((line[i] == '`' && line[i + 1] == '`' && line[i + 2] == '`') ||
        (line[i] == '~' && line[i + 1] == '~' && line[i + 2] == '~'))
        return 1;
    return 0;
}

int copybuf_putc(CopyBuf *buf, int byte)
{
    if (!buf)
        return -1;
    // One byte for the character and one for the terminator, which keeps data a valid C string
    // after each append.
    if (buf->len + 2 > buf->cap) {
        uint64_t cap = buf->cap ? buf->cap : 256;
        while (buf->len + 2 > cap)
            cap *= 2;
        char *p = static_cast<char *>(realloc(buf->data, cap));
        // realloc leaves the old block alone when it fails, so the buffer keeps its contents and
        // still has to be freed.
        if (!p)
            return -1;
        buf->data = p;
        buf->cap = cap;
    }
    buf->data[buf->len++] = static_cast<char>(byte);
    buf->data[buf->len] = 0;
    return 0;
}

void copybuf_free(CopyBuf *buf)
{
    if (!buf)
        return;
    free(buf->data);
    buf->data = nullptr;
    buf->len = buf->cap = 0;
}

// Appends the characters of text that touch columns first_col to last_col, where text begins at
// start_col and a negative last_col means up to the end. "hello" at column 2 with columns 3 to 5
// gives "ell". Escape sequences are left out. On failure it returns -1, and what was already
// copied stays in the buffer.
int copybuf_append_cols(CopyBuf *buf, const char *text, int start_col, int first_col, int last_col, int trim)
{
    if (!buf || !text)
        return 0;
    uint64_t before = buf->len;
    int rc = 0;
    walk(text, strlen(text), start_col, [&](const char *p, size_t n, uint32_t, int col, int w, bool esc) {
        if (esc)
            return true;
        if (last_col >= 0 && col > last_col)
            return false;
        // A two-cell character whose second half lies on first_col is copied whole.
        if (w > 0 && col + w > first_col)
            for (size_t k = 0; k < n; k++)
                if (copybuf_putc(buf, static_cast<unsigned char>(p[k])) != 0) {
                    rc = -1;
                    return false;
                }
        return true;
    });
    if (rc != 0)
        return -1;
    if (trim) {
        // Blanks are removed only back to where this call began, so those copied earlier survive.
        while (buf->len > before && buf->data[buf->len - 1] == ' ')
            buf->len--;
        if (buf->data)
            buf->data[buf->len] = 0;
    }
    return 0;
}

// Moves selection edges off the halves of two-cell characters. With one at columns 4 and 5, a
// first column of 5 becomes 4 and a last column of 4 becomes 5.
void tui_widen_to_chars(const char *text, int start_col, int *first_col, int *last_col)
{
    if (!text)
        return;
    walk(text, strlen(text), start_col, [&](const char *, size_t, uint32_t, int col, int w, bool) {
        if (w == 2) {
            if (first_col && col < *first_col && *first_col <= col + 1)
                *first_col = col;
            if (last_col && *last_col == col)
                *last_col = col + 1;
        }
        return true;
    });
}

// Finds the first and last column of the word at col: in "see src/a.c" from column 0, column 6
// gives 4 to 10. A column outside the text gives back just itself.
void tui_word_bounds(const char *text, int start_col, int col, int *out_first, int *out_last)
{
    *out_first = *out_last = col;
    if (!text)
        return;
    // The run of characters of one class (word or not) around col.
    struct Cell {
        int col, w;
        bool word;
    };
    std::vector<Cell> cells;
    walk(text, strlen(text), start_col, [&](const char *, size_t, uint32_t ch, int c, int w, bool esc) {
        if (!esc && w > 0)
            cells.push_back({c, w, sgr_word_char(ch)});
        return true;
    });
    int count = static_cast<int>(cells.size());
    for (int k = 0; k < count; k++) {
        if (col < cells[k].col || col >= cells[k].col + cells[k].w)
            continue;
        // A blank or other non-word character selects itself alone, with both cells if it is wide.
        if (!cells[k].word) {
            *out_first = cells[k].col;
            *out_last = cells[k].col + cells[k].w - 1;
            return;
        }
        int a = k, b = k;
        while (a > 0 && cells[a - 1].word)
            a--;
        while (b + 1 < count && cells[b + 1].word)
            b++;
        *out_first = cells[a].col;
        *out_last = cells[b].col + cells[b].w - 1;
        return;
    }
}

// Needs curses running, since has_colors and COLORS depend on it, and must come before drawing in
// colour. The ASCII setting is read ahead of the early return, so it works without colours too.
void tui_init_colors(void)
{
    const char *nc = getenv("NO_COLOR");
    tui_no_color = nc && *nc;
    const char *ascii = getenv("KIV_ASCII");
    tui_ascii_mode = ascii && *ascii && ascii[0] != '0';
    if (tui_no_color || !has_colors())
        return;
    start_color();
    use_default_colors();
    bool many = COLORS >= 256;
    if (can_change_color()) {
        if (many) {
            // Components run from 0 to 1000, so 698 is about 178 of 255. The slots redefined here
            // are ones the pair table below refers to.
            init_color(216, 980, 698, 514);
            init_color(233, 70, 70, 70);
            init_color(244, 502, 502, 502);
            init_color(250, 720, 720, 720);
            init_color(114, 400, 750, 450);
            init_color(167, 850, 320, 320);
            init_color(74, 350, 700, 750);
            init_color(235, 118, 118, 118);
            init_color(234, 90, 90, 90);
            init_color(75, 361, 612, 961);
        } else if (COLORS > 7) {
            // With fewer than 256 colours the basic slots themselves take the theme's shades; 5
            // keeps the terminal's own.
            init_color(0, 70, 70, 70);
            init_color(3, 980, 698, 514);
            init_color(6, 502, 502, 502);
            init_color(7, 720, 720, 720);
            init_color(2, 400, 750, 450);
            init_color(1, 850, 320, 320);
            init_color(4, 350, 700, 750);
        }
    }
    // Foreground, background for 256 colours; then for fewer.
    struct Pair {
        short fg, bg, fg8, bg8;
    };
    short blue8 = COLORS > 7 ? 4 : 6;
    // Slot 4 serves as the secondary colour only where it could be redefined above; elsewhere slot
    // 6 is used.
    short sec8 = (can_change_color() && COLORS > 7) ? 4 : 6;
    const Pair pairs[31] = {
        {216, 233, 3, 0}, {244, 233, 6, 0}, {250, 233, 7, 0}, {216, 233, 3, 0}, {74, 233, sec8, 0},
        {244, 233, 6, 0}, {114, 233, 2, 0}, {167, 233, 1, 0}, {216, 233, 3, 0}, {250, 233, 7, 0},
        {114, 233, 2, 0}, {216, 233, 3, 0}, {74, 233, sec8, 0}, {176, 233, 5, 0}, {157, 22, 2, 0},
        {203, 52, 1, 0},  {252, 233, 7, 0}, {250, 235, 7, 0}, {244, 235, 6, 0}, {75, 235, blue8, 0},
        {216, 235, 3, 0}, {255, 235, 7, 0}, {250, 234, 7, 0}, {244, 234, 6, 0}, {255, 234, 7, 0},
        {114, 234, 2, 0}, {216, 234, 3, 0}, {75, 233, blue8, 0}, {255, 233, 7, 0}, {242, 233, 6, 0},
        {233, 75, 0, blue8},
    };
    // Pair 0 belongs to the terminal's default colours, so entry i becomes pair i + 1. The numbers
    // passed around while drawing are these, and moving an entry changes all its users.
    for (int i = 0; i < 31; i++) {
        const Pair &p = pairs[i];
        if (many)
            init_pair_fg_bg(static_cast<short>(i + 1), p.fg, p.bg);
        else
            init_pair_fg_bg(static_cast<short>(i + 1), p.fg8, p.bg8);
    }
}

void tui_apply_sgr(TextStyle *s, int p)
{
    if (!s)
        return;
    switch (p) {
    // Pair 0 stands for no colour chosen; tui_draw_text then uses the pair its caller passed. Code
    // 39 does the same for the colour alone.
    case 0: s->attr = 0; s->pair = 0; break;
    case 1: s->attr |= static_cast<int32_t>(A_BOLD); break;
    case 2: s->attr |= static_cast<int32_t>(A_DIM); break;
    case 3: s->attr |= static_cast<int32_t>(A_ITALIC); break;
    case 4: s->attr |= static_cast<int32_t>(A_UNDERLINE); break;
    case 7: s->attr |= static_cast<int32_t>(A_REVERSE); break;
    // One code ends both bold and dim, as SGR has no separate one for either.
    case 22: s->attr &= ~static_cast<int32_t>(A_BOLD | A_DIM); break;
    case 23: s->attr &= ~static_cast<int32_t>(A_ITALIC); break;
    case 24: s->attr &= ~static_cast<int32_t>(A_UNDERLINE); break;
    case 27: s->attr &= ~static_cast<int32_t>(A_REVERSE); break;
    // Normal and bright codes of a colour share one pair. The exception is 90, the muted grey, and
    // 97, the bright foreground, which have no normal counterpart here.
    case 31: case 91: s->pair = 8; break;
    case 32: case 92: s->pair = 11; break;
    case 33: case 93: s->pair = 12; break;
    case 34: case 94: s->pair = 28; break;
    case 35: case 95: s->pair = 14; break;
    case 36: case 96: s->pair = 13; break;
    case 39: s->pair = 0; break;
    case 90: s->pair = 6; break;
    case 97: s->pair = 29; break;
    default: break;
    }
}

// Replaces one character by one, so a row keeps its layout; characters not listed pass through
// unchanged. Where the ASCII form needs another length, callers use tui_glyph_text.
uint32_t tui_ascii_glyph(uint32_t ch)
{
    if (!tui_ascii_mode)
        return ch;
    switch (ch) {
    case 0x25A3: return '#';   // ▣
    case 0x25B6: return '>';   // ▶
    case 0x25B8: return '>';   // ▸
    case 0x25BC: return 'v';   // ▼
    case 0x25CB: return 'o';   // ○
    case 0x25CF: return '*';   // ●
    case 0x2713: return 'x';   // ✓
    case 0x2500: return '-';   // ─
    case 0x2502: return '|';   // │
    case 0x2503: return '|';   // ┃
    case 0x2190: return '<';   // ←
    case 0x2192: return '>';   // →
    case 0x2191: return '^';   // ↑
    case 0x2193: return 'v';   // ↓
    case 0x2022: return '*';   // •
    case 0x2026: return '.';   // …
    case 0x00B7: return '-';   // ·
    default: return ch;
    }
}

int tui_colors_on(void) { return colour_on() ? 1 : 0; }

void tui_paint_bg(WINDOW *win, int pair)
{
    if (win && colour_on())
        wbkgd(win, static_cast<chtype>(' ') | COLOR_PAIR(pair));
}

int tui_pair_attr(int pair)
{
    // Gives 0 without colours, so the result can be combined with other attributes in either case.
    if (pair <= 0 || !colour_on())
        return 0;
    return static_cast<int>(COLOR_PAIR(pair));
}

const char *tui_glyph_text(const char *unicode, const char *ascii) { return tui_ascii_mode ? ascii : unicode; }

void tui_fill_cell(WINDOW *win, int row, int col, int attr)
{
    if (!win)
        return;
    cchar_t cc;
    wchar_t wc[2] = {L' ', 0};
    // setcchar takes the pair number as its own argument, so the colour bits are split off from
    // the attributes.
    attr_t bits = static_cast<attr_t>(attr) & ~A_COLOR;
    short pair = static_cast<short>(PAIR_NUMBER(attr));
    if (setcchar(&cc, wc, bits, pair, nullptr) == OK) {
        // wmove fails outside the window, and the cell is then skipped.
        if (wmove(win, row, col) == OK)
            wadd_wch(win, &cc);
    } else if (wmove(win, row, col) == OK) {
        waddch(win, ' ' | static_cast<chtype>(attr));
    }
}

void tui_fill_row(WINDOW *win, int row, int col, int width, int attr)
{
    for (int c = 0; c < width; c++)
        tui_fill_cell(win, row, col + c, attr);
}

// Returns the cells the character takes even when there is no window or the position lies outside
// it, so a caller can go on counting columns.
int tui_put_glyph(WINDOW *win, int row, int col, uint32_t ch, int attr)
{
    ch = tui_ascii_glyph(ch);
    if (!win)
        return tui_cell_width(ch);
    if (wmove(win, row, col) != OK)
        return tui_cell_width(ch);
    // Control characters would show as two-cell "^X"; they take one cell.
    uint32_t shown = (tui_char_width(ch) < 0) ? '?' : ch;
    cchar_t cc;
    wchar_t wc[2] = {static_cast<wchar_t>(shown), 0};
    attr_t bits = static_cast<attr_t>(attr) & ~A_COLOR;
    short pair = static_cast<short>(PAIR_NUMBER(attr));
    if (setcchar(&cc, wc, bits, pair, nullptr) == OK)
        wadd_wch(win, &cc);
    else
        waddch(win, (shown < 128 ? shown : '?') | (static_cast<chtype>(attr) & ~A_CHARTEXT));
    return tui_cell_width(ch);
}

// Draws until width cells are used and returns the number used. Colour and style codes in the text
// are applied along the way; other escape sequences are skipped. A code 0 in the text also clears
// the bold and dim passed in.
int tui_draw_text(WINDOW *win, int row, int col, int width, const char *text, int pair, int bold, int dim)
{
    if (!text)
        return 0;
    TextStyle st{};
    if (bold)
        st.attr |= static_cast<int32_t>(A_BOLD);
    if (dim)
        st.attr |= static_cast<int32_t>(A_DIM);
    size_t len = strlen(text);
    int used = 0;
    size_t i = 0;
    while (i < len) {
        size_t n = tui_csi_len(text + i, len - i);
        if (n > 0) {
            if (text[i + 1] == '[' && text[i + n - 1] == 'm') {
                // Parameters between "[" and "m"; an empty one is 0.
                size_t p = i + 2, end = i + n - 1;
                if (p == end) {
                    tui_apply_sgr(&st, 0);
                } else {
                    // p <= end makes an empty last parameter count: "1;" applies 1 and then 0,
                    // while "97" ends after one round.
                    while (p <= end) {
                        int v = 0;
                        bool any = false;
                        while (p < end && text[p] >= '0' && text[p] <= '9') {
                            if (v < 100000)
                                v = v * 10 + (text[p] - '0');
                            any = true;
                            p++;
                        }
                        (void)any;
                        tui_apply_sgr(&st, v);
                        while (p < end && text[p] != ';')
                            p++;
                        p++;
                    }
                }
            }
            i += n;
            continue;
        }
        uint32_t ch;
        int cl = 1;
        tui_decode_char(text + i, len - i, &ch, &cl);
        // Swapped before measuring, so the width belongs to the character really drawn.
        uint32_t g = tui_ascii_glyph(ch);
        int w = g == 0 ? 0 : tui_cell_width(g);
        // A wide character that would cross the limit ends the row, leaving its last cell
        // untouched.
        if (used + w > width)
            break;
        if (w > 0) {
            int attr = st.attr;
            // A colour set inside the text wins over the caller's pair.
            int use_pair = st.pair ? st.pair : pair;
            attr |= tui_pair_attr(use_pair);
            tui_put_glyph(win, row, col + used, g, attr);
        }
        used += w;
        i += static_cast<size_t>(cl);
    }
    return used;
}

void tui_term_define_keys(void)
{
    define_key("\033[200~", TUI_KEY_PASTE_START);
    define_key("\033[201~", TUI_KEY_PASTE_END);
    // The mouse reports are read here, whatever the terminal description says.
    define_key("\033[<", 0);
    // Code 0 has just removed any earlier binding of this start, so it now yields our own code.
    define_key("\033[<", TUI_KEY_SGR_MOUSE);
    char seq[16];
    // The terminal's answer carries its current flags, five bits, so 32 possible replies lead to
    // one key code.
    for (int flags = 0; flags < 32; flags++) {
        snprintf(seq, sizeof seq, "\033[?%du", flags);
        define_key(seq, TUI_KEY_KITTY_OK);
    }
}

// Call it after tui_term_define_keys; before that the answer would arrive as loose characters,
// like typed input.
void tui_term_start(void)
{
    // Bracketed paste, then ask whether the terminal speaks CSI u.
    write_out("\033[?2004h\033[?u");
    paste_mode_on = 1;
}

// Undoes only what is on and notes that it did, so a second call writes nothing.
void tui_term_restore(void)
{
    if (mouse_mode_on)
        tui_term_mouse(0);
    if (paste_mode_on) {
        write_out("\033[?2004l");
        paste_mode_on = 0;
    }
    if (kitty_sent == 1) {
        write_out("\033[<u");
        kitty_sent = 2;
    }
}

void tui_term_mouse(int on)
{
    if ((on ? 1 : 0) == mouse_mode_on)
        return;
    // Mode 1000 reports presses and releases, 1002 adds motion with a button held and 1006 selects
    // the SGR form. They are switched off in reverse order.
    if (on)
        write_out("\033[?1000h\033[?1002h\033[?1006h");
    else
        write_out("\033[?1006l\033[?1002l\033[?1000l");
    mouse_mode_on = on ? 1 : 0;
}

// Returns what wget_wch does, OK for a character and KEY_CODE_YES for a function key, but handles
// the terminal's own replies itself. After one of those it reads again, so the window's timeout
// starts anew.
int tui_read_key(WINDOW *win, uint32_t *out_key)
{
    for (;;) {
        wint_t wch = 0;
        int r = wget_wch(win, &wch);
        if (out_key)
            *out_key = static_cast<uint32_t>(wch);
        if (r != KEY_CODE_YES)
            return r;
        int code = static_cast<int>(wch);
        if (code == TUI_KEY_KITTY_OK) {
            // Only the first answer enables the mode; repeated ones are swallowed.
            if (!kitty_sent) {
                define_csiu_reports();
                write_out("\033[>1u");
                kitty_sent = 1;
            }
            continue;
        }
        // Our own "\033[<" start, or the terminal description's mouse key
        // (which curses reports but leaves unread: its mouse is never on).
        if (code == TUI_KEY_SGR_MOUSE || code == KEY_MOUSE) {
            read_mouse_report(win);
            if (out_key)
                *out_key = KEY_MOUSE;
            // Reported even when the event was dropped as incomplete, so tui_mouse_pop may find
            // nothing afterwards.
            return KEY_CODE_YES;
        }
        if (code >= TUI_KEY_CSIU_BASE && code < TUI_KEY_CSIU_BASE + 1024) {
            int v = code - TUI_KEY_CSIU_BASE;
            int keys[2];
            int n = keys_from_mods(v / 8, v % 8, keys);
            if (n == 0)
                continue;
            // One report can stand for two keys; the second is pushed back and comes out of the
            // next read.
            if (n == 2)
                unget_wch(static_cast<wchar_t>(keys[1]));
            // Given the code curses itself uses for Shift+Tab, so callers need to know just one.
            if (keys[0] == KEYS_SHIFT_TAB) {
                if (out_key)
                    *out_key = KEY_BTAB;
                return KEY_CODE_YES;
            }
            if (out_key)
                *out_key = static_cast<uint32_t>(keys[0]);
            return OK;
        }
        return r;
    }
}

int tui_mouse_pop(TuiMouseEvent *ev)
{
    if (mouse_queue.empty())
        return 0;
    // A null ev discards the oldest event.
    if (ev)
        *ev = mouse_queue.front();
    mouse_queue.pop_front();
    return 1;
}

// Sends the text to the terminal's clipboard as Base64 and returns how many bytes went out, which
// is less than len for long texts and 0 when memory runs out.
size_t tui_osc52_copy(const char *text, size_t len)
{
    // 75000 bytes become exactly 100000 Base64 characters.
    size_t n = text ? (len < 75000 ? len : 75000) : 0;
    // Four characters for each started group of three bytes, plus the terminator: 4 bytes need 2 *
    // 4 + 1 = 9.
    size_t cap = 4 * ((n + 2) / 3) + 1;
    char *b = static_cast<char *>(malloc(cap));
    if (!b)
        return 0;
    size_t o = 0;
    const unsigned char *s = reinterpret_cast<const unsigned char *>(text);
    for (size_t i = 0; i < n; i += 3) {
        uint32_t v = static_cast<uint32_t>(s[i]) << 16;
        if (i + 1 < n)
            v |= static_cast<uint32_t>(s[i + 1]) << 8;
        if (i + 2 < n)
            v |= s[i + 2];
        b[o++] = B64[(v >> 18) & 63];
        b[o++] = B64[(v >> 12) & 63];
        // Missing bytes of the last group are shown by '=': "Hi" becomes "SGk=".
        b[o++] = i + 1 < n ? B64[(v >> 6) & 63] : '=';
        b[o++] = i + 2 < n ? B64[v & 63] : '=';
    }
    b[o] = 0;
    const char *tmux = getenv("TMUX");
    // tmux passes a sequence on to the outer terminal only inside this wrapper, with the inner ESC
    // doubled.
    if (tmux)
        fprintf(stdout, "\033Ptmux;\033\033]52;c;%s\a\033\\", b);
    else
        fprintf(stdout, "\033]52;c;%s\a", b);
    fflush(stdout);
    free(b);
    return n;
}

int tui_terminfo_key(const char *capname)
{
    if (!capname)
        return 0;
    char *s = tigetstr(capname);
    // tigetstr gives -1 as a pointer when the name is not a string capability, and null when the
    // terminal lacks it.
    if (!s || s == reinterpret_cast<char *>(-1))
        return 0;
    int code = key_defined(s);
    // key_defined is negative when the string is merely the start of longer ones; that counts as
    // no key.
    return code > 0 ? code : 0;
}

void tui_timer_start(TuiTimer *timer)
{
    if (!timer)
        return;
    timespec ts{};
    // The monotonic clock does not jump when the system time is set, so measured spans stay right.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    timer->s = ts.tv_sec;
    timer->ns = static_cast<int32_t>(ts.tv_nsec);
}

double tui_timer_ms(const TuiTimer *timer)
{
    if (!timer)
        return 0;
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The nanosecond part may be negative and the seconds make up for it: from 1.9 s to 2.1 s is
    // -800 + 1000 = 200 ms.
    return (static_cast<double>(ts.tv_nsec) - timer->ns) / 1e6 + static_cast<double>(ts.tv_sec - timer->s) * 1e3;
}

// Null is copied as an empty string. The caller frees the result, which is null if memory runs
// out.
char *tui_strdup(const char *text)
{
    const char *s = text ? text : "";
    size_t n = strlen(s);
    char *p = static_cast<char *>(malloc(n + 1));
    if (p)
        memcpy(p, s, n + 1);
    return p;
}
