/*
 * Runs the terminal UI on one thread. tui_run puts the terminal into raw curses mode, builds the
 * Tui and loops: a pass copies the flags set by the turn thread, redraws what changed and waits
 * briefly for a key, which Loop turns into pasted text, a shortcut, an edit or a submit. The Tui
 * is shared with the turn thread under tui->lock. The model list has its own mutex and is filled
 * by a detached fetch thread that raises ready for the loop. On quitting, a running turn is
 * cancelled and must let go before the Tui is freed.
 */
#include "tui/tui.h"

// Must come before curses.h, which declares wget_wch and unget_wch only for wide-character builds.
#define NCURSES_WIDECHAR 1
#include <curses.h>

#include "engine/agent.h"
#include "engine/provider_setup.h"
#include "engine/settings.h"
#include "foundation/proc.h"
#include "foundation/sandbox.h"
#include "tui/commands.h"
#include "tui/dialogs.h"
#include "tui/input.h"
#include "tui/items.h"
#include "tui/keys.h"
#include "tui/layout.h"
#include "tui/reload.h"
#include "tui/sidebar.h"
#include "tui/term.h"
#include "tui/turn_thread.h"
#include "tui/view.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <langinfo.h>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

// tui_run picks an entry with time modulo 10, so the array size and that modulus have to change
// together.
const char *const TIPS[10] = {
    "Tab switches between Build and Plan (read-only) mode",
    "Shift+Tab cycles approval: ask, auto, yolo",
    "Ctrl+P opens the command palette",
    "Type @ to mention a file in your message",
    "/effort sets reasoning effort: low, medium, high, max",
    "/model lists the models your API key can use",
    "/undo reverts the file changes of the last turn",
    "/provider switches provider; keys are saved per provider",
    "Click a tool card or Thought to expand it",
    "Drag over the transcript to copy it; double-click copies a word",
};

// The model-list cache: one provider's list, shared with the fetch thread.
struct ModelCache {
    // Guards all the fields below. It is separate from tui->lock, so publishing a list does not
    // wait for the turn thread.
    std::mutex mutex;
    // Whose list this is. Readers compare it with the provider they want, because the user may
    // have switched since the list was stored.
    char provider[32];
    int state;          // 0 none, 1 fetching, 2 ready, 3 failed, 4 key rejected
    int count;
    // Entries from count onward are stale or zero. Ids are copied as whole 128-byte blocks, so
    // sources must be arrays of that width.
    char ids[TUI_MODELS_MAX][128];
    char message[256];
    int ready;          // the UI thread should look
};

ModelCache models_cache;
// Fetches in flight. A non-zero count blocks a second fetch, and tui_run waits on it before
// returning.
std::atomic<int> fetch_threads{0};

// A private copy of the configuration for one fetch, so the UI can change provider or key
// meanwhile. The thread owns it and frees it.
struct FetchArg {
    char provider[32];
    char api_base[512];
    char api_key[512];
    // 1 when a stored list was already put in the cache; an ordinary fetch failure must then leave
    // that list standing.
    int published;
};

using Guard = std::lock_guard<std::recursive_mutex>;

// Fetches into a private buffer without holding the mutex, so the UI thread is not blocked by the
// network, then copies the result into the cache in one short locked step.
void fetch_thread(FetchArg *arg)
{
    static thread_local char ids[TUI_MODELS_MAX][128];
    char msg[256] = "";
    int n = provider_fetch_models(arg->provider, arg->api_base, arg->api_key, ids, TUI_MODELS_MAX, msg, sizeof msg);
    {
        std::lock_guard<std::mutex> g(models_cache.mutex);
        // The result is dropped if the cache now belongs to another provider.
        if (strcmp(models_cache.provider, arg->provider) == 0) {
            // A list (n >= 0) or a rejected key (-2) replaces whatever the cache holds, even a
            // published list. Other failures are recorded only when nothing was published.
            if (n >= 0 || n == -2) {
                models_cache.state = n >= 0 ? 2 : 4;
                models_cache.count = n >= 0 ? n : 0;
                for (int i = 0; i < models_cache.count; i++)
                    memcpy(models_cache.ids[i], ids[i], 128);
                snprintf(models_cache.message, sizeof models_cache.message, "%s", msg);
                models_cache.ready = 1;
            } else if (!arg->published) {
                models_cache.state = 3;
                models_cache.count = 0;
                snprintf(models_cache.message, sizeof models_cache.message, "%s", msg);
                models_cache.ready = 1;
            }
        }
    }
    // The key is wiped before the memory goes back to the heap; unlike memset just before free,
    // explicit_bzero is not optimised away.
    explicit_bzero(arg->api_key, sizeof arg->api_key);
    free(arg);
    // Must stay the last step: once the count reaches zero, tui_run may return and the process may
    // end.
    fetch_threads--;
}

// With an empty queue the hint is an empty string, so this also clears an older status message.
void queue_hint_status(Tui *tui)
{
    char hint[128];
    tui_queue_hint(tui, hint, sizeof hint);
    tui_set_status(tui, hint);
}

// False means the file could not be opened. An empty or unreadable file gives true with an empty
// string, and a line longer than cap - 1 bytes is cut.
bool first_line_of(const char *path, char *out, size_t cap)
{
    FILE *f = fopen(path, "re");
    if (!f)
        return false;
    bool ok = fgets(out, static_cast<int>(cap), f) != nullptr;
    fclose(f);
    if (!ok)
        out[0] = 0;
    out[strcspn(out, "\r\n")] = 0;
    return true;
}

// One more key, if one is waiting already (pushed back when there is).
bool key_waiting(WINDOW *win)
{
    // A zero timeout makes the read return at once. The 80 ms set afterwards is the pace of the
    // main loop and has to match it.
    wtimeout(win, 0);
    wint_t c = 0;
    int r = wget_wch(win, &c);
    wtimeout(win, 80);
    if (r == ERR)
        return false;
    // A function key behind an Enter does not make it a paste, so it is put back and the Enter
    // stays a real one.
    if (r == KEY_CODE_YES) {
        ungetch(static_cast<int>(c));
        return false;
    }
    unget_wch(static_cast<wchar_t>(c));
    return c != 0;
}

// True for codes that type a character. Such keys skip the single-key shortcut lookup, but they
// can still be the second key of a chord.
bool printable_code(int code)
{
    if (code & KEYS_ALT_BIT)
        return false;
    if (code >= KEYS_SPECIAL_BASE)
        return false;
    if (code < 32 || code == 127)
        return false;
    return true;
}

// Turns keys into actions for the main loop, which tests quit at the top of its next pass. The
// rest of the key state (chord, paste marker, Ctrl+C timer) lives in the Tui.
struct Loop {
    Tui *tui;
    bool quit = false;

    // A result of -2 from the action means quit; the screen is still drawn once before the loop
    // ends.
    void run_action(int action, int busy)
    {
        if (tui_run_action(tui, action, busy) == -2)
            quit = true;
        tui_draw_input(tui);
        tui_present(tui);
    }

    // Remembers the first key of a two-key shortcut and shows the possible second keys in the
    // status line. The next code that reaches dispatch_code completes or drops the chord.
    void start_chord(int key)
    {
        tui->chord_pending = key;
        tui_timer_start(&tui->chord_time);
        char name[64];
        std::string s = std::string(keys_name(key, name, sizeof name)) + " ›";
        for (int i = 0; i < tui->keymap.count; i++) {
            const KeyBinding &b = tui->keymap.bindings[i];
            if (b.count != 2 || b.key1 != key)
                continue;
            char second[64];
            keys_name(b.key2, second, sizeof second);
            std::string piece = std::string(" ") + second + " " + keys_action_def(b.action)->name;
            // A piece that would bring the text to 512 bytes is left out whole, so no UTF-8
            // character is cut in half.
            if (s.size() + piece.size() >= 512)
                break;
            s += piece;
        }
        tui_set_status(tui, s.c_str());
        tui_draw_status(tui);
        tui_present(tui);
    }

    // The end marker of a paste as single characters: its bytes came apart in
    // time, so curses' escape delay ran out before it could take them as one
    // key. Without this the paste would never end, and every key after it,
    // Ctrl+C included, would vanish into the paste. Characters that turn out
    // not to be the marker belong to the paste (its ESC is dropped anyway).
    bool paste_marker_char(uint32_t k)
    {
        // m counts the marker characters matched so far and is kept in the Tui between keys. It
        // stays below 6, the marker's length, because a full match resets it. For ESC [ 2 x, m
        // goes to 1, 2, 3; then x fails, the three held characters go to the paste, and false
        // tells the caller to add x itself.
        static const char END[] = "\033[201~";
        int32_t &m = tui->paste_marker;
        if (k == static_cast<unsigned char>(END[m])) {
            m++;
            if (END[m] == 0) {
                m = 0;
                tui_paste_end(tui);
            }
            return true;
        }
        flush_paste_marker();
        // ESC occurs only at the start of the marker, so it is the one character that can begin a
        // new match after a failure: in ESC ESC [201~ the first ESC is flushed and the second
        // counts as m = 1.
        if (k == 0x1b) {
            m = 1;
            return true;
        }
        return false;
    }

    void flush_paste_marker()
    {
        static const char END[] = "\033[201~";
        // Hands back the characters held as a possible marker. They equal the first held
        // characters of END, so the count alone is enough to rebuild them.
        int32_t held = tui->paste_marker;
        tui->paste_marker = 0;
        for (int32_t i = 0; i < held; i++)
            tui_paste_char(tui, static_cast<unsigned char>(END[i]));
    }

    // One press does one thing, in this order: close the completion list, cancel the running turn,
    // clear the input. Closing a list during a turn therefore leaves the turn running.
    void lone_esc(int busy)
    {
        if (tui->comp_count > 0) {
            tui->comp_closed = 1;
            tui->comp_count = 0;
            tui_draw_transcript(tui);
            tui_draw_input(tui);
            tui_present(tui);
        } else if (busy) {
            tui_cancel_turn(tui);
        } else if (tui->input_len > 0) {
            tui_input_set(tui, "");
            tui->comp_count = 0;
            tui_input_refresh(tui);
        }
    }

    // A key with its code (after curses' function keys and Esc were turned
    // into codes); fk is the curses key of a function key without a code.
    void dispatch_code(int code, int fk, int busy)
    {
        if (tui->chord_pending) {
            // A chord older than three seconds is forgotten and the key is handled as if no chord
            // had begun.
            if (tui_timer_ms(&tui->chord_time) > 3000) {
                tui->chord_pending = 0;
            } else {
                int first = tui->chord_pending;
                tui->chord_pending = 0;
                queue_hint_status(tui);
                // Esc here drops only the chord; it returns before lone_esc could cancel a turn or
                // clear the input.
                if (code == 27) {
                    tui_draw_status(tui);
                    tui_draw_input(tui);
                    tui_present(tui);
                    return;
                }
                int keys[2] = {first, code};
                int action = 0;
                // keys_lookup gives 1 for a complete shortcut and 2 for the first key of a longer
                // one. With two keys, anything but 1 counts as no match, and the second key is
                // swallowed instead of typed.
                if (keys_lookup(&tui->keymap, keys, 2, &action) == 1) {
                    run_action(action, busy);
                    return;
                }
                char a[64], b[64], s[160];
                snprintf(s, sizeof s, "no shortcut for %s %s", keys_name(first, a, sizeof a),
                         keys_name(code, b, sizeof b));
                tui_set_status(tui, s);
                tui_draw_status(tui);
                tui_present(tui);
                return;
            }
        }
        bool enter = code == 13 || code == 10;
        if (code == 27) {
            lone_esc(busy);
            return;
        }
        // Enter, Ctrl+C (3), Ctrl+D (4), code 0 and printable characters bypass the keymap, so a
        // binding on one of them alone, or as the first key of a chord, has no effect. Esc has
        // already returned above.
        if (!enter && code != 3 && code != 4 && code && !printable_code(code)) {
            bool skip = false;
            // While completion applies, Tab belongs to it, and so do Up, Down and Shift+Tab once
            // the list has entries. They fall through to tui_edit_key.
            if (code == 9 && (tui->comp_count > 0 || tui_completion_context(tui)))
                skip = true;
            if ((code == KEYS_UP || code == KEYS_DOWN || code == KEYS_SHIFT_TAB) && tui->comp_count > 0)
                skip = true;
            if (!skip) {
                int keys[1] = {code};
                int action = 0;
                int r = keys_lookup(&tui->keymap, keys, 1, &action);
                if (r == 1) {
                    run_action(action, busy);
                    return;
                }
                if (r == 2) {
                    start_chord(code);
                    return;
                }
            }
        }
        // Raw mode delivers Ctrl+C as character 3, not as a signal. It cancels a turn, else clears
        // the input, else asks for a second press: one 1500 ms later quits, one 2500 ms later
        // starts the wait again.
        if (code == 3) {
            if (busy) {
                tui_cancel_turn(tui);
            } else if (tui->input_len > 0) {
                tui_input_set(tui, "");
                tui->comp_count = 0;
                tui_input_refresh(tui);
            } else if (tui->ctrl_c_set && tui_timer_ms(&tui->ctrl_c_time) < 2000) {
                quit = true;
            } else {
                tui->ctrl_c_set = 1;
                tui_timer_start(&tui->ctrl_c_time);
                tui_set_status(tui, "press Ctrl+C again to quit");
                tui_draw_status(tui);
                tui_present(tui);
            }
            return;
        }
        // With text in the input or a turn running, Ctrl+D is not a quit and goes on to
        // tui_edit_key.
        if (code == 4 && tui->input_len == 0 && !busy) {
            quit = true;
            return;
        }
        if (enter) {
            if (tui_enter(tui) == -2)
                quit = true;
            return;
        }
        tui_edit_key(tui, code, fk);
    }

    // Entry point for one key read by the main loop. With rc KEY_CODE_YES, k is a curses function
    // key; otherwise it is a character. Paste handling comes before shortcut handling, so pasted
    // text cannot trigger actions.
    void key(int rc, uint32_t k, int busy)
    {
        bool is_fn = rc == KEY_CODE_YES;
        int fk = is_fn ? static_cast<int>(k) : 0;
        // In selection state 3 a key press resets the selection and is then handled as usual.
        // Mouse and resize events leave it alone.
        if (tui->sel_state == 3 && !(is_fn && (fk == KEY_MOUSE || fk == KEY_RESIZE))) {
            tui->sel_state = 0;
            tui_draw_transcript(tui);
            tui_present(tui);
        }
        if (is_fn) {
            if (fk == TUI_KEY_PASTE_START) {
                tui_paste_begin(tui);
                return;
            }
            if (fk == TUI_KEY_PASTE_END) {
                // Characters held as a possible split marker are paste text after all, and must be
                // added before the paste is closed.
                flush_paste_marker();
                tui_paste_end(tui);
                return;
            }
            if (fk == KEY_RESIZE) {
                tui_layout(tui);
                // The timeout belongs to a curses window, so it is set again once the layout may
                // have made a new one. The window can also be missing.
                if (tui->win_input)
                    wtimeout(tui->win_input, 80);
                tui_redraw(tui);
                return;
            }
            if (fk == KEY_MOUSE) {
                // One KEY_MOUSE can stand for several events. They are handled in order and the
                // screen is presented once afterwards; a quit request drops the rest.
                TuiMouseEvent events[16];
                int n = tui_read_mouse_events(events);
                for (int i = 0; i < n; i++)
                    if (tui_handle_mouse(tui, &events[i], busy) == -2) {
                        quit = true;
                        break;
                    }
                tui_draw_input(tui);
                tui_present(tui);
                return;
            }
            // Inside a paste, function keys skip chords and shortcuts. Held marker characters go
            // in first to keep the text in order.
            if (tui->paste_active) {
                flush_paste_marker();
                if (fk == KEY_ENTER)
                    tui_paste_char(tui, '\r');
                else
                    tui_edit_key(tui, tui_key_code(fk), fk);
                return;
            }
            int code = tui_key_code(fk);
            // fk is passed on only when the key has no code of its own, so the editor can still
            // recognise it by its curses number.
            dispatch_code(code, code ? 0 : fk, busy);
            return;
        }
        if (tui->paste_active) {
            if (!paste_marker_char(k))
                tui_paste_char(tui, k);
            return;
        }
        // If "a", Enter, "b", Enter arrives in one burst, the first Enter has b waiting and
        // becomes text, while the last has nothing behind it and submits.
        if ((k == 13 || k == 10) && key_waiting(tui->win_input)) {
            // More keys right behind an Enter: a paste without markers.
            tui_paste_char(tui, k);
            tui->history_pos = -1;
            tui->comp_closed = 0;
            tui_complete_update(tui);
            tui_input_refresh(tui);
            return;
        }
        // Terminals send Alt+key as ESC followed by the key, so a second key is awaited for 30 ms.
        // With a chord pending this is skipped and dispatch_code sees the plain 27 that cancels
        // it.
        if (k == 27 && !tui->chord_pending) {
            WINDOW *w = tui->win_input;
            wtimeout(w, 30);
            uint32_t k2 = 0;
            int r2 = tui_read_key(w, &k2);
            wtimeout(w, 80);
            if (r2 == ERR) {
                lone_esc(busy);
                return;
            }
            int code;
            if (r2 == KEY_CODE_YES) {
                int f = static_cast<int>(k2);
                // These are events of their own, not Alt combinations. They go back for the next
                // read, and the Esc counts as pressed alone.
                if (f == TUI_KEY_PASTE_START || f == TUI_KEY_PASTE_END || f == KEY_MOUSE || f == KEY_RESIZE) {
                    ungetch(f);
                    lone_esc(busy);
                    return;
                }
                int c = tui_key_code(f);
                if (!c)
                    return;
                // Alt+Up and Alt+Down have dedicated codes; other keys get the Alt bit added.
                code = c == KEYS_UP ? KEYS_ALT_UP : c == KEYS_DOWN ? KEYS_ALT_DOWN : c + KEYS_ALT_BIT;
            } else {
                if (k2 == 0)
                    return;
                // Line feed is folded into 13, so Alt+Enter has one code whichever character the
                // terminal sends.
                code = k2 == 10 ? 13 + KEYS_ALT_BIT : static_cast<int>(k2) + KEYS_ALT_BIT;
            }
            dispatch_code(code, 0, busy);
            return;
        }
        dispatch_code(static_cast<int>(k), 0, busy);
    }
};

// Frees what the Tui owns. Call it only after busy is clear, since the turn thread uses the same
// data, and before delscreen, because the windows belong to that screen.
void free_all(Tui *tui)
{
    for (int i = 0; i < tui->queue_count; i++)
        free(tui->queue[i]);
    tui->queue_count = 0;
    for (int i = 0; i < tui->history_count; i++)
        free(tui->history[i]);
    tui->history_count = 0;
    free(tui->history_draft);
    for (int i = 0; i < tui->file_count; i++)
        free(tui->files[i]);
    free(tui->files);
    free(tui->todo);
    free(tui->cmd_prompt);
    free(tui->confirm_preview);
    free(tui->paste_buf);
    tui_live_discard(tui);
    free(tui->line_items);
    WINDOW **wins[5] = {&tui->win_transcript, &tui->win_tasks, &tui->win_status, &tui->win_input, &tui->win_sidebar};
    for (WINDOW **w : wins)
        if (*w) {
            delwin(*w);
            *w = nullptr;
        }
    // The items' own contents go first, then the array holding them.
    tui_items_clear(tui);
    free(tui->items);
    tui->items = nullptr;
}

void end_screen(SCREEN *scr)
{
    // Removed first, so that a signal arriving during the teardown does not restore the terminal a
    // second time.
    proc_set_exit_hook(nullptr);
    tui_term_restore();
    endwin();
    fflush(stdout);
    (void)scr;
}

// A signal that ends the program while the screen is up: the jobs are
// already stopped; the terminal gets its modes back.
void restore_on_signal(void)
{
    tui_term_restore();
    endwin();
    fflush(stdout);
}

} // namespace

void tui_queue_hint(const Tui *tui, char *out, size_t cap)
{
    if (tui->queue_count > 0)
        snprintf(out, cap, "%d queued · empty Enter sends the next one", tui->queue_count);
    else if (cap)
        out[0] = 0;
}

// Builds the workspace path with its git branch, such as ~/src/app:main. It searches for .git from
// the workspace upward and adds no branch when none is found.
void tui_make_header(const char *workspace, char *out, size_t cap)
{
    if (!out || !cap)
        return;
    out[0] = 0;
    if (!workspace)
        return;
    std::string dir = workspace;
    std::string branch;
    bool found = false;
    // Looks at up to 64 directories. For /a/b it tries /a/b and then /a; the root itself is not
    // searched.
    for (int level = 0; level < 64 && !found; level++) {
        char head[4200], line[512];
        if (snprintf(head, sizeof head, "%s/.git/HEAD", dir.c_str()) < static_cast<int>(sizeof head) &&
            first_line_of(head, line, sizeof line)) {
            found = true;
        } else {
            // In a linked worktree or a submodule, .git is a file reading "gitdir: path". A
            // relative path there starts at the directory holding that file.
            char gitfile[4200];
            snprintf(gitfile, sizeof gitfile, "%s/.git", dir.c_str());
            char first[4200];
            if (first_line_of(gitfile, first, sizeof first) && strncmp(first, "gitdir: ", 8) == 0) {
                const char *gd = first + 8;
                int n = gd[0] == '/' ? snprintf(head, sizeof head, "%s/HEAD", gd)
                                     : snprintf(head, sizeof head, "%s/%s/HEAD", dir.c_str(), gd);
                // An unreadable target ends the search, so the branch of an enclosing repository
                // is not shown by mistake.
                if (n < 0 || n >= 4160 || !first_line_of(head, line, sizeof line))
                    break;
                found = true;
            }
        }
        if (found) {
            // "ref: refs/heads/main" gives main, since the prefix is 16 characters long. A
            // detached HEAD holds a commit hash, of which the first 7 characters are shown.
            if (strncmp(line, "ref: refs/heads/", 16) == 0)
                branch.assign(line + 16, strnlen(line + 16, 127));
            else
                branch.assign(line, strnlen(line, 7));
            break;
        }
        size_t slash = dir.rfind('/');
        if (slash == std::string::npos || slash == 0)
            break;
        dir.resize(slash);
    }
    const char *home = getenv("HOME");
    const char *path = workspace;
    const char *tilde = "";
    size_t hl = home ? strlen(home) : 0;
    // The match must end at a slash or at the end of the path: with HOME /home/ab, /home/ab/x
    // becomes ~/x but /home/abc stays whole. A HOME of just / is not shortened.
    if (home && hl >= 2 && strncmp(workspace, home, hl) == 0 && (workspace[hl] == '/' || workspace[hl] == 0)) {
        tilde = "~";
        path = workspace + hl;
    }
    if (snprintf(out, cap, "%s%s%s%s", tilde, path, found ? ":" : "", branch.c_str()) < 0)
        out[0] = 0;
}

// Publishes a stored list at once if there is one, then starts a background fetch unless that list
// is still fresh. Without an API key, or with a fetch already running, it does nothing.
void tui_fetch_models_async(Tui *tui)
{
    AgentConfig *cfg = agent_config(tui->agent);
    if (!cfg->api_key[0] || fetch_threads.load() > 0)
        return;
    static char ids[TUI_MODELS_MAX][128];
    int fresh = 0;
    int n = provider_cached_models(cfg->provider, ids, TUI_MODELS_MAX, &fresh);
    int published = 0;
    {
        std::lock_guard<std::mutex> g(models_cache.mutex);
        snprintf(models_cache.provider, sizeof models_cache.provider, "%s", cfg->provider);
        if (n >= 0) {
            models_cache.state = 2;
            models_cache.count = n;
            for (int i = 0; i < n; i++)
                memcpy(models_cache.ids[i], ids[i], 128);
            models_cache.message[0] = 0;
            models_cache.ready = 1;
            published = 1;
        }
        if (fresh && n >= 0)
            return;
        // The ids and count of an earlier list stay in place while fetching, so readers have to
        // test state before using them.
        if (!published)
            models_cache.state = 1;
    }
    auto *arg = static_cast<FetchArg *>(calloc(1, sizeof(FetchArg)));
    if (!arg)
        return;
    snprintf(arg->provider, sizeof arg->provider, "%s", cfg->provider);
    snprintf(arg->api_base, sizeof arg->api_base, "%s", cfg->api_base);
    snprintf(arg->api_key, sizeof arg->api_key, "%s", cfg->api_key);
    arg->published = published;
    // Raised before the thread exists, so a quick exit cannot see zero while a fetch is starting.
    fetch_threads++;
    try {
        std::thread(fetch_thread, arg).detach();
    } catch (...) {
        // The thread could not be started, so ownership of arg stays here and its cleanup is done
        // here instead.
        fetch_threads--;
        explicit_bzero(arg->api_key, sizeof arg->api_key);
        free(arg);
    }
}

// Reacts to a newly published list. It copies what it needs under the mutex and then works without
// it, so the status and settings calls do not hold up a fetch thread.
void tui_check_models(Tui *tui)
{
    AgentConfig *cfg = agent_config(tui->agent);
    int state, count;
    bool listed = false;
    char first[128] = "";
    {
        std::lock_guard<std::mutex> g(models_cache.mutex);
        if (strcmp(models_cache.provider, cfg->provider) != 0)
            return;
        state = models_cache.state;
        count = models_cache.count;
        if (count > 0)
            snprintf(first, sizeof first, "%s", models_cache.ids[0]);
        for (int i = 0; i < count; i++)
            if (strcmp(models_cache.ids[i], cfg->model) == 0)
                listed = true;
    }
    char status[512];
    if (state == 4) {
        snprintf(status, sizeof status, "the %s API key was rejected — /key to replace it", cfg->provider);
        tui_set_status(tui, status);
    } else if (state == 2 && count > 0) {
        // A configured model that is not listed is kept and only reported. An empty model takes
        // the first listed id, which is also saved.
        if (cfg->model[0] && !listed) {
            snprintf(status, sizeof status, "%s is not in %s's model list — /model to pick one", cfg->model,
                     cfg->provider);
            tui_set_status(tui, status);
        } else if (!cfg->model[0]) {
            snprintf(cfg->model, sizeof cfg->model, "%s", first);
            snprintf(status, sizeof status, "model → %.127s (%d listed by %s) — /model to change", first, count,
                     cfg->provider);
            tui_set_status(tui, status);
            settings_remember_model(cfg);
        }
    }
}

// Returns the number of ids copied, at most max, or -1 when no ready list exists for this
// provider. With out null and max 0 it is a plain test, giving 0 or -1, as tui_run uses it.
int tui_cached_models(const char *provider, char (*out)[128], int max)
{
    std::lock_guard<std::mutex> g(models_cache.mutex);
    if (!provider || models_cache.state != 2 || strcmp(models_cache.provider, provider) != 0)
        return -1;
    int n = models_cache.count < max ? models_cache.count : max;
    for (int i = 0; i < n && out; i++)
        memcpy(out[i], models_cache.ids[i], 128);
    return max == 0 ? 0 : n;
}

// Stores a list obtained elsewhere, cut to TUI_MODELS_MAX entries. A count of -2 records a
// rejected key and any other negative count a failure. Setting ready makes the main loop check the
// configured model.
void tui_models_publish(const char *provider, char (*names)[128], int count, const char *message)
{
    std::lock_guard<std::mutex> g(models_cache.mutex);
    snprintf(models_cache.provider, sizeof models_cache.provider, "%s", provider ? provider : "");
    if (count >= 0) {
        models_cache.state = 2;
        models_cache.count = count < TUI_MODELS_MAX ? count : TUI_MODELS_MAX;
        for (int i = 0; i < models_cache.count && names; i++)
            memcpy(models_cache.ids[i], names[i], 128);
    } else {
        models_cache.state = count == -2 ? 4 : 3;
        models_cache.count = 0;
    }
    snprintf(models_cache.message, sizeof models_cache.message, "%s", message ? message : "");
    models_cache.ready = 1;
}

// Runs until the user quits and returns 0, or -1 if the terminal, the screen or the first
// allocation is not available. If a turn or a fetch refuses to stop, the process ends here
// instead.
int tui_run(Agent *agent)
{
    if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) {
        fprintf(stderr, "kiv-agent: the terminal UI needs a terminal (use --headless or --web)\n");
        return -1;
    }
    const char *codeset = nl_langinfo(CODESET);
    tui_blocks_missing = !(codeset && (strcmp(codeset, "UTF-8") == 0 || strcmp(codeset, "utf8") == 0));
    // newterm reports failure with a null result, where initscr would end the program itself.
    SCREEN *scr = newterm(nullptr, stdout, stdin);
    if (!scr) {
        fprintf(stderr, "kiv-agent: cannot start the terminal UI (TERM=%s)\n", getenv("TERM") ? getenv("TERM") : "");
        return -1;
    }
    set_term(scr);
    proc_set_exit_hook(restore_on_signal);
    // Stops curses from turning carriage return into newline, so Enter arrives as 13.
    nonl();
    // Shortens curses' own wait for the rest of an escape sequence, so a single Esc is felt
    // quickly. Slower sequences can come apart, which paste_marker_char handles for the paste end.
    set_escdelay(25);
    idlok(stdscr, FALSE);
    raw();
    noecho();
    keypad(stdscr, TRUE);
    curs_set(1);
    tui_init_colors();
    tui_term_define_keys();
    tui_term_start();

    // make_unique value-initialises the Tui; the lines below set starting values that are not
    // zero. An index of -1 means no item, or not browsing the history.
    auto holder = std::make_unique<Tui>();
    Tui *tui = holder.get();
    tui->agent = agent;
    tui->thought_item = tui->last_tool_item = tui->last_thought_item = tui->history_pos = -1;
    tui->tasks_on = 1;
    tui->sidebar_on = 1;
    tui->comp_row = -1;
    tui->palette_hint_from = tui->palette_hint_to = -1;
    {
        auto s = std::make_unique<Settings>();
        if (settings_load(s.get()) == 0)
            tui->show_thinking = s->show_thinking;
    }
    tui_input_lookup_terminfo();
    // Kept until the transcript has been loaded, then shown in the status line.
    char keys_err[256] = "";
    keys_load(&tui->keymap, keys_err, sizeof keys_err);
    tui->mouse_on = 1;
    int kind = sandbox_kind();
    tui->sandbox_label = kind ? sandbox_kind_name(kind) : "rules";
    tui->tip = TIPS[time(nullptr) % 10];
    tui_make_header(agent_workspace(agent), tui->header, sizeof tui->header);
    tui->items = static_cast<TranscriptItem *>(calloc(64, sizeof(TranscriptItem)));
    if (!tui->items) {
        end_screen(scr);
        delscreen(scr);
        return -1;
    }
    tui->item_cap = 64;

    tui_session_label(tui);
    {
        Guard g(tui->lock);
        const char *todo = agent_todo_text(agent);
        tui->todo = (todo && *todo) ? tui_strdup(todo) : nullptr;
        tui->relayout = 1;
    }
    tui_layout(tui);
    tui->relayout = 0;
    tui_load_transcript(tui);
    if (keys_err[0])
        tui_set_status(tui, keys_err);
    tui_redraw(tui);
    if (tui->win_input)
        wtimeout(tui->win_input, 80);

    AgentConfig *cfg = agent_config(agent);
    if (!cfg->api_key[0]) {
        auto s = std::make_unique<Settings>();
        // Without a key and without loadable settings, the provider choice comes first. The key is
        // tested again afterwards, because that step may have supplied one.
        if (settings_load(s.get()) != 0) {
            int q = 0;
            cmd_provider(tui, "", &q);
        }
        if (!cfg->api_key[0]) {
            char key[512];
            if (tui_api_key_dialog(tui, cfg->provider, key, 0) != 0)
                tui_notice(tui, "No API key for %s yet — /key to enter one, or /provider to switch", cfg->provider);
            else
                snprintf(cfg->api_key, sizeof cfg->api_key, "%s", key);
            explicit_bzero(key, sizeof key);
        }
    }
    settings_remember_model(cfg);
    // The setup above may already have published a list for this provider; then no fetch is
    // needed.
    if (tui_cached_models(cfg->provider, nullptr, 0) < 0)
        tui_fetch_models_async(tui);
    tui_redraw(tui);

    Loop loop{tui};
    // No real length has this value, so the first rendering of a live answer counts as a change.
    uint64_t live_drawn_len = UINT64_MAX;   // the live answer's length at its last draw
    while (!loop.quit) {
        bool models_ready;
        {
            // Reading and clearing under one lock means a list published right afterwards raises
            // ready again and is seen on the next pass.
            std::lock_guard<std::mutex> g(models_cache.mutex);
            models_ready = models_cache.ready;
            models_cache.ready = 0;
        }
        if (models_ready) {
            tui_check_models(tui);
            tui_draw_status(tui);
            tui_present(tui);
        }
        int dirty, turn_rc, turn_done, relayout, busy;
        bool confirm, ask;
        char turn_error[512];
        {
            // Copies the shared flags and clears the one-shot ones in the same locked step.
            // Whatever the turn thread sets later waits for the next pass, and drawing does not
            // work from half-updated flags.
            Guard g(tui->lock);
            snprintf(turn_error, sizeof turn_error, "%s", tui->turn_error);
            dirty = tui->dirty;
            turn_rc = tui->turn_rc;
            turn_done = tui->turn_done;
            relayout = tui->relayout;
            busy = tui->busy;
            // A prompt that has been answered is not opened again while its pending flag is still
            // set.
            confirm = tui->confirm_pending && tui->confirm_answer < 0;
            ask = tui->ask_pending && !tui->ask_answered;
            tui->relayout = tui->dirty = 0;
            if (turn_done)
                tui->turn_done = 0;
        }
        if (relayout) {
            tui_layout(tui);
            if (tui->win_input)
                wtimeout(tui->win_input, 80);
            // The busy branch below draws anyway, so a full redraw is only requested here.
            if (busy)
                dirty = 1;
            else
                tui_redraw(tui);
        } else if (!busy && dirty) {
            tui_redraw(tui);
        }
        if (busy) {
            bool changed = false;
            {
                Guard g(tui->lock);
                // New text is rendered once more than 49 ms have passed since the last rendering,
                // so a fast stream does not cause one for every piece.
                if (tui->live_active && tui->live_len != tui->live_rendered_len &&
                    tui_timer_ms(&tui->live_render_time) > 49) {
                    tui_stream_render(tui);
                    changed = true;
                }
                int t = tui->thought_item;
                // The index is checked against the current item count before the title is
                // replaced.
                if (tui->thought_timing && t >= 0 && t < tui->item_count) {
                    char title[64];
                    snprintf(title, sizeof title, "Thinking… %.1fs", tui_timer_ms(&tui->thought_time) / 1000.0);
                    free(tui->items[t].title);
                    tui->items[t].title = tui_strdup(title);
                    changed = true;
                }
            }
            {
                // A rendering the turn thread made itself counts too.
                Guard g(tui->lock);
                if (!tui->live_active) {
                    live_drawn_len = UINT64_MAX;
                } else if (tui->live_rendered_len != live_drawn_len) {
                    live_drawn_len = tui->live_rendered_len;
                    changed = true;
                }
            }
            // Only the live answer (or a thinking title) changed: its window
            // is drawn again and curses sends just the cells that differ.
            if (dirty)
                tui_redraw(tui);
            else if (changed)
                tui_draw_transcript(tui);
            tui->spinner++;
            tui_draw_status(tui);
            tui_draw_input(tui);
            tui_present(tui);
        }
        if (turn_done) {
            if (turn_rc != 0) {
                tui_notice(tui, "Error: %s", turn_error[0] ? turn_error : "?");
                tui_set_status(tui, turn_error[0] ? turn_error : "turn failed");
            } else {
                queue_hint_status(tui);
            }
            agent_reload_project_notes(agent);
            tui_session_label(tui);
            tui->scroll = 0;
            tui_redraw(tui);
            // busy is read again, because the copy from the start of this pass may be out of date.
            bool running;
            {
                Guard g(tui->lock);
                running = tui->busy;
            }
            // Sends one queued message per finished turn, oldest first. Its slot leaves the queue
            // before the submit, so free_all will not free that string.
            if (!running && tui->queue_count > 0) {
                char *next = tui->queue[0];
                memmove(tui->queue, tui->queue + 1, sizeof(char *) * static_cast<size_t>(tui->queue_count - 1));
                tui->queue[--tui->queue_count] = nullptr;
                if (tui_submit(tui, next) == -2)
                    break;
            }
            continue;
        }
        if (confirm || ask) {
            if (confirm)
                tui_permission_prompt(tui);
            else
                tui_question_prompt(tui);
            // The prompt ran its own input, so the cursor and the window's timeout are set again.
            // The next pass then takes fresh flags.
            curs_set(1);
            if (tui->win_input)
                wtimeout(tui->win_input, 80);
            tui_redraw(tui);
            continue;
        }
        if (!tui->win_input) {
            tui_layout(tui);
            if (!tui->win_input) {
                // With no input window there is nothing to read from; sleeping for the usual 80 ms
                // keeps the loop from spinning.
                usleep(80000);
                continue;
            }
        }
        uint32_t k = 0;
        int rc = tui_read_key(tui->win_input, &k);
        // The read timed out. This brings the loop round about twelve times a second without a key
        // press, which is how it notices the other threads.
        if (rc == ERR)
            continue;
        loop.key(rc, k, busy);
    }

    // Quitting: the turn thread still holds the Tui; it must let go first.
    {
        Guard g(tui->lock);
        tui->quitting = 1;
    }
    bool busy_now;
    {
        Guard g(tui->lock);
        busy_now = tui->busy;
    }
    if (busy_now) {
        agent_cancel(agent);
        // Waits up to 5 seconds (50 times 100 ms). The lock is released before each sleep, so the
        // turn thread can take it to finish.
        for (int i = 0; i < 50; i++) {
            {
                Guard g(tui->lock);
                if (!tui->busy)
                    break;
            }
            usleep(100000);
        }
    }
    // Gives a running fetch up to 2 seconds while the screen is still up.
    for (int i = 0; i < 20 && fetch_threads.load() > 0; i++)
        usleep(100000);
    {
        Guard g(tui->lock);
        busy_now = tui->busy;
    }
    if (busy_now) {
        // The turn did not stop: leave without freeing what it still uses.
        end_screen(scr);
        fprintf(stderr, "kiv-agent: the running turn did not stop; leaving now\n");
        fflush(stderr);
        // _exit skips destructors and exit handlers, so nothing the turn thread still uses is torn
        // down under it.
        _exit(0);
    }
    free_all(tui);
    end_screen(scr);
    delscreen(scr);
    // libcurl's global state must outlive a model-list fetch still in flight.
    for (int i = 0; i < 150 && fetch_threads.load() > 0; i++)
        usleep(100000);
    // Up to 15 more seconds have passed since the terminal was given back. A fetch that is still
    // running rules out a normal return, so the process ends without exit handlers.
    if (fetch_threads.load() > 0) {
        fflush(stdout);
        _exit(0);
    }
    return 0;
}
