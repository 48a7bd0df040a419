/*
 * Turns what the user types or picks into action. A slash line goes through cmd_dispatch, which
 * splits it into word and argument, finds the table row, applies the busy rule and calls the
 * handler. Key actions go through tui_run_action, which either works on the Tui directly or falls
 * back to a slash command. The key list and the palette are pickers over these two routes, so an
 * action can open a picker that runs another action. A result of -2 or a set quit flag travels
 * back up through them to end the UI loop. Status, busy flag and transcript items are accessed
 * under tui->lock.
 */
#include "tui/commands.h"

// Has to come before curses.h, which reads it to decide whether to declare the wide-character
// functions.
#define NCURSES_WIDECHAR 1
#include <curses.h>

#include "engine/agent.h"
#include "engine/settings.h"
#include "tui/dialogs.h"
#include "tui/handlers.h"
#include "tui/input.h"
#include "tui/items.h"
#include "tui/keys.h"
#include "tui/layout.h"
#include "tui/term.h"
#include "tui/turn_thread.h"
#include "tui/tui.h"
#include "tui/view.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

// Row order matters twice: cmd_lookup takes the first exact match, and the palette shows the rows
// in this order. A new name can make a short prefix ambiguous that used to be unique. The 0 or 1
// before the handler is busy_ok; a command with 0 is refused by cmd_dispatch while a turn runs.
const SlashCommand cmd_table[] = {
    {"help", "?", "", "list commands and keys", 1, cmd_help},
    {"new", "clear", "", "start a new session", 0, cmd_new},
    {"session", "sessions resume", "[id]", "pick or switch session", 0, cmd_session},
    {"rename", "", "<title>", "name the current session", 1, cmd_rename},
    {"delete", "", "[id]", "delete a session (asks first)", 0, cmd_delete},
    {"model", "", "[name]", "pick or set the model", 0, cmd_model},
    {"provider", "", "[name]", "switch provider (asks for its key)", 0, cmd_provider},
    {"key", "apikey", "", "enter or replace the provider's API key", 0, cmd_key},
    {"effort", "think", "[low|medium|high|max]", "reasoning effort", 0, cmd_effort},
    {"protocol", "", "[name]", "pick or set the tool-call protocol", 0, cmd_protocol},
    {"tools", "", "[on|off NAME|minimal]", "list or toggle tools", 0, cmd_tools},
    // The gate reads and extends the rules on the turn thread without a lock.
    {"permissions", "perms", "[reset]", "show saved always-allow rules", 0, cmd_permissions},
    {"sandbox", "", "[reset-labels]", "shell sandbox and labeled folders", 1, cmd_sandbox},
    {"approval", "", "[ask|auto|yolo]", "how tools get approved (Shift+Tab)", 1, cmd_approval},
    {"yolo", "", "", "toggle approving everything", 1, cmd_yolo},
    {"sidebar", "", "", "show or hide the session sidebar", 1, cmd_sidebar},
    {"mouse", "", "", "toggle mouse support (drag copies)", 1, cmd_mouse},
    {"max-steps", "", "[N]", "tool steps allowed per turn", 1, cmd_max_steps},
    {"status", "", "", "session, model, context and settings", 1, cmd_status},
    {"cost", "usage", "", "tokens, cache hit rate and estimated cost", 1, cmd_cost},
    {"todo", "tasks", "", "show the agent's task list", 1, cmd_todo},
    {"undo", "", "", "revert file changes of the last turn", 0, cmd_undo},
    {"retry", "", "", "drop the last reply and ask again", 0, cmd_retry},
    {"diff", "", "[path]", "git status + diff of the workspace", 1, cmd_diff},
    {"compact", "summarize", "", "summarize the context to save tokens", 0, cmd_compact},
    {"export", "", "[file]", "write the transcript as Markdown", 1, cmd_export},
    {"copy", "", "", "copy the last reply (OSC 52)", 1, cmd_copy},
    {"attach", "image", "[path|paste|clear]", "send image(s) with the next message", 1, cmd_attach},
    {"init", "", "", "have the agent write AGENTS.md", 0, cmd_init},
    {"details", "", "", "expand/collapse all tool output", 1, cmd_details},
    {"thinking", "", "[on|off]", "show Thought blocks expanded or collapsed", 1, cmd_thinking},
    {"keys", "shortcuts", "", "keyboard shortcuts (keybinds.json)", 1, cmd_keys},
    {"skills", "", "[reload|list]", "list skills (SKILL.md)", 0, cmd_skills},
    {"plugins", "", "[trust|untrust|reload]", "plugins and workspace trust", 0, cmd_plugins},
    {"mcp", "", "[reload]", "MCP servers and their state", 0, cmd_mcp},
    {"agents", "", "", "sub-agent roles and this session's runs", 0, cmd_agents},
    {"skill", "", "<name> [task]", "run a task with a skill loaded", 0, cmd_skill},
    {"web", "", "", "start the WebUI in the background (127.0.0.1:8787)", 1, cmd_web},
    {"quit", "q exit", "", "quit", 1, cmd_quit},
};

// Counted here because the header declares the array without a size, so sizeof cannot work on it
// in other files.
const int cmd_table_count = static_cast<int>(sizeof cmd_table / sizeof cmd_table[0]);

namespace {

// Compares word with each blank-separated alias as a whole. With "sessions resume", the word
// "resume" fails on the first token (8 bytes against 6) and matches the second, while "res"
// matches neither.
bool alias_matches(const char *aliases, const char *word)
{
    size_t wl = strlen(word);
    const char *p = aliases;
    while (*p) {
        while (*p == ' ')
            p++;
        const char *s = p;
        while (*p && *p != ' ')
            p++;
        // The lengths are compared first, since strncmp alone would also accept an alias that
        // merely begins with word. The wl > 0 test keeps an empty word from matching the empty
        // token that trailing blanks would produce.
        if (static_cast<size_t>(p - s) == wl && wl > 0 && strncmp(s, word, wl) == 0)
            return true;
    }
    return false;
}

// The answer is a snapshot: the lock is released on return, so the state may change before the
// caller acts on it.
bool is_busy(Tui *tui)
{
    std::lock_guard<std::recursive_mutex> g(tui->lock);
    return tui->busy != 0;
}

void set_queue_hint(Tui *tui)
{
    char hint[128];
    tui_queue_hint(tui, hint, sizeof hint);
    tui_set_status(tui, hint);
}

// Runs the slash command text of an action or a palette row.
int run_slash(Tui *tui, const char *text, int busy)
{
    // During a turn the command is dispatched directly, so cmd_dispatch can apply its busy rule.
    // Otherwise the text takes the same path as submitted input, as a heap copy from tui_strdup.
    // Both ways end in 0 or -2.
    if (busy) {
        int quit = 0;
        cmd_dispatch(tui, text, &quit);
        tui_redraw(tui);
        return quit ? -2 : 0;
    }
    int r = tui_submit(tui, tui_strdup(text));
    return r == -2 ? -2 : 0;
}

// The order of the sections in the key list. An action whose group is not named here gets no row
// there.
const char *const GROUPS[5] = {"General", "View", "Session", "Model", "Agents"};

// Editing keys that have no action number; they are listed for reading only. The length 9 is
// repeated in the array sizes of tui_show_keys, so both must change together.
const char *const EDIT_ROWS[9] = {
    "Edit     send                                 enter",
    "Edit     cancel the turn / close popups       esc",
    "Edit     clear input, twice to quit           ctrl+c",
    "Edit     quit on an empty prompt              ctrl+d",
    "Edit     new line (kitty keyboard terminals)  shift+enter ctrl+enter",
    "Edit     move by char / word / line           ← → ctrl+← → alt+b alt+f ctrl+a ctrl+e",
    "Edit     delete word back / forward           ctrl+w alt+backspace ctrl+backspace ctrl+del",
    "Edit     delete to start / to end             ctrl+u ctrl+k",
    "Edit     prompt history                       ↑ ↓",
};

// Actions shown above the slash commands in the palette. Their number, 6, is also the offset
// tui_command_palette subtracts to get from a picked row to a cmd_table index.
const int PALETTE_LEAD[6] = {ACT_MODE, ACT_APPROVAL, ACT_TOGGLE_THOUGHT, ACT_TOGGLE_TOOL, ACT_TODO, ACT_KEYS};

} // namespace

// Finds a command by exact name or alias, then by a unique prefix of a name. Prefixes of aliases
// do not count. "mod" gives model, while "mo" fits both model and mouse, so the result is null
// with *ambiguous set. ambiguous may be null.
const SlashCommand *cmd_lookup(const char *word, int *ambiguous)
{
    if (ambiguous)
        *ambiguous = 0;
    if (!word)
        return nullptr;
    // Exact matches must be tried over the whole table first: "skill" is also a prefix of
    // "skills", and "key" of "keys", so a prefix search alone would call them ambiguous.
    for (int i = 0; i < cmd_table_count; i++)
        if (strcmp(cmd_table[i].name, word) == 0 || alias_matches(cmd_table[i].aliases, word))
            return &cmd_table[i];
    // An empty word is a prefix of every name, so it is turned away before the prefix pass. A lone
    // "/" is therefore reported as unknown, not as ambiguous.
    size_t wl = strlen(word);
    if (wl == 0)
        return nullptr;
    const SlashCommand *found = nullptr;
    int count = 0;
    for (int i = 0; i < cmd_table_count; i++)
        if (strncmp(cmd_table[i].name, word, wl) == 0) {
            found = &cmd_table[i];
            count++;
        }
    if (count == 1)
        return found;
    if (count > 1 && ambiguous)
        *ambiguous = 1;
    return nullptr;
}

// Runs one slash line. *quit is only ever set to 1 here, never cleared, so the caller must
// initialize it. Lines without a leading "/" are ignored.
void cmd_dispatch(Tui *tui, const char *line, int *quit)
{
    if (!line || line[0] != '/')
        return;
    std::string text(line + 1);
    if (text.size() > TUI_INPUT_MAX)
        text.resize(TUI_INPUT_MAX);
    // Blanks after the slash are skipped, so "/ help" works like "/help".
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
        i++;
    size_t ws = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\n')
        i++;
    std::string word = text.substr(ws, i - ws);
    std::string arg;
    if (i < text.size()) {
        // After a blank separator, further blanks are dropped; after a newline, the argument
        // starts at the next byte and keeps its indentation. For "/skill  a b " the word is
        // "skill" and, with the trailing blank trimmed below, the argument is "a b".
        bool blank = text[i] == ' ' || text[i] == '\t';
        size_t a = i + 1;
        if (blank)
            while (a < text.size() && (text[a] == ' ' || text[a] == '\t'))
                a++;
        arg = text.substr(a);
        while (!arg.empty() && (arg.back() == ' ' || arg.back() == '\t' || arg.back() == '\n' || arg.back() == '\r'))
            arg.pop_back();
    }
    int amb = 0;
    const SlashCommand *cmd = cmd_lookup(word.c_str(), &amb);
    if (!cmd) {
        tui_notice(tui, amb ? "Ambiguous command /%s (try /help)" : "Unknown command /%s (try /help)", word.c_str());
        return;
    }
    // Checked after the lookup because the rule belongs to the command. The notice uses cmd->name,
    // so a refused alias or prefix is reported under its full name.
    if (is_busy(tui) && !cmd->busy_ok) {
        tui_notice(tui, "/%s is not available while the agent is working (Esc cancels the turn)", cmd->name);
        return;
    }
    // The status text is copied before the handler runs, to tell afterwards whether the handler
    // set a status of its own.
    char saved[512];
    {
        std::lock_guard<std::recursive_mutex> g(tui->lock);
        snprintf(saved, sizeof saved, "%s", tui->status);
    }
    // Handlers get the address of a local flag, so they can write to it even when the caller
    // passed a null quit.
    int q = 0;
    cmd->handler(tui, arg.c_str(), &q);
    if (q && quit)
        *quit = 1;
    bool unchanged;
    {
        std::lock_guard<std::recursive_mutex> g(tui->lock);
        unchanged = strcmp(saved, tui->status) == 0;
    }
    // A status written by the handler stays visible; if the text is the same as before, the queue
    // hint takes its place.
    if (unchanged)
        set_queue_hint(tui);
}

// Performs one key action and returns -2 to end the UI loop, otherwise 0. Actions not handled in
// the switch run the slash command named in their definition; with no definition or no slash text,
// nothing happens.
int tui_run_action(Tui *tui, int action, int busy)
{
    AgentConfig *cfg = agent_config(tui->agent);
    switch (action) {
    case ACT_PALETTE: {
        int quit = 0;
        int r = tui_command_palette(tui, busy, &quit);
        // Quitting can be reported by the return value or by the flag, so both are checked.
        return (r == -2 || quit) ? -2 : 0;
    }
    case ACT_KEYS: {
        int quit = 0;
        int r = tui_show_keys(tui, busy, &quit);
        return (r == -2 || quit) ? -2 : 0;
    }
    case ACT_MODE:
        if (cfg) {
            // The turn thread reads the switches while it runs.
            __atomic_store_n(&cfg->plan_mode, !cfg->plan_mode, __ATOMIC_RELAXED);
            tui_set_status(tui, cfg->plan_mode ? "Plan mode: read-only tools, answers with a plan" : "Build mode: all tools");
        }
        tui_draw_status(tui);
        tui_draw_input(tui);
        tui_present(tui);
        return 0;
    case ACT_APPROVAL: {
        if (!cfg)
            return 0;
        // auto_approve overrides the approval level, so while it is set one press goes straight
        // back to asking. Otherwise the levels cycle ask, auto, YOLO. The YOLO step sets
        // auto_approve too, which is why the next press lands in this branch.
        if (cfg->auto_approve) {
            __atomic_store_n(&cfg->auto_approve, 0, __ATOMIC_RELAXED);
            __atomic_store_n(&cfg->approval, APPROVAL_ASK, __ATOMIC_RELAXED);
            settings_save_approval(APPROVAL_ASK);
        } else {
            int next = cfg->approval == APPROVAL_ASK ? APPROVAL_AUTO : cfg->approval == APPROVAL_AUTO ? APPROVAL_YOLO
                                                                                                      : APPROVAL_ASK;
            __atomic_store_n(&cfg->approval, next, __ATOMIC_RELAXED);
            __atomic_store_n(&cfg->auto_approve, next == APPROVAL_YOLO, __ATOMIC_RELAXED);
            // YOLO is not written to the settings here, so the previously saved level stays in
            // place.
            if (next != APPROVAL_YOLO)
                settings_save_approval(next);
        }
        char label[128], status[160];
        tui_approval_label(tui, label, sizeof label);
        snprintf(status, sizeof status, "approval: %s", label);
        tui_set_status(tui, status);
        tui_redraw(tui);
        return 0;
    }
    case ACT_NEWLINE:
        tui_input_newline(tui);
        tui_input_refresh(tui);
        return 0;
    case ACT_REDRAW:
        // clearok on curscr makes the next refresh repaint the whole terminal instead of only the
        // differences, which removes text that other programs wrote over the screen.
        clearok(curscr, TRUE);
        tui_redraw(tui);
        return 0;
    case ACT_QUIT:
        return -2;
    case ACT_TOGGLE_TOOL:
        tui_toggle_last_tool_card(tui);
        tui_present(tui);
        return 0;
    case ACT_TOGGLE_THOUGHT: {
        {
            // One lock covers the index check, the search and the toggle, so the item found is
            // still the one being changed.
            std::lock_guard<std::recursive_mutex> g(tui->lock);
            int idx = tui->last_thought_item;
            // The remembered index can be out of range or point to another kind of item; then the
            // newest thought is looked up from the end of the transcript.
            if (idx < 0 || idx >= tui->item_count || tui->items[idx].kind != ITEM_THOUGHT) {
                idx = -1;
                for (int i = tui->item_count - 1; i >= 0; i--)
                    if (tui->items[i].kind == ITEM_THOUGHT) {
                        idx = i;
                        break;
                    }
            }
            if (idx < 0)
                return 0;
            TranscriptItem &it = tui->items[idx];
            it.expanded = !it.expanded;
            // An expanded thought without a title gets a default one. The old string is freed
            // first because it may be empty but still allocated.
            if (it.expanded && (!it.title || !it.title[0])) {
                free(it.title);
                it.title = tui_strdup("Thought");
            }
            // Remembered so that the next press toggles the same thought again.
            tui->last_thought_item = idx;
        }
        tui_draw_transcript(tui);
        tui_present(tui);
        return 0;
    }
    case ACT_TODO:
        tui->tasks_on = !tui->tasks_on;
        {
            std::lock_guard<std::recursive_mutex> g(tui->lock);
            // The layout runs right below, so a pending request for one is dropped.
            tui->relayout = 0;
        }
        tui_layout(tui);
        // A curses read timeout belongs to its window, so it is set again after the layout. With
        // 80, a read gives up after 80 ms instead of blocking the UI loop.
        if (tui->win_input)
            wtimeout(tui->win_input, 80);
        tui_redraw(tui);
        return 0;
    case ACT_SCROLL_UP:
    case ACT_SCROLL_DOWN:
    case ACT_LINE_UP:
    case ACT_LINE_DOWN:
    case ACT_TOP:
    case ACT_BOTTOM: {
        // scroll counts up from the bottom of the transcript: 0 shows the newest lines and larger
        // values show older ones.
        int half = tui->rows / 2;
        if (action == ACT_SCROLL_UP)
            tui->scroll += half;
        else if (action == ACT_SCROLL_DOWN)
            tui->scroll -= half;
        else if (action == ACT_LINE_UP)
            tui->scroll += 1;
        else if (action == ACT_LINE_DOWN)
            tui->scroll -= 1;
        else if (action == ACT_TOP)
            tui->scroll += TUI_SCROLL_TOP;
        else
            tui->scroll = 0;
        // Only the lower bound is enforced here. With 40 rows and scroll at 5, half a page down
        // gives -15, which becomes 0.
        if (tui->scroll < 0)
            tui->scroll = 0;
        tui_draw_transcript(tui);
        tui_present(tui);
        return 0;
    }
    default:
        break;
    }
    const KeyAction *a = keys_action_def(action);
    if (!a || !a->slash)
        return 0;
    return run_slash(tui, a->slash, busy);
}

// Lists the actions by group with their bindings, then the fixed editing keys, and runs the picked
// action. Returns that action's result, or 0 when nothing was picked; -2 also sets *quit.
int tui_show_keys(Tui *tui, int busy, int *quit)
{
    char conflicts[512];
    if (keys_conflicts(&tui->keymap, conflicts, sizeof conflicts) > 0)
        tui_notice(tui, "Key conflicts (the first binding wins):\n%s", conflicts);
    // rows and actions are filled in step, so a picked row number gives its action. The group
    // names differ from each other, so an action fills at most one row and the arrays cannot
    // overflow. rows is static and is refilled if the picked action opens this list again, by
    // which time the pick has been read.
    static char rows[KEYS_ACTION_COUNT + 9][TUI_PICK_ROW];
    int actions[KEYS_ACTION_COUNT + 9];
    int n = 0;
    for (const char *group : GROUPS) {
        for (int id = 1; id <= KEYS_ACTION_COUNT; id++) {
            const KeyAction *a = keys_action_def(id);
            // a is used without a null check, so each number from 1 to KEYS_ACTION_COUNT needs a
            // definition.
            if (strcmp(a->group, group) != 0)
                continue;
            char b[64];
            keys_action_bindings(&tui->keymap, id, b, 63);
            bool from_file = false;
            for (int i = 0; i < tui->keymap.count; i++)
                if (tui->keymap.bindings[i].action == id && tui->keymap.bindings[i].from_file)
                    from_file = true;
            snprintf(rows[n], TUI_PICK_ROW, "%-8s %-36s %s%s", a->group, a->description, b[0] ? b : "(unbound)",
                     from_file ? "  *" : "");
            actions[n++] = id;
        }
    }
    for (const char *row : EDIT_ROWS) {
        snprintf(rows[n], TUI_PICK_ROW, "%s", row);
        actions[n++] = 0;
    }
    int pick = tui_pick(tui, "Keys  (* = keybinds.json)", rows, n, -1);
    // Editing rows carry action 0, so picking one just closes the list.
    if (pick < 0 || !actions[pick])
        return 0;
    int r = tui_run_action(tui, actions[pick], busy);
    if (r == -2 && quit)
        *quit = 1;
    return r;
}

// Shows the lead actions followed by every slash command, and runs the pick. Returns -2 to end the
// UI loop, with *quit set if given.
int tui_command_palette(Tui *tui, int busy, int *quit)
{
    // Room for the lead rows plus 64 commands; nothing checks the bound at run time, so cmd_table
    // must not grow past 64 rows without changing this size.
    static char rows[6 + 64][TUI_PICK_ROW];
    int n = 0;
    for (int id : PALETTE_LEAD) {
        const KeyAction *a = keys_action_def(id);
        char desc[64], b[64];
        snprintf(desc, sizeof desc, "%.44s", a->description);
        desc[0] = static_cast<char>(toupper(static_cast<unsigned char>(desc[0])));
        keys_action_bindings(&tui->keymap, id, b, 63);
        snprintf(rows[n++], TUI_PICK_ROW, "%-44s %.60s", desc, b);
    }
    for (int i = 0; i < cmd_table_count; i++) {
        char left[64], b[64] = "";
        // The slash, 12 columns of name, a blank and up to 30 bytes of description make 44, the
        // width of the column before the bindings.
        snprintf(left, sizeof left, "/%-12s %.30s", cmd_table[i].name, cmd_table[i].description);
        // A command's binding is found through the action whose slash text equals it exactly. Only
        // the first such action is shown, and commands without one get an empty column.
        std::string slash = std::string("/") + cmd_table[i].name;
        for (int id = 1; id <= KEYS_ACTION_COUNT; id++) {
            const KeyAction *a = keys_action_def(id);
            if (a->slash && slash == a->slash) {
                keys_action_bindings(&tui->keymap, id, b, 63);
                break;
            }
        }
        snprintf(rows[n++], TUI_PICK_ROW, "%-44s %.60s", left, b);
    }
    int pick = tui_pick(tui, "Commands", rows, n, -1);
    if (pick < 0)
        return 0;
    if (pick < 6) {
        int r = tui_run_action(tui, PALETTE_LEAD[pick], busy);
        if (r == -2) {
            if (quit)
                *quit = 1;
            return -2;
        }
        return 0;
    }
    // Rows from 6 on are commands: row 8, for example, is cmd_table[2], the session command.
    const SlashCommand &c = cmd_table[pick - 6];
    char text[80];
    snprintf(text, sizeof text, "/%s", c.name);
    // A required argument cannot be guessed, so the command is placed in the input with a trailing
    // blank for the user to complete. Picking rename leaves "/rename " there and runs nothing.
    if (c.hint[0] == '<') {
        char with_blank[84];
        snprintf(with_blank, sizeof with_blank, "%s ", text);
        tui_input_set(tui, with_blank);
        tui_redraw(tui);
        return 0;
    }
    int r = run_slash(tui, text, busy);
    if (r == -2 && quit)
        *quit = 1;
    return r;
}

// Null or empty text gives no notice. Empty lines inside the text are kept, and a final newline
// adds none: "a\n\nb\n" gives three notices, the middle one only the indent.
void tui_notice_lines(Tui *tui, const char *text)
{
    if (!text)
        return;
    const char *p = text;
    while (*p) {
        const char *nl = strchr(p, '\n');
        size_t n = nl ? static_cast<size_t>(nl - p) : strlen(p);
        tui_notice(tui, "%s%.*s", "  ", static_cast<int>(n > 900 ? 900 : n), p);
        if (!nl)
            break;
        p = nl + 1;
    }
}

// Without a configuration the label is "ask". YOLO is tested first because auto_approve outranks
// the approval level. With no sandbox label the auto text ends in "rules".
void tui_approval_label(const Tui *tui, char *out, size_t cap)
{
    const AgentConfig *cfg = agent_config(tui->agent);
    if (!cfg) {
        snprintf(out, cap, "ask");
        return;
    }
    if (cfg->auto_approve || cfg->approval == APPROVAL_YOLO)
        snprintf(out, cap, "YOLO");
    else if (cfg->approval == APPROVAL_AUTO)
        snprintf(out, cap, "auto%s%s", tui_glyph_text(" · ", " - "), tui->sandbox_label ? tui->sandbox_label : "rules");
    else
        snprintf(out, cap, "ask");
}

// Tests in the same order as tui_approval_label, so label and description agree. The result is a
// string literal and must not be freed.
const char *tui_approval_description(const Tui *tui)
{
    const AgentConfig *cfg = agent_config(tui->agent);
    if (cfg && (cfg->auto_approve || cfg->approval == APPROVAL_YOLO))
        return "shell, writes and web run without asking";
    if (cfg && cfg->approval == APPROVAL_AUTO)
        return "edits run, shell runs in the sandbox or by safe rules, else asks";
    return "shell, writes and web ask first";
}
