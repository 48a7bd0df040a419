#include "tui/sidebar.h"

#define NCURSES_WIDECHAR 1
#include <curses.h>

#include "engine/agent.h"
#include "engine/models.h"
#include "engine/sessions.h"
#include "extensions/ext_load.h"
#include "extensions/mcp.h"
#include "tools/registry.h"
#include "tui/commands.h"
#include "tui/items.h"
#include "tui/layout.h"
#include "tui/term.h"
#include "tui/tui.h"
#include "tui/turn_thread.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#ifndef KIV_VERSION
// Stands in when the build passes no definition of its own; the sidebar footer prints it.
#define KIV_VERSION "0.8.5"
#endif

namespace {

// Splits at newlines and drops empty lines, so "a\n\nb" gives two entries. A null or empty list
// gives none.
std::vector<std::string> todo_lines(const char *todo)
{
    std::vector<std::string> out;
    for (const char *p = todo; p && *p;) {
        const char *nl = strchr(p, '\n');
        size_t n = nl ? static_cast<size_t>(nl - p) : strlen(p);
        if (n > 0)
            out.emplace_back(p, n);
        // Steps over the newline when there was one. On the last line it must not, or p would pass
        // the terminator.
        p += n + (nl ? 1 : 0);
    }
    return out;
}

// The task text after its "[x]" marker and the blanks behind it.
std::string task_text(const std::string &line)
{
    // A line shorter than the marker starts at its own end, which substr accepts and turns into an
    // empty text; a start past the end would throw.
    size_t i = line.size() >= 3 ? 3 : line.size();
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
        i++;
    return line.substr(i);
}

// The character after the opening bracket, so "[~] build" gives '~'. A short line or one without a
// bracket reads as blank, that is, not started.
char task_mark(const std::string &line) { return line.size() >= 3 && line[0] == '[' ? line[1] : ' '; }

// Draws text at (row, col) within width cells; the rest is cut.
void put(WINDOW *w, int row, int col, int width, const std::string &text, int pair, int bold)
{
    // Widths are computed by subtraction from the window's width and can drop to zero or below in
    // a narrow window; nothing is drawn then.
    if (width > 0)
        tui_draw_text(w, row, col, width, text.c_str(), pair, bold, 0);
}

// Eight letters of three rows, four cells wide. The welcome screen sets them five columns apart,
// which makes 8 * 5 - 1 = 39 cells in all.
const char *const LOGO[8][3] = {
    {"█ ▄▀", "█▀▄ ", "▀  ▀"}, {"▀██▀", " ██ ", "▀██▀"}, {"█  █", "█  █", " ▀▀ "}, {"█▀▀█", "█▀▀█", "▀  ▀"},
    {"█▀▀▀", "█ ▀█", "▀▀▀▀"}, {"█▀▀▀", "█▀▀ ", "▀▀▀▀"}, {"█▀▀▄", "█  █", "▀  ▀"}, {"▀█▀▀", " █  ", " ▀▀▀"},
};

// Centred on a row of a window of width w: column (w - width) / 2 when the
// text is narrower than w - 1, else column 1 within w - 2.
void centred(WINDOW *win, int row, int w, const std::string &text, int pair)
{
    // Measured in cells without escape sequences, so a text with colour codes in it is still
    // centred by what shows.
    int cells = tui_text_cells(text.data(), text.size());
    if (cells < w - 1)
        tui_draw_text(win, row, (w - cells) / 2, cells, text.c_str(), pair, 0, 0);
    else
        tui_draw_text(win, row, 1, w - 2, text.c_str(), pair, 0, 0);
}

} // namespace

// Returns the number of non-empty lines. Only a line starting with exactly "[x]" is done; "[~]"
// and lines too short for a marker count as open.
int tui_todo_counts(const char *todo, int *open)
{
    std::vector<std::string> lines = todo_lines(todo);
    if (open) {
        *open = 0;
        for (const std::string &l : lines)
            *open += l.compare(0, 3, "[x]") != 0;
    }
    return static_cast<int>(lines.size());
}

// Takes the stored title, else the preview, else the first eight bytes of the session name. With
// an empty name the label ends up empty, and the sidebar then shows "New session".
void tui_session_label(Tui *tui)
{
    char name[256];
    agent_session_name(tui->agent, name, sizeof name);
    SessionInfo info{};
    const char *ws = agent_workspace(tui->agent);
    if (ws && name[0] && session_info(ws, name, &info) == 0) {
        if (info.title[0]) {
            snprintf(tui->session_label, sizeof tui->session_label, "%s", info.title);
            return;
        }
        if (info.preview[0]) {
            snprintf(tui->session_label, sizeof tui->session_label, "%s", info.preview);
            return;
        }
    }
    snprintf(tui->session_label, sizeof tui->session_label, "%.8s", name);
}

void tui_draw_sidebar(Tui *tui)
{
    WINDOW *w = tui->win_sidebar;
    if (!w)
        return;
    std::lock_guard<std::recursive_mutex> g(tui->lock);
    werase(w);
    int H = getmaxy(w), W = getmaxx(w);
    tui_paint_bg(w, 23);
    // Text starts at column 2 and leaves two free columns on the right.
    int tw = W - 4;
    // 1. Title, over two rows when it is long.
    std::string title = tui->session_label[0] ? tui->session_label : "New session";
    // The number of bytes that fit the first row, ending on a whole character, so the title can be
    // split there for the second row.
    size_t fit = tui_text_fit(title.data(), title.size(), tw > 0 ? tw : 0);
    // The blank row under the title; the sections below are placed relative to it. It moves down
    // by one when the title takes a second row.
    int e = 2;
    put(w, 1, 2, tw, title.substr(0, fit), 25, 1);
    if (fit < title.size() && H > 2) {
        put(w, 2, 2, tw, title.substr(fit), 25, 1);
        e = 3;
    }
    // 2. Context.
    AgentConfig *cfg = agent_config(tui->agent);
    long tokens = 0;
    tui_usage_read(tui, nullptr, nullptr, &tokens);
    // Without a configuration the context size is 0, and the percentage below stays 0 instead of
    // dividing by it. With 50000 tokens of 200000 it prints 25% used.
    int ctx = cfg ? models_context_tokens(cfg->model) : 0;
    char buf[512];
    put(w, e + 1, 2, tw, "Context", 25, 1);
    snprintf(buf, sizeof buf, "%ld tokens", tokens);
    put(w, e + 2, 2, tw, buf, 24, 0);
    snprintf(buf, sizeof buf, "%d%% used", ctx > 0 ? static_cast<int>(tokens * 100 / ctx) : 0);
    put(w, e + 3, 2, tw, buf, 24, 0);
    // From here on cur is the row for the next heading, one blank row after the section before.
    int cur = e + 5;
    // The heading and the two rows after it must lie above the footer, which begins at H - 3. With
    // H = 30 the last row for a heading is 24.
    auto room = [&](int heading) { return heading + 2 < H - 3; };
    // 4. Approval.
    if (e + 7 < H - 3) {
        put(w, e + 5, 2, tw, "Approval", 25, 1);
        char label[128];
        tui_approval_label(tui, label, sizeof label);
        bool yolo = cfg && (cfg->auto_approve || cfg->approval == 2);
        put(w, e + 6, 2, tw, label, yolo ? 27 : 24, 0);
        cur = e + 8;
    }
    // 5. Todo.
    bool todo_fits = true;
    std::vector<std::string> tasks = todo_lines(tui->todo);
    if (tui->tasks_on && !tasks.empty()) {
        if (room(cur)) {
            put(w, cur, 2, tw, "Todo", 25, 1);
            int r = cur + 1;
            for (const std::string &line : tasks) {
                // Stops at H - 4 so that a blank row stays between the list and the footer.
                if (r >= H - 4)
                    break;
                // Too short to hold a marker: not drawn, though tui_todo_counts still counts it.
                if (line.size() <= 2)
                    continue;
                char m = task_mark(line);
                const char *mark = m == 'x' ? tui_glyph_text("[✓]", "[x]")
                                   : m == '~' ? tui_glyph_text("[•]", "[*]")
                                              : "[ ]";
                int pair = m == 'x' ? 24 : m == '~' ? 27 : 23;
                std::string t = task_text(line);
                // At most 400 bytes of the task go in, which leaves room for the mark in buf; put
                // then cuts the row to the sidebar's width.
                snprintf(buf, sizeof buf, "%s %.*s", mark, static_cast<int>(t.size() > 400 ? 400 : t.size()), t.c_str());
                put(w, r, 2, tw, buf, pair, 0);
                r++;
            }
            cur = r + 1;
        } else {
            // cur stays where it is, so the sections further down fail the same room test and are
            // left out too.
            todo_fits = false;
        }
    }
    // 6. MCP servers.
    int enabled = 0, ready = 0;
    mcp_counts(&enabled, &ready);
    if (todo_fits && enabled > 0 && room(cur)) {
        snprintf(buf, sizeof buf, "MCP %d/%d", ready, enabled);
        put(w, cur, 2, tw, buf, 25, 1);
        McpServerStatus servers[MCP_MAX_SERVERS];
        int n = mcp_status_snapshot(servers, MCP_MAX_SERVERS);
        int r = cur + 1;
        for (int i = 0; i < n && r < H - 4; i++) {
            const McpServerStatus &m = servers[i];
            // State 0 gets no row. State 2 shows its tool count, 1 reads "starting" and the others
            // read "failed".
            if (m.state == 0)
                continue;
            int pair = m.state == 2 ? 26 : m.state == 1 ? 24 : 27;
            tui_put_glyph(w, r, 2, 0x25CF, tui_pair_attr(pair));
            if (m.state == 2)
                snprintf(buf, sizeof buf, "%.63s · %d tools", m.name, m.tool_count);
            else
                snprintf(buf, sizeof buf, "%.63s · %s", m.name, m.state == 1 ? "starting" : "failed");
            // Starts two columns further right, behind the dot, and is two cells narrower than tw,
            // so it ends at the same right margin.
            put(w, r, 4, W - 6, buf, 24, 0);
            r++;
        }
        cur = r + 1;
    }
    // 7. Modified files.
    struct FileCount {
        std::string name;
        int added, removed;
    };
    std::vector<FileCount> files;
    for (int i = 0; i < tui->item_count; i++) {
        const TranscriptItem &it = tui->items[i];
        // Counts writing tools that have a diff text and were not denied, as a denied call changed
        // no file.
        if (it.kind != ITEM_TOOL || !tool_is_write_kind(it.tool_name) || strncmp(it.status, "denied", 6) == 0 ||
            !it.text || !it.text[0])
            continue;
        char name[256];
        diff_file_name(it.text, it.title ? it.title : "", name);
        // Names are cut to 199 bytes before they are compared, so the stored and the new name are
        // cut alike.
        name[199] = 0;
        int counts[3];
        diff_count(it.text, counts);
        bool found = false;
        // Several edits of one file add up in one entry: +3 -1 and then +2 -0 show as +5 -1.
        for (FileCount &f : files)
            if (f.name == name) {
                f.added += counts[0];
                f.removed += counts[1];
                found = true;
            }
        // New files are no longer added after sixteen, but edits to those already listed still
        // count.
        if (!found && files.size() < 16)
            files.push_back({name, counts[0], counts[1]});
    }
    if (!files.empty() && room(cur)) {
        put(w, cur, 2, tw, "Modified Files", 25, 1);
        int r = cur + 1;
        for (const FileCount &f : files) {
            if (r >= H - 3)
                break;
            char plus[32], minus[32];
            snprintf(plus, sizeof plus, "+%d", f.added);
            snprintf(minus, sizeof minus, "-%d", f.removed);
            // Width of both counts and the blank between them. For "+12 -3" that is 6, so with W =
            // 40 the name gets 29 cells from column 2, the plus count starts at column 32 and the
            // minus count at 36.
            int len = static_cast<int>(strlen(plus) + 1 + strlen(minus));
            put(w, r, 2, W - 4 - len - 1, f.name, 24, 0);
            put(w, r, W - 2 - len, static_cast<int>(strlen(plus)), plus, 26, 0);
            put(w, r, W - 2 - len + static_cast<int>(strlen(plus)) + 1, static_cast<int>(strlen(minus)), minus, 27, 0);
            r++;
        }
    }
    // 8. Footer.
    if (H > 3) {
        put(w, H - 3, 2, tw, tui->header, 24, 0);
        tui_put_glyph(w, H - 2, 2, 0x25CF, tui_pair_attr(26));
        put(w, H - 2, 4, 9, "KIV-Agent", 25, 1);
        put(w, H - 2, 14, W - 14 > 0 ? W - 14 : 0, KIV_VERSION, 24, 0);
    }
    wnoutrefresh(w);
}

void tui_draw_tasks(Tui *tui)
{
    WINDOW *w = tui->win_tasks;
    if (!w)
        return;
    std::lock_guard<std::recursive_mutex> g(tui->lock);
    werase(w);
    tui_paint_bg(w, 10);
    int R = getmaxy(w), W = getmaxx(w);
    std::vector<std::string> lines = todo_lines(tui->todo);
    int open = 0;
    int d = tui_todo_counts(tui->todo, &open);
    int done = d - open;
    char buf[512];
    snprintf(buf, sizeof buf,
             tui_ascii_mode ? " Tasks %d/%d done  (Ctrl+T hides)" : " Tasks %d/%d done  · Ctrl+T hides", done, d);
    put(w, 0, 0, W - 1, buf, 4, 1);
    // Rows left for tasks under the heading.
    int i = R - 1;
    // Index of the first task not done, or d when all are done.
    int j = d;
    for (int k = 0; k < d; k++)
        if (lines[static_cast<size_t>(k)].compare(0, 3, "[x]") != 0) {
            j = k;
            break;
        }
    int gidx = j - 1 > 0 ? j - 1 : 0;
    // Starts one task before the first open one, but earlier if that would leave rows empty. With
    // 10 tasks and 5 rows, first open index 3 starts at 2; first open index 7 would start at 6
    // with only 4 left, so it starts at 5.
    int start = d - gidx >= i ? gidx : (d - i > 0 ? d - i : 0);
    int row = 1;
    for (int k = start; k < d && row < R; k++) {
        const std::string &line = lines[static_cast<size_t>(k)];
        if (line.size() < 3)
            continue;
        // The last row becomes a count when more than one task is left for it; d - k includes the
        // task that would have stood here.
        if (row == R - 1 && k < d - 1) {
            snprintf(buf, sizeof buf, "   %s %d more", tui_glyph_text("…", "..."), d - k);
            tui_draw_text(w, row, 0, W - 1, buf, 6, 0, 1);
            break;
        }
        char m = task_mark(line);
        std::string t = task_text(line);
        const char *mark = m == 'x' ? tui_glyph_text("✓", "x") : m == '~' ? tui_glyph_text("▸", ">") : tui_glyph_text("○", "o");
        snprintf(buf, sizeof buf, "  %s %.*s", mark, static_cast<int>(t.size() > 400 ? 400 : t.size()), t.c_str());
        tui_draw_text(w, row, 0, W - 1, buf, m == 'x' ? 7 : m == '~' ? 4 : 10, 0, m == 'x');
        row++;
    }
    wnoutrefresh(w);
}

void tui_draw_welcome(Tui *tui)
{
    WINDOW *w = tui->win_transcript;
    if (!w)
        return;
    std::lock_guard<std::recursive_mutex> g(tui->lock);
    werase(w);
    tui_paint_bg(w, 10);
    int H = getmaxy(w), W = getmaxx(w);
    // The rows here hang on the input box: the logo goes above its top, the hints, tip and summary
    // below its bottom, and each is left out when its row is outside the window.
    int top = tui->input_y;
    int below = tui->input_y + tui->input_height;
    if (tui_ascii_mode || tui_blocks_missing) {
        if (top - 2 >= 0) {
            int x = (W - 8) / 2;
            tui_draw_text(w, top - 2, x, 3, "kiv", 30, 1, 0);
            tui_draw_text(w, top - 2, x + 3, 5, "agent", 29, 1, 0);
        }
    } else if (top > 3 && W > 38) {
        // Three rows from top - 4, hence the test for top > 3. With W = 80 the first letter starts
        // at column 20 and the last one ends at 58.
        for (int i = 0; i < 8; i++)
            for (int r = 0; r < 3; r++)
                tui_draw_text(w, top - 4 + r, (W - 39) / 2 + 5 * i, 4, LOGO[i][r], i < 3 ? 30 : 29, 0, 0);
    }
    if (below + 1 < H) {
        const char *hints = "\33[97mtab\33[39m modes  \33[97mctrl+p\33[39m commands";
        int cells = tui_text_cells(hints, strlen(hints));
        // Right-aligned with the input box; cells leaves out the colour codes in the hints.
        int x = tui->input_x + tui->input_width - cells;
        if (x >= 0)
            tui_draw_text(w, below + 1, x, cells, hints, 6, 0, 0);
    }
    if (tui->tip && below + 3 < H) {
        std::string t = std::string("\33[33m") + tui_glyph_text("●", "*") + " Tip\33[39m " + tui->tip;
        centred(w, below + 3, W, t, 6);
    }
    const char *summary = ext_summary();
    if (summary && summary[0] && below + 5 < H)
        centred(w, below + 5, W, summary, 6);
    // The completion is drawn after the hints, tip and summary, so whatever it puts on their rows
    // in this window replaces them.
    int rest = H - below;
    tui_draw_completion(tui, below, tui->input_x, tui->input_width, rest, 0);
    wnoutrefresh(w);
}
