/*
 * Runs an agent turn on a detached thread and lets it share the Tui record with the UI thread.
 * Enter on the UI side either runs a slash command, queues text behind a running turn, or has
 * tui_start_turn show the message and hand the prompt to the thread. While agent_run_turn works
 * there, its callbacks write the streamed answer, thoughts, tool cards and status into the record
 * under its recursive mutex and mark it dirty. Confirmations and questions go the other way round:
 * the callback posts a request and polls, until a prompt loop on the UI thread stores the answer.
 */
#include "tui/turn_thread.h"

// Has to come before <curses.h>, which looks at it to decide whether to declare the wide-character
// functions.
#define NCURSES_WIDECHAR 1
#include <curses.h>

#include "engine/agent.h"
#include "engine/turn.h"
#include "foundation/console.h"
#include "foundation/utf8.h"
#include "tools/registry.h"
#include "tools/shell_rules.h"
#include "tools/tool.h"
#include "tui/commands.h"
#include "tui/dialogs.h"
#include "tui/input.h"
#include "tui/items.h"
#include "tui/layout.h"
#include "tui/term.h"
#include "tui/tui.h"
#include "tui/view.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// What the new thread is started with. The thread owns both this block and the prompt and frees
// them at its end; if it can't be started, tui_start_turn still owns them and frees them itself.
struct TurnArg {
    Tui *tui;
    char *prompt;
};

using Guard = std::lock_guard<std::recursive_mutex>;

// Valid only while the engine's StepCall pointers really point at ToolCall objects, as nothing is
// converted here. A null pointer stays null, so callers test the result.
const ToolCall *as_call(const StepCall *call) { return reinterpret_cast<const ToolCall *>(call); }

// Takes no lock itself: the caller must already hold it, because the comparison and the write have
// to see the same status.
void set_status_locked(Tui *tui, const char *text)
{
    // The same text again (every streamed piece says "streaming…") changes
    // nothing on screen; the live answer has its own redraw.
    char next[sizeof tui->status];
    // Cutting the text to the field's size before comparing makes an overlong status equal to its
    // stored copy the next time, so it doesn't cause a redraw each time either.
    snprintf(next, sizeof next, "%s", text ? text : "");
    if (strcmp(next, tui->status) == 0)
        return;
    memcpy(tui->status, next, sizeof next);
    tui->dirty = 1;
}

// Replaces the status with the queue hint; without a queue the hint is empty, which clears the
// status.
void queue_hint_status(Tui *tui)
{
    char hint[128];
    tui_queue_hint(tui, hint, sizeof hint);
    tui_set_status(tui, hint);
}

void turn_thread(TurnArg *arg)
{
    Tui *tui = arg->tui;
    AgentCallbacks cb{};
    cb.on_status = tui_on_status;
    cb.on_text = tui_on_text;
    cb.on_tool = tui_on_tool;
    cb.on_thinking = tui_on_thinking;
    cb.on_confirm = tui_on_confirm;
    cb.on_ask = tui_on_ask;
    cb.on_todo = tui_on_todo;
    cb.on_tool_result = tui_on_tool_result;
    cb.user = tui;
    char err[512] = "";
    // Runs without the lock held. The callbacks take it for short moments, which leaves the UI
    // thread free to draw, read keys and answer prompts during the turn.
    int rc = agent_run_turn(tui->agent, arg->prompt, &cb, err, sizeof err);
    {
        Guard g(tui->lock);
        tui->turn_rc = rc;
        snprintf(tui->turn_error, sizeof tui->turn_error, "%s", err);
        // The thought and the live answer are closed before anything else is added, so the footer
        // becomes the last item of the turn.
        tui_thinking_finish(tui);
        if (tui->live_active)
            tui_stream_finish(tui);
        // Gives every tool card that has a call id a last chance to get its result, also after a
        // failed turn; cards without an id can't be matched to a call.
        for (int i = 0; i < tui->item_count; i++)
            if (tui->items[i].kind == ITEM_TOOL && tui->items[i].call_id[0])
                tui_fill_tool_result(tui, &tui->items[i]);
        if (rc == 0) {
            // Only a successful turn gets a footer. With plan_mode off and 12340 ms on the timer
            // it reads "Build · <model> · 12.3s", the first word in bright white (SGR 97) and the
            // rest in the default colour (39).
            AgentConfig *cfg = agent_config(tui->agent);
            const char *sep = tui_glyph_text("·", "-");
            char text[400];
            snprintf(text, sizeof text, "\033[97m%s\033[39m %s %s %s %.1fs", cfg->plan_mode ? "Plan" : "Build", sep,
                     cfg->model, sep, tui_timer_ms(&tui->turn_start) / 1000.0);
            int idx = tui_item_append(tui, ITEM_FOOTER);
            if (idx >= 0)
                tui->items[idx].text = tui_strdup(text);
        }
        // Set in the same locked section as the return code, the error text and the footer, so
        // whoever sees turn_done finds those complete. After this block the thread touches only
        // its own argument, no longer the Tui.
        tui->turn_done = 1;
        tui->busy = 0;
        tui->dirty = 1;
    }
    free(arg->prompt);
    free(arg);
}

// Waits until the UI thread has answered, polling every 20 ms.
template <typename Done> void poll_until(Tui *tui, Done done)
{
    // The predicate runs with the lock held, so it may read and change the Tui. The lock is
    // released before the sleep; otherwise the UI thread could not get in to store the answer
    // being waited for.
    for (;;) {
        {
            Guard g(tui->lock);
            if (done())
                return;
        }
        usleep(20000);
    }
}

// What the model, a tool or a server wrote, as a prompt shows it: escape
// sequences and other control characters in caret form instead of being
// interpreted, so that what is approved or answered is exactly what was
// asked (a hidden sequence could otherwise swallow a newline and the line of
// a command behind it).
std::string visible(const char *text)
{
    // Null gives an empty string, while a failed conversion gives "?", so something unreadable
    // does not look like something absent.
    if (!text)
        return std::string();
    size_t n = 0;
    char *v = cp_terminal_text(text, strlen(text), &n);
    if (!v)
        return std::string("?");
    std::string out(v, n);
    free(v);
    return out;
}

// Key lines drawn row by row from the first line shown.
void draw_lines(WINDOW *w, const ViewLines &lines, int first, int rows)
{
    for (int r = 0; r < rows; r++) {
        int li = first + r;
        if (li < 0 || li >= lines.count)
            continue;
        const ViewLine &l = lines.lines[li];
        tui_draw_text(w, r, l.column, getmaxx(w) - l.column, l.text, l.pair, l.bold, l.dim);
    }
}

// Reads one key for a prompt; keys inside a bracketed paste never answer.
// A paste's end marker that came apart in time arrives as single characters
// and ends the paste too, or the prompt could never be answered.
int prompt_key(Tui *tui, uint32_t *key, bool *in_paste)
{
    static const char END[] = "\033[201~";
    // Counts how many characters of END have matched so far. It is reset as soon as the whole
    // marker is seen, so it does not index past the terminator.
    int marker = 0;
    for (;;) {
        int rc = tui_read_key(tui->win_input, key);
        if (rc == KEY_CODE_YES && *key == static_cast<uint32_t>(TUI_KEY_PASTE_START)) {
            *in_paste = true;
            continue;
        }
        if (rc == KEY_CODE_YES && *key == static_cast<uint32_t>(TUI_KEY_PASTE_END)) {
            *in_paste = false;
            continue;
        }
        if (*in_paste && rc == OK) {
            // On a mismatch the match starts over, at 1 rather than 0 if the character is itself
            // an escape: after ESC [ 2 ESC the last ESC may begin the real marker.
            if (*key == static_cast<unsigned char>(END[marker]))
                marker++;
            else
                marker = *key == 0x1b ? 1 : 0;
            if (END[marker] == 0) {
                *in_paste = false;
                marker = 0;
            }
            continue;
        }
        // Function keys inside a paste are swallowed like its characters. Errors and resizes still
        // reach the caller, which has to redraw; in_paste belongs to the caller, so the paste is
        // still known on the next call.
        if (*in_paste && rc != ERR && !(rc == KEY_CODE_YES && *key == KEY_RESIZE))
            continue;
        return rc;
    }
}

// A resize while a prompt is open: the windows are made again for the new
// size and everything under the prompt drawn once, and the new input window
// blocks for the prompt's keys like the old one.
void prompt_relayout(Tui *tui)
{
    // The old window pointers are no longer usable after this, which is why the prompt loops fetch
    // win_transcript again on every pass.
    tui_layout(tui);
    tui_redraw(tui);
    if (tui->win_input)
        wtimeout(tui->win_input, -1);
}

void prompt_open(Tui *tui)
{
    // Keys typed before the prompt appeared must not answer it.
    flushinp();
    // Mouse events wait in a queue of their own that flushinp does not empty, so they are drained
    // separately.
    TuiMouseEvent ev;
    while (tui_mouse_pop(&ev)) {
    }
    // A negative timeout makes key reads block, so the prompt is not redrawn at every tick of the
    // UI loop's timeout.
    if (tui->win_input)
        wtimeout(tui->win_input, -1);
    curs_set(0);
}

// A prompt's keys, packed into as few rows as the width allows: each row
// starts with a blank and a key never breaks across rows (one wider than the
// row stands alone and is cut when drawn). At most max_rows rows; when more
// are needed the last ones stay, so the way out ("[n/Esc] ...") is never lost.
std::vector<std::string> key_rows(const std::vector<std::string> &keys, const char *sep, int cols, int max_rows)
{
    std::vector<std::string> out;
    // Widths are counted in screen cells, not bytes: " · " is four bytes but three cells wide.
    int sep_w = tui_text_cells(sep, strlen(sep));
    int used = 0;
    for (const std::string &k : keys) {
        int w = tui_text_cells(k.data(), k.size());
        // "[y] allow once" takes 15 cells with its leading blank. Adding a two-cell separator and
        // the 12 cells of "[n/Esc] deny" makes 29, so both share a row at 30 columns, but at 28
        // the second key starts a new one.
        if (!out.empty() && used + sep_w + w <= cols) {
            out.back() += sep + k;
            used += sep_w + w;
        } else {
            out.push_back(" " + k);
            used = 1 + w;
        }
    }
    // Callers pass the window height less one, which is 0 for a one-row window and -1 without a
    // window; one key row is kept even then.
    if (max_rows < 1)
        max_rows = 1;
    if ((int)out.size() > max_rows)
        out.erase(out.begin(), out.end() - max_rows);
    return out;
}

// Draws a prompt's lines from first over the rows above its key rows; frees
// the lines and reads the answering key.
int show_prompt(Tui *tui, ViewLines *lines, int first, const std::vector<std::string> &key_lines, uint32_t *key,
                bool *in_paste)
{
    // Without a transcript window nothing is drawn here, but the lines are still freed and a key
    // is still read.
    if (WINDOW *w = tui->win_transcript) {
        int rows = getmaxy(w);
        int k = (int)key_lines.size();
        werase(w);
        tui_paint_bg(w, 10);
        draw_lines(w, *lines, first, rows - k);
        for (int i = 0; i < k; i++)
            tui_draw_text(w, rows - k + i, 0, getmaxx(w), key_lines[(size_t)i].c_str(), 21, 1, 0);
        // Only stages the window; doupdate below sends the staged changes to the terminal in one
        // go.
        wnoutrefresh(w);
    }
    tui_lines_free(lines);
    tui_draw_status(tui);
    doupdate();
    // Blocks until a key arrives, so the caller must not hold the lock here, or the turn thread
    // would be stuck in its polling.
    return prompt_key(tui, key, in_paste);
}

} // namespace

void tui_usage_note(Tui *tui)
{
    Guard g(tui->lock);
    // The old figures are kept to compare with the fresh ones, so a redraw is asked for only when
    // a number changed, not for every streamed piece.
    UsageTotals session = tui->seen_usage, turn = tui->seen_turn_usage;
    long prompt = tui->seen_prompt_tokens;
    agent_usage(tui->agent, &tui->seen_usage, &tui->seen_turn_usage);
    tui->seen_prompt_tokens = agent_prompt_tokens(tui->agent);
    // New figures for the sidebar and the status line.
    if (memcmp(&session, &tui->seen_usage, sizeof session) != 0 ||
        memcmp(&turn, &tui->seen_turn_usage, sizeof turn) != 0 || prompt != tui->seen_prompt_tokens)
        tui->dirty = 1;
}

void tui_usage_read(Tui *tui, UsageTotals *session, UsageTotals *turn, long *prompt_tokens)
{
    Guard g(tui->lock);
    // During a turn the agent's own totals are being written by the turn thread, so readers get
    // the last copies made by tui_usage_note. When idle there is no such writer and the agent is
    // asked directly.
    if (tui->busy) {
        if (session)
            *session = tui->seen_usage;
        if (turn)
            *turn = tui->seen_turn_usage;
        if (prompt_tokens)
            *prompt_tokens = tui->seen_prompt_tokens;
        return;
    }
    agent_usage(tui->agent, session, turn);
    if (prompt_tokens)
        *prompt_tokens = agent_prompt_tokens(tui->agent);
}

int tui_image_count(Tui *tui)
{
    Guard g(tui->lock);
    // While busy this counts only the images attached since the turn began; the ones it started
    // with are already part of its message.
    return tui->busy ? tui->seen_images : agent_image_count(tui->agent);
}

void tui_images_changed(Tui *tui, int n)
{
    Guard g(tui->lock);
    // A negative n resets the count, anything else adds to it: 2 becomes 3 with n = 1 and 0 with n
    // = -1.
    tui->seen_images = n < 0 ? 0 : tui->seen_images + n;
}

// Takes over the heap-allocated prompt on every path: it is freed here on failure and by the
// thread otherwise. Returns 0 once the thread runs and -1 if no turn started. It does not check
// busy, so callers must make sure that no turn is running.
int tui_start_turn(Tui *tui, char *prompt)
{
    if (!prompt)
        return -1;
    // Comes before the model check so that a message refused for lack of a model can still be
    // recalled with ↑, as the status text promises.
    if (prompt[0])
        tui_history_add(tui, prompt);
    AgentConfig *cfg = agent_config(tui->agent);
    if (!cfg->model[0]) {
        tui_set_status(tui, "no model selected yet — /model to pick one (↑ recalls your message)");
        free(prompt);
        return -1;
    }
    // A copy for the transcript only. The image lines are added to it, while the agent gets the
    // prompt unchanged.
    std::string you = prompt;
    int images = agent_image_count(tui->agent);
    for (int i = 0; i < images; i++) {
        char desc[256];
        if (agent_image_describe(tui->agent, i, desc, sizeof desc) == 0) {
            you += "\n[image ";
            you += desc;
            you += "]";
        }
    }
    {
        Guard g(tui->lock);
        int idx = tui_item_append(tui, ITEM_YOU);
        if (idx >= 0) {
            tui->items[idx].title = tui_strdup("You");
            tui->items[idx].expanded = 1;
            tui->items[idx].text = tui_strdup(you.c_str());
        }
        // Makes the first thinking piece of this turn open a new card instead of extending the
        // previous turn's.
        tui->thought_item = -1;
        // Scroll 0 is the newest end of the transcript, opposite to TUI_SCROLL_TOP.
        tui->scroll = 0;
        set_status_locked(tui, "streaming…");
        tui->dirty = 1;
    }
    auto *arg = static_cast<TurnArg *>(calloc(1, sizeof(TurnArg)));
    if (!arg) {
        free(prompt);
        return -1;
    }
    arg->tui = tui;
    arg->prompt = prompt;
    // Refreshes the copies before busy is set, while the agent's totals are still at rest, so what
    // is drawn at the start of the turn is not out of date.
    tui_usage_note(tui);
    {
        // Must happen before the thread exists. A short turn could otherwise end and clear busy
        // first, and setting it afterwards would leave the UI busy with no turn running.
        Guard g(tui->lock);
        tui->seen_images = 0;   // the turn takes the pending images
        tui->busy = 1;
        tui->turn_done = 0;
    }
    tui_timer_start(&tui->turn_start);
    tui_redraw(tui);
    // The std::thread constructor throws when the system can't create a thread. The handler then
    // takes busy back, so Enter works again, and frees what the thread would have freed.
    try {
        std::thread(turn_thread, arg).detach();
    } catch (...) {
        {
            Guard g(tui->lock);
            tui->busy = 0;
        }
        free(arg->prompt);
        free(arg);
        tui_notice(tui, "Error: failed to start turn thread");
        queue_hint_status(tui);
        tui_redraw(tui);
        return -1;
    }
    return 0;
}

// Takes over line. Returns -2 when a command asked to quit, -1 when a turn could not be started,
// and 0 otherwise.
int tui_submit(Tui *tui, char *line)
{
    if (!line)
        return -1;
    if (line[0] != '/')
        return tui_start_turn(tui, line);
    int quit = 0;
    cmd_dispatch(tui, line, &quit);
    free(line);
    bool relayout;
    {
        // The flag is read and cleared in one locked step, because tui_on_todo may set it from the
        // turn thread; a request made between two separate steps would be lost.
        Guard g(tui->lock);
        relayout = tui->relayout;
        tui->relayout = 0;
    }
    if (relayout) {
        tui_layout(tui);
        // The timeout belongs to the window, so a newly made input window needs it set again;
        // without it a key read would block and stall the UI loop.
        if (tui->win_input)
            wtimeout(tui->win_input, 80);
    }
    tui->scroll = 0;
    tui_redraw(tui);
    if (quit)
        return -2;
    bool busy;
    {
        Guard g(tui->lock);
        busy = tui->busy;
    }
    // A command may leave a prompt here to be sent as a turn. The field is cleared first because
    // tui_start_turn takes over the string. During a running turn it is left in place.
    if (tui->cmd_prompt && !busy) {
        char *p = tui->cmd_prompt;
        tui->cmd_prompt = nullptr;
        return tui_start_turn(tui, p);
    }
    return 0;
}

// Tries the meanings of Enter in order: accept the completion, run or queue text during a turn,
// submit the text, send the next queued message, and last toggle the newest tool card. Returns -2
// to quit and 0 for everything else, including a turn that failed to start.
int tui_enter(Tui *tui)
{
    if (tui->comp_count > 0) {
        const SlashCommand *cmd = tui_complete_accept(tui);
        tui_input_refresh(tui);
        // A hint beginning with '<' marks a command that still needs an argument, so the completed
        // line stays in the input for the user to finish. Other commands go on and run with this
        // same Enter.
        if (!cmd || cmd->hint[0] == '<')
            return 0;
    }
    bool busy;
    {
        Guard g(tui->lock);
        busy = tui->busy;
    }
    if (tui->input_len > 0 && busy) {
        // Copied before the input is cleared, since both use the same buffer.
        char *text = tui_strdup(tui->input);
        tui_input_set(tui, "");
        tui_input_refresh(tui);
        // Commands run at once even during a turn; only ordinary messages are queued.
        if (text[0] == '/') {
            int quit = 0;
            cmd_dispatch(tui, text, &quit);
            free(text);
            tui_redraw(tui);
            return quit ? -2 : 0;
        }
        // The queue takes over the string. The third message shows "queued (3)"; a fourth is freed
        // and has to be typed again.
        if (tui->queue_count < TUI_QUEUE_MAX) {
            tui->queue[tui->queue_count++] = text;
            char s[64];
            snprintf(s, sizeof s, "queued (%d)", tui->queue_count);
            tui_set_status(tui, s);
        } else {
            free(text);
            tui_notice(tui, "(queue full — max %d)", TUI_QUEUE_MAX);
            tui_set_status(tui, "queue full");
        }
        tui_redraw(tui);
        return 0;
    }
    if (tui->input_len > 0) {
        AgentConfig *cfg = agent_config(tui->agent);
        // Slash commands pass without a key, since /key and /provider are how one is set. If the
        // dialog is dismissed, the typed message stays in the input because it is cleared only
        // further down.
        if (tui->input[0] != '/' && !cfg->api_key[0]) {
            char key[512];
            if (tui_api_key_dialog(tui, cfg->provider, key, 0) != 0) {
                tui_notice(tui, "No API key for %s yet — /key to enter one, or /provider to switch", cfg->provider);
                tui_redraw(tui);
                return 0;
            }
            snprintf(cfg->api_key, sizeof cfg->api_key, "%s", key);
            // Wipes the stack copy of the key. Unlike a plain memset, explicit_bzero is not
            // optimised away when the buffer is not used again.
            explicit_bzero(key, sizeof key);
        }
        char *text = tui_strdup(tui->input);
        tui_input_set(tui, "");
        tui->comp_count = 0;
        int r = tui_submit(tui, text);
        return r == -2 ? -2 : 0;
    }
    if (busy)
        return 0;
    if (tui->queue_count > 0) {
        char *next = tui->queue[0];
        // With three queued, the last two pointers move up, the count becomes 2 and slot 2 is set
        // to null, so no string is held twice. The removed one now belongs to tui_submit.
        memmove(tui->queue, tui->queue + 1, sizeof(char *) * static_cast<size_t>(tui->queue_count - 1));
        tui->queue[--tui->queue_count] = nullptr;
        int r = tui_submit(tui, next);
        return r == -2 ? -2 : 0;
    }
    tui_toggle_last_tool_card(tui);
    tui_present(tui);
    return 0;
}

void tui_on_text(const char *bytes, size_t len, void *user)
{
    Tui *tui = static_cast<Tui *>(user);
    Guard g(tui->lock);
    // Takes the lock a second time on the same thread, which works only because the mutex is
    // recursive.
    tui_usage_note(tui);
    tui_thinking_finish(tui);
    if (!tui->live_active) {
        // The first piece of an answer drops what is left of an earlier one and starts a fresh 64
        // KiB buffer. If that allocation fails, the capacity is 0 and the pieces are skipped, but
        // the turn goes on.
        tui_live_discard(tui);
        tui->live_buf = static_cast<char *>(calloc(1, 65536));
        tui->live_cap = tui->live_buf ? 65536 : 0;
        tui->live.kind = ITEM_ASSISTANT;
        tui->live.title = tui_strdup("Assistant");
        tui->live.expanded = 1;
        tui->live_active = 1;
    }
    if (bytes && len > 0 && tui->live_buf) {
        bool fits = true;
        // The extra byte is for the terminator. With 65000 bytes held and 1000 arriving, 66001 are
        // needed, so the capacity doubles from 65536 to 131072.
        if (tui->live_len + len + 1 > tui->live_cap) {
            uint64_t cap = tui->live_cap;
            while (tui->live_len + len + 1 > cap)
                cap *= 2;
            char *p = static_cast<char *>(realloc(tui->live_buf, cap));
            if (p) {
                tui->live_buf = p;
                tui->live_cap = cap;
            } else {
                // A failed realloc leaves the old buffer intact, so only this piece is lost.
                fits = false;
            }
        }
        if (fits) {
            memcpy(tui->live_buf + tui->live_len, bytes, len);
            tui->live_len += len;
            tui->live_buf[tui->live_len] = 0;
            // The first piece is rendered at once so the answer appears without delay; after that
            // at most every 50 ms, as rendering each small piece would be costly. Text skipped
            // here is already in live_buf and comes with a later render.
            if (!tui->live.rendered) {
                tui_stream_render(tui);
            } else if (tui_timer_ms(&tui->live_render_time) >= 50) {
                tui_stream_render(tui);
            }
        }
    }
    tui->scroll = 0;
    set_status_locked(tui, "streaming…");
}

void tui_on_thinking(const char *bytes, size_t len, void *user)
{
    Tui *tui = static_cast<Tui *>(user);
    Guard g(tui->lock);
    tui_usage_note(tui);
    // A negative index means no thought is open. If the append fails it stays negative, and the
    // check below drops the piece.
    if (tui->thought_item < 0) {
        int idx = tui_item_append(tui, ITEM_THOUGHT);
        if (idx >= 0) {
            tui->items[idx].title = tui_strdup("Thinking…");
            tui->items[idx].expanded = tui->show_thinking ? 1 : 0;
            tui->thought_item = tui->last_thought_item = idx;
            tui->thought_timing = 1;
            tui_timer_start(&tui->thought_time);
        }
    }
    int t = tui->thought_item;
    if (bytes && len > 0 && t >= 0 && t < tui->item_count) {
        TranscriptItem &it = tui->items[t];
        size_t old = it.text ? strlen(it.text) : 0;
        // For the first piece it.text is null and realloc acts as malloc. The pointer is replaced
        // only on success, so the earlier text survives a failure.
        char *p = static_cast<char *>(realloc(it.text, old + len + 1));
        if (p) {
            memcpy(p + old, bytes, len);
            p[old + len] = 0;
            it.text = p;
        }
    }
    set_status_locked(tui, "thinking…");
    tui->scroll = 0;
    tui->dirty = 1;
}

void tui_on_tool(const char *event, const StepCall *scall, const char *detail, void *user)
{
    Tui *tui = static_cast<Tui *>(user);
    Guard g(tui->lock);
    tui_thinking_finish(tui);
    if (!event)
        event = "";
    // Closes the streamed answer before the card is added, so text written before a tool call
    // stands above it.
    if (tui->live_active && (strcmp(event, "open") == 0 || strcmp(event, "ready") == 0))
        tui_stream_finish(tui);
    const ToolCall *call = as_call(scall);
    if (!call)
        return;
    // Events of one call share its card through the id. A call without an id can't be looked up,
    // so each of its events adds a card.
    int idx = call->id[0] ? tui_find_tool_card(tui, call->id) : -1;
    if (idx < 0) {
        idx = tui_item_append(tui, ITEM_TOOL);
        if (idx < 0)
            return;
        TranscriptItem &it = tui->items[idx];
        snprintf(it.tool_name, sizeof it.tool_name, "%s", call->name);
        snprintf(it.call_id, sizeof it.call_id, "%s", call->id);
    }
    tui->last_tool_item = idx;
    TranscriptItem &it = tui->items[idx];
    char summary[160] = "";
    // Made anew for every event because the arguments may still be arriving while the card is
    // already shown.
    tool_summary(call, summary);
    free(it.title);
    it.title = tui_strdup(summary);
    const char *d = detail && *detail ? detail : nullptr;
    if (strcmp(event, "open") == 0) {
        snprintf(it.status, sizeof it.status, "pending");
        set_status_locked(tui, "tool pending…");
    } else if (strcmp(event, "arg") == 0) {
        snprintf(it.status, sizeof it.status, "args…");
    } else if (strcmp(event, "ready") == 0) {
        snprintf(it.status, sizeof it.status, "ready");
        set_status_locked(tui, "tool confirmed");
    } else if (strcmp(event, "run") == 0) {
        snprintf(it.status, sizeof it.status, "running");
        set_status_locked(tui, "running tool…");
    } else if (strcmp(event, "progress") == 0) {
        snprintf(it.status, sizeof it.status, "%s", d ? d : "running");
        set_status_locked(tui, d ? d : "sub-agent…");
    } else if (strcmp(event, "denied") == 0) {
        snprintf(it.status, sizeof it.status, "denied");
        free(it.text);
        it.text = tui_strdup("denied by user");
        set_status_locked(tui, "tool denied");
    } else if (strcmp(event, "done") == 0) {
        snprintf(it.status, sizeof it.status, "%s", d ? d : "done");
        set_status_locked(tui, "tool done");
        // tui_on_tool_result may already have stored the output, which must not be replaced; only
        // an empty card is filled here.
        if (!it.text || !it.text[0])
            tui_fill_tool_result(tui, &it);
        if (tool_is_write_kind(it.tool_name))
            it.expanded = 1;
    }
    tui->scroll = 0;
    tui->dirty = 1;
}

void tui_on_tool_result(const StepCall *scall, const char *text, size_t len, int, void *user)
{
    Tui *tui = static_cast<Tui *>(user);
    const ToolCall *call = as_call(scall);
    Guard g(tui->lock);
    if (call && call->id[0]) {
        int idx = tui_find_tool_card(tui, call->id);
        // A result whose card can't be found is dropped; unlike tui_on_tool, this callback creates
        // no card.
        if (idx >= 0) {
            TranscriptItem &it = tui->items[idx];
            char *copy = static_cast<char *>(malloc(len + 1));
            if (copy) {
                if (text && len)
                    memcpy(copy, text, len);
                // Without a text the card gets an empty string, even when len is not 0.
                copy[text ? len : 0] = 0;
                free(it.text);
                it.text = copy;
                char file[256];
                // When the result is a diff that names a file, that name becomes the card's title.
                diff_file_name(copy, nullptr, file);
                if (file[0]) {
                    free(it.title);
                    it.title = tui_strdup(file);
                }
            }
        }
    }
    tui->dirty = 1;
}

void tui_on_todo(const char *text, void *user)
{
    Tui *tui = static_cast<Tui *>(user);
    Guard g(tui->lock);
    free(tui->todo);
    // An empty list is stored as null. Its height may have changed, but this thread only raises
    // the relayout flag; the windows are rebuilt where the flag is consumed, as in tui_submit.
    tui->todo = (text && *text) ? tui_strdup(text) : nullptr;
    tui->relayout = 1;
    tui->dirty = 1;
}

ConfirmAnswer tui_on_confirm(const char *tool, const char *detail, const char *preview, void *user)
{
    Tui *tui = static_cast<Tui *>(user);
    {
        Guard g(tui->lock);
        if (tui->quitting)
            return CONFIRM_DENY;
        snprintf(tui->confirm_tool, sizeof tui->confirm_tool, "%s", tool && *tool ? tool : "tool");
        const char *d = detail ? detail : "";
        // The marker is 10 bytes long and is cut off; what follows is the output of the sandboxed
        // run.
        if (strncmp(d, "[sandbox] ", 10) == 0) {
            tui->confirm_sandbox = 1;
            d += 10;
            size_t n = strlen(d);
            // Keeps the end of long output, where errors usually are. Of 2000 bytes the first 1489
            // are skipped, leaving 511 plus the terminator. The loop then steps over UTF-8
            // continuation bytes (10xxxxxx), so the tail does not begin in the middle of a
            // character.
            if (n >= 512) {
                d += n - 511;
                while (*d && (static_cast<unsigned char>(*d) & 0xC0) == 0x80)
                    d++;
            }
        } else {
            tui->confirm_sandbox = 0;
        }
        snprintf(tui->confirm_detail, sizeof tui->confirm_detail, "%s", d);
        free(tui->confirm_preview);
        tui->confirm_preview = preview ? tui_strdup(preview) : nullptr;
        // An empty pattern means that no prefix rule is offered: tui_permission_prompt then
        // neither shows nor accepts [p].
        tui->confirm_pattern[0] = 0;
        if (tool && strcmp(tool, "run_shell") == 0 && preview)
            perm_command_prefix(preview, tui->confirm_pattern, sizeof tui->confirm_pattern);
        // -1 stands for "not answered yet" and is set together with confirm_pending, so an answer
        // from an earlier prompt can't be taken for this one.
        tui->confirm_answer = -1;
        tui->confirm_pending = 1;
        tui->confirm_scroll = 0;
        tui->dirty = 1;
    }
    int answer = 0;
    poll_until(tui, [&] {
        // Quitting denies only when no answer has been stored; one already given still counts.
        if (tui->quitting && tui->confirm_answer < 0)
            tui->confirm_answer = CONFIRM_DENY;
        if (tui->confirm_answer < 0)
            return false;
        answer = tui->confirm_answer;
        tui->confirm_pending = 0;
        free(tui->confirm_preview);
        tui->confirm_preview = nullptr;
        return true;
    });
    // The prompt stores plain numbers from 0 to 3, so the values of ConfirmAnswer must stay in
    // step with them.
    return static_cast<ConfirmAnswer>(answer);
}

int tui_on_ask(const char *question, const char *options, char *answer, size_t cap, void *user)
{
    Tui *tui = static_cast<Tui *>(user);
    {
        Guard g(tui->lock);
        if (tui->quitting)
            return -1;
        snprintf(tui->ask_question, sizeof tui->ask_question, "%s", question ? question : "");
        tui->ask_option_count = 0;
        // One option per line, with trailing blanks and carriage returns removed and empty lines
        // skipped: "yes\r\n\nno" gives "yes" and "no". Stops after nine, as options are picked
        // with the digits 1 to 9.
        for (const char *p = options; p && *p && tui->ask_option_count < TUI_ASK_OPTIONS;) {
            const char *nl = strchr(p, '\n');
            size_t n = nl ? static_cast<size_t>(nl - p) : strlen(p);
            std::string line(p, n);
            while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
                line.pop_back();
            if (!line.empty())
                snprintf(tui->ask_options[tui->ask_option_count++], 256, "%.255s", line.c_str());
            if (!nl)
                break;
            p = nl + 1;
        }
        tui->ask_answered = 0;
        tui->ask_pending = 1;
        tui->ask_sel = 0;
        tui->ask_answer[0] = 0;
        tui->dirty = 1;
    }
    int result = -1;
    poll_until(tui, [&] {
        // On quitting the question counts as dismissed, so the turn thread is not left waiting for
        // a UI that is going away.
        if (tui->quitting && !tui->ask_answered) {
            tui->ask_result = -1;
            tui->ask_answered = 1;
        }
        if (!tui->ask_answered)
            return false;
        tui->ask_pending = tui->ask_answered = 0;
        // Copied out under the lock, because the next question reuses ask_answer; cut to the
        // caller's buffer if it is too long.
        if (answer && cap)
            snprintf(answer, cap, "%s", tui->ask_answer);
        result = tui->ask_result;
        return true;
    });
    return result;
}

void tui_ask_submit(Tui *tui)
{
    Guard g(tui->lock);
    // Typed text wins over the selection. With nothing typed the selected option is sent, or the
    // first one if the selection is out of range.
    if (!tui->ask_answer[0] && tui->ask_option_count > 0) {
        int s = tui->ask_sel >= 0 && tui->ask_sel < tui->ask_option_count ? tui->ask_sel : 0;
        snprintf(tui->ask_answer, sizeof tui->ask_answer, "%s", tui->ask_options[s]);
    }
    tui->ask_result = 0;
    tui->ask_answered = 1;
}

void tui_permission_prompt(Tui *tui)
{
    prompt_open(tui);
    // Kept outside the loop so that a paste interrupted by a resize is still known as a paste on
    // the next pass.
    bool in_paste = false;
    for (;;) {
        WINDOW *w = tui->win_transcript;
        ViewLines lines{};
        int rows = w ? getmaxy(w) : 0, cols = w ? getmaxx(w) : 0;
        bool sandbox;
        std::vector<std::string> key_lines;
        int text_rows = rows - 1;
        bool has_pattern;
        {
            // Held while the lines are built from the confirm fields and released before the wait
            // for a key.
            Guard g(tui->lock);
            sandbox = tui->confirm_sandbox;
            has_pattern = tui->confirm_pattern[0] != 0;
            const bool has_preview = tui->confirm_preview != nullptr;
            const std::string tool = visible(tui->confirm_tool);
            const std::string preview = visible(tui->confirm_preview);
            const std::string detail = visible(tui->confirm_detail);
            std::string title = sandbox ? "Blocked by the sandbox. Rerun outside the sandbox?" : "Allow " + tool + "?";
            tui_line_append(&lines, title.c_str(), 4, 1, 0);
            if (sandbox) {
                tui_wrap_text(&lines, "  $ ", preview.c_str(), cols, 9, 1, 0);
                tui_line_append(&lines, "", 6, 0, 0);
                tui_line_append(&lines, "  sandboxed output (tail):", 6, 0, 0);
                tui_render_tool_output(&lines, detail.c_str(), cols, 6, 1, 3, 0);
            } else if (strcmp(tui->confirm_tool, "run_shell") == 0 && has_preview) {
                tui_wrap_text(&lines, "  $ ", preview.c_str(), cols, 9, 1, 0);
            } else {
                tui_wrap_text(&lines, "  ", detail.c_str(), cols, 6, 0, 0);
                if (!preview.empty()) {
                    tui_line_append(&lines, "", 6, 0, 0);
                    tui_render_tool_output(&lines, preview.c_str(), cols, 6, 1, 3, 0);
                }
            }
            std::vector<std::string> keys;
            char buf[400];
            if (sandbox) {
                keys.push_back("[y] rerun once outside");
            } else {
                keys.push_back("[y] allow once");
                snprintf(buf, sizeof buf, "[a] always allow %s", tool.c_str());
                keys.push_back(buf);
            }
            if (has_pattern) {
                snprintf(buf, sizeof buf, "[p] always allow `%.60s …`", visible(tui->confirm_pattern).c_str());
                keys.push_back(buf);
            }
            keys.push_back(sandbox ? "[n/Esc] keep result" : "[n/Esc] deny");
            // The rows left for the text decide whether it scrolls, and the
            // scroll hint may take a row of its own.
            int max_keys = rows - 1;
            key_lines = key_rows(keys, "  ", cols, max_keys);
            // With 20 rows, one key row and 25 lines, 25 is more than 19, so the text scrolls and
            // the hint is added. The rows are then packed again, since the hint may need another
            // one.
            if (lines.count > rows - (int)key_lines.size()) {
                keys.push_back("↑↓ scroll");
                key_lines = key_rows(keys, "  ", cols, max_keys);
            }
            text_rows = rows - (int)key_lines.size();
            // In that example the limit is 25 - 19 = 6. When the text fits, the limit is negative
            // (5 lines give -14), so the check against zero has to come second to bring the scroll
            // back to 0.
            int max_scroll = lines.count - text_rows;
            if (tui->confirm_scroll > max_scroll)
                tui->confirm_scroll = max_scroll;
            if (tui->confirm_scroll < 0)
                tui->confirm_scroll = 0;
        }
        uint32_t key = 0;
        int rc = show_prompt(tui, &lines, tui->confirm_scroll, key_lines, &key, &in_paste);
        if (rc == ERR)
            continue;
        // Stays -1 for keys that don't answer. Scroll keys change confirm_scroll freely, and the
        // next pass brings it back into range.
        int answer = -1;
        if (rc == KEY_CODE_YES) {
            if (key == KEY_ENTER)
                answer = 1;
            else if (key == KEY_DOWN)
                tui->confirm_scroll++;
            else if (key == KEY_UP)
                tui->confirm_scroll--;
            else if (key == KEY_NPAGE)
                tui->confirm_scroll += text_rows / 2;
            else if (key == KEY_PPAGE)
                tui->confirm_scroll -= text_rows / 2;
            else if (key == KEY_RESIZE)
                prompt_relayout(tui);
        } else if (key == 'y' || key == 'Y' || key == 13 || key == 10) {
            answer = 1;
        } else if ((key == 'a' || key == 'A') && !sandbox) {
            // Not accepted for a sandbox rerun, where the choice is not offered either.
            answer = 2;
        } else if ((key == 'p' || key == 'P') && has_pattern) {
            answer = 3;
        } else if (key == 'n' || key == 'N' || key == 27) {
            answer = 0;
        } else if (key == 3) {
            // Ctrl-C (3) does more than deny: it also cancels the whole turn.
            answer = 0;
            agent_cancel(tui->agent);
            tui_set_status(tui, "cancelling…");
        }
        if (answer >= 0) {
            Guard g(tui->lock);
            // This ends the wait in tui_on_confirm, which clears the pending flag and frees the
            // preview itself.
            tui->confirm_answer = answer;
            return;
        }
    }
}

void tui_question_prompt(Tui *tui)
{
    prompt_open(tui);
    bool in_paste = false;
    for (;;) {
        WINDOW *w = tui->win_transcript;
        int rows = w ? getmaxy(w) : 0, cols = w ? getmaxx(w) : 0;
        ViewLines lines{};
        int options;
        {
            Guard g(tui->lock);
            options = tui->ask_option_count;
            tui_line_append(&lines, "The agent asks:", 4, 1, 0);
            tui_wrap_text(&lines, "  ", visible(tui->ask_question).c_str(), cols, 10, 1, 0);
            tui_line_append(&lines, "", 10, 0, 0);
            // Once something is typed the marker disappears from the options, because Enter would
            // then send the typed text.
            bool typed = tui->ask_answer[0] != 0;
            for (int i = 0; i < options; i++) {
                bool sel = i == tui->ask_sel;
                char buf[320];
                snprintf(buf, sizeof buf, "%s %d. %s", sel && !typed ? tui_glyph_text("▶", ">") : " ", i + 1,
                         visible(tui->ask_options[i]).c_str());
                tui_wrap_text(&lines, "", buf, cols, sel ? 4 : 10, sel ? 1 : 0, 0);
            }
            if (options > 0)
                tui_line_append(&lines, "", 10, 0, 0);
            std::string a = "  answer: " + visible(tui->ask_answer) + "_";
            tui_wrap_text(&lines, "", a.c_str(), cols, 5, 0, 0);
        }
        std::vector<std::string> keys;
        if (options)
            keys = {"↑↓/1-9 pick", "type your own answer", "Enter send", "Esc dismiss"};
        else
            keys = {"type your answer", "Enter send", "Esc dismiss"};
        std::vector<std::string> key_lines = key_rows(keys, " · ", cols, rows - 1);
        int first = lines.count - (rows - (int)key_lines.size());
        uint32_t key = 0;
        int rc = show_prompt(tui, &lines, first > 0 ? first : 0, key_lines, &key, &in_paste);
        if (rc == ERR)
            continue;
        // Taken only after the key has been read and held while it is handled, so the answer and
        // its flag change together.
        Guard g(tui->lock);
        size_t len = strlen(tui->ask_answer);
        if (rc == KEY_CODE_YES) {
            if (key == KEY_ENTER) {
                // Enter does nothing when there is neither typed text nor an option to send.
                if (len || options) {
                    tui_ask_submit(tui);
                    return;
                }
            } else if (key == KEY_DOWN) {
                if (tui->ask_sel < options - 1)
                    tui->ask_sel++;
            } else if (key == KEY_UP) {
                if (tui->ask_sel > 0)
                    tui->ask_sel--;
            } else if (key == KEY_BACKSPACE) {
                // Removes a whole UTF-8 character: "aé" is 3 bytes and the last character takes 2,
                // so the end moves to 1.
                if (len)
                    tui->ask_answer[len - utf8_prev_len(tui->ask_answer, len)] = 0;
            } else if (key == KEY_RESIZE) {
                prompt_relayout(tui);
            }
            continue;
        }
        // Esc and Ctrl-C only dismiss the question here; unlike in the permission prompt, the turn
        // is not cancelled.
        if (key == 27 || key == 3) {
            tui->ask_result = -1;
            tui->ask_answered = 1;
            return;
        }
        if (key == 8 || key == 127) {
            if (len)
                tui->ask_answer[len - utf8_prev_len(tui->ask_answer, len)] = 0;
            continue;
        }
        if (key == 13 || key == 10) {
            if (len || options) {
                tui_ask_submit(tui);
                return;
            }
            continue;
        }
        // A digit picks and sends an option only while nothing is typed and that option exists.
        // With two options, '3' falls through and becomes the first character of the answer.
        if (key >= '1' && key <= '9' && !len && static_cast<int>(key - '1') < options) {
            tui->ask_sel = static_cast<int>(key - '1');
            tui_ask_submit(tui);
            return;
        }
        // Keeps out control characters; beyond ASCII, iswprint decides according to the current
        // locale.
        if (key >= 32 && key != 127 && (key < 128 || iswprint(static_cast<wint_t>(key)))) {
            char u[4];
            int n = utf8_write_cp(key, u);
            // The text may reach 1022 bytes, which with the terminator fits the 1024-byte field. A
            // character that would go over is ignored whole, not cut.
            if (n > 0 && len + static_cast<size_t>(n) <= 1022) {
                memcpy(tui->ask_answer + len, u, static_cast<size_t>(n));
                tui->ask_answer[len + static_cast<size_t>(n)] = 0;
            }
        }
    }
}
