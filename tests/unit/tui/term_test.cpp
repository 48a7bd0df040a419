/*
 * Checks the terminal layer from the bottom up: the width of characters and strings, copying by
 * column, SGR styles, drawing into a curses window, the clipboard sequence and the decoding of
 * keys. Measuring tests call the functions on plain strings, while drawing tests read cells back
 * from a small window on a curses screen that writes to /dev/null. Key tests feed raw bytes
 * through a pipe and read them as keys. Colour and ASCII modes are globals set from the
 * environment when colours are initialised, so the variables must be in place before a screen is
 * made.
 */
#include "tui/term.h"

// Has to come before curses.h, which then declares cchar_t and the wide-character calls used to
// read cells back.
#define NCURSES_WIDECHAR 1
#include <curses.h>

#include "test_support.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

using kivtest::ScopedEnv;
using kivtest::TempDir;

int cells(const std::string &s) { return tui_text_cells(s.data(), s.size()); }

// A curses screen writing to /dev/null, for reading back what was drawn.
class Screen {
  public:
    Screen()
    {
        out_ = fopen("/dev/null", "w");
        in_ = fopen("/dev/null", "r");
        scr_ = newterm("xterm-256color", out_, in_);
        // Reads NO_COLOR and KIV_ASCII into the global modes, so a test sets its ScopedEnv objects
        // before it builds a Screen.
        tui_init_colors();
        win_ = newwin(3, 20, 0, 0);
    }
    ~Screen()
    {
        // The window goes before its screen, and the streams are closed last because curses still
        // writes to them in endwin.
        delwin(win_);
        endwin();
        delscreen(scr_);
        fclose(out_);
        fclose(in_);
    }
    WINDOW *win() const { return win_; }
    // The character, attribute bits and pair of a cell.
    void cell(int row, int col, wchar_t *ch, attr_t *attr, short *pair) const
    {
        cchar_t cc;
        mvwin_wch(win_, row, col, &cc);
        // getcchar also stores a terminating null, hence one element more than a cell can hold.
        wchar_t wc[CCHARW_MAX + 1];
        getcchar(&cc, wc, attr, pair, nullptr);
        *ch = wc[0];
    }

  private:
    FILE *out_ = nullptr, *in_ = nullptr;
    SCREEN *scr_ = nullptr;
    WINDOW *win_ = nullptr;
};

TEST(TermMeasure, CellsSkipEscapesAndCountWideCharacters)
{
    // Two cells for each CJK character and one for the letter: 2 + 2 + 1.
    EXPECT_EQ(cells("中文a"), 5);
    EXPECT_EQ(cells("\033[1;31mred\033[0m"), 3);
    // An unfinished sequence counts its bytes as characters.
    EXPECT_EQ(cells("ab\033[12"), 6);
    // Escape plus a byte other than [ is skipped as a two-byte sequence, which leaves "ab".
    EXPECT_EQ(cells("\033Xab"), 2);
    EXPECT_EQ(cells("ｱ"), 1);     // half-width katakana
    EXPECT_EQ(cells("Ａ"), 2);    // full-width A
    EXPECT_EQ(cells("\xff"), 1);  // a stray byte is one character
    EXPECT_EQ(tui_char_width(0), 0);
    EXPECT_EQ(tui_char_width(0x1b), -1);
    EXPECT_EQ(tui_char_width(0x85), -1);
    // tui_char_width reports control characters as -1, while tui_cell_width gives the same
    // character one cell.
    EXPECT_EQ(tui_cell_width(0x1b), 1);
    EXPECT_EQ(tui_char_width(0x303F), 1);
    EXPECT_EQ(tui_char_width(0x3040), 2);
    EXPECT_EQ(tui_char_width(0x301), 1);   // combining marks count 1
    std::string t = "ab中c";
    // The third character covers columns 2 and 3 and bytes 2 to 4. Three columns cut it in half,
    // so only the 2 bytes before it fit; four columns take it whole, 5 bytes.
    EXPECT_EQ(tui_text_fit(t.data(), t.size(), 3), 2u);
    EXPECT_EQ(tui_text_fit(t.data(), t.size(), 4), 5u);
}

TEST(TermMeasure, EmojiTheTerminalDrawsWideCountTwo)
{
    // Curses and the terminal place a character by the C library's width;
    // one measured narrower than that is drawn over by its neighbour and
    // pushes the rest of its row past the window's edge.
    setlocale(LC_CTYPE, "C.UTF-8");
    struct Case {
        uint32_t ch;
        int width;
    } cases[] = {
        {0x2705, 2},  // white heavy check mark
        {0x231A, 2},  // watch
        {0x2B50, 2},  // star
        {0x2728, 2},  // sparkles
        {0x1F600, 2}, // beyond the first plane
        {0x2600, 1},  // sun: text presentation, one cell
        {0x2764, 1},  // heavy heart: one cell without its selector
        {0x4E2D, 2},  // CJK stays wide
        {'a', 1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(tui_char_width(c.ch), c.width) << std::hex << c.ch;
    EXPECT_EQ(cells("✅ ok"), 5);
}

TEST(TermMeasure, EscapeSequenceLengths)
{
    // The length covers one complete sequence at the very start of the text: 9 for the colour
    // sequence, without the x behind it. An unfinished sequence, or one that starts later, gives
    // 0, and an escape not followed by [ gives 2.
    struct Case {
        const char *s;
        size_t len;
    } cases[] = {
        {"\033[0m", 4}, {"\033[38;5;1mx", 9}, {"\033[12", 0}, {"\033", 0}, {"\033]52", 2}, {"a\033[m", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(tui_csi_len(c.s, strlen(c.s)), c.len) << c.s;
}

TEST(TermMeasure, FenceLines)
{
    // Up to three leading spaces still make a fence; the fourth space, or fewer than three marks,
    // does not.
    EXPECT_TRUE(md_is_fence_line("```cpp", 6));
    EXPECT_TRUE(md_is_fence_line("   ~~~", 6));
    EXPECT_FALSE(md_is_fence_line("    ```", 7));
    EXPECT_FALSE(md_is_fence_line("``", 2));
}

TEST(TermSelection, CopyColumnsWidenAndWords)
{
    CopyBuf b{};
    // The wide character sits in columns 2 and 3, and both ends of the range are included, so it
    // is copied whole.
    ASSERT_EQ(copybuf_append_cols(&b, "ab中cd", 0, 2, 3, 0), 0);
    EXPECT_STREQ(b.data, "中");
    copybuf_free(&b);

    ASSERT_EQ(copybuf_putc(&b, ' '), 0);   // bytes from before the call are never trimmed
    ASSERT_EQ(copybuf_putc(&b, ' '), 0);
    // A last column of -1 copies to the end of the line, and the final 1 trims the trailing blanks
    // this call added.
    ASSERT_EQ(copybuf_append_cols(&b, "ab  ", 0, 0, -1, 1), 0);
    EXPECT_EQ(std::string(b.data, b.len), "  ab");
    copybuf_free(&b);

    // Escapes take no columns; the text starts at column 2.
    ASSERT_EQ(copybuf_append_cols(&b, "\033[1mxy\033[0mz", 2, 3, 3, 0), 0);
    EXPECT_STREQ(b.data, "y");
    copybuf_free(&b);
    EXPECT_EQ(b.data, nullptr);

    // The range begins on the right half of the wide character and ends on its left half; each end
    // moves outwards to cover both halves.
    int first = 3, last = 2;
    tui_widen_to_chars("ab中cd", 0, &first, &last);
    EXPECT_EQ(first, 2);
    EXPECT_EQ(last, 3);

    int f = 0, l = 0;
    // Slash and dot belong to a word, so column 6 selects the whole path, columns 4 to 10. A
    // blank, or a column past the end, selects only itself.
    tui_word_bounds("see src/a.c now", 0, 6, &f, &l);
    EXPECT_EQ(f, 4);
    EXPECT_EQ(l, 10);
    tui_word_bounds("see src/a.c now", 0, 3, &f, &l);
    EXPECT_EQ(f, 3);
    EXPECT_EQ(l, 3);
    tui_word_bounds("abc", 0, 9, &f, &l);
    EXPECT_EQ(f, 9);
    EXPECT_EQ(l, 9);
}

TEST(TermStyle, SgrAndGlyphs)
{
    TextStyle s{};
    tui_apply_sgr(&s, 1);
    tui_apply_sgr(&s, 31);
    EXPECT_TRUE(s.attr & static_cast<int>(A_BOLD));
    EXPECT_EQ(s.pair, 8);
    tui_apply_sgr(&s, 38);   // unsupported: no change
    EXPECT_EQ(s.pair, 8);
    tui_apply_sgr(&s, 22);
    EXPECT_FALSE(s.attr & static_cast<int>(A_BOLD));
    tui_apply_sgr(&s, 97);
    EXPECT_EQ(s.pair, 29);
    tui_apply_sgr(&s, 0);
    EXPECT_EQ(s.pair, 0);
    EXPECT_EQ(s.attr, 0);

    int saved = tui_ascii_mode;
    tui_ascii_mode = 0;
    // With the mode off a character comes back unchanged. With it on, only characters that have a
    // substitute change, so the CJK one stays as it is.
    EXPECT_EQ(tui_ascii_glyph(0x25CF), 0x25CFu);
    tui_ascii_mode = 1;
    EXPECT_EQ(tui_ascii_glyph(0x25CF), static_cast<uint32_t>('*'));
    EXPECT_EQ(tui_ascii_glyph(0x2503), static_cast<uint32_t>('|'));
    EXPECT_EQ(tui_ascii_glyph(0x4E2D), 0x4E2Du);
    tui_ascii_mode = saved;
}

TEST(TermDraw, TextStopsBeforeAWideCharacterThatDoesNotFit)
{
    ScopedEnv nc("NO_COLOR", std::nullopt);
    ScopedEnv ascii("KIV_ASCII", std::nullopt);
    Screen scr;
    // The two letters use 2 of the 3 columns and the wide character needs 2 more, so nothing is
    // drawn in column 2 and the result is the columns used.
    EXPECT_EQ(tui_draw_text(scr.win(), 0, 0, 3, "ab中", 10, 0, 0), 2);
    wchar_t ch;
    attr_t attr;
    short pair;
    scr.cell(0, 2, &ch, &attr, &pair);
    EXPECT_EQ(ch, L' ');
    EXPECT_EQ(tui_draw_text(scr.win(), 0, 0, 10, nullptr, 10, 0, 0), 0);
}

TEST(TermDraw, TheCellAfterAWideEmojiIsWhereCursesPutIt)
{
    ScopedEnv nc("NO_COLOR", std::nullopt);
    ScopedEnv ascii("KIV_ASCII", std::nullopt);
    // Curses picks up the locale when the screen is set up, so this must run before Screen.
    setlocale(LC_CTYPE, "C.UTF-8");
    Screen scr;
    EXPECT_EQ(tui_draw_text(scr.win(), 0, 0, 10, "✅x", 10, 0, 0), 3);
    wchar_t ch;
    attr_t attr;
    short pair;
    scr.cell(0, 0, &ch, &attr, &pair);
    EXPECT_EQ(ch, static_cast<wchar_t>(0x2705));
    scr.cell(0, 2, &ch, &attr, &pair);
    EXPECT_EQ(ch, L'x');
}

TEST(TermDraw, SgrResetDropsTheCallersBoldToo)
{
    ScopedEnv nc("NO_COLOR", std::nullopt);
    ScopedEnv ascii("KIV_ASCII", std::nullopt);
    Screen scr;
    ASSERT_TRUE(has_colors());
    // The caller asks for pair 10 in bold. The text switches to pair 8, and its reset goes back to
    // the caller's pair but not to the caller's bold.
    EXPECT_EQ(tui_draw_text(scr.win(), 1, 0, 20, "\033[1;31mA\033[0mB", 10, 1, 0), 2);
    wchar_t ch;
    attr_t attr;
    short pair;
    scr.cell(1, 0, &ch, &attr, &pair);
    EXPECT_EQ(ch, L'A');
    EXPECT_TRUE(attr & A_BOLD);
    EXPECT_EQ(pair, 8);
    scr.cell(1, 1, &ch, &attr, &pair);
    EXPECT_EQ(ch, L'B');
    EXPECT_FALSE(attr & A_BOLD);
    EXPECT_EQ(pair, 10);
}

TEST(TermDraw, NoColorKeepsAttributesAndAsciiSubstitutes)
{
    ScopedEnv nc("NO_COLOR", "1");
    ScopedEnv ascii("KIV_ASCII", "1");
    Screen scr;
    EXPECT_EQ(tui_no_color, 1);
    EXPECT_EQ(tui_ascii_mode, 1);
    tui_draw_text(scr.win(), 0, 0, 20, "\033[31;7m●x", 10, 0, 0);
    wchar_t ch;
    attr_t attr;
    short pair;
    scr.cell(0, 0, &ch, &attr, &pair);
    EXPECT_EQ(ch, L'*');
    EXPECT_EQ(pair, 0);
    EXPECT_TRUE(attr & A_REVERSE);
    {
        // The value "0" counts as off, although the variable is set.
        ScopedEnv zero("KIV_ASCII", "0");
        tui_init_colors();
        EXPECT_EQ(tui_ascii_mode, 0);
    }
    // ScopedEnv restores the variables but not the globals read from them.
    tui_ascii_mode = 0;
    tui_no_color = 0;
}

// Runs fn with standard output sent to a file; returns what was written.
std::string capture_stdout(const std::function<void()> &fn)
{
    TempDir dir;
    std::string path = dir.at("out");
    // Text already buffered must reach the real output before descriptor 1 is switched; the flush
    // after fn puts its output in the file before the switch back.
    fflush(stdout);
    int saved = dup(1);
    FILE *f = fopen(path.c_str(), "w");
    dup2(fileno(f), 1);
    fn();
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    fclose(f);
    return kivtest::read_file(path);
}

TEST(TermClipboard, Osc52PayloadAndLimit)
{
    ScopedEnv tmux("TMUX", std::nullopt);
    size_t n = 0;
    // The result counts source bytes, not the encoded ones written.
    std::string out = capture_stdout([&] { n = tui_osc52_copy("abc", 3); });
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(out, "\033]52;c;YWJj\a");

    out = capture_stdout([&] { n = tui_osc52_copy("ab", 2); });
    EXPECT_EQ(out, "\033]52;c;YWI=\a");

    {
        ScopedEnv in_tmux("TMUX", "/tmp/tmux-1/default,1,0");
        // Inside tmux the sequence is wrapped in a passthrough: each inner escape byte is doubled
        // and the wrapper ends with escape and backslash.
        out = capture_stdout([&] { n = tui_osc52_copy("", 0); });
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(out, "\033Ptmux;\033\033]52;c;\a\033\\");
    }

    std::string big(75001, 'x');
    out = capture_stdout([&] { n = tui_osc52_copy(big.data(), big.size()); });
    // The copy is cut at 75000 bytes, which base64 turns into exactly 75000 / 3 * 4 = 100000
    // characters.
    EXPECT_EQ(n, 75000u);
    EXPECT_EQ(out.size(), strlen("\033]52;c;\a") + 100000u);
}

TEST(TermTimer, MeasuresElapsedMilliseconds)
{
    TuiTimer t;
    tui_timer_start(&t);
    usleep(20000);
    double ms = tui_timer_ms(&t);
    EXPECT_GE(ms, 19.0);
    EXPECT_LT(ms, 5000.0);
    char *s = tui_strdup(nullptr);
    EXPECT_STREQ(s, "");
    free(s);
}

} // namespace

#include "tui/keys.h"
#include "tui_rig.h"

namespace {

TEST(TermKeys, CsiUProtocolAndPasteMarkers)
{
    TestScreen scr(30, 100, true);
    tui_term_define_keys();
    WINDOW *w = newwin(5, 20, 0, 0);
    keypad(w, TRUE);
    uint32_t k = 0;
    int rc = 0;
    // Resizing the screen queues a KEY_RESIZE, so keys are read without waiting until none is
    // left; otherwise the first check would get that one.
    wtimeout(w, 0);
    while (tui_read_key(w, &k) != ERR) {   // the resize of the set-up
    }
    // From here a missing key gives ERR after 200 ms instead of blocking the test.
    wtimeout(w, 200);
    // The support answer switches the protocol on once; reports become keys.
    std::string out = capture_stdout([&] {
        // The first sequence is the support answer, which is consumed without becoming a key; the
        // second is Tab (9) with Shift (2).
        scr.send("\033[?0u\033[9;2u");
        rc = tui_read_key(w, &k);
    });
    EXPECT_EQ(out, "\033[>1u");
    EXPECT_EQ(rc, KEY_CODE_YES);
    EXPECT_EQ(k, static_cast<uint32_t>(KEY_BTAB));
    out = capture_stdout([&] {
        scr.send("\033[?1u\033[98;3u");
        rc = tui_read_key(w, &k);
    });
    EXPECT_EQ(out, "");                       // a second answer writes nothing
    EXPECT_EQ(rc, OK);
    EXPECT_EQ(k, 27u);                        // alt+b: Esc, then b
    rc = tui_read_key(w, &k);
    EXPECT_EQ(k, static_cast<uint32_t>('b'));
    scr.send("\033[97;5u");
    tui_read_key(w, &k);
    EXPECT_EQ(k, 1u);                         // ctrl+a
    // The markers around a paste arrive as keys of their own, with the pasted text as ordinary
    // characters between them.
    scr.send("\033[200~x\033[201~");
    EXPECT_EQ(tui_read_key(w, &k), KEY_CODE_YES);
    EXPECT_EQ(k, static_cast<uint32_t>(TUI_KEY_PASTE_START));
    tui_read_key(w, &k);
    EXPECT_EQ(k, static_cast<uint32_t>('x'));
    tui_read_key(w, &k);
    EXPECT_EQ(k, static_cast<uint32_t>(TUI_KEY_PASTE_END));
    // An SGR mouse report becomes KEY_MOUSE with its event queued.
    scr.send("\033[<0;5;3M\033[<0;5;3m");
    EXPECT_EQ(tui_read_key(w, &k), KEY_CODE_YES);
    EXPECT_EQ(k, static_cast<uint32_t>(KEY_MOUSE));
    tui_read_key(w, &k);
    TuiMouseEvent ev{};
    ASSERT_EQ(tui_mouse_pop(&ev), 1);
    // Reports count from 1 and events from 0, so 5;3 becomes column 4, row 2. A final M is a press
    // and a final m a release.
    EXPECT_EQ(ev.x, 4);
    EXPECT_EQ(ev.y, 2);
    EXPECT_TRUE(ev.bstate & BUTTON1_PRESSED);
    ASSERT_EQ(tui_mouse_pop(&ev), 1);
    EXPECT_TRUE(ev.bstate & BUTTON1_RELEASED);
    EXPECT_EQ(tui_mouse_pop(&ev), 0);
    delwin(w);
    tui_term_restore();
}

TEST(TermKeys, OldMouseReportsOfTerminalsWithoutTheSgrForm)
{
    // tmux's description names the old form "\033[M" as its mouse key.
    TestScreen scr(30, 100, true, "tmux-256color");
    tui_term_define_keys();
    WINDOW *w = newwin(5, 20, 0, 0);
    keypad(w, TRUE);
    uint32_t k = 0;
    wtimeout(w, 0);
    while (tui_read_key(w, &k) != ERR) {
    }
    wtimeout(w, 200);
    // Each old-form byte carries its value plus 32: '`' is 96 - 32 = 64, the wheel; '(' gives 8
    // and '#' gives 3, which are column 7 and row 2 when counted from 0.
    scr.send("\033[M`(#\033[<0;3;4M");   // wheel up at column 7, row 2; then an SGR press
    EXPECT_EQ(tui_read_key(w, &k), KEY_CODE_YES);
    EXPECT_EQ(k, static_cast<uint32_t>(KEY_MOUSE));
    tui_read_key(w, &k);
    TuiMouseEvent ev{};
    ASSERT_EQ(tui_mouse_pop(&ev), 1);
    EXPECT_TRUE(ev.bstate & BUTTON4_PRESSED);
    EXPECT_EQ(ev.x, 7);
    EXPECT_EQ(ev.y, 2);
    ASSERT_EQ(tui_mouse_pop(&ev), 1);
    EXPECT_TRUE(ev.bstate & BUTTON1_PRESSED);
    EXPECT_EQ(ev.x, 2);
    delwin(w);
}

} // namespace
