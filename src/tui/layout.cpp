/*
 * Divides the terminal into curses windows and paints the status bar and the completion list.
 * tui_layout destroys and recreates the windows from the terminal size, the input text and the
 * session state; the draw functions then write into whichever windows exist. Output is staged:
 * updates are collected with wnoutrefresh, and tui_present sends them in one go, the input box
 * last. tui_redraw runs that whole sequence and lays out again first when the welcome state has
 * changed. The recursive lock in Tui lets these functions nest.
 */
#include "tui/layout.h"

// Must stand before curses.h, whose wide-character declarations depend on it.
#define NCURSES_WIDECHAR 1
#include <curses.h>

#include "engine/agent.h"
#include "engine/models.h"
#include "tui/input.h"
#include "tui/sidebar.h"
#include "tui/term.h"
#include "tui/tui.h"
#include "tui/turn_thread.h"
#include "tui/view.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#ifndef KIV_VERSION
#define KIV_VERSION "0.8.5"
#endif

namespace {

// The pointer is cleared because tui_draw_status, tui_present and others take a null window as not
// on screen.
void drop(WINDOW **w)
{
    if (*w) {
        delwin(*w);
        *w = nullptr;
    }
}

WINDOW *make(int h, int w, int y, int x, int pair)
{
    // newwin reads a zero height or width as "up to the screen edge", so an empty area has to be
    // refused here.
    if (h <= 0 || w <= 0)
        return nullptr;
    WINDOW *win = newwin(h, w, y, x);
    if (!win)
        return nullptr;
    tui_paint_bg(win, pair);
    scrollok(win, FALSE);
    idlok(win, FALSE);
    return win;
}

int clampi(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

} // namespace

// A negative tick is mirrored to keep the index in range. Tick 13 gives frame 3 of ten, or "/" in
// ASCII mode (13 % 4 = 1).
const char *tui_spinner_frame(int tick)
{
    static const char *const frames[10] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
    static const char *const ascii[4] = {"|", "/", "-", "\\"};
    if (tick < 0)
        tick = -tick;
    return tui_ascii_mode ? ascii[tick % 4] : frames[tick % 10];
}

int tui_welcome_wanted(const Tui *tui) { return tui->item_count == 0 && !tui->live_active && !tui->busy; }

// The input width is settled first: it decides how the text wraps, hence the height of the box,
// hence what is left for the transcript. A WINDOW pointer kept from before this call is dangling
// afterwards.
void tui_layout(Tui *tui)
{
    std::lock_guard<std::recursive_mutex> g(tui->lock);
    tui->rows = LINES > 4 ? LINES : 4;
    tui->cols = COLS > 20 ? COLS : 20;
    int rows = tui->rows, cols = tui->cols;
    tui_paint_bg(stdscr, 10);
    werase(stdscr);
    drop(&tui->win_transcript);
    drop(&tui->win_tasks);
    drop(&tui->win_status);
    drop(&tui->win_input);
    drop(&tui->win_sidebar);
    tui->welcome = tui_welcome_wanted(tui);
    tui->sidebar_width = 0;
    tui->task_rows = 0;
    int main_w = cols;
    if (tui->welcome) {
        // At 80 columns both formulas give 72. Below 32 columns the side margins shrink from 4 to
        // 1, so 30 columns give 28 cells and not 22.
        int w = cols <= 80 ? cols - 8 : 72;
        int x = (cols - w) / 2;
        if (w < 24) {
            w = cols - 2;
            x = 1;
        }
        tui->input_width = w;
        tui->input_x = x;
    } else {
        // The quarter meets the fixed widths without a jump: 128 / 4 is 32 and 171 / 4 is 42.
        if (tui->sidebar_on && cols >= 120)
            tui->sidebar_width = cols < 128 ? 32 : (cols > 171 ? 42 : cols / 4);
        main_w = cols - tui->sidebar_width;
        tui->input_x = 1;
        tui->input_width = main_w - 2;
    }
    int text_rows = clampi(tui_input_rows(tui, nullptr, nullptr), 1, 8);
    // One row is for the hint line and, from 20 rows up, two are padding, so one line of text
    // makes a box of 4. A box that would leave the transcript no row loses the padding and is cut
    // to fit: 8 lines on 8 rows shrink from 9 to 6.
    int height = text_rows + 1 + (rows >= 20 ? 2 : 0);
    if (height >= rows - 1) {
        text_rows = clampi(rows - 3, 1, 8);
        height = text_rows + 1;
    }
    tui->input_rows = text_rows;
    tui->input_height = height;
    if (tui->welcome) {
        // With 24 rows and a box of 4, u is 5 and the box starts at row 9. The clamps keep it
        // between row 0 and the place where it touches the status line.
        int u = (rows - 1 - height - 8) / 2;
        int y = u < -4 ? 0 : (rows - 1 - height < u + 4 ? rows - 1 - height : u + 4);
        tui->input_y = y;
        tui->transcript_x = 0;
        tui->transcript_y = 0;
        tui->win_transcript = make(rows - 1, cols, 0, 0, 10);
        tui->win_status = make(1, cols - 2, rows - 1, 1, 10);
    } else {
        tui->input_y = rows - 1 - height;
        int margin = rows > 11 ? 1 : 0;
        int task = 0;
        int open = 0;
        int n = tui_todo_counts(tui->todo, &open);
        if (!tui->sidebar_width && tui->tasks_on && rows > 15 && open > 0) {
            task = (n < 6 ? n : 6) + 1;
        }
        // The last 1 is a blank row above the input. With 24 rows, a box of 4 and three tasks, the
        // transcript takes rows 1 to 13, the tasks 14 to 17, row 18 is blank and the input starts
        // at 19. When nothing is left, the tasks and the blank row give way.
        int tr = rows - 1 - height - task - margin - 1;
        if (tr <= 0) {
            task = 0;
            tr = rows - 1 - height - margin;
            if (tr < 1)
                tr = 1;
        }
        tui->task_rows = task;
        tui->transcript_x = 1;
        tui->transcript_y = margin;
        tui->win_transcript = make(tr, main_w - 2, margin, 1, 10);
        if (task)
            tui->win_tasks = make(task, main_w - 2, margin + tr, 1, 10);
        tui->win_status = make(1, main_w - 2, rows - 1, 1, 10);
        if (tui->sidebar_width)
            tui->win_sidebar = make(rows, tui->sidebar_width, 0, cols - tui->sidebar_width, 23);
    }
    tui->win_input = make(height, tui->input_width, tui->input_y, tui->input_x, 18);
    if (tui->win_input) {
        keypad(tui->win_input, TRUE);
        // A read from this window waits at most 80 ms, so its caller is not held until a key
        // arrives.
        wtimeout(tui->win_input, 80);
    }
    tui_term_mouse(tui->mouse_on);
}

// One walk over the wrapped text gives both the row count and the cursor cell, which stays at row
// 0, column 2 if the cursor offset is not met. Either output may be null. Before a layout has set
// input_width, cols - 2 stands in.
int tui_input_rows(const Tui *tui, int *out_row, int *out_col)
{
    struct Count {
        const Tui *tui;
        int width;
        int crow, ccol;
        bool cursor_set;
        int rows;
    } c{tui, tui->input_width > 0 ? tui->input_width : tui->cols - 2, 0, 2, false, 1};
    if (c.width < 4)
        c.width = 4;
    tui_input_walk(tui, [](void *u, uint64_t off, uint32_t ch, int row, int col, int) {
        Count *c = static_cast<Count *>(u);
        if (off == c->tui->cursor && !c->cursor_set) {
            c->crow = row;
            c->ccol = col;
            c->cursor_set = true;
            // At the end, a cursor behind a full row stands on a new one.
            if (ch == 0 && col >= c->width && off > 0 && c->tui->input[off - 1] != '\n') {
                // With a width of 40 and the text ending at row 0, column 40, the cursor goes to
                // row 1, column 2, and two rows are counted.
                c->crow = row + 1;
                c->ccol = 2;
                c->rows = row + 2;
                return 0;
            }
        }
        if (ch == 0 && c->rows < row + 1)
            c->rows = row + 1;
        return 0;
    }, &c);
    if (out_row)
        *out_row = c.crow;
    if (out_col)
        *out_col = c.ccol;
    return c.rows;
}

// A changed row count moves the other windows and needs a full layout. Otherwise the input box is
// enough, plus the transcript when completion rows lie over it or have to be wiped from it.
void tui_relayout_input(Tui *tui)
{
    int n = clampi(tui_input_rows(tui, nullptr, nullptr), 1, 8);
    bool popup = tui->comp_count > 0 || tui->comp_shown > 0 || tui->comp_closed;
    if (n != tui->input_rows) {
        tui_layout(tui);
        if (tui->win_input)
            wtimeout(tui->win_input, 80);
        tui_redraw(tui);
        return;
    }
    if (popup)
        tui_draw_transcript(tui);
    tui_draw_input(tui);
    tui_present(tui);
}

void tui_present(Tui *tui)
{
    if (tui->win_input) {
        // touchwin marks the whole box as changed, so it is copied again over windows staged
        // earlier. Being staged last also leaves the terminal cursor in it.
        touchwin(tui->win_input);
        wnoutrefresh(tui->win_input);
    }
    doupdate();
}

void tui_redraw(Tui *tui)
{
    std::lock_guard<std::recursive_mutex> g(tui->lock);
    if (tui_welcome_wanted(tui) != tui->welcome || !tui->win_input)
        tui_layout(tui);
    tui_paint_bg(stdscr, 10);
    werase(stdscr);
    // stdscr spans the screen, so it is staged first; later it would blank the windows already
    // staged.
    wnoutrefresh(stdscr);
    tui_draw_transcript(tui);
    tui_draw_tasks(tui);
    tui_draw_sidebar(tui);
    tui_draw_status(tui);
    tui_draw_input(tui);
    tui_present(tui);
}

void tui_draw_status(Tui *tui)
{
    WINDOW *w = tui->win_status;
    if (!w)
        return;
    std::lock_guard<std::recursive_mutex> g(tui->lock);
    werase(w);
    tui_paint_bg(w, 10);
    int width = getmaxx(w);
    const char *sep = tui_glyph_text(" · ", " - ");
    // A status message (or a running turn) must be read whole; the workspace
    // header only fills what the right part leaves.
    std::string left;
    bool message = tui->busy || tui->status[0];
    if (tui->busy) {
        left = std::string("\33[33m") + tui_spinner_frame(tui->spinner) + "\33[39m " +
               (tui->status[0] ? tui->status : "working");
    } else {
        left = tui->status[0] ? tui->status : tui->header;
    }
    // The 2 is the gap to the right part. A header reserves nothing, so it is the one to be cut.
    int left_need = message ? tui_text_cells(left.data(), left.size()) + 2 : 0;
    std::string right;
    bool hint_shown = false;
    int right_pair = 6;
    // Reset on each draw, so that tui_click_input cannot hit a hint that is no longer shown.
    tui->palette_hint_from = tui->palette_hint_to = -1;
    if (tui->welcome) {
        right = KIV_VERSION;
    } else {
        AgentConfig *cfg = agent_config(tui->agent);
        UsageTotals u{};
        long tokens = 0;
        tui_usage_read(tui, &u, nullptr, &tokens);
        int ctx = cfg ? models_context_tokens(cfg->model) : 0;
        // 45200 tokens of 200000 read "45.2K (22%)"; an unknown context size reads as 0%.
        int percent = ctx > 0 ? static_cast<int>(tokens * 100 / ctx) : 0;
        char buf[128];
        if (tokens > 999999)
            snprintf(buf, sizeof buf, "%.1fM (%d%%)", tokens / 1e6, percent);
        else if (tokens < 1000)
            snprintf(buf, sizeof buf, "%ld (%d%%)", tokens, percent);
        else
            snprintf(buf, sizeof buf, "%.1fK (%d%%)", tokens / 1e3, percent);
        std::string base = buf;
        std::string hit, cost;
        if (u.calls > 0 && u.prompt > 0) {
            snprintf(buf, sizeof buf, "%shit %ld%%", sep, static_cast<long>(u.cached) * 100 / u.prompt);
            hit = buf;
        }
        if (u.cost_known) {
            const char *cur = u.currency;
            if (tui_ascii_mode && strcmp(cur, "¥") == 0)
                cur = "CNY ";
            snprintf(buf, sizeof buf, "%s%s%s%.2f", sep, tui_glyph_text("≈", "~"), cur, u.cost);
            cost = buf;
        }
        std::string hint = std::string(sep) + "\033[97mctrl+p\033[39m commands";
        // What gives way when the bar is short: the cost, then the hit rate,
        // then the palette hint, then the context figure.
        const std::string stages[] = {base + hit + cost + hint, base + hit + hint, base + hint, base, ""};
        int k = 0;
        // Takes the first stage that fits. Say there is no hit rate or cost: "45.2K (22%)" has 11
        // cells and the hint 18 with its separator. Beside a 20-cell message, 29 + 22 exceeds a
        // width of 50, so only the figure stays.
        for (; k < 4; k++) {
            int cells = tui_text_cells(stages[k].data(), stages[k].size());
            if (cells + left_need <= width)
                break;
        }
        // Without a message, the context figure stays even when cut.
        if (k == 4 && !message)
            k = 3;
        right = stages[k];
        hint_shown = k <= 2;
        right_pair = percent < 80 ? 6 : 8;
    }
    int rw = tui_text_cells(right.data(), right.size());
    int rx = width - rw;
    if (rx < 0)
        rx = 0;
    if (rw > 0)
        tui_draw_text(w, 0, rx, width - rx, right.c_str(), right_pair, 0, 0);
    if (hint_shown && width >= 15) {
        // "ctrl+p commands" is 15 cells and ends the bar. Both bounds are inclusive and in screen
        // columns, to be compared with mouse positions.
        int x0 = getbegx(w);
        tui->palette_hint_from = x0 + width - 15;
        tui->palette_hint_to = x0 + width - 1;
    }
    int left_w = rw > 0 ? rx - 2 : width;
    if (left_w >= 3)
        tui_draw_text(w, 0, 0, left_w, left.c_str(), 6, 0, 0);
    wnoutrefresh(w);
}

// Overlong text is cut and null empties the field. This only marks the UI dirty; a caller that
// needs the text visible at once draws and presents, as tui_cancel_turn does.
void tui_set_status(Tui *tui, const char *text)
{
    if (!tui)
        return;
    std::lock_guard<std::recursive_mutex> g(tui->lock);
    snprintf(tui->status, sizeof tui->status, "%s", text ? text : "");
    tui->dirty = 1;
}

void tui_on_status(const char *text, void *user)
{
    Tui *tui = static_cast<Tui *>(user);
    tui_usage_note(tui);
    tui_set_status(tui, text);
}

void tui_cancel_turn(Tui *tui)
{
    agent_cancel(tui->agent);
    tui_set_status(tui, "cancelling…");
    tui_draw_status(tui);
    tui_present(tui);
}

void tui_draw_completion(Tui *tui, int row, int col, int width, int max_rows, int above)
{
    WINDOW *w = tui->win_transcript;
    int n = tui->comp_count;
    tui->comp_shown = n;
    // Keeps clicks from matching the list unless the rows below really get drawn.
    tui->comp_row = -1;
    if (!w || n <= 0 || max_rows <= 0 || width <= 3)
        return;
    int k = n < max_rows ? n : max_rows;
    // With above set, row is the bottom line of the list: row 10 and 4 rows give rows 7 to 10.
    int top = above ? row - k + 1 : row;
    if (top < 0)
        top = 0;
    bool c = tui_colors_on();
    for (int i = 0; i < k; i++) {
        int r = top + i;
        bool sel = i == tui->comp_sel;
        // Without colours, reverse video marks the selected row, here in the fill and below in the
        // text.
        int fill = c ? tui_pair_attr(sel ? 31 : 18) : (sel ? static_cast<int>(A_REVERSE) : 0);
        tui_fill_row(w, r, col, width, fill);
        char text[300];
        snprintf(text, sizeof text, "%-22s ", tui->comp_rows[i].text);
        std::string t = sel && !c ? std::string("\33[7m") + text : std::string(text);
        int used = tui_draw_text(w, r, col + 1, width - 2, t.c_str(), sel ? 31 : 22, sel ? 1 : 0, 0);
        int rest = width - 2 - used;
        if (rest > 0) {
            std::string d = sel && !c ? std::string("\33[7m") + tui->comp_rows[i].description
                                      : std::string(tui->comp_rows[i].description);
            tui_draw_text(w, r, col + 1 + used, rest, d.c_str(), sel ? 31 : 19, 0, 0);
        }
    }
    tui->comp_row = getbegy(w) + top;
    tui->comp_col = getbegx(w) + col;
    tui->comp_width = width;
}
