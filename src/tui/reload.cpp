/*
 * Rebuilds the on-screen item list from a session's stored transcript and turns mouse events into
 * scrolling, selection, copying and clicks. Loading carries summaries of tool calls forward from
 * assistant messages to the results that answer them, matched by call id. In mouse handling,
 * sel_state links separate events: 0 is idle, 1 a press that may still be a click, 2 a selection
 * in progress, 3 a finished one still shown. A press in the transcript therefore acts only on
 * release, either as a copy or through tui_click_input.
 */
#include "tui/reload.h"

#define NCURSES_WIDECHAR 1
#include <curses.h>

#include "engine/agent.h"
#include "engine/attachments.h"
#include "engine/transcript.h"
#include "foundation/console.h"
#include "tools/json.h"
#include "tools/registry.h"
#include "tools/tool_runtime.h"
#include "tui/commands.h"
#include "tui/input.h"
#include "tui/items.h"
#include "tui/layout.h"
#include "tui/sidebar.h"
#include "tui/term.h"
#include "tui/tui.h"
#include "tui/view.h"

#include <cjson/cJSON.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

namespace {

// Lets a tool result, which carries only the call's id, show a title made from the call's
// arguments.
struct CallSummary {
    char id[64];
    char summary[160];
};

bool only_blanks(const char *s)
{
    if (!s)
        return true;
    for (; *s; s++)
        if (*s != ' ' && *s != '\t' && *s != '\r' && *s != '\n')
            return false;
    return true;
}

// Adds one entry for each well-formed call in a JSON array; text that is not an array adds
// nothing, and a call without an id or a function name is passed over. Missing arguments count as
// "{}".
void remember_calls(const char *json, CallSummary *table, int *count)
{
    JsonPtr root(cJSON_Parse(json));
    if (!root || !cJSON_IsArray(root.get()))
        return;
    const cJSON *e;
    cJSON_ArrayForEach(e, root.get())
    {
        const cJSON *id = cJSON_GetObjectItemCaseSensitive(e, "id");
        const cJSON *fn = cJSON_GetObjectItemCaseSensitive(e, "function");
        const cJSON *name = fn ? cJSON_GetObjectItemCaseSensitive(fn, "name") : nullptr;
        if (!cJSON_IsString(id) || !cJSON_IsString(name))
            continue;
        const cJSON *args = cJSON_GetObjectItemCaseSensitive(fn, "arguments");
        ToolCall call;
        if (tool_call_from_json(&call, id->valuestring, name->valuestring,
                                cJSON_IsString(args) ? args->valuestring : "{}") != 0)
            continue;
        // The table holds 64 entries. Once it is full, each further call overwrites slot 63, so
        // the index stays in bounds.
        int slot = *count < 64 ? (*count)++ : 63;
        snprintf(table[slot].id, sizeof table[slot].id, "%s", id->valuestring);
        table[slot].summary[0] = 0;
        tool_summary(&call, table[slot].summary);
        tool_call_free_args(&call);
    }
}

// Counts the bytes that do not continue a character (10xxxxxx): "a·b" is 4 bytes but 3 characters.
int utf8_chars(const char *s, size_t n)
{
    int c = 0;
    for (size_t i = 0; i < n; i++)
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80)
            c++;
    return c;
}

// The transcript line and column under a screen cell (clamped to the window).
void point_at(const Tui *tui, int y, int x, int *line, int *col)
{
    int rows = getmaxy(tui->win_transcript), cols = getmaxx(tui->win_transcript);
    int r = y - tui->transcript_y;
    if (r < 0)
        r = 0;
    if (r > rows - 1)
        r = rows - 1;
    int c = x - tui->transcript_x;
    if (c < 0)
        c = 0;
    if (c > cols - 1)
        c = cols - 1;
    *line = tui->view_top + r;
    *col = c;
}

bool in_transcript(const Tui *tui, int y, int x)
{
    if (!tui->win_transcript || tui->welcome)
        return false;
    int rows = getmaxy(tui->win_transcript), cols = getmaxx(tui->win_transcript);
    return y >= tui->transcript_y && y < tui->transcript_y + rows && x >= tui->transcript_x &&
           x < tui->transcript_x + cols;
}

// Rebuilds the lines at the window's width, since another width would wrap differently and the
// selection's line numbers would point at other text. The caller makes sure that the window
// exists.
void copy_selection(Tui *tui)
{
    ViewLines lines{};
    int cols = getmaxx(tui->win_transcript);
    tui_build_lines(tui, &lines, cols);
    int fl, fc, ll, lc;
    tui_selection_range(tui, &lines, &fl, &fc, &ll, &lc);
    CopyBuf buf{};
    for (int i = fl; i <= ll && i < lines.count; i++) {
        if (i < 0)
            continue;
        const ViewLine &l = lines.lines[i];
        if (i > fl && !l.wrapped)
            copybuf_putc(&buf, '\n');
        int first = i == fl ? fc : 0;
        // Skips the indent that wrapping put in front of a continued line, so it does not end up
        // inside the copied sentence.
        if (l.wrapped && first < l.column + l.wrap_indent)
            first = l.column + l.wrap_indent;
        int last = i == ll ? lc : -1;
        // True where the selection or the unwrapped line ends, and false where the next screen
        // line carries on the same text.
        bool logical_end = i == ll || i + 1 >= lines.count || !lines.lines[i + 1].wrapped;
        copybuf_append_cols(&buf, l.text, l.column, first, last, logical_end ? 1 : 0);
    }
    tui_lines_free(&lines);
    if (buf.len > 0) {
        // The terminal's OSC 52 sequence is tried only when setting the clipboard directly fails.
        // If both fail, the status stays as it was.
        bool ok = clip_set_text(buf.data, buf.len) == 0 || tui_osc52_copy(buf.data, buf.len) > 0;
        if (ok) {
            char status[96];
            snprintf(status, sizeof status, "Copied %d characters (clipboard)", utf8_chars(buf.data, buf.len));
            tui_set_status(tui, status);
            tui_draw_status(tui);
        }
    }
    copybuf_free(&buf);
}

} // namespace

// Replaces all items with ones made from the last 30 messages that are not system messages.
// Without a transcript the list is left empty. The Tui lock is taken before the transcript's; code
// that needs both must keep this order, or two threads can block each other.
void tui_load_transcript(Tui *tui)
{
    std::lock_guard<std::recursive_mutex> g(tui->lock);
    tui_live_discard(tui);
    tui_items_clear(tui);
    tui->scroll = 0;
    // These are indexes into the list just cleared, so they must not survive it.
    tui->thought_item = tui->last_tool_item = tui->last_thought_item = -1;
    Transcript *t = agent_transcript(tui->agent);
    if (!t)
        return;
    transcript_lock(t);
    int total = transcript_count(t);
    int n = 0;
    for (int i = 0; i < total; i++)
        if (transcript_get(t, i)->role != MSG_ROLE_SYSTEM)
            n++;
    // With 42 such messages the first 12 are skipped. Blank assistant messages count here but make
    // no item, so fewer than 30 items may result.
    int skip = n >= 30 ? n - 30 : 0;
    // Static to keep about 14 KB off the stack. Old entries are not read, because table_count
    // starts at 0 on each load.
    static CallSummary table[64];
    int table_count = 0;
    for (int i = 0; i < total; i++) {
        Message *m = transcript_get(t, i);
        if (m->role == MSG_ROLE_SYSTEM)
            continue;
        if (skip > 0) {
            skip--;
            continue;
        }
        // Comes before the branches, because a message that holds only tool calls has blank text
        // and makes no item, yet its summaries are needed by the results that follow.
        if (m->role == MSG_ROLE_ASSISTANT && m->tool_calls)
            remember_calls(m->tool_calls, table, &table_count);
        // Tool results and notes are picked out before the role is looked at, so one stored under
        // the user role does not appear as "You".
        if (msg_is_tool_result(m)) {
            int idx = tui_item_append(tui, ITEM_TOOL);
            if (idx < 0)
                continue;
            TranscriptItem &it = tui->items[idx];
            snprintf(it.tool_name, sizeof it.tool_name, "%s", m->tool_name[0] ? m->tool_name : "tool");
            snprintf(it.call_id, sizeof it.call_id, "%s", m->tool_call_id);
            snprintf(it.status, sizeof it.status, "done");
            const char *body;
            size_t blen;
            tool_output_body(m->content, &body, &blen);
            // The body is given as a pointer and a length, so the copy adds its own terminator.
            it.text = static_cast<char *>(malloc(blen + 1));
            if (it.text) {
                memcpy(it.text, body, blen);
                it.text[blen] = 0;
            }
            char file[256];
            // A file name found in the output is preferred as the title; otherwise the call's
            // summary is used.
            diff_file_name(it.text, nullptr, file);
            if (file[0]) {
                it.title = tui_strdup(file);
            } else {
                const char *summary = "";
                // Searches from the newest entry, so a repeated id finds its latest call. With no
                // match, as when the call was among the skipped messages, the title is empty.
                for (int k = table_count - 1; k >= 0; k--)
                    if (strcmp(table[k].id, m->tool_call_id) == 0) {
                        summary = table[k].summary;
                        break;
                    }
                it.title = tui_strdup(summary);
            }
            // Results of write tools start open; the others start folded.
            it.expanded = tool_is_write_kind(it.tool_name) ? 1 : 0;
            tui->last_tool_item = idx;
        } else if (msg_is_note(m)) {
            int idx = tui_item_append(tui, ITEM_NOTICE);
            if (idx < 0)
                continue;
            const char *c = m->content ? m->content : "";
            const char *nl = strchr(c, '\n');
            // Only the first line of a note is shown.
            std::string first(c, nl ? static_cast<size_t>(nl - c) : strlen(c));
            tui->items[idx].text = tui_strdup(first.c_str());
        } else if (m->role == MSG_ROLE_USER) {
            int idx = tui_item_append(tui, ITEM_YOU);
            if (idx < 0)
                continue;
            std::string text = m->content ? m->content : "";
            // Each attachment adds a line of its own, such as "[image a.png · ...]" with the
            // description at the end.
            for (int a = 0; a < m->attachment_count; a++) {
                char desc[128];
                image_describe(&m->attachments[a], desc, sizeof desc);
                text += "\n[image ";
                text += m->attachments[a].name;
                text += " · ";
                text += desc;
                text += "]";
            }
            TranscriptItem &it = tui->items[idx];
            it.title = tui_strdup("You");
            it.expanded = 1;
            it.text = tui_strdup(text.c_str());
        } else if (m->role == MSG_ROLE_ASSISTANT) {
            // Also catches null content, which the copy below relies on.
            if (only_blanks(m->content))
                continue;
            int idx = tui_item_append(tui, ITEM_ASSISTANT);
            if (idx < 0)
                continue;
            TranscriptItem &it = tui->items[idx];
            it.title = tui_strdup("Assistant");
            it.expanded = 1;
            it.text = tui_strdup(m->content);
            char *r = nullptr;
            size_t rn = 0;
            // On success the item takes over the rendered buffer; otherwise it keeps just the
            // plain text.
            if (it.text && tui_md_to_ansi(it.text, strlen(it.text), &r, &rn) == 0 && r)
                it.rendered = r;
        }
    }
    transcript_unlock(t);
}

void tui_session_changed(Tui *tui, const char *notice)
{
    tui_load_transcript(tui);
    tui_session_label(tui);
    {
        std::lock_guard<std::recursive_mutex> g(tui->lock);
        free(tui->todo);
        const char *todo = agent_todo_text(tui->agent);
        tui->todo = (todo && *todo) ? tui_strdup(todo) : nullptr;
        tui->relayout = 1;
    }
    if (notice)
        tui_notice(tui, "%s", notice);
    char hint[128];
    tui_queue_hint(tui, hint, sizeof hint);
    tui_set_status(tui, hint);
}

// The array must have room for 16 events. Reading stops there, so a flood of mouse movement cannot
// hold up the caller.
int tui_read_mouse_events(TuiMouseEvent *events)
{
    int n = 0;
    while (n < 16 && tui_mouse_pop(&events[n]))
        n++;
    return n;
}

// Returns 0, or what tui_click_input returns, so the -2 for quitting passes through. Each kind of
// event returns from its own branch, and the wheel is tested first.
int tui_handle_mouse(Tui *tui, const TuiMouseEvent *ev, int busy)
{
    uint64_t b = ev->bstate;
    if (b & BUTTON4_PRESSED) {
        // scroll counts lines up from the bottom, and 0 is the end of the transcript.
        tui->scroll += 3;
        tui_draw_transcript(tui);
        tui_present(tui);
        return 0;
    }
    if (b & BUTTON5_PRESSED) {
        tui->scroll -= 3;
        if (tui->scroll < 0)
            tui->scroll = 0;
        tui_draw_transcript(tui);
        tui_present(tui);
        return 0;
    }
    if (b & REPORT_MOUSE_POSITION) {
        // Movement matters only after a press in the transcript.
        if (tui->sel_state != 1 && tui->sel_state != 2)
            return 0;
        if (tui->win_transcript) {
            int rows = getmaxy(tui->win_transcript);
            int before = tui->scroll;
            // Dragging past the top or bottom edge scrolls one line for each event. The redraw
            // comes before point_at, which then reads view_top as it stands after the scroll.
            if (ev->y < tui->transcript_y)
                tui->scroll += 1;
            else if (ev->y >= tui->transcript_y + rows && tui->scroll > 0)
                tui->scroll -= 1;
            if (tui->scroll != before) {
                tui_draw_transcript(tui);
                tui_present(tui);
            }
        }
        if (tui->welcome || !tui->win_transcript)
            return 0;
        int line, col;
        point_at(tui, ev->y, ev->x, &line, &col);
        // Movement within the pressed cell is not yet a drag, so the release still counts as a
        // click.
        if (tui->sel_state != 1 || line != tui->sel_anchor_line || col != tui->sel_anchor_col) {
            tui->sel_state = 2;
            tui->sel_end_line = line;
            tui->sel_end_col = col;
            tui_draw_transcript(tui);
            tui_present(tui);
        }
        return 0;
    }
    if (b & (BUTTON1_PRESSED | BUTTON1_CLICKED)) {
        // A new press drops the old selection. Only states 2 and 3 had a highlight that needs
        // wiping.
        int was = tui->sel_state;
        tui->sel_state = 0;
        if (was == 2 || was == 3) {
            tui_draw_transcript(tui);
            tui_present(tui);
        }
        if ((b & BUTTON1_PRESSED) && in_transcript(tui, ev->y, ev->x)) {
            int line, col;
            point_at(tui, ev->y, ev->x, &line, &col);
            int count = 1;
            int dc = col - tui->last_click_col;
            // A press within 400 ms, on the same line and at most one column away, raises the
            // count from 1 to 2 to 3 and then back to 1. The test of click_count comes first, so
            // the timer is not read before it has been started.
            if (tui->click_count > 0 && tui_timer_ms(&tui->last_click_time) < 400 && line == tui->last_click_line &&
                dc >= -1 && dc <= 1)
                count = tui->click_count % 3 + 1;
            tui->click_count = count;
            tui->last_click_line = line;
            tui->last_click_col = col;
            tui_timer_start(&tui->last_click_time);
            tui->sel_clicks = count;
            tui->sel_anchor_line = tui->sel_end_line = line;
            tui->sel_anchor_col = tui->sel_end_col = col;
            tui->press_row = ev->y;
            tui->press_col = ev->x;
            if (count == 1) {
                tui->sel_state = 1;
            } else {
                // A double or triple press selects at once, without a drag, and its release
                // copies.
                tui->sel_state = 2;
                tui_draw_transcript(tui);
                tui_present(tui);
            }
            return 0;
        }
        // Reached by presses outside the transcript, which act at once, and by events that curses
        // reports as a complete click.
        return tui_click_input(tui, ev->y, ev->x, busy);
    }
    if (b & BUTTON1_RELEASED) {
        // Nothing was dragged, so this is a click, placed where the button went down.
        if (tui->sel_state == 1) {
            tui->sel_state = 0;
            return tui_click_input(tui, tui->press_row, tui->press_col, busy);
        }
        if (tui->sel_state == 2) {
            if (tui->win_transcript)
                copy_selection(tui);
            // The highlight stays until the next press.
            tui->sel_state = 3;
            tui_present(tui);
        }
    }
    return 0;
}

// Areas are tested from the top layer down: completion rows are drawn over the transcript and must
// catch the click first. Returns -2 to quit, otherwise 0.
int tui_click_input(Tui *tui, int row, int col, int busy)
{
    // 1. A completion row.
    if (tui->comp_shown > 0 && tui->comp_row >= 0 && row >= tui->comp_row &&
        row < tui->comp_row + tui->comp_count && col >= tui->comp_col && col < tui->comp_col + tui->comp_width) {
        tui->comp_sel = row - tui->comp_row;
        tui_complete_accept(tui);
        tui_relayout_input(tui);
        tui_redraw(tui);
        return 0;
    }
    // 2. The input box.
    if (tui->win_input && row >= tui->input_y && row < tui->input_y + tui->input_height && col >= tui->input_x &&
        col < tui->input_x + tui->input_width) {
        // Finds the rows inside the box as tui_layout sized it. A height of 4 with one text row
        // gives top 1, so the text is on the second row and the hint on the third. A height of 2
        // gives top 0.
        int top = (tui->input_height - tui->input_rows - 1) / 2;
        if (top < 0)
            top = 0;
        int hint = tui->input_y + top + tui->input_rows;
        if (row == hint) {
            // The first 8 columns of the hint line switch between plan and build mode.
            if (col - tui->input_x < 8) {
                AgentConfig *cfg = agent_config(tui->agent);
                cfg->plan_mode = !cfg->plan_mode;
                tui_set_status(tui,
                               cfg->plan_mode ? "Plan mode: read-only tools, answers with a plan" : "Build mode: all tools");
                tui_draw_status(tui);
            }
        } else if (row >= tui->input_y + top && row < hint) {
            int crow = 0, ccol = 2;
            tui_input_rows(tui, &crow, &ccol);
            int T = tui->input_rows;
            // When the text is taller than the box, the cursor's row is taken as the last visible
            // one. With the cursor on row 9 and 8 rows shown, the first visible row is 2, so a
            // click on the third shown row means text row 4.
            int first = crow >= T ? crow - (T - 1) : 0;
            tui->cursor = tui_input_offset_at(tui, first + (row - tui->input_y - top), col - tui->input_x);
        }
        tui_draw_input(tui);
        tui_present(tui);
        return 0;
    }
    // 3. The palette hint of the status bar.
    if (row == tui->rows - 1 && tui->palette_hint_from >= 0 && col >= tui->palette_hint_from &&
        col <= tui->palette_hint_to) {
        int quit = 0;
        // The bounds come from the latest tui_draw_status and are -1 when no hint was drawn.
        int r = tui_command_palette(tui, busy, &quit);
        return (r == -2 || quit) ? -2 : 0;
    }
    // 4. A Thought block or a tool card.
    if (in_transcript(tui, row, col)) {
        int r = row - tui->transcript_y;
        if (r >= 0 && r < tui->line_count) {
            // Held from the index lookup to the redraw, so the item cannot be removed or moved in
            // between by a thread that takes the same lock.
            std::lock_guard<std::recursive_mutex> g(tui->lock);
            int idx = tui->line_items[r];
            // Rejects rows that belong to no item.
            if (idx >= 0 && idx < tui->item_count) {
                TranscriptItem &it = tui->items[idx];
                if (it.kind == ITEM_THOUGHT || it.kind == ITEM_TOOL) {
                    it.expanded = !it.expanded;
                    if (it.kind == ITEM_THOUGHT)
                        tui->last_thought_item = idx;
                    else
                        tui->last_tool_item = idx;
                    tui_draw_transcript(tui);
                    tui_present(tui);
                }
            }
        }
    }
    return 0;
}
