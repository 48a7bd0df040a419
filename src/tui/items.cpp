/*
 * Keeps the list of transcript items and turns it into the coloured lines the view shows.
 * tui_build_lines walks the items under tui->lock, tui_render_item chooses a layout by kind, and
 * each finished line goes through tui_line_append, which copies the text and tags it with the
 * index in rendering_item. Tool output takes a further step: it is tested for being a diff, then
 * shown either as numbered diff rows or as plain wrapped text. Items own their heap strings until
 * tui_item_free, and lines own theirs until tui_lines_free. Both arrays grow by realloc, so code
 * holds on to indexes, not pointers, across an append.
 */
#include "tui/items.h"

#include "engine/agent.h"
#include "engine/transcript.h"
#include "foundation/console.h"
#include "foundation/handles.h"
#include "tools/registry.h"
#include "tools/tool.h"
#include "tui/term.h"
#include "tui/tui.h"
#include "tui/view.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

namespace {

// The item whose lines are being appended (-1 outside tui_build_lines).
thread_local int rendering_item = -1;

bool starts(const char *s, const char *prefix) { return strncmp(s, prefix, strlen(prefix)) == 0; }

// Takes the length because lines from next_line point into the larger text and end at a newline or
// the end of that text, not at a NUL of their own.
bool line_starts(const char *s, size_t len, const char *prefix)
{
    size_t n = strlen(prefix);
    return len >= n && memcmp(s, prefix, n) == 0;
}

// The next line of text from *pos: its start and length (without "\n").
bool next_line(const char *text, size_t len, size_t *pos, const char **line, size_t *line_len)
{
    // A trailing newline yields no extra empty line, while an empty line in the middle comes back
    // with length 0: "a\n\nb" gives "a", "" and "b".
    if (*pos >= len)
        return false;
    const char *s = text + *pos;
    const char *nl = static_cast<const char *>(memchr(s, '\n', len - *pos));
    size_t n = nl ? static_cast<size_t>(nl - s) : len - *pos;
    *line = s;
    *line_len = n;
    *pos += n + (nl ? 1 : 0);
    return true;
}

int append_line_text(ViewLines *lines, std::string text, int pair, int bold, int dim)
{
    if (text.size() > 4095) {
        // Cut at a character start so no sequence is split.
        size_t n = 4095;
        // text[n] is the first byte to be dropped. If a three-byte character starts at 4094, byte
        // 4095 is a continuation byte, so n steps back to 4094 and the whole character goes.
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
            n--;
        text.resize(n);
    }
    return tui_line_append(lines, text.c_str(), pair, bold, dim);
}

const char *tool_icon(const char *name)
{
    if (strcmp(name, "run_shell") == 0)
        return "$";
    if (tool_is_write_kind(name))
        return tui_glyph_text("←", "<");
    if (strcmp(name, "read_file") == 0)
        return "✱";
    if (strcmp(name, "web_fetch") == 0)
        return "%";
    return tui_glyph_text("•", "*");
}

// Two layouts: a write tool that was not denied gets a header with the file name and line counts,
// and the rest get icon, name, title and state. A denied write takes the second one, so that the
// denial is shown instead of counts for a change.
void render_tool_card(const TranscriptItem *item, int width, int details, ViewLines *lines)
{
    const char *name = item->tool_name[0] ? item->tool_name : "tool";
    const char *status = item->status;
    bool denied = starts(status, "denied");
    // The status is free text, and only an "exit=" prefix or exactly "done" counts as finished.
    // Other values are printed as they are.
    bool finished = starts(status, "exit=") || strcmp(status, "done") == 0;
    const char *output = item->text ? item->text : "";
    char buf[1024];
    if (tool_is_write_kind(item->tool_name) && !denied) {
        char file[256];
        diff_file_name(output, item->title ? item->title : "", file);
        if (!file[0])
            snprintf(file, sizeof file, "file");
        const char *now = "Edit", *past = "Edit";
        if (strcmp(item->tool_name, "write_file") == 0)
            now = "Write", past = "Wrote";
        else if (strcmp(item->tool_name, "delete_file") == 0)
            now = "Delete", past = "Deleted";
        else if (strcmp(item->tool_name, "move_file") == 0)
            now = "Move", past = "Moved";
        const char *bar = tui_glyph_text("│", "|");
        const char *arrow = tui_glyph_text("←", "<");
        // A diff in the output is enough for the past-tense header with counts, even when the
        // status does not yet say finished.
        if (finished || tui_output_is_diff(output)) {
            int counts[3];
            diff_count(output, counts);
            snprintf(buf, sizeof buf, "%s %s %s %.200s   \33[32m+%d\33[0m  \33[31m-%d\33[0m", bar, arrow, past, file,
                     counts[0], counts[1]);
            append_line_text(lines, buf, 6, 0, 0);
        } else {
            snprintf(buf, sizeof buf, "%s %s %s %.200s  %.100s", bar, arrow, now, file,
                     status[0] ? status : tui_glyph_text("…", "..."));
            append_line_text(lines, buf, 6, 0, 0);
            // Without a diff or a finished status the output stays hidden until the card is
            // expanded or details are on; the header already carries the status.
            if (!item->expanded && !details)
                return;
        }
        tui_render_tool_output(lines, output, width, 6, item->expanded, 3, details);
        return;
    }
    char state[128] = "";
    if (denied)
        snprintf(state, sizeof state, "denied");
    else if (starts(status, "exit="))
        snprintf(state, sizeof state, "done  %.80s", status);
    else
        snprintf(state, sizeof state, "%.80s", status);
    // The name and the call's summary are the model's words: shown with any
    // escape sequence as text, so the card tells what really ran.
    const char *title = item->title ? item->title : "";
    MallocPtr<char> shown_name(cp_terminal_text(name, strlen(name), nullptr));
    MallocPtr<char> shown_title(cp_terminal_text(title, strlen(title), nullptr));
    snprintf(buf, sizeof buf, "%s %s  %s%s%s", tool_icon(item->tool_name), shown_name ? shown_name.get() : name,
             shown_title ? shown_title.get() : title, state[0] ? "  " : "", state);
    append_line_text(lines, buf, denied ? 8 : 9, 1, 0);
    // Passing details as expanded too changes nothing for plain text, which wraps in full for
    // either flag; for a diff, expanded alone still stops at 40 rows and details lifts that limit.
    tui_render_tool_output(lines, output, width, denied ? 8 : 6, details || item->expanded, 3, details);
}

} // namespace

// Returns the index of a zeroed item, or -1 with the old list intact when memory runs out. It
// takes no lock itself; tui_notice, for one, calls it with tui->lock held. Growth may move the
// array, so TranscriptItem pointers taken earlier must not be used afterwards.
int tui_item_append(Tui *tui, int kind)
{
    if (!tui)
        return -1;
    if (!tui->items || tui->item_count >= tui->item_cap) {
        int cap = tui->item_cap ? tui->item_cap * 2 : 64;
        auto *p = static_cast<TranscriptItem *>(realloc(tui->items, sizeof(TranscriptItem) * static_cast<size_t>(cap)));
        if (!p)
            return -1;
        memset(p + tui->item_cap, 0, sizeof(TranscriptItem) * static_cast<size_t>(cap - tui->item_cap));
        tui->items = p;
        tui->item_cap = cap;
    }
    int idx = tui->item_count++;
    memset(&tui->items[idx], 0, sizeof(TranscriptItem));
    tui->items[idx].kind = kind;
    return idx;
}

// Frees what the item owns but not the item, which may be a slot inside tui->items. Zeroing it
// leaves null pointers, so a second call does no harm.
void tui_item_free(TranscriptItem *item)
{
    if (!item)
        return;
    free(item->title);
    free(item->text);
    free(item->rendered);
    memset(item, 0, sizeof *item);
}

void tui_items_clear(Tui *tui)
{
    for (int i = 0; i < tui->item_count; i++)
        tui_item_free(&tui->items[i]);
    // The array and its capacity stay, so the next items reuse the slots.
    tui->item_count = 0;
}

// The message is cut to 1023 bytes. Returns 0 when the notice was added, -1 otherwise.
int tui_notice(Tui *tui, const char *fmt, ...)
{
    if (!tui || !fmt)
        return -1;
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    std::lock_guard<std::recursive_mutex> g(tui->lock);
    // A notice does not create the item array: until another append has allocated it, the call is
    // refused.
    if (!tui->items)
        return -1;
    int idx = tui_item_append(tui, ITEM_NOTICE);
    if (idx < 0)
        return -1;
    tui->items[idx].text = tui_strdup(buf);
    tui->dirty = 1;
    return 0;
}

// Searches from the newest item, so if an id occurs twice the later card wins. An empty id is
// refused, since items start zeroed and would match it by accident.
int tui_find_tool_card(Tui *tui, const char *call_id)
{
    if (!tui || !call_id || !call_id[0])
        return -1;
    for (int i = tui->item_count - 1; i >= 0; i--)
        if (tui->items[i].kind == ITEM_TOOL && strcmp(tui->items[i].call_id, call_id) == 0)
            return i;
    return -1;
}

int tui_line_append(ViewLines *lines, const char *text, int pair, int bold, int dim)
{
    if (!lines)
        return -1;
    if (lines->count >= lines->cap) {
        int cap = lines->cap ? lines->cap * 2 : 256;
        auto *p = static_cast<ViewLine *>(realloc(lines->lines, sizeof(ViewLine) * static_cast<size_t>(cap)));
        if (!p)
            return -1;
        lines->lines = p;
        lines->cap = cap;
    }
    // The copy is made before count goes up, so a failed allocation never leaves a line with null
    // text in the list.
    char *copy = tui_strdup(text);
    if (!copy)
        return -1;
    ViewLine &l = lines->lines[lines->count++];
    // Clears the wrap, background, gutter and column fields, which callers set afterwards on the
    // lines they have just added.
    memset(&l, 0, sizeof l);
    l.text = copy;
    l.pair = pair;
    l.bold = bold;
    l.dim = dim;
    l.item = rendering_item;
    return 0;
}

// Leaves an empty but usable ViewLines; the struct itself belongs to the caller.
void tui_lines_free(ViewLines *lines)
{
    if (!lines)
        return;
    for (int i = 0; i < lines->count; i++)
        free(lines->lines[i].text);
    free(lines->lines);
    lines->lines = nullptr;
    lines->count = lines->cap = 0;
}

// Breaks text into lines of at most width cells, with prefix on the first line and blanks of the
// same size on later ones. With prefix "  " and width 80, 78 cells are left for text. A very
// narrow box still gets 8 cells, so lines may then be wider than width. Empty text yields one line
// holding just the prefix.
void tui_wrap_text(ViewLines *lines, const char *prefix, const char *text, int width, int pair, int bold, int dim)
{
    if (!lines)
        return;
    if (!prefix)
        prefix = "";
    int pw = tui_text_cells(prefix, strlen(prefix));
    int tw = width - pw;
    if (tw < 8)
        tw = 8;
    if (!text || !*text) {
        append_line_text(lines, prefix, pair, bold, dim);
        return;
    }
    // Caps the indent of continuation lines at 40 cells, however long the prefix is.
    int indent = pw < 40 ? pw : 40;
    std::string blanks(static_cast<size_t>(indent), ' ');
    size_t len = strlen(text);
    size_t i = 0;
    bool first = true;
    bool prev_newline = true;
    while (i < len) {
        // Bounds the work on huge text: wrapping stops once the list has grown past the limit, and
        // the rest is dropped.
        if (lines->count > VIEW_LINES_MAX)
            return;
        size_t start = i;
        int used = 0;
        bool ended_by_newline = false;
        while (i < len) {
            if (text[i] == '\n') {
                ended_by_newline = true;
                break;
            }
            // Escape sequences are copied but take no cells, so colours do not shift the wrap
            // point.
            size_t n = tui_csi_len(text + i, len - i);
            if (n > 0) {
                if (used >= tw) {
                    // A full chunk keeps the sequences only when nothing
                    // visible follows them on this line; otherwise they
                    // style the next line.
                    size_t j = i;
                    while (size_t m = tui_csi_len(text + j, len - j))
                        j += m;
                    // With 8 cells, a reset after "12345678" stays on that line if a newline
                    // follows, but a colour change followed by "x" moves down with the "x".
                    if (j < len && text[j] != '\n')
                        break;
                }
                i += n;
                continue;
            }
            uint32_t ch;
            int cl = 1;
            tui_decode_char(text + i, len - i, &ch, &cl);
            int w = ch == 0 ? 0 : tui_cell_width(ch);
            // A two-cell character at cell 7 of 8 moves to the next line whole. The test on used
            // guarantees that each pass takes at least one character, so the loop always advances.
            if (used + w > tw && used > 0)
                break;
            used += w;
            i += static_cast<size_t>(cl);
        }
        std::string line = first ? std::string(prefix) : blanks;
        line.append(text + start, i - start);
        if (ended_by_newline)
            i++;
        // Marks a line as wrapped when it continues the one before it rather than following a real
        // newline. prev_newline starts true so the first line is never marked, and the return
        // value is checked so that a failed append does not mark an older line.
        if (append_line_text(lines, line, pair, bold, dim) == 0 && !prev_newline) {
            ViewLine &l = lines->lines[lines->count - 1];
            l.wrapped = 1;
            l.wrap_indent = first ? 0 : indent;
        }
        prev_newline = ended_by_newline;
        first = false;
    }
}

// The markers count only at the start of a line, hence the leading "\n" in the searches and the
// separate tests for the very first line.
int tui_output_is_diff(const char *t)
{
    if (!t)
        return 0;
    return strstr(t, "\n--- ") || strstr(t, "\n+++ ") || strstr(t, "\n@@ ") || strstr(t, "\n@@-") ||
           strstr(t, "\n--- a/") || strstr(t, "\n+++ b/") || starts(t, "--- ") || starts(t, "diff ");
}

// With wrap_all the whole text is shown; otherwise max_lines counts source lines, and one long
// source line may still take several rows.
void tui_render_output_lines(ViewLines *lines, const char *text, int width, int pair, int wrap_all, int max_lines)
{
    if (!text || !*text)
        return;
    if (wrap_all) {
        tui_wrap_text(lines, "  ", text, width, pair, 0, 1);
        return;
    }
    size_t len = strlen(text), pos = 0;
    const char *line;
    size_t n;
    int shown = 0;
    // The count is tested before next_line so that pos stays at the first unshown line. That makes
    // the pos < len test below tell correctly whether an ellipsis is due.
    while (shown < max_lines && next_line(text, len, &pos, &line, &n)) {
        std::string l(line, n > 1023 ? 1023 : n);
        tui_wrap_text(lines, "  ", l.c_str(), width, pair, 0, 1);
        shown++;
    }
    if (pos < len)
        tui_line_append(lines, tui_glyph_text("  …", "  ..."), pair, 0, 1);
}

void tui_render_diff(ViewLines *lines, const char *text, int width, int show_all, int max_lines)
{
    if (!text)
        return;
    int counts[3];
    diff_count(text, counts);
    int total = counts[2];
    // At least one row is allowed, whatever max_lines says.
    int limit = show_all ? 1000000 : (max_lines > 1 ? max_lines : 1);
    int old_no = 0, new_no = 0;
    int rows = 0;
    // The row head takes 8 cells for numbers of up to four digits: bar, four for the number, mark,
    // bar and a space.
    int budget = width - 8 > 8 ? width - 8 : 8;
    const char *bar = tui_glyph_text("│", "|");
    size_t len = strlen(text), pos = 0;
    const char *line;
    size_t n;
    while (rows < limit && next_line(text, len, &pos, &line, &n)) {
        if (n > 1023)
            n = 1023;
        // Must come before the marks are read: "---" and "+++" headers would otherwise pass for
        // removed and added lines. Skipped lines do not use up the row limit.
        if (n == 0 || line_starts(line, n, "wrote ") || line_starts(line, n, "---") || line_starts(line, n, "+++") ||
            line_starts(line, n, "diff ") || line_starts(line, n, "index ") || line[0] == '\\')
            continue;
        if (line[0] == '[' && memmem(line, n, "tool ", 5))
            continue;
        // "@@ -12,3 +14,4 @@" sets old_no to 12 and new_no to 14, as strtol stops at the comma.
        // Unless both numbers parse, counting carries on from the previous values.
        if (line_starts(line, n, "@@")) {
            std::string h(line, n);
            const char *minus = strchr(h.c_str(), '-');
            const char *plus = minus ? strchr(minus, '+') : nullptr;
            if (minus && plus) {
                char *e1 = nullptr, *e2 = nullptr;
                long a = strtol(minus + 1, &e1, 10);
                long b = strtol(plus + 1, &e2, 10);
                if (e1 != minus + 1 && e2 != plus + 1) {
                    old_no = static_cast<int>(a);
                    new_no = static_cast<int>(b);
                }
            }
            continue;
        }
        char mark = line[0];
        int number, pair, bold;
        if (mark == '+') {
            number = new_no++;
            pair = 15;
            bold = 1;
        } else if (mark == '-') {
            number = old_no++;
            pair = 16;
            bold = 1;
        } else if (mark == ' ') {
            number = new_no++;
            old_no++;
            pair = 17;
            bold = 0;
        } else {
            continue;
        }
        std::string rest(line + 1, n - 1);
        if (tui_text_cells(rest.data(), rest.size()) > budget) {
            // Leaves room for the three dots: at width 80 the budget is 72, so 69 cells of text
            // are kept.
            size_t fit = tui_text_fit(rest.data(), rest.size(), budget - 3 > 0 ? budget - 3 : 0);
            rest.resize(fit);
            rest += "...";
        }
        char head[64];
        snprintf(head, sizeof head, "%s%4d%c%s ", bar, number, mark, bar);
        std::string row = head + rest;
        int cells = tui_text_cells(row.data(), row.size());
        // Pads with blanks so that the row's colours reach the full width.
        if (cells < width)
            row.append(static_cast<size_t>(width - cells), ' ');
        append_line_text(lines, row, pair, bold, 0);
        rows++;
    }
    if (!show_all && rows < total) {
        char buf[128];
        snprintf(buf, sizeof buf, "%s %s %d more lines %s /details", bar, tui_glyph_text("…", "..."), total - rows,
                 tui_glyph_text("·", "-"));
        tui_line_append(lines, buf, 6, 0, 1);
    }
}

// A collapsed diff prints nothing, leaving only the card's header. Expanded it shows up to 40
// rows, and with details all of them; max_lines matters only for output that is not a diff.
void tui_render_tool_output(ViewLines *lines, const char *output, int width, int pair, int expanded, int max_lines,
                            int details)
{
    if (!output || !*output)
        return;
    if (!tui_output_is_diff(output)) {
        tui_render_output_lines(lines, output, width, pair, expanded || details, max_lines);
        return;
    }
    if (expanded)
        tui_render_diff(lines, output, width, details, 40);
    else if (details)
        tui_render_diff(lines, output, width, 1, 40);
}

void tui_render_item(const TranscriptItem *item, int width, int details, ViewLines *lines)
{
    if (!item || !lines)
        return;
    char buf[1200];
    switch (item->kind) {
    case ITEM_YOU: {
        int first = lines->count;
        tui_line_append(lines, "", 18, 0, 0);
        tui_wrap_text(lines, "  ", item->text ? item->text : "", width - 1, 18, 0, 0);
        tui_line_append(lines, "", 18, 0, 0);
        // Colours the block's lines by index once they all exist, including the blank ones above
        // and below the text. The separator appended afterwards stays outside the block.
        for (int i = first; i < lines->count; i++) {
            lines->lines[i].bg_pair = 18;
            lines->lines[i].gutter_pair = 20;
        }
        tui_line_append(lines, "", 10, 0, 0);
        break;
    }
    case ITEM_ASSISTANT:
        // The rendered form is preferred, with the raw text as fallback while there is none.
        tui_wrap_text(lines, "", item->rendered ? item->rendered : (item->text ? item->text : ""), width, 10, 0, 0);
        tui_line_append(lines, "", 10, 0, 0);
        break;
    case ITEM_THOUGHT:
        snprintf(buf, sizeof buf, "%s %s", item->expanded ? "-" : "+", item->title ? item->title : "Thought");
        append_line_text(lines, buf, 4, 0, 0);
        if (item->expanded)
            tui_wrap_text(lines, "  ", item->text ? item->text : "", width, 6, 0, 1);
        tui_line_append(lines, "", 10, 0, 0);
        break;
    case ITEM_TOOL:
        render_tool_card(item, width, details, lines);
        break;
    case ITEM_FOOTER: {
        std::string s = std::string("\33[34m") + tui_glyph_text("▣", "#") + "\33[0m " + (item->text ? item->text : "");
        tui_wrap_text(lines, "", s.c_str(), width, 6, 0, 0);
        tui_line_append(lines, "", 10, 0, 0);
        break;
    }
    // Notices land here with text and no title; the joining space appears only when there is a
    // title and the text is not empty.
    default: {
        const char *title = item->title ? item->title : "";
        const char *text = item->text ? item->text : "";
        std::string s = std::string(title) + (item->title && *text ? " " : "") + text;
        tui_wrap_text(lines, "", s.c_str(), width, 6, 0, 1);
        break;
    }
    }
}

// Rebuilds all lines from scratch, and leaves the list empty when tui is null. The lock is held
// throughout because an append on another thread could move the items.
void tui_build_lines(Tui *tui, ViewLines *lines, int width)
{
    if (!lines)
        return;
    tui_lines_free(lines);
    if (!tui)
        return;
    std::lock_guard<std::recursive_mutex> g(tui->lock);
    auto render = [&](const TranscriptItem *item, int index) {
        int first = lines->count;
        rendering_item = index;
        bool full = item->kind == ITEM_YOU;
        // Two cells narrower to make up for column 2 below, so the right edge still fits; user
        // prompts keep the full width and start at column 0.
        tui_render_item(item, full ? width : width - 2, tui->details, lines);
        rendering_item = -1;
        if (!full)
            for (int i = first; i < lines->count; i++)
                if (!lines->lines[i].bg_pair)
                    lines->lines[i].column = 2;
    };
    for (int i = 0; i < tui->item_count; i++)
        render(&tui->items[i], i);
    if (tui->live_active)
        render(&tui->live, -1);
}

// Writes a one-line summary of the call's most telling argument. out is left untouched for a null
// call, a call without arguments or a null value, so the caller must have put a valid string there
// first.
void tool_summary(const ToolCall *call, char out[160])
{
    if (!call)
        return;
    if (strcmp(call->name, "todo_write") == 0) {
        snprintf(out, 160, "update task list");
        return;
    }
    struct Main {
        const char *tool, *arg;
    } mains[] = {
        {"run_shell", "cmd"},     {"read_file", "path"},   {"write_file", "path"}, {"edit_file", "path"},
        {"delete_file", "path"},  {"list_dir", "path"},    {"move_file", "from"},  {"glob", "pattern"},
        {"grep", "pattern"},      {"web_fetch", "url"},    {"ask_user", "question"}, {"apply_patch", "patch"},
        {"task", "description"},  {"skill", "name"},
    };
    const char *arg_name = nullptr;
    for (const Main &m : mains)
        if (strcmp(call->name, m.tool) == 0)
            arg_name = m.arg;
    int idx = -1;
    if (arg_name)
        for (int i = 0; i < call->argc && i < TOOL_MAX_ARGS; i++)
            if (strcmp(call->args[i].name, arg_name) == 0)
                idx = i;
    // Tools not in the table, or called without their listed argument, are summed up by their
    // first argument.
    if (idx < 0) {
        if (call->argc <= 0)
            return;
        idx = 0;
    }
    const ToolArg &a = call->args[idx];
    if (!a.value)
        return;
    size_t len = a.len ? a.len : strlen(a.value);
    const char *nl = static_cast<const char *>(memchr(a.value, '\n', len));
    size_t first = nl ? static_cast<size_t>(nl - a.value) : len;
    size_t cut = first;
    // Keeps the first line, up to 80 bytes and cut at a character start, and adds an ellipsis if
    // anything was dropped: "make\nmake test" has cut 4 of length 14 and becomes "make" plus the
    // ellipsis.
    if (cut > 80) {
        cut = 80;
        while (cut > 0 && (static_cast<unsigned char>(a.value[cut]) & 0xC0) == 0x80)
            cut--;
    }
    snprintf(out, 160, "%.*s%s", static_cast<int>(cut), a.value, cut < len ? tui_glyph_text("…", "...") : "");
}

// out receives added lines, removed lines and the total with context: "@@ -1,2 +1,2 @@\n
// a\n-b\n+c" gives 1, 1 and 3.
void diff_count(const char *text, int out[3])
{
    out[0] = out[1] = out[2] = 0;
    if (!text)
        return;
    size_t len = strlen(text), pos = 0;
    const char *line;
    size_t n;
    while (next_line(text, len, &pos, &line, &n)) {
        if (n == 0 || line_starts(line, n, "---") || line_starts(line, n, "+++") || line_starts(line, n, "diff ") ||
            line_starts(line, n, "index ") || line_starts(line, n, "@@") || line_starts(line, n, "wrote ") ||
            line[0] == '[')
            continue;
        if (line[0] == '+') {
            out[0]++;
            out[2]++;
        } else if (line[0] == '-') {
            out[1]++;
            out[2]++;
        } else if (line[0] == ' ' || line[0] == '\\') {
            out[2]++;
        }
    }
}

// A "wrote " or "+++ b/" line settles the name at once, while "--- a/" is only remembered and the
// scan goes on. A deleted file, whose new side is /dev/null, thus still gets its old name. out is
// empty if neither the output nor fallback has one.
void diff_file_name(const char *output, const char *fallback, char out[256])
{
    out[0] = 0;
    if (output) {
        size_t len = strlen(output), pos = 0;
        const char *line;
        size_t n;
        while (next_line(output, len, &pos, &line, &n)) {
            // Each of the prefixes is 6 bytes long, so a shorter line could hold no name.
            if (n < 7)
                continue;
            if (line_starts(line, n, "wrote ")) {
                const char *s = line + 6;
                size_t k = 0;
                // The name ends at the first space: "wrote a.txt 12 bytes" gives "a.txt".
                while (k < n - 6 && s[k] != ' ')
                    k++;
                snprintf(out, 256, "%.*s", static_cast<int>(k > 255 ? 255 : k), s);
                return;
            }
            if (line_starts(line, n, "+++ b/")) {
                snprintf(out, 256, "%.*s", static_cast<int>(n - 6 > 255 ? 255 : n - 6), line + 6);
                return;
            }
            if (line_starts(line, n, "--- a/"))
                snprintf(out, 256, "%.*s", static_cast<int>(n - 6 > 255 ? 255 : n - 6), line + 6);
        }
    }
    if (!out[0] && fallback && *fallback)
        snprintf(out, 256, "%s", fallback);
}

// Strips the header line of "[tool " and "result " messages; other content is returned whole. The
// result points into content, so it lives only as long as content does and must be read by
// out_len, not up to a NUL.
void tool_output_body(const char *content, const char **out_ptr, size_t *out_len)
{
    *out_ptr = "";
    *out_len = 0;
    if (!content)
        return;
    size_t len = strlen(content);
    bool tool = starts(content, "[tool ");
    bool result = starts(content, "result ");
    if (!tool && !result) {
        *out_ptr = content;
        *out_len = len;
        return;
    }
    const char *nl = strchr(content, '\n');
    if (!nl)
        return;
    const char *body = nl + 1;
    size_t blen = len - static_cast<size_t>(body - content);
    // Only "result " messages have a closing "end" line removed: after "result 1\n", the body
    // "ok\nend" shrinks from 6 bytes to 2, and a lone "end" to 0.
    if (result) {
        if (blen == 3 && memcmp(body, "end", 3) == 0)
            blen = 0;
        else if (blen >= 4 && memcmp(body + blen - 4, "\nend", 4) == 0)
            blen -= 4;
    }
    *out_ptr = body;
    *out_len = blen;
}

// Fills the card from the newest tool result with the same call id. If there is none, or memory
// runs out, the card keeps its present text.
void tui_fill_tool_result(Tui *tui, TranscriptItem *card)
{
    if (!tui || !card || !card->call_id[0])
        return;
    Transcript *t = agent_transcript(tui->agent);
    if (!t)
        return;
    transcript_lock(t);
    for (int i = transcript_count(t) - 1; i >= 0; i--) {
        Message *m = transcript_get(t, i);
        if (!m || !msg_is_tool_result(m) || strcmp(m->tool_call_id, card->call_id) != 0)
            continue;
        const char *body;
        size_t n;
        tool_output_body(m->content, &body, &n);
        // body points into the message, so it is copied while the transcript is still locked. The
        // break below leads to the unlock, which a return here would skip.
        char *copy = static_cast<char *>(malloc(n + 1));
        if (copy) {
            memcpy(copy, body, n);
            copy[n] = 0;
            free(card->text);
            card->text = copy;
        }
        break;
    }
    transcript_unlock(t);
}

void tui_toggle_last_tool_card(Tui *tui)
{
    if (!tui)
        return;
    {
        std::lock_guard<std::recursive_mutex> g(tui->lock);
        int idx = tui->last_tool_item;
        // The remembered index may be stale, for instance after tui_items_clear, so it is checked
        // and replaced by the newest tool card if it no longer fits. The choice is stored, so
        // repeated toggles act on the same card.
        if (idx < 0 || idx >= tui->item_count || tui->items[idx].kind != ITEM_TOOL) {
            idx = -1;
            for (int i = tui->item_count - 1; i >= 0; i--)
                if (tui->items[i].kind == ITEM_TOOL) {
                    idx = i;
                    break;
                }
        }
        if (idx < 0)
            return;
        tui->items[idx].expanded = !tui->items[idx].expanded;
        tui->last_tool_item = idx;
    }
    // Drawn after the inner block has ended, so this function no longer holds its lock on
    // tui->lock here.
    tui_draw_transcript(tui);
}
