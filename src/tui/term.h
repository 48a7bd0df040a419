// The terminal and text primitives under every drawing and input path:
// measuring UTF-8 text in cells with escape sequences skipped, drawing text
// that carries SGR colour sequences, colour pairs and ASCII glyphs, reading
// one key (bracketed paste, SGR mouse reports, CSI u key reports), OSC 52
// copying, terminfo keys, the monotonic timer and the selection helpers.
#pragma once
#include <cstddef>
#include <cstdint>

typedef struct _win_st WINDOW;

// Set once before the first drawing; read by every drawing routine.
extern int tui_no_color;        // NO_COLOR set and not empty: no colour pair is applied
extern int tui_ascii_mode;      // KIV_ASCII set, not empty and not starting with "0"
extern int tui_blocks_missing;  // the block glyphs of the logo cannot be shown

// Function-key codes the key reader hands out beyond the curses ones.
constexpr int TUI_KEY_PASTE_START = 0x2001;
constexpr int TUI_KEY_PASTE_END = 0x2002;
constexpr int TUI_KEY_KITTY_OK = 0x2003;    // the terminal speaks the CSI u protocol
constexpr int TUI_KEY_SGR_MOUSE = 0x2004;   // "\033[<": the start of an SGR mouse report
constexpr int TUI_KEY_CSIU_BASE = 0x2400;   // + character * 8 + modifier bits (1024 codes)

struct TuiTimer {
    int64_t s;
    int32_t ns;
};

struct TextStyle {
    int32_t attr;   // curses attribute bits (no colour bits)
    int32_t pair;   // 0: the line's own pair
};

// Selection copy buffer; all-zero is empty.
struct CopyBuf {
    char *data;
    uint64_t len;
    uint64_t cap;
};

// One mouse event: screen cell and curses button-state bits.
struct TuiMouseEvent {
    int32_t x;
    int32_t y;
    uint64_t bstate;
};

// Measuring (pure; any thread).
int tui_decode_char(const char *bytes, size_t len, uint32_t *out_char, int *out_len);
int tui_char_width(uint32_t ch);
int tui_cell_width(uint32_t ch);
size_t tui_csi_len(const char *bytes, size_t len);
// Cells of a text, escape sequences skipped.
int tui_text_cells(const char *text, size_t len);
// Bytes of the longest prefix that takes at most max_cells cells.
size_t tui_text_fit(const char *text, size_t len, int max_cells);
int md_is_fence_line(const char *line, size_t len);

// Selection helpers.
int copybuf_putc(CopyBuf *buf, int byte);
void copybuf_free(CopyBuf *buf);
int copybuf_append_cols(CopyBuf *buf, const char *text, int start_col, int first_col, int last_col, int trim);
void tui_widen_to_chars(const char *text, int start_col, int *first_col, int *last_col);
void tui_word_bounds(const char *text, int start_col, int col, int *out_first, int *out_last);

// Colours and glyphs.
void tui_init_colors(void);
void tui_apply_sgr(TextStyle *style, int param);
uint32_t tui_ascii_glyph(uint32_t ch);
// 1 when colour pairs are applied (no NO_COLOR, a colour terminal).
int tui_colors_on(void);
// COLOR_PAIR(pair) unless colour is off.
int tui_pair_attr(int pair);
// The window's background pair (nothing without colour).
void tui_paint_bg(WINDOW *win, int pair);
// The text itself, or its ASCII form in ASCII mode.
const char *tui_glyph_text(const char *unicode, const char *ascii);

// Drawing (UI thread; attr carries the pair in bits 8-15).
void tui_fill_cell(WINDOW *win, int row, int col, int attr);
// Fills width cells of a row from col.
void tui_fill_row(WINDOW *win, int row, int col, int width, int attr);
int tui_put_glyph(WINDOW *win, int row, int col, uint32_t ch, int attr);
int tui_draw_text(WINDOW *win, int row, int col, int width, const char *text, int pair, int bold, int dim);

// Keys, terminal modes, clipboard, terminfo, time.
// Teaches curses the paste markers and the mouse and CSI u report starts.
void tui_term_define_keys(void);
// Bracketed paste on and the CSI u support query; tui_term_restore undoes
// every terminal mode this module switched on (also the mouse).
void tui_term_start(void);
void tui_term_restore(void);
// Mouse reporting on (button, drag, SGR encoding) or off.
void tui_term_mouse(int on);
int tui_read_key(WINDOW *win, uint32_t *out_key);
// The next mouse event read by tui_read_key; 0 when none is waiting.
int tui_mouse_pop(TuiMouseEvent *ev);
size_t tui_osc52_copy(const char *text, size_t len);
int tui_terminfo_key(const char *capname);
void tui_timer_start(TuiTimer *timer);
double tui_timer_ms(const TuiTimer *timer);
char *tui_strdup(const char *text);
