/*
 * Renders the streaming answer and paints the transcript window. While text arrives,
 * tui_stream_render turns it from Markdown into ANSI text over and over, keeping a cached
 * rendering of the part that can no longer change so that only the tail is redone. When the stream
 * ends, tui_stream_finish moves the text into a normal transcript item and tui_live_discard clears
 * the live state. tui_draw_transcript builds wrapped lines, picks the visible slice from a scroll
 * offset counted from the bottom, and lays selection, scroll bar and completion over it. The
 * shared state lives in Tui behind a recursive mutex.
 */
#include "tui/view.h"

#define NCURSES_WIDECHAR 1
#include <curses.h>

#include "markdown/render.h"
#include "tui/items.h"
#include "tui/layout.h"
#include "tui/sidebar.h"
#include "tui/term.h"
#include "tui/tui.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

// Largest output buffer tmd_render is given; a buffer of exactly this size is still tried.
constexpr size_t MD_RENDER_LIMIT = 16777216;

// An empty line (n = 0) counts as blank, and so does a lone carriage return, which covers CRLF
// text.
bool blank_line(const char *s, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (s[i] != ' ' && s[i] != '\t' && s[i] != '\r')
            return false;
    return true;
}

// Joins two byte ranges into a heap string the caller frees. The zero-length tests keep memcpy
// away from null pointers.
char *concat(const char *a, size_t an, const char *b, size_t bn)
{
    char *p = static_cast<char *>(malloc(an + bn + 1));
    if (!p)
        return nullptr;
    if (an)
        memcpy(p, a, an);
    if (bn)
        memcpy(p + an, b, bn);
    p[an + bn] = 0;
    return p;
}

} // namespace

int tui_md_to_ansi(const char *src, size_t len, char **out, size_t *out_len)
{
    if (!out)
        return -1;
    if (!src || len == 0) {
        if (out_len)
            *out_len = 0;
        return 0;
    }
    size_t cap = 65536;
    // md_render does not report the size it needs, so each failure is taken as a full buffer and
    // the call is repeated with a larger one.
    for (;;) {
        char *buf = static_cast<char *>(malloc(cap));
        if (!buf)
            return -1;
        size_t n = 0;
        if (md_render(src, len, buf, cap, &n, MD_RENDER_ANSI) == 0) {
            *out = buf;
            if (out_len)
                *out_len = n;
            return 0;
        }
        free(buf);
        // A source of 100000 bytes goes from 65536 straight to 400000, since four times the source
        // beats doubling; after that it doubles to 800000. A source over 4 MiB therefore passes
        // the limit after its first failed try.
        size_t next = cap * 2 > len * 4 ? cap * 2 : len * 4;
        if (next > MD_RENDER_LIMIT) {
            char *copy = concat(src, len, "", 0);
            if (!copy)
                return -1;
            *out = copy;
            if (out_len)
                *out_len = len;
            return 0;
        }
        cap = next;
    }
}

// For "a\n\nb" the blank line starts at 2, so the stable point is 3, and "b" is the tail. With no
// blank line the result stays at start.
int md_stable_prefix(const char *text, uint64_t start, uint64_t end, uint64_t *out_stable)
{
    uint64_t stable = start;
    int fence = 0;
    uint64_t i = start;
    while (text && i < end) {
        const char *s = text + i;
        const char *nl = static_cast<const char *>(memchr(s, '\n', end - i));
        size_t n = nl ? static_cast<size_t>(nl - s) : static_cast<size_t>(end - i);
        // A blank line counts only with its newline present, because an unfinished last line may
        // still grow. Blank lines inside a fence are skipped: cutting there would split a code
        // block.
        if (md_is_fence_line(s, n))
            fence = !fence;
        else if (nl && !fence && blank_line(s, n))
            stable = i + n + 1;
        if (!nl)
            break;
        i += n + 1;
    }
    if (out_stable)
        *out_stable = stable;
    return fence;
}

void tui_stream_render(Tui *tui)
{
    if (!tui || !tui->live_active || !tui->live_buf)
        return;
    // The mutex is recursive, so a caller that already holds it can enter.
    std::lock_guard<std::recursive_mutex> g(tui->lock);
    if (tui->live_len == tui->live_rendered_len)
        return;
    const char *text = tui->live_buf;
    uint64_t len = tui->live_len;
    if (len > 16383) {
        uint64_t stable = 0;
        // Scanning can resume at the cached prefix with the fence state reset, because a stable
        // point lies outside any fence.
        md_stable_prefix(text, tui->live_prefix_len, len, &stable);
        // The prefix is rendered again only after growing by more than 4096 bytes: from 20000, a
        // stable point of 24096 is ignored and 24097 is taken. If rendering fails, the old prefix
        // stays and the tail is just longer.
        if (stable > tui->live_prefix_len + 4096) {
            char *r = nullptr;
            size_t rn = 0;
            if (tui_md_to_ansi(text, stable, &r, &rn) == 0 && r) {
                free(tui->live_prefix);
                tui->live_prefix = r;
                tui->live_prefix_len = stable;
            }
        }
    }
    free(tui->live.text);
    tui->live.text = tui_strdup(text);
    uint64_t from = tui->live_prefix ? tui->live_prefix_len : 0;
    std::string tail(text + from, len - from);
    // An open code block is closed in this copy only, so it renders as a block while live_buf
    // keeps the real text.
    if (md_stable_prefix(tail.data(), 0, tail.size(), nullptr))
        tail += "\n```\n";
    char *r = nullptr;
    size_t rn = 0;
    if (tui_md_to_ansi(tail.data(), tail.size(), &r, &rn) != 0)
        return;
    const char *pre = tui->live_prefix ? tui->live_prefix : "";
    char *whole = concat(pre, strlen(pre), r ? r : "", r ? rn : 0);
    free(r);
    if (!whole)
        return;
    free(tui->live.rendered);
    tui->live.rendered = whole;
    // Recorded only after success, so a failed rendering is tried again on the next call even if
    // no text has arrived.
    tui->live_rendered_len = len;
    tui_timer_start(&tui->live_render_time);
}

void tui_stream_finish(Tui *tui)
{
    if (!tui)
        return;
    std::lock_guard<std::recursive_mutex> g(tui->lock);
    if (!tui->live_active)
        return;
    if (tui->items) {
        int idx = tui_item_append(tui, ITEM_ASSISTANT);
        if (idx >= 0) {
            TranscriptItem &it = tui->items[idx];
            it.title = tui_strdup("Assistant");
            it.expanded = 1;
            const char *src = (tui->live_buf && tui->live_len) ? tui->live_buf : (tui->live.text ? tui->live.text : "");
            it.text = tui_strdup(src);
            char *r = nullptr;
            size_t rn = 0;
            // The whole text is rendered in one pass here, instead of reusing the prefix and tail
            // pieces.
            if (it.text && tui_md_to_ansi(it.text, strlen(it.text), &r, &rn) == 0 && r)
                it.rendered = r;
        }
    }
    tui_live_discard(tui);
}

// Takes no lock itself; tui_stream_finish calls it with the mutex held.
void tui_live_discard(Tui *tui)
{
    tui_item_free(&tui->live);
    free(tui->live_buf);
    tui->live_buf = nullptr;
    tui->live_len = tui->live_cap = tui->live_rendered_len = 0;
    free(tui->live_prefix);
    tui->live_prefix = nullptr;
    tui->live_prefix_len = 0;
    tui->live_active = 0;
}

void tui_thinking_finish(Tui *tui)
{
    if (!tui)
        return;
    std::lock_guard<std::recursive_mutex> g(tui->lock);
    int idx = tui->thought_item;
    // The index may be -1 or out of date, so its range and kind are checked before the item is
    // touched.
    if (idx >= 0 && idx < tui->item_count && tui->items[idx].kind == ITEM_THOUGHT) {
        TranscriptItem &it = tui->items[idx];
        if (!tui->show_thinking)
            it.expanded = 0;
        char title[64];
        if (tui->thought_timing) {
            double ms = tui_timer_ms(&tui->thought_time);
            // 850 ms gives "Thought: 850ms" and 2340 ms gives "Thought: 2.3s".
            if (ms < 1000) {
                int v = ms < 0 ? 0 : static_cast<int>(ms);
                snprintf(title, sizeof title, "Thought: %dms", v);
            } else {
                snprintf(title, sizeof title, "Thought: %.1fs", ms / 1000.0);
            }
        } else {
            snprintf(title, sizeof title, "Thought");
        }
        free(it.title);
        it.title = tui_strdup(title);
    }
    tui->thought_timing = 0;
    tui->thought_item = -1;
}

void tui_selection_range(const Tui *tui, const ViewLines *lines, int *fl, int *fc, int *ll, int *lc)
{
    int al = tui->sel_anchor_line, ac = tui->sel_anchor_col;
    int el = tui->sel_end_line, ec = tui->sel_end_col;
    // A drag upwards or to the left leaves the end before the anchor, so the two are swapped
    // first.
    if (el < al || (el == al && ec < ac)) {
        std::swap(al, el);
        std::swap(ac, ec);
    }
    int count = lines ? lines->count : 0;
    if (tui->sel_clicks == 2 && lines) {
        if (al >= 0 && al < count) {
            int f, l;
            tui_word_bounds(lines->lines[al].text, lines->lines[al].column, ac, &f, &l);
            ac = f;
        }
        if (el >= 0 && el < count) {
            int f, l;
            tui_word_bounds(lines->lines[el].text, lines->lines[el].column, ec, &f, &l);
            ec = l;
        }
    } else if (tui->sel_clicks == 3 && lines) {
        // Grows the range over wrapped rows to the full source line. A last column of -1 means up
        // to the window's edge.
        while (al > 0 && al < count && lines->lines[al].wrapped)
            al--;
        while (el + 1 < count && el >= 0 && lines->lines[el + 1].wrapped)
            el++;
        ac = 0;
        ec = -1;
    }
    *fl = al;
    *fc = ac;
    *ll = el;
    *lc = ec;
}

void tui_draw_transcript(Tui *tui)
{
    if (!tui || !tui->win_transcript)
        return;
    std::lock_guard<std::recursive_mutex> g(tui->lock);
    if (tui->welcome) {
        tui_draw_welcome(tui);
        return;
    }
    WINDOW *w = tui->win_transcript;
    werase(w);
    tui_paint_bg(w, 10);
    int rows = getmaxy(w), cols = getmaxx(w);
    if (rows <= 0 || cols <= 0)
        return;
    ViewLines lines{};
    tui_build_lines(tui, &lines, cols);
    int total = lines.count > 0 ? lines.count : 1;
    int max_scroll = total - rows > 0 ? total - rows : 0;
    if (tui->scroll > max_scroll)
        tui->scroll = max_scroll;
    if (tui->scroll < 0)
        tui->scroll = 0;
    int first = total - rows - tui->scroll;
    if (first < 0)
        first = 0;
    tui->view_top = first;
    // The row map only grows. If realloc fails, the old map stays and the r < line_count tests
    // skip the rows it lacks.
    if (tui->line_count < rows) {
        auto *p = static_cast<int32_t *>(realloc(tui->line_items, sizeof(int32_t) * static_cast<size_t>(rows)));
        if (p) {
            tui->line_items = p;
            tui->line_count = rows;
        }
    }
    bool colour = tui_colors_on();
    for (int r = 0; r < rows; r++) {
        int li = first + r;
        if (r < tui->line_count)
            tui->line_items[r] = -1;
        if (li >= lines.count)
            continue;
        const ViewLine &l = lines.lines[li];
        if (r < tui->line_count)
            tui->line_items[r] = l.item;
        if (colour && l.bg_pair)
            tui_fill_row(w, r, 0, cols, tui_pair_attr(l.bg_pair));
        if (l.column < cols)
            tui_draw_text(w, r, l.column, cols - l.column, l.text, l.pair, l.bold, l.dim);
        if (l.gutter_pair)
            tui_put_glyph(w, r, 0, 0x2503, tui_pair_attr(l.gutter_pair));
    }
    // The highlight changes attributes of cells already drawn, so it has to follow the text loop.
    if (tui->sel_state == 2 || tui->sel_state == 3) {
        int fl, fc, ll, lc;
        tui_selection_range(tui, &lines, &fl, &fc, &ll, &lc);
        for (int r = 0; r < rows; r++) {
            int li = first + r;
            if (li < fl || li > ll || li >= lines.count)
                continue;
            int c0 = li == fl ? fc : 0;
            int c1 = (li == ll && lc >= 0) ? lc : cols - 1;
            tui_widen_to_chars(lines.lines[li].text, lines.lines[li].column, &c0, &c1);
            if (c0 < 0)
                c0 = 0;
            if (c1 > cols - 1)
                c1 = cols - 1;
            if (c1 >= c0)
                mvwchgat(w, r, c0, c1 - c0 + 1, A_REVERSE, colour ? 10 : 0, nullptr);
        }
    }
    if (tui->scroll > 0 && rows > 2) {
        char bar[200];
        if (tui_ascii_mode)
            snprintf(bar, sizeof bar, " -- %d more lines below - End/PgDn - %d above -- ", tui->scroll.load(), first);
        else
            snprintf(bar, sizeof bar, " ── %d more lines below · End/PgDn · %d above ── ", tui->scroll.load(), first);
        wmove(w, rows - 1, 0);
        wclrtoeol(w);
        int attr = static_cast<int>(A_REVERSE) | tui_pair_attr(4);
        if (colour)
            tui_fill_row(w, rows - 1, 0, cols, tui_pair_attr(10));
        std::string s = std::string("\33[7;1m") + bar;
        tui_draw_text(w, rows - 1, 0, cols, s.c_str(), 4, 1, 0);
        (void)attr;
    }
    tui_lines_free(&lines);
    int pw = cols < 90 ? cols : 90;
    tui_draw_completion(tui, rows - 1, 0, pw, rows, 1);
    // Only stages the window; the screen changes at the next doupdate.
    wnoutrefresh(w);
}
