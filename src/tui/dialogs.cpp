/*
 * Runs the modal dialogs of the terminal UI and the commands built on them. tui_pick and
 * tui_api_key_dialog each run their own input loop until the user chooses or cancels, then restore
 * the normal screen. The commands for key, provider, model, effort and protocol take an argument
 * or open a picker, then write the choice into the shared AgentConfig. They change it without a
 * lock and rely on cmd_dispatch refusing them while a turn runs. A cancelled dialog leaves the
 * setting as it was.
 */
#include "tui/dialogs.h"

#define NCURSES_WIDECHAR 1
#include <curses.h>

#include "engine/agent.h"
#include "engine/credentials.h"
#include "engine/models.h"
#include "engine/pricing.h"
#include "engine/provider_setup.h"
#include "engine/sessions.h"
#include "engine/settings.h"
#include "foundation/paths.h"
#include "foundation/thread.h"
#include "foundation/utf8.h"
#include "tui/commands.h"
#include "tui/items.h"
#include "tui/layout.h"
#include "tui/term.h"
#include "tui/tui.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwctype>
#include <memory>
#include <string>
#include <vector>

namespace {

// Changes only A to Z, so the bytes of UTF-8 characters pass through untouched and the result does
// not depend on the locale. The picker's search therefore ignores case for ASCII letters only.
std::string lower_ascii(const char *s)
{
    std::string r(s);
    for (char &c : r)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + 32);
    return r;
}

// Length in bytes of the last UTF-8 character, found by stepping back over continuation bytes
// (10xxxxxx). For "a…", bytes 61 E2 80 A6, it stops at E2 and returns 3, so a backspace removes
// the whole character.
size_t prev_char_len(const std::string &s)
{
    size_t n = s.size();
    if (n == 0)
        return 0;
    size_t i = n - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80)
        i--;
    return n - i;
}

// Ends a dialog: shows the cursor again, lays out the windows, restores the input window's 80 ms
// read timeout and redraws what the dialog covered.
void restore_screen(Tui *tui)
{
    curs_set(1);
    tui_layout(tui);
    if (tui->win_input)
        wtimeout(tui->win_input, 80);
    tui_redraw(tui);
}

} // namespace

// Lets the user search and choose among rows. Returns the index into rows, not the position in the
// filtered list, or -1 when cancelled, when there are no rows or when no window can be made.
// current marks the active row; -1 marks none.
int tui_pick(Tui *tui, const char *title, char (*rows)[TUI_PICK_ROW], int count, int current)
{
    if (count <= 0 || !rows)
        return -1;
    curs_set(0);
    std::string query;
    std::vector<int> matches;
    int sel = 0, first = 0;
    bool first_pass = true;
    int prev_h = -1, prev_w = -1;
    WINDOW *win = nullptr;
    int result = -1;
    bool done = false;
    while (!done) {
        // The filter is rebuilt on every pass. matches maps list positions to row indexes; sel and
        // first are positions in matches.
        matches.clear();
        std::string q = lower_ascii(query.c_str());
        for (int i = 0; i < count; i++)
            if (q.empty() || lower_ascii(rows[i]).find(q) != std::string::npos)
                matches.push_back(i);
        int m = static_cast<int>(matches.size());
        // Only the first pass moves the selection to the current row; later passes must keep what
        // the user selected.
        if (first_pass) {
            for (int k = 0; k < m; k++)
                if (matches[static_cast<size_t>(k)] == current)
                    sel = k;
            first_pass = false;
        }
        // A longer query can shorten the list, so the selection is brought back into range before
        // it is used. With no matches it rests at 0.
        if (sel >= m)
            sel = m > 0 ? m - 1 : 0;
        if (sel < 0)
            sel = 0;
        int H = LINES, W = COLS;
        int u = count < H - 10 ? count : H - 10;
        if (u < 1)
            u = 1;
        int h = u + 5 < H ? u + 5 : H;
        int w = W >= 85 ? 80 : W - 4;
        int x;
        // On a terminal too narrow for margins the popup takes the full width.
        if (w <= 9) {
            w = W;
            x = 0;
        } else {
            x = (W - w) / 2;
        }
        int y = (H - h) / 2;
        if (y < 0)
            y = 0;
        // Scrolls just enough to keep the selection visible. With u = 14, selecting position 20
        // from first = 0 moves first to 7. The last step closes a gap below a list that got
        // shorter: 16 matches allow first to be at most 2.
        if (sel < first)
            first = sel;
        if (sel >= first + u)
            first = sel - u + 1;
        if (first + u > m)
            first = m - u > 0 ? m - u : 0;
        // The window is remade only when its size changes or a resize forces it. The screen below
        // is redrawn first, so no part of the old popup remains.
        if (h != prev_h || w != prev_w) {
            if (win) {
                delwin(win);
                win = nullptr;
            }
            if (prev_h >= 0)
                tui_redraw(tui);
            win = newwin(h, w, y, x);
            if (!win) {
                result = -1;
                break;
            }
            // keypad turns arrow and function keys into single key codes. A timeout of -1 makes
            // reads block until there is input.
            keypad(win, TRUE);
            wtimeout(win, -1);
            prev_h = h;
            prev_w = w;
        }
        werase(win);
        tui_paint_bg(win, 18);
        tui_draw_text(win, 1, 2, w - 8, title, 22, 1, 0);
        tui_draw_text(win, 1, w - 5, 3, "esc", 19, 0, 0);
        if (query.empty())
            tui_draw_text(win, 2, 2, w - 4, "Search", 19, 0, 0);
        else
            tui_draw_text(win, 2, 2, w - 4, query.c_str(), 18, 0, 0);
        if (m == 0) {
            tui_draw_text(win, 4, 2, w - 4, "No matches", 19, 0, 0);
        } else {
            for (int r = 0; r < u && first + r < m; r++) {
                int idx = matches[static_cast<size_t>(first + r)];
                bool s = first + r == sel;
                // Without colors the selected row is shown in reverse video, through the fill
                // attribute and through an escape sequence in front of the mark and the text.
                int fill = tui_colors_on() ? tui_pair_attr(s ? 31 : 18) : (s ? static_cast<int>(A_REVERSE) : 0);
                tui_fill_row(win, 4 + r, 1, w - 2, fill);
                const char *mark = idx == current ? tui_glyph_text("●", "*") : " ";
                std::string mk = (s && !tui_colors_on()) ? std::string("\33[7m") + mark : std::string(mark);
                tui_draw_text(win, 4 + r, 2, 1, mk.c_str(), s ? 31 : 20, 0, 0);
                std::string text = (s && !tui_colors_on()) ? std::string("\33[7;1m") + rows[idx] : std::string(rows[idx]);
                tui_draw_text(win, 4 + r, 4, w - 6, text.c_str(), s ? 31 : 18, s ? 1 : 0, 0);
            }
        }
        // Queues the popup and then updates the terminal in one step.
        wnoutrefresh(win);
        doupdate();
        uint32_t key = 0;
        int rc = tui_read_key(win, &key);
        if (rc == ERR)
            continue;
        if (rc == KEY_CODE_YES) {
            switch (key) {
            case KEY_DOWN: if (sel < m - 1) sel++; break;
            case KEY_UP: if (sel > 0) sel--; break;
            // Moves a full page if that position exists, otherwise to the last match. With 20
            // matches and u = 14, position 3 goes to 17 and position 10 goes to 19.
            case KEY_NPAGE: sel = sel + u < m ? sel + u : (m > 0 ? m - 1 : 0); break;
            case KEY_PPAGE: sel = sel - u > 0 ? sel - u : 0; break;
            case KEY_ENTER:
                if (m > 0) {
                    result = matches[static_cast<size_t>(sel)];
                    done = true;
                }
                break;
            case KEY_BACKSPACE:
                if (!query.empty()) {
                    query.resize(query.size() - prev_char_len(query));
                    sel = first = 0;
                }
                break;
            case KEY_RESIZE:
                tui_layout(tui);
                tui_redraw(tui);
                // Matches no real height, so the next pass rebuilds the window even if its size
                // stays the same and only its position changed. Being negative, it also skips a
                // second redraw.
                prev_h = -2;
                break;
            case KEY_MOUSE: {
                TuiMouseEvent ev;
                // Takes all queued mouse events in one go, but stops as soon as one of them ends
                // the dialog.
                while (!done && tui_mouse_pop(&ev)) {
                    if (ev.bstate & BUTTON4_PRESSED) {
                        if (sel > 0)
                            sel--;
                    } else if (ev.bstate & BUTTON5_PRESSED) {
                        if (sel < m - 1)
                            sel++;
                    } else if (ev.bstate & (BUTTON1_PRESSED | BUTTON1_CLICKED)) {
                        // Screen coordinates become window coordinates. A press outside the popup
                        // cancels it.
                        int wy = ev.y - y, wx = ev.x - x;
                        if (wy < 0 || wy >= h || wx < 0 || wx >= w) {
                            result = -1;
                            done = true;
                        } else if (wy >= 4) {
                            int k = first + (wy - 4);
                            if (wy - 4 < u && k < m) {
                                result = matches[static_cast<size_t>(k)];
                                done = true;
                            }
                        }
                    }
                }
                break;
            }
            default: break;
            }
            continue;
        }
        switch (key) {
        case 14: if (sel < m - 1) sel++; break;   // ctrl+n
        case 16: if (sel > 0) sel--; break;       // ctrl+p
        // Carriage return and line feed both accept. With no matches Enter does nothing, and the
        // popup stays open.
        case 13:
        case 10:
            if (m > 0) {
                result = matches[static_cast<size_t>(sel)];
                done = true;
            }
            break;
        // Escape and Ctrl+C cancel.
        case 27:
        case 3:
            result = -1;
            done = true;
            break;
        // Some terminals send 8 for backspace and others 127. An edited query starts again at the
        // top of the list.
        case 8:
        case 127:
            if (!query.empty())
                query.resize(query.size() - prev_char_len(query));
            sel = first = 0;
            break;
        // Ctrl+U empties the search, which brings all rows back.
        case 21:
            query.clear();
            break;
        default:
            if (key >= 32 && key != 127 && (key < 128 || iswprint(static_cast<wint_t>(key)))) {
                char u8[4];
                int n = utf8_write_cp(key, u8);
                // The query is limited to 63 bytes. A character that would not fit is dropped
                // whole, so the query never ends in part of one.
                if (n > 0 && query.size() + static_cast<size_t>(n) <= 63) {
                    query.append(u8, static_cast<size_t>(n));
                    sel = first = 0;
                }
            }
            break;
        }
    }
    // win is null here when newwin failed.
    if (win)
        delwin(win);
    restore_screen(tui);
    return result;
}

// Fills names and rows in step, so a picked row number gives the session name. Both arrays need
// room for 64 entries. Returns the number filled, 0 if the listing fails.
int tui_session_rows(Tui *tui, char (*names)[128], char (*rows)[TUI_PICK_ROW])
{
    const char *ws = agent_workspace(tui->agent);
    int n = session_list(ws, names, 64);
    if (n < 0)
        n = 0;
    for (int i = 0; i < n; i++) {
        SessionInfo info{};
        // A session whose details cannot be read is still listed, under its bare name, so it can
        // still be chosen.
        if (session_info(ws, names[i], &info) != 0) {
            snprintf(rows[i], TUI_PICK_ROW, "%s", names[i]);
            continue;
        }
        char when[32] = "";
        time_t t = static_cast<time_t>(info.mtime);
        struct tm tm {};
        if (plat_localtime(&t, &tm) == 0)
            strftime(when, sizeof when, "%m-%d %H:%M", &tm);
        // Gives rows such as "03-14 09:26   12 msgs  Fix the parser". The preview stands in for a
        // missing title, and the time stays empty if it cannot be converted.
        snprintf(rows[i], TUI_PICK_ROW, "%s  %3d msgs  %.60s", when, info.count,
                 info.title[0] ? info.title : info.preview);
    }
    return n;
}

// Gets an API key for provider into key_out, which must hold 512 bytes. With always at 0, a key
// that can already be resolved is returned without asking. Returns 0 with a key, or -1 when the
// user cancels, leaving key_out empty. The caller has to wipe its copy.
int tui_api_key_dialog(Tui *tui, const char *provider, char *key_out, int always)
{
    if (!key_out)
        return -1;
    key_out[0] = 0;
    if (!always) {
        char found[512];
        if (cred_resolve_key(provider, found, sizeof found, nullptr) == 0 && found[0]) {
            snprintf(key_out, 512, "%s", found);
            // explicit_bzero rather than memset, because a compiler may drop a memset on a buffer
            // that is not read again.
            explicit_bzero(found, sizeof found);
            return 0;
        }
        explicit_bzero(found, sizeof found);
    }
    AgentConfig *cfg = agent_config(tui->agent);
    const char *base = provider_api_base(cfg, provider);
    char dir[4096];
    if (plat_config_dir(dir, sizeof dir) != 0)
        snprintf(dir, sizeof dir, "the config directory");
    char title[160], info[1400];
    snprintf(title, sizeof title, "API key for %s", provider);
    snprintf(info, sizeof info, "%.200s · saved to %.900s/credentials (only you can read it)", base, dir);
    char key[512];
    // Each pass asks for one key. A rejected key leads back here with the reason in info, and the
    // entry starts empty again.
    for (;;) {
        size_t len = 0;
        key[0] = 0;
        wtimeout(stdscr, -1);
        keypad(stdscr, TRUE);
        curs_set(1);
        bool accepted = false;
        while (!accepted) {
            int W = COLS;
            werase(stdscr);
            tui_paint_bg(stdscr, 10);
            int cut = W - 4 > 0 ? W - 4 : 0;
            tui_draw_text(stdscr, 1, 2, cut, title, 4, 1, 0);
            tui_draw_text(stdscr, 2, 2, cut, info, 6, 0, 0);
            tui_draw_text(stdscr, 6, 2, cut, "Enter save · Esc cancel · Ctrl+U clear · paste works", 6, 0, 0);
            // Shows one star per byte as far as the line allows. On 80 columns that is 68, so a
            // 100-byte key appears as 68 stars and "…".
            int stars = W - 12 > 1 ? W - 12 : 1;
            std::string line = "key: ";
            size_t shown = len < static_cast<size_t>(stars) ? len : static_cast<size_t>(stars);
            line.append(shown, '*');
            if (len > shown)
                line += "…";
            // The returned width puts the cursor right after the last star.
            int used = tui_draw_text(stdscr, 4, 2, W - 2, line.c_str(), 10, 0, 0);
            wmove(stdscr, 4, 2 + used);
            wrefresh(stdscr);
            uint32_t k = 0;
            int rc = tui_read_key(stdscr, &k);
            if (rc == ERR)
                continue;
            if (rc == KEY_CODE_YES) {
                if (k == KEY_BACKSPACE && len > 0)
                    key[--len] = 0;
                else if (k == KEY_ENTER && len > 0)
                    accepted = true;
                else if (k == KEY_RESIZE)
                    tui_layout(tui);
                continue;
            }
            // Escape or Ctrl+C cancels; the typed key is wiped before leaving.
            if (k == 27 || k == 3) {
                explicit_bzero(key, sizeof key);
                restore_screen(tui);
                return -1;
            }
            // Enter counts only once something was typed. As a pasted key arrives as ordinary
            // characters, a newline at its end submits it.
            if ((k == 10 || k == 13) && len > 0)
                accepted = true;
            else if ((k == 8 || k == 127) && len > 0)
                key[--len] = 0;
            else if (k == 21) {
                len = 0;
                key[0] = 0;
            } else if (k >= 33 && k <= 126 && len < 511) {
                key[len++] = static_cast<char>(k);
                key[len] = 0;
            }
        }
        // The normal screen and a status are drawn before the check, because the call below blocks
        // the UI until it returns.
        tui_layout(tui);
        tui_redraw(tui);
        tui_set_status(tui, "checking the key…");
        tui_draw_status(tui);
        tui_present(tui);
        static char names[TUI_MODELS_MAX][128];
        int count = 0;
        char err[256] = "";
        int rc = provider_verify_and_save_key(provider, base, key, names, TUI_MODELS_MAX, &count, err, sizeof err);
        if (rc == PROVIDER_KEY_REJECTED) {
            snprintf(info, sizeof info, "%s rejected that key (%.200s) — paste another one", base, err);
            continue;
        }
        // Makes the fetched model list, or its failure, available to the model picker. Of the
        // negative counts, -2 is kept and the others become -1.
        tui_models_publish(provider, names, count < 0 ? (count == -2 ? -2 : -1) : count, err);
        // The save failure is tested first, so it is the one reported when both flags are set.
        if (rc & PROVIDER_SAVE_FAILED) {
            tui_set_status(tui, "warning: could not save the key; it is used for this run only");
        } else if (rc & PROVIDER_FETCH_FAILED) {
            char s[300];
            snprintf(s, sizeof s, "could not verify the key (%.200s); saved anyway", err);
            tui_set_status(tui, s);
        } else {
            tui_set_status(tui, "API key verified and saved");
        }
        snprintf(key_out, 512, "%s", key);
        explicit_bzero(key, sizeof key);
        restore_screen(tui);
        return 0;
    }
}

// Passes always = 1 so the dialog opens even when a key exists; otherwise it would return the old
// one. On cancel the configured key is not touched.
void cmd_key(Tui *tui, const char *, int *)
{
    AgentConfig *cfg = agent_config(tui->agent);
    char key[512];
    if (tui_api_key_dialog(tui, cfg->provider, key, 1) != 0) {
        tui_notice(tui, "(API key unchanged)");
        return;
    }
    snprintf(cfg->api_key, sizeof cfg->api_key, "%s", key);
    explicit_bzero(key, sizeof key);
}

// Switches by name or by picker. The configuration changes only after a key is at hand, so
// cancelling either dialog keeps the old provider, model and key.
void cmd_provider(Tui *tui, const char *arg, int *)
{
    AgentConfig *cfg = agent_config(tui->agent);
    const ProviderInfo *p = nullptr;
    if (arg && *arg) {
        p = provider_find(arg);
        if (!p) {
            tui_notice(tui, "Unknown provider '%s'", arg);
            return;
        }
    } else {
        static char rows[MODELS_MAX_PROVIDERS][TUI_PICK_ROW];
        int n = provider_count();
        if (n > MODELS_MAX_PROVIDERS)
            n = MODELS_MAX_PROVIDERS;
        int current = -1;
        for (int i = 0; i < n; i++) {
            const ProviderInfo *q = provider_at(i);
            // The last column shows the default model, or a note when the provider has none, and
            // marks entries whose source is "user".
            snprintf(rows[i], TUI_PICK_ROW, "%-11.24s %.48s  (%.24s%s)", q->name, q->api_base,
                     q->default_model[0] ? q->default_model : "models from API",
                     strcmp(q->source, "user") == 0 ? " · models.json" : "");
            if (strcmp(q->name, cfg->provider) == 0)
                current = i;
        }
        int pick = tui_pick(tui, "Provider", rows, n, current);
        if (pick < 0)
            return;
        // Rows were filled in provider order, so the row number is also the provider index.
        p = provider_at(pick);
    }
    char key[512];
    // With always = 0 the dialog appears only when no key can be resolved for this provider.
    if (tui_api_key_dialog(tui, p->name, key, 0) != 0) {
        tui_notice(tui, "(provider unchanged: %s needs an API key)", p->name);
        return;
    }
    provider_apply(cfg, p, key);
    explicit_bzero(key, sizeof key);
    tui_notice(tui, "(provider → %s · %s · model %s)", cfg->provider, cfg->api_base, cfg->model);
    // Called without a buffer just to learn whether a model list is cached. If so, the model is
    // checked at once; if not, the list is fetched in the background.
    if (tui_cached_models(cfg->provider, nullptr, 0) >= 0)
        tui_check_models(tui);
    else
        tui_fetch_models_async(tui);
}

// A name given as argument is used as it stands, cut to 127 bytes and not compared with any list,
// so models unknown to the lists can be set too. Without one, a picker shows the provider's listed
// models followed by locally known names.
void cmd_model(Tui *tui, const char *arg, int *)
{
    AgentConfig *cfg = agent_config(tui->agent);
    if (arg && *arg) {
        snprintf(cfg->model, sizeof cfg->model, "%.127s", arg);
    } else {
        static char listed[TUI_MODELS_MAX][128];
        int n = tui_cached_models(cfg->provider, listed, TUI_MODELS_MAX);
        // Fetches here and blocks only when no list is cached and a key is set. The status is
        // drawn first so the user sees why the UI waits.
        if (n < 0 && cfg->api_key[0]) {
            tui_set_status(tui, "fetching the model list…");
            tui_draw_status(tui);
            tui_present(tui);
            char err[256] = "";
            n = provider_fetch_models(cfg->provider, cfg->api_base, cfg->api_key, listed, TUI_MODELS_MAX, err,
                                      sizeof err);
            // Failures are published as well, together with their error text.
            tui_models_publish(cfg->provider, listed, n, err);
            if (n < 0) {
                tui_set_status(tui, err);
            } else {
                char hint[128];
                tui_queue_hint(tui, hint, sizeof hint);
                tui_set_status(tui, hint);
            }
        }
        // Without a list the picker still opens with the known names.
        if (n < 0)
            n = 0;
        static char rows[TUI_MODELS_MAX + 32][TUI_PICK_ROW];
        static char names[TUI_MODELS_MAX + 32][128];
        int count = 0, current = -1;
        // Fills rows and names in step. The plain name is kept apart because the row text is
        // padded, cut and extended with model details. Rows beyond the arrays are dropped.
        auto add_row = [&](const char *name, const char *suffix) {
            if (count >= TUI_MODELS_MAX + 32)
                return;
            ModelInfo info{};
            models_info(cfg->provider, name, &info);
            char text[40];
            models_info_text(&info, text, sizeof text);
            snprintf(rows[count], TUI_PICK_ROW, "%-40.72s %.32s%s", name, text, suffix);
            snprintf(names[count], 128, "%.127s", name);
            if (strcmp(name, cfg->model) == 0)
                current = count;
            count++;
        };
        for (int i = 0; i < n; i++)
            add_row(listed[i], "  (api)");
        char known[32][128];
        // Up to 32 known names, which is the extra room in rows and names. Those already in the
        // provider's list are skipped so no model appears twice.
        int k = models_known_names(cfg->model, known, 32);
        for (int i = 0; i < k; i++) {
            bool dup = false;
            for (int j = 0; j < n && !dup; j++)
                dup = strcmp(listed[j], known[i]) == 0;
            if (!dup)
                add_row(known[i], "");
        }
        int pick = tui_pick(tui, "Model", rows, count, current);
        if (pick < 0)
            return;
        snprintf(cfg->model, sizeof cfg->model, "%s", names[pick]);
    }
    settings_remember_model(cfg);
    ModelInfo info{};
    models_info(cfg->provider, cfg->model, &info);
    // A vision value other than 0 or 1 adds nothing to the notice.
    tui_notice(tui, "(model → %s, context %ld tokens%s)", cfg->model, static_cast<long>(info.context),
               info.vision == 1 ? ", takes images" : info.vision == 0 ? ", text only" : "");
}

// The argument must match a level exactly, including case, so "High" is refused.
void cmd_effort(Tui *tui, const char *arg, int *)
{
    AgentConfig *cfg = agent_config(tui->agent);
    static const char *const levels[4] = {"low", "medium", "high", "max"};
    static const char *const notes[4] = {"quick answers, little thinking", "balanced (default)",
                                         "thinks longer on hard problems", "maximum thinking, slowest"};
    const char *chosen = nullptr;
    if (arg && *arg) {
        for (const char *l : levels)
            if (strcmp(arg, l) == 0)
                chosen = l;
        if (!chosen) {
            tui_notice(tui, "Unknown effort '%s' (low medium high max)", arg);
            return;
        }
    } else {
        char rows[4][TUI_PICK_ROW];
        // Starts on medium, which stays marked if the configured effort is none of the four
        // levels.
        int current = 1;
        for (int i = 0; i < 4; i++) {
            snprintf(rows[i], TUI_PICK_ROW, "%-7s %s", levels[i], notes[i]);
            if (strcmp(cfg->effort, levels[i]) == 0)
                current = i;
        }
        int pick = tui_pick(tui, "Reasoning effort", rows, 4, current);
        if (pick < 0)
            return;
        chosen = levels[pick];
    }
    snprintf(cfg->effort, sizeof cfg->effort, "%s", chosen);
    settings_remember_model(cfg);
    // The level is stored and remembered either way; this only decides whether the notice adds
    // that the current model takes no such setting.
    if (models_effort_param(cfg->provider, cfg->model, cfg->effort))
        tui_notice(tui, "(effort → %s)", cfg->effort);
    else
        tui_notice(tui,
                   "(effort → %s; %s/%s does not take an effort setting, it applies to DeepSeek and OpenAI reasoning "
                   "models)",
                   cfg->effort, cfg->provider, cfg->model);
}

// Sets the protocol by name or by picker. Only the configuration changes: unlike cmd_model and
// cmd_effort, it makes no call to remember the choice.
void cmd_protocol(Tui *tui, const char *arg, int *)
{
    AgentConfig *cfg = agent_config(tui->agent);
    uint32_t proto = 0;
    if (arg && *arg) {
        if (agent_protocol_parse(arg, &proto) != 0) {
            tui_notice(tui, "Unknown protocol '%s' (native-eos native-inc ctl ctl-heredoc xml)", arg);
            return;
        }
    } else {
        char rows[5][TUI_PICK_ROW];
        // Row i shows protocol i, so the configured value can be passed as the current row and the
        // picked row number is the new value.
        for (uint32_t i = 0; i < 5; i++)
            snprintf(rows[i], TUI_PICK_ROW, "%s", agent_protocol_name(i));
        int pick = tui_pick(tui, "Protocol", rows, 5, static_cast<int>(cfg->protocol));
        if (pick < 0)
            return;
        proto = static_cast<uint32_t>(pick);
    }
    cfg->protocol = proto;
    tui_notice(tui, "(protocol → %s)", agent_protocol_name(proto));
}
