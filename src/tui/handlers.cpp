#include "tui/handlers.h"

#define NCURSES_WIDECHAR 1
#include <curses.h>

#include "engine/agent.h"
#include "engine/attachments.h"
#include "engine/compact.h"
#include "engine/credentials.h"
#include "engine/models.h"
#include "engine/pricing.h"
#include "engine/sessions.h"
#include "engine/settings.h"
#include "engine/transcript.h"
#include "foundation/clip_image.h"
#include "foundation/console.h"
#include "foundation/proc.h"
#include "foundation/sandbox.h"
#include "tools/git_guard.h"
#include "tools/permissions.h"
#include "tools/registry.h"
#include "foundation/safe_files.h"
#include "extensions/ext_load.h"
#include "extensions/mcp.h"
#include "extensions/plugins.h"
#include "extensions/skills.h"
#include "extensions/subagents.h"
#include "tools/tool.h"
#include "tui/commands.h"
#include "tui/dialogs.h"
#include "tui/input.h"
#include "tui/items.h"
#include "tui/layout.h"
#include "tui/reload.h"
#include "tui/sidebar.h"
#include "tui/term.h"
#include "tui/tui.h"
#include "tui/turn_thread.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <unistd.h>

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

void queue_hint_status(Tui *tui)
{
    char hint[128];
    tui_queue_hint(tui, hint, sizeof hint);
    tui_set_status(tui, hint);
}

// What a new or replaced session needs on screen.
void renew_session_view(Tui *tui)
{
    tui_load_transcript(tui);
    tui_session_label(tui);
    {
        // The old task text is freed and replaced in one locked step, because cmd_todo copies it
        // under the same lock and must not meet a freed pointer.
        Guard g(tui->lock);
        free(tui->todo);
        const char *todo = agent_todo_text(tui->agent);
        tui->todo = (todo && *todo) ? tui_strdup(todo) : nullptr;
        tui->relayout = 1;
    }
    queue_hint_status(tui);
}

// Returns a copy, so the name stays usable after the agent moves to another session; cmd_delete
// relies on that when it compares before opening a new one.
std::string session_name(Tui *tui)
{
    char name[256];
    agent_session_name(tui->agent, name, sizeof name);
    return name;
}

// Single quotes for the shell, each quote inside written as '\''.
std::string shell_quote(const char *s)
{
    std::string r = "'";
    for (; *s; s++) {
        // Inside single quotes the shell expands nothing, so the quote itself is the one character
        // to handle: it's becomes 'it'\''s'. An empty string gives '', which is still one
        // argument.
        if (*s == '\'')
            r += "'\\''";
        else
            r += *s;
    }
    return r + "'";
}

// True when the name yields a path in this workspace and something exists there. F_OK tests
// existence only, not whether the file can be read.
bool session_exists(Tui *tui, const char *name)
{
    char path[4096];
    if (session_path_for(agent_workspace(tui->agent), name, path, sizeof path) != 0)
        return false;
    return access(path, F_OK) == 0;
}

// The ASCII form ends in a space because callers print the amount straight after it, as in CNY
// 0.0123. Other currency texts come back as the caller's own pointer, so the result lives no
// longer than the argument.
const char *currency_text(const char *cur)
{
    if (tui_ascii_mode && strcmp(cur, "¥") == 0)
        return "CNY ";
    return cur;
}

// Unloads and loads every extension again; the report as a notice.
void reload_extensions(Tui *tui)
{
    // Starts empty, so the notice is plain when the loader has nothing to tell and gets a colon
    // and the text when it does.
    char report[256] = "";
    ext_unload_all();
    ext_load_all(agent_config(tui->agent), report, sizeof report);
    tui_notice(tui, "(extensions reloaded%s%s)", report[0] ? ": " : "", report);
}

// Counts newlines and adds one for a last line that lacks its own: "a\nb" is 1 + 1 and "a\nb\n" is
// 2 + 0, so both give 2. Null and empty text return 0 early, which also keeps the index strlen - 1
// from going below zero.
int count_lines(const char *s)
{
    if (!s || !*s)
        return 0;
    int n = 0;
    for (const char *p = s; *p; p++)
        n += *p == '\n';
    return n + (s[strlen(s) - 1] != '\n');
}

// Shows a finished or stored run from its transcript file: a headline from the run record, one
// line for each prompt and tool result, then the final report. Empty messages and notes are left
// out.
void show_run(Tui *tui, const SubagentRun &run)
{
    const char *ws = agent_workspace(tui->agent);
    // The transcript's path depends on the session as well as the run, and cmd_agents lists the
    // runs under this same session name.
    std::string session = session_name(tui);
    char path[4096];
    if (subagent_transcript_path(ws, session.c_str(), run.name, path, sizeof path) != 0 || access(path, R_OK) != 0) {
        tui_notice(tui, "(cannot open %s)", path);
        return;
    }
    Transcript *t = transcript_open(path);
    if (!t) {
        tui_notice(tui, "(cannot open %s)", path);
        return;
    }
    tui_notice(tui, "── %s · %s: %s (%s · %d steps · %d tool calls · %.1f s)", run.name, run.role, run.description,
               run.status, run.steps, run.tool_calls, run.ms / 1000.0);
    std::string report;
    // Held for the whole walk, since the messages returned by transcript_get belong to the
    // transcript.
    transcript_lock(t);
    for (int i = 0; i < transcript_count(t); i++) {
        const Message *m = transcript_get(t, i);
        if (!m->content || !m->content[0] || msg_is_note(m))
            continue;
        // Tested before the role, so a tool result shows only its name and line count, not its
        // content.
        if (m->tool_name[0]) {
            int n = count_lines(m->content);
            tui_notice(tui, "  · %s (%d line%s)", m->tool_name, n, n == 1 ? "" : "s");
        } else if (m->role == MSG_ROLE_USER) {
            tui_notice(tui, "  prompt: %.300s", m->content);
        } else if (m->role == MSG_ROLE_ASSISTANT && !m->tool_calls) {
            // Each later assistant message without tool calls replaces the earlier one, so the
            // last one remains as the report. It is copied because the transcript is closed before
            // the report is printed.
            report = m->content;
        }
    }
    transcript_unlock(t);
    transcript_close(t);
    if (!report.empty()) {
        tui_notice(tui, "  report:");
        const char *p = report.c_str();
        // Prints at most 60 lines of the report, each cut at 400 bytes. The rest can be read in
        // the transcript file named at the end.
        for (int lines = 0; *p && lines < 60; lines++) {
            const char *nl = strchr(p, '\n');
            size_t n = nl ? static_cast<size_t>(nl - p) : strlen(p);
            tui_notice(tui, "    %.*s", static_cast<int>(n > 400 ? 400 : n), p);
            // No newline was found, so this was the last line. When the text does end in a
            // newline, p reaches the terminator instead and the loop condition stops it without an
            // extra blank line.
            if (!nl)
                break;
            p = nl + 1;
        }
    }
    tui_notice(tui, "  transcript: %s", path);
}

} // namespace

// The command list is read from cmd_table, so a new entry there shows up without a change here.
// The key lines below are fixed text and must be kept in step by hand.
void cmd_help(Tui *tui, const char *, int *)
{
    tui_notice(tui, "%s", "");
    tui_notice(tui, "Commands:");
    for (int i = 0; i < cmd_table_count; i++) {
        const SlashCommand &c = cmd_table[i];
        char left[64];
        snprintf(left, sizeof left, "/%s %s", c.name, c.hint);
        // Stays empty for a command without aliases, so its line ends after the description.
        char also[96] = "";
        if (c.aliases[0])
            snprintf(also, sizeof also, "  (also: %s)", c.aliases);
        tui_notice(tui, "  %-26s %s%s", left, c.description, also);
    }
    tui_notice(tui, "Keys: /keys (or F1) lists every shortcut; Ctrl+X is the leader (Ctrl+X n new session, Ctrl+X m "
                    "model, ...).");
    tui_notice(tui, "  Enter send · Esc cancel turn · Ctrl+C twice or Ctrl+D quit · Ctrl+P command palette");
    tui_notice(tui, "  Mouse: click cards / Thought to expand, wheel scrolls, drag copies (double-click word, triple "
                    "line) · /mouse");
    tui_notice(tui, "  Rebind in keybinds.json next to settings.json");
    tui_notice(tui, "%s", "");
}

// The id filled in here is not used further: renewing the view asks the agent for what it now
// holds. On failure the screen is left as it was.
void cmd_new(Tui *tui, const char *, int *)
{
    char id[64];
    if (agent_new_session(tui->agent, id, sizeof id) != 0) {
        tui_notice(tui, "Error: failed to create session");
        return;
    }
    renew_session_view(tui);
}

// Takes the session named in arg, or lets the user pick one when arg is empty. Both ways meet at
// the same existence check before the agent is asked to switch.
void cmd_session(Tui *tui, const char *arg, int *)
{
    std::string name;
    if (arg && *arg) {
        name = arg;
    } else {
        // Static to keep 16 KB off the stack, and 64 long because tui_session_rows fills at most
        // that many. names and rows share their index, so the picked row leads directly to the
        // name.
        static char names[64][128];
        static char rows[64][TUI_PICK_ROW];
        int n = tui_session_rows(tui, names, rows);
        if (n <= 0) {
            tui_notice(tui, "Sessions: (none)");
            return;
        }
        std::string cur = session_name(tui);
        // Stays -1 when the open session is not among the listed ones, and the picker then marks
        // no row.
        int current = -1;
        for (int i = 0; i < n; i++)
            if (cur == names[i])
                current = i;
        int pick = tui_pick(tui, "Session", rows, n, current);
        if (pick < 0)
            return;
        name = names[pick];
    }
    // A typed name is cut to 127 bytes, the longest that a 128-byte name slot of the picker could
    // hold.
    if (name.size() > 127)
        name.resize(127);
    // A name that is no stored session would open a new one under that name.
    if (!session_exists(tui, name.c_str()) || agent_switch_session(tui->agent, name.c_str()) != 0) {
        tui_notice(tui, "Error: cannot switch to session '%s'", name.c_str());
        return;
    }
    // Large enough for the longest case: 13 bytes of text, a 127-byte name, the closing bracket
    // and the terminator make 142.
    char notice[200];
    snprintf(notice, sizeof notice, "(switched to %s)", name.c_str());
    tui_session_changed(tui, notice);
}

// Sets the title of the open session; its name stays the same. A missing or empty argument is
// passed on as "" and clears the title.
void cmd_rename(Tui *tui, const char *arg, int *)
{
    std::string name = session_name(tui);
    if (session_set_title(agent_workspace(tui->agent), name.c_str(), arg ? arg : "") != 0) {
        tui_notice(tui, "Error: cannot set the title");
        return;
    }
    // Comes after the title is stored, so the label shown on screen is built from the new one.
    tui_session_label(tui);
    if (arg && *arg)
        tui_notice(tui, "(session renamed to \"%s\")", arg);
    else
        tui_notice(tui, "(session title cleared%s)", "");
}

// Deletes a named or picked session, with a confirmation in both cases. The open session can be
// deleted too, but only after the agent has moved to a new one.
void cmd_delete(Tui *tui, const char *arg, int *)
{
    std::string target;
    if (arg && *arg) {
        target = arg;
    } else {
        static char names[64][128];
        static char rows[64][TUI_PICK_ROW];
        int n = tui_session_rows(tui, names, rows);
        if (n <= 0)
            return;
        int pick = tui_pick(tui, "Delete which session?", rows, n, 0);
        if (pick < 0)
            return;
        target = names[pick];
    }
    char confirm[2][TUI_PICK_ROW];
    snprintf(confirm[0], TUI_PICK_ROW, "No, keep it");
    // The name is cut to 100 bytes for display: 12 bytes of text, the name and the terminator make
    // 113, which fits a row. The deletion itself uses the full name.
    snprintf(confirm[1], TUI_PICK_ROW, "Yes, delete %.100s", target.c_str());
    // Only index 1 goes on. Cancelling gives -1 and the first row gives 0, so both keep the
    // session.
    if (tui_pick(tui, "Delete session permanently?", confirm, 2, -1) != 1)
        return;
    const char *ws = agent_workspace(tui->agent);
    // Decided before a new session is opened, because after that the agent reports the new
    // session's name and the comparison would fail.
    bool current = target == session_name(tui);
    if (current) {
        char id[64];
        // The agent leaves the session before it is deleted, so it does not go on working in a
        // deleted one. If no new session can be made, nothing is deleted.
        if (agent_new_session(tui->agent, id, sizeof id) != 0) {
            tui_notice(tui, "Error: cannot open a new session first");
            return;
        }
    }
    int rc = session_delete(ws, target.c_str());
    // Done even when the deletion failed, since the agent is already in the new session and the
    // screen must follow it.
    if (current)
        renew_session_view(tui);
    if (rc != 0)
        tui_notice(tui, "Error: cannot delete %s", target.c_str());
    else
        tui_notice(tui, "(deleted session %s)", target.c_str());
}

// Without an argument this only lists the tools. After a change, or an unknown tool name, it still
// falls through to the list, so the result is visible at once; only the usage message ends early.
void cmd_tools(Tui *tui, const char *arg, int *)
{
    AgentConfig *cfg = agent_config(tui->agent);
    if (arg && *arg) {
        char word[16] = "", name[64] = "";
        const char *p = arg;
        size_t n = 0;
        // Keeps at most 15 bytes of the first word. The next loops skip the rest of a longer word
        // and the spaces after it, so "on  shell" gives word "on" and name "shell".
        while (*p && *p != ' ' && n < sizeof word - 1)
            word[n++] = *p++;
        while (*p && *p != ' ')
            p++;
        while (*p == ' ')
            p++;
        snprintf(name, sizeof name, "%s", p);
        int32_t profile = 0;
        // A profile name counts only when it stands alone: "minimal" switches the profile, while
        // "minimal shell" ends at the usage text.
        if (tool_profile_parse(word, &profile) == 0 && !name[0]) {
            cfg->tool_profile = profile;
            tui_notice(tui, "(tool profile → %s)", tool_profile_name(profile));
        } else if ((strcmp(word, "on") == 0 || strcmp(word, "off") == 0) && name[0]) {
            if (!tool_find(name)) {
                tui_notice(tui, "Unknown tool '%s'", name);
            } else {
                // The last argument means disabled, so "off" passes true and "on" passes false.
                tool_set_disabled(cfg, name, strcmp(word, "off") == 0);
                tui_notice(tui, "(%s %s)", name, word);
            }
        } else {
            tui_notice(tui, "Usage: /tools [on NAME | off NAME | default | minimal]");
            return;
        }
    }
    tui_notice(tui, "Tools (profile %s):", tool_profile_name(cfg->tool_profile));
    int count = tool_count();
    for (int i = 0; i < count; i++) {
        const ToolDef *d = tool_at(i);
        if (!d)
            continue;
        const char *desc = d->description ? d->description : "";
        // Shows the first sentence or line of the description, whichever ends sooner, and at most
        // 70 bytes of it. The length goes to the %.*s below, so the text needs no copy.
        size_t dl = strcspn(desc, ".\n");
        if (dl > 70)
            dl = 70;
        tui_notice(tui, "  %s %-12s %-5s %.*s%s%s%s", tool_is_enabled(cfg, d) ? "[x]" : "[ ]", d->name,
                   tool_kind_name(d->kind), static_cast<int>(dl), desc, d->owner ? "  (" : "",
                   d->owner ? d->owner : "", d->owner ? ")" : "");
    }
}

// Shows which kinds of action ask first and the saved rules, or clears those rules with "reset".
void cmd_permissions(Tui *tui, const char *arg, int *)
{
    Permissions *p = agent_permissions(tui->agent);
    if (arg && strcmp(arg, "reset") == 0) {
        perm_reset(p);
        tui_notice(tui, "(saved permission rules cleared)");
        return;
    }
    AgentConfig *cfg = agent_config(tui->agent);
    tui_notice(tui, "Confirmation: shell %s · write %s · net %s%s", cfg->confirm_shell ? "ask" : "auto",
               cfg->confirm_write ? "ask" : "auto", cfg->confirm_net ? "ask" : "auto",
               cfg->auto_approve ? " · YOLO (everything auto)" : "");
    // A missing permission object is treated like one without rules, so p is not read below when
    // it is null.
    if (!p || (p->tool_count == 0 && p->prefix_count == 0)) {
        tui_notice(tui, "(no saved rules)");
    } else {
        // The description is heap text that belongs to this function and is freed once it has been
        // printed.
        char *text = perm_describe(p);
        tui_notice_lines(tui, text);
        free(text);
    }
    tui_notice(tui, "  saved in .agent/permissions.json · /permissions reset");
}

// Describes how far the shell sandbox reaches here, or puts directory labels back with
// "reset-labels". The texts state limits to the user, so they have to change whenever the sandbox
// rules do.
void cmd_sandbox(Tui *tui, const char *arg, int *)
{
    if (arg && strcmp(arg, "reset-labels") == 0) {
        char *report = nullptr;
        // A negative result means some labels stayed, a positive one that they were restored, and
        // 0 that there were none. The report is printed first in each case where there is one.
        int rc = sandbox_reset_labels(&report);
        if (report)
            tui_notice_lines(tui, report);
        free(report);
        if (rc < 0)
            tui_notice(tui, "(some labels could not be restored; they stay listed)");
        else if (rc > 0)
            tui_notice(tui, "(labels restored)");
        else
            tui_notice(tui, "(no labeled directories)");
        return;
    }
    int kind = sandbox_kind();
    tui_notice(tui, "Shell sandbox: %s", kind == 0 ? "none (rule-based approval)" : sandbox_kind_name(kind));
    if (kind != 0) {
        tui_notice(tui, "  Commands that approval auto runs unasked write only the workspace and "
                        "$TMPDIR/kiv-agent-sandbox, never its .git or .agent nor those of a trusted workspace inside "
                        "it, and reach neither the credentials, the secret stores and secret variables, nor the agent, "
                        "other terminals or command servers (tmux, screen, docker, the session bus). Not covered: "
                        "reading the rest of the system and the network (what a command reads it can send), and "
                        "commands that run outside the sandbox: approved ones, yolo, and those a remembered prefix "
                        "lets through, also in approval auto.");
        // Adds the further limits when only Landlock is at work. The clause about command servers
        // is dropped when sandbox_unix_right_available says that right exists.
        if (!sandbox_wall_available())
            tui_notice(tui, "  Namespaces cannot be made here, so this is Landlock alone: the secret stores stay "
                            "readable, metadata changes outside the workspace are not stopped, .git and .agent are "
                            "only guarded%s.",
                       sandbox_unix_right_available() ? "" : ", and command servers stay reachable");
    }
    // Confinement for read-only commands can exist although the general sandbox kind is 0, so it
    // gets its own line in just that case.
    if (sandbox_readonly_available() && kind == 0)
        tui_notice(tui, "  read-only commands that run unasked are still confined (no writes, secrets hidden)");
    char *labels = sandbox_labels_list();
    if (labels && *labels) {
        tui_notice(tui, "Labeled for Landlock (writable by sandboxed commands):");
        tui_notice_lines(tui, labels);
        tui_notice(tui, "/sandbox reset-labels restores their old labels");
    }
    free(labels);
}

// With an argument it changes the approval mode, without one it only shows it. A word that does
// not parse leaves both switches untouched.
void cmd_approval(Tui *tui, const char *arg, int *)
{
    AgentConfig *cfg = agent_config(tui->agent);
    if (arg && *arg) {
        int32_t mode = 0;
        if (settings_approval_parse(arg, &mode) != 0) {
            tui_notice(tui, "Usage: /approval ask|auto|yolo");
            return;
        }
        // The turn thread reads the switches while it runs.
        __atomic_store_n(&cfg->approval, mode, __ATOMIC_RELAXED);
        // Yolo is held in two fields, approval and auto_approve, and they have to change together.
        // Choosing ask or auto therefore also clears auto_approve.
        __atomic_store_n(&cfg->auto_approve, mode == APPROVAL_YOLO, __ATOMIC_RELAXED);
        // Yolo is not written to the settings, so the mode saved earlier stays there.
        if (mode != APPROVAL_YOLO)
            settings_save_approval(mode);
    }
    char label[128];
    tui_approval_label(tui, label, sizeof label);
    tui_notice(tui, "(approval %s: %s)", label, tui_approval_description(tui));
}

// Toggles yolo and treats either field as a sign that it is on. Switching it off leads to auto,
// not back to the mode before, and saves that: someone who goes from ask to yolo and back ends in
// auto.
void cmd_yolo(Tui *tui, const char *, int *)
{
    AgentConfig *cfg = agent_config(tui->agent);
    if (cfg->auto_approve || cfg->approval == APPROVAL_YOLO) {
        __atomic_store_n(&cfg->auto_approve, 0, __ATOMIC_RELAXED);
        __atomic_store_n(&cfg->approval, APPROVAL_AUTO, __ATOMIC_RELAXED);
        settings_save_approval(APPROVAL_AUTO);
    } else {
        __atomic_store_n(&cfg->auto_approve, 1, __ATOMIC_RELAXED);
        __atomic_store_n(&cfg->approval, APPROVAL_YOLO, __ATOMIC_RELAXED);
    }
    tui_notice(tui, "(approval %s: %s)", cfg->auto_approve ? "yolo" : settings_approval_name(cfg->approval),
               tui_approval_description(tui));
}

void cmd_sidebar(Tui *tui, const char *, int *)
{
    tui->sidebar_on = !tui->sidebar_on;
    {
        Guard g(tui->lock);
        tui->relayout = 1;
    }
    // The switch is kept in a narrow terminal too; at 100 columns, for example, the notice
    // explains why no sidebar appears.
    if (tui->sidebar_on && tui->cols < 120)
        tui_notice(tui, "(the sidebar shows when the terminal is at least 120 columns wide)");
}

void cmd_mouse(Tui *tui, const char *, int *)
{
    tui->mouse_on = !tui->mouse_on;
    // The flag alone changes nothing in the terminal; this call turns its mouse reporting on or
    // off to match.
    tui_term_mouse(tui->mouse_on);
    if (tui->mouse_on)
        tui_notice(tui, "(mouse on · drag selects and copies (OSC 52) · Shift+drag uses the terminal's own selection)");
    else
        tui_notice(tui, "(mouse off · the terminal selects text)");
}

void cmd_max_steps(Tui *tui, const char *arg, int *)
{
    AgentConfig *cfg = agent_config(tui->agent);
    if (arg && *arg) {
        char *end = nullptr;
        long v = strtol(arg, &end, 10);
        // Accepts 1 to 999999, which also makes the cast to 32 bits fit. "0", "abc" and numbers
        // too large for a long, which strtol turns into its limit, leave the old value, and the
        // notice then shows that one.
        if (end != arg && v > 0 && v < 1000000)
            __atomic_store_n(&cfg->max_steps, static_cast<int32_t>(v), __ATOMIC_RELAXED);
    }
    tui_notice(tui, "(max steps per turn: %d)", cfg->max_steps);
}

// Gathers the state from the agent, the config and the model tables and prints it without changing
// any of it.
void cmd_status(Tui *tui, const char *, int *)
{
    AgentConfig *cfg = agent_config(tui->agent);
    std::string name = session_name(tui);
    int messages = 0;
    if (Transcript *t = agent_transcript(tui->agent)) {
        // The lock is needed only for the count. Without a transcript the number stays 0.
        transcript_lock(t);
        messages = transcript_count(t);
        transcript_unlock(t);
    }
    long tokens = 0;
    UsageTotals u{};
    // Fetches the session totals and the current context size; the null stands for the last turn's
    // totals, which cmd_cost asks for instead.
    tui_usage_read(tui, &u, nullptr, &tokens);
    long ctx = models_context_tokens(cfg->model);
    ModelInfo info{};
    models_info(cfg->provider, cfg->model, &info);
    char info_text[48];
    models_info_text(&info, info_text, sizeof info_text);
    const char *load_err = models_load_error();
    tui_notice(tui, "Status:");
    tui_notice(tui, "  workspace  %s", cfg->workspace);
    tui_notice(tui, "  session    %s  (%d messages) %s", name.c_str(), messages, tui->session_label);
    tui_notice(tui, "  provider   %s  %s", cfg->provider, cfg->api_base);
    // The share is worked out in whole percent, so 50000 of 200000 tokens shows 25%. A context
    // size of 0 shows 0% instead of dividing by it.
    tui_notice(tui, "  model      %s  context %ld/%ld tokens (%ld%%)", cfg->model, tokens, ctx,
               ctx > 0 ? tokens * 100 / ctx : 0L);
    tui_notice(tui, "  model info %s · from %s%s%s", info_text, info.source, load_err[0] ? " · " : "", load_err);
    tui_notice(tui, "  effort     %s%s", cfg->effort,
               models_effort_param(cfg->provider, cfg->model, cfg->effort) ? "" : "  (not used by this model)");
    const char *key_line = "missing — /key to enter one";
    char found[512] = "";
    const char *source = nullptr;
    // Tells where the key in use came from by resolving the provider's key again and comparing. If
    // none is found or it differs, the key in use applies to this run only; otherwise the reported
    // source is shown. The key itself is not printed.
    if (cfg->api_key[0]) {
        if (cred_resolve_key(cfg->provider, found, sizeof found, &source) != 0 || strcmp(found, cfg->api_key) != 0)
            key_line = "this run only (--api-key / KIV_API_KEY)";
        else if (source && strcmp(source, "saved") == 0)
            key_line = "saved (/key to replace)";
        else
            key_line = source ? source : "saved (/key to replace)";
    }
    // Wipes the second copy of the key from the stack. A plain memset could be dropped by the
    // compiler, since the buffer is not read again.
    explicit_bzero(found, sizeof found);
    tui_notice(tui, "  api key    %s", key_line);
    tui_notice(tui, "  protocol   %s · tools %s · max steps %d", agent_protocol_name(cfg->protocol),
               tool_profile_name(cfg->tool_profile), cfg->max_steps);
    char label[128];
    tui_approval_label(tui, label, sizeof label);
    tui_notice(tui, "  approval   %s — %s", label, tui_approval_description(tui));
    tui_notice(tui, "  mode       %s", cfg->plan_mode ? "Plan (read-only tools)" : "Build");
    tui_notice(tui, "  notes      %s", agent_project_notes(tui->agent) ? "AGENTS.md loaded" : "(no AGENTS.md)");
    tui_notice(tui, "  undo       %d turn(s) can be undone", agent_undo_count(tui->agent));
    // Left out until a request has been counted, which also keeps the division from meeting zero.
    if (u.calls > 0 && u.prompt > 0)
        tui_notice(tui, "  cache      %ld%% of %ld prompt tokens hit  (/cost)",
                   static_cast<long>(u.cached) * 100 / u.prompt, static_cast<long>(u.prompt));
}

// Prints the same lines for the whole session and for the last turn, then the model's price per
// million tokens.
void cmd_cost(Tui *tui, const char *, int *)
{
    AgentConfig *cfg = agent_config(tui->agent);
    UsageTotals session{}, turn{};
    tui_usage_read(tui, &session, &turn, nullptr);
    tui_notice(tui, "Token use and cost (%s):", cfg->model);
    const UsageTotals *both[2] = {&session, &turn};
    const char *labels[2] = {"session", "last turn"};
    for (int i = 0; i < 2; i++) {
        const UsageTotals &u = *both[i];
        if (u.calls <= 0) {
            tui_notice(tui, "  %-9s no requests yet", labels[i]);
            continue;
        }
        // Multiplies before dividing, because whole-number division would otherwise give 0 for any
        // partial hit: 300 of 1200 is 30000 / 1200 = 25.
        long hit_pct = u.prompt > 0 ? static_cast<long>(u.cached) * 100 / u.prompt : 0;
        tui_notice(tui, "  %-9s %d request(s) · prompt %ld (hit %ld = %ld%%, miss %ld) · output %ld", labels[i],
                   u.calls, static_cast<long>(u.prompt), static_cast<long>(u.cached), hit_pct,
                   static_cast<long>(u.cache_miss), static_cast<long>(u.completion));
        if (u.cache_write > 0)
            tui_notice(tui, "  %-9s cache write %ld tokens", "", static_cast<long>(u.cache_write));
        // The cost line appears only when a price was known for the usage, and its sign marks the
        // amount as approximate.
        if (u.cost_known)
            tui_notice(tui, "  %-9s %s %s%.4f", "", tui_glyph_text("≈", "~"), currency_text(u.currency), u.cost);
    }
    ModelPrice price{};
    // The lines below need the filled price, so an unknown model ends here with a hint on how to
    // set one.
    if (models_price(cfg->model, &price) != 0) {
        tui_notice(tui, "  price     unknown for this model; set KIV_PRICE=miss,hit,out[,write[,currency]] (per 1M "
                        "tokens)");
        return;
    }
    const char *cur = currency_text(price.currency);
    tui_notice(tui, "  price     per 1M tokens: miss %s%.2f · hit %s%.2f · output %s%.2f", cur, price.miss, cur,
               price.hit, cur, price.out);
    if (price.offpeak_half)
        tui_notice(tui, "  now       %s (off-peak is half price: outside Mon–Fri 9–12 / 14–18 Beijing time)",
                   models_price_is_peak(static_cast<int64_t>(time(nullptr))) ? "peak" : "off-peak");
}

void cmd_todo(Tui *tui, const char *, int *)
{
    std::string todo;
    {
        // Only the copy is made under the lock. The printing works on the copy, so the stored text
        // may be replaced meanwhile.
        Guard g(tui->lock);
        if (tui->todo)
            todo = tui->todo;
    }
    if (todo.empty()) {
        tui_notice(tui, "(no tasks yet)");
        return;
    }
    tui_notice(tui, "Tasks:");
    tui_notice_lines(tui, todo.c_str());
}

// The report is printed under either headline, so the same buffer serves for what was undone and
// for why it failed.
void cmd_undo(Tui *tui, const char *, int *)
{
    char report[4096] = "";
    int rc = agent_undo(tui->agent, report, sizeof report);
    tui_notice(tui, rc == 0 ? "Undo:" : "Undo failed:");
    tui_notice_lines(tui, report);
}

void cmd_retry(Tui *tui, const char *, int *)
{
    char *prompt = agent_retry_pop(tui->agent);
    if (!prompt) {
        tui_notice(tui, "Nothing to retry");
        return;
    }
    tui_load_transcript(tui);
    tui_notice(tui, "(retrying the last prompt; file changes were kept — /undo first to revert them)");
    // The popped prompt is heap text whose ownership passes to tui->cmd_prompt, so it is not freed
    // here. A prompt already waiting there is replaced.
    free(tui->cmd_prompt);
    tui->cmd_prompt = prompt;
}

// Prints the short git status as notices and puts the diff in a card of its own, limited to one
// path when arg names it.
void cmd_diff(Tui *tui, const char *arg, int *)
{
    const char *ws = agent_workspace(tui->agent);
    // Nothing the workspace's git files name runs for the view.
    GitGuardEnv genv{};
    char why[256];
    if (git_guard_prepare(ws, "git status", &genv, why, sizeof why) != 0) {
        tui_notice(tui, "/diff: %s", why);
        return;
    }
    ProcOutput status{};
    // The status call also serves as the test for a repository, since git exits with a nonzero
    // code outside one. Both git calls run with the guard's variables, so these are freed only
    // after the last call.
    if (shell_run_as(ws, "git status --short", 65536, &status, nullptr, genv.vars) != 0 || status.exit_code != 0) {
        git_guard_env_free(&genv);
        proc_output_free(&status);
        tui_notice(tui, "/diff needs a git repository");
        return;
    }
    // Without a terminal to answer it a pager could wait for a key, and colour codes would end up
    // in the card's text.
    std::string cmd = "git --no-pager diff --no-color ";
    // The "--" ends git's options and revisions, so a path that starts with a dash or equals a
    // branch name is still taken as a path. For my file the command ends in -- 'my file'.
    if (arg && *arg)
        cmd += "-- " + shell_quote(arg);
    ProcOutput diff{};
    // Plain git diff compares the work tree with the index, so staged changes and untracked files
    // appear only in the status list.
    shell_run_as(ws, cmd.c_str(), 524288, &diff, nullptr, genv.vars);
    git_guard_env_free(&genv);
    tui_notice(tui, "git status:");
    if (status.data && status.len > 0)
        tui_notice_lines(tui, status.data);
    else
        tui_notice(tui, "  (clean)");
    if (diff.data && diff.len > 0) {
        // Covers the append and the filling of the item, so no other holder of the lock sees it
        // half filled. The reference below is good only while the item array stays as it is.
        Guard g(tui->lock);
        int idx = tui_item_append(tui, ITEM_TOOL);
        if (idx >= 0) {
            TranscriptItem &it = tui->items[idx];
            snprintf(it.tool_name, sizeof it.tool_name, "diff");
            it.title = tui_strdup("git diff");
            snprintf(it.status, sizeof it.status, "done");
            it.expanded = 1;
            // Duplicated because the process output is freed at the end of this function, while
            // the card stays.
            it.text = tui_strdup(diff.data);
            tui->dirty = 1;
        }
    }
    proc_output_free(&status);
    proc_output_free(&diff);
}

void cmd_compact(Tui *tui, const char *, int *)
{
    tui_set_status(tui, "compacting…");
    // Drawn now because agent_compact runs to its end inside this call, and the status text would
    // otherwise not be seen until it is over.
    tui_redraw(tui);
    char err[512] = "";
    if (agent_compact(tui->agent, err, sizeof err) != 0) {
        tui_notice(tui, "Error: compact failed: %s", err[0] ? err : "?");
        return;
    }
    tui_session_changed(tui, "(session compacted)");
}

// Writes the session as Markdown. An absolute path is used as given, notes.md lands in the
// workspace, and without an argument the file goes to .agent/exports under the session's name.
void cmd_export(Tui *tui, const char *arg, int *)
{
    AgentConfig *cfg = agent_config(tui->agent);
    std::string name = session_name(tui);
    std::string target;
    if (arg && arg[0] == '/')
        target = arg;
    else if (arg && *arg)
        target = std::string(cfg->workspace) + "/" + arg;
    else
        target = std::string(cfg->workspace) + "/.agent/exports/" + name + ".md";
    // Built before the target is opened, because opening truncates: if this fails, an existing
    // export keeps its content.
    char *text = export_markdown(agent_transcript(tui->agent), tui->session_label, name.c_str(), cfg->model);
    if (!text) {
        tui_notice(tui, "Error: cannot write %s", target.c_str());
        return;
    }
    // Below the workspace's .agent folder the file is reached folder by
    // folder and opened without following a link, so a link planted there
    // cannot carry the write out of the workspace; a target the user named
    // elsewhere is used as it is. Missing folders are made either way.
    const char *leaf = nullptr;
    int inside = 0;
    int fd = -1;
    int dfd = safe_store_parent(target.c_str(), 1, &leaf, &inside);
    if (dfd >= 0) {
        const int flags = O_WRONLY | O_CREAT | O_TRUNC;
        fd = inside ? safe_file_open_at(dfd, leaf, flags, 0644) : openat(dfd, leaf, flags | O_CLOEXEC, 0644);
        // The folder was needed only to open the file relative to it; fd stays valid without it.
        close(dfd);
    }
    bool ok = fd >= 0 && safe_write_fd(fd, text, strlen(text)) == 0;
    // Some write errors are reported only at close, so a failure here also counts as a failed
    // export.
    if (fd >= 0 && close(fd) != 0)
        ok = false;
    free(text);
    if (ok)
        tui_notice(tui, "(exported to %s)", target.c_str());
    else
        tui_notice(tui, "Error: cannot write %s", target.c_str());
}

void cmd_copy(Tui *tui, const char *, int *)
{
    std::string text;
    {
        Guard g(tui->lock);
        // Walks from the newest item back and takes the first assistant text. It is copied under
        // the lock, so the clipboard calls do not hold up other users of the items.
        for (int i = tui->item_count - 1; i >= 0; i--)
            if (tui->items[i].kind == ITEM_ASSISTANT && tui->items[i].text) {
                text = tui->items[i].text;
                break;
            }
    }
    if (text.empty()) {
        tui_notice(tui, "Nothing to copy yet");
        return;
    }
    size_t copied = 0;
    // Tries the system clipboard first and falls back to an OSC 52 sequence to the terminal, whose
    // own count of bytes then goes into the notice.
    if (clip_set_text(text.data(), text.size()) == 0)
        copied = text.size();
    else
        copied = tui_osc52_copy(text.data(), text.size());
    if (copied > 0)
        tui_notice(tui, "(copied %zu bytes of the last reply via clipboard — the terminal must allow clipboard access)",
                   copied);
}

// Lists, clears or adds the images that go with the next message. The words list, clear, none and
// paste are taken before paths, so a file with such a name has to be written differently, for
// instance ./paste.
void cmd_attach(Tui *tui, const char *arg, int *)
{
    Agent *a = tui->agent;
    char err[512] = "";
    if (!arg || !*arg || strcmp(arg, "list") == 0) {
        int n = agent_image_count(a);
        if (n == 0) {
            tui_notice(tui, "No images picked. Usage: /attach <path>");
            return;
        }
        tui_notice(tui, "%d image%s with the next message (sent once):", n, n > 1 ? "s" : "");
        for (int i = 0; i < n; i++) {
            char desc[256];
            agent_image_describe(a, i, desc, sizeof desc);
            tui_notice(tui, "  %d. %s", i + 1, desc);
        }
        tui_notice(tui, "(/attach clear drops them)");
        return;
    }
    if (strcmp(arg, "clear") == 0 || strcmp(arg, "none") == 0) {
        agent_clear_images(a);
        tui_images_changed(tui, -1);
        tui_notice(tui, "Dropped the picked images.");
        return;
    }
    int rc;
    if (strcmp(arg, "paste") == 0) {
        unsigned char *bytes = nullptr;
        size_t len = 0;
        rc = clip_read_image(&bytes, &len, err, sizeof err);
        if (rc == 0) {
            char mime[32] = "";
            // The detected type supplies the file extension: image/jpeg gives clipboard.jpeg. When
            // the bytes are not recognised, png stays.
            const char *sub = "png";
            if (image_sniff_mime(bytes, len, mime, sizeof mime) == 0 && strchr(mime, '/'))
                sub = strchr(mime, '/') + 1;
            char name[64];
            snprintf(name, sizeof name, "clipboard.%s", sub);
            rc = agent_attach_image_bytes(a, name, bytes, len, err, sizeof err);
        }
        // Reached after success and failure alike; bytes starts as null, so freeing it is fine
        // when nothing was read.
        free(bytes);
    } else {
        rc = agent_attach_image_file(a, arg, err, sizeof err);
    }
    if (rc == 0) {
        tui_images_changed(tui, 1);
        tui_attach_notices(tui, 1);
    } else {
        tui_notice(tui, "Error: %s", err);
    }
}

// Describes the newest n images, which are the last ones in the agent's list: with 3 images and n
// = 1 only index 2 is shown. Negative indexes are skipped in case n is larger than the list.
void tui_attach_notices(Tui *tui, int n)
{
    int count = agent_image_count(tui->agent);
    for (int i = count - n; i < count; i++) {
        if (i < 0)
            continue;
        char desc[256];
        agent_image_describe(tui->agent, i, desc, sizeof desc);
        tui_notice(tui, "Attached %s — it goes with your next message.", desc);
    }
    if (n > 0 && !agent_sees_images(tui->agent))
        tui_notice(tui,
                   "Note: %s does not take images; they are sent as a text note until you /model to one that does.",
                   agent_config(tui->agent)->model);
}

void cmd_init(Tui *tui, const char *, int *)
{
    const char *prompt = skill_init_prompt();
    free(tui->cmd_prompt);
    // A missing prompt becomes an empty string, so cmd_prompt is set in that case too.
    tui->cmd_prompt = tui_strdup(prompt ? prompt : "");
}

void cmd_details(Tui *tui, const char *, int *)
{
    tui->details = !tui->details;
    tui_notice(tui, "tool details: %s", tui->details ? "expanded" : "collapsed");
}

void cmd_thinking(Tui *tui, const char *arg, int *)
{
    int v;
    // Only "on" and "off" set a fixed state; any other argument, or none, toggles.
    if (arg && strcmp(arg, "on") == 0)
        v = 1;
    else if (arg && strcmp(arg, "off") == 0)
        v = 0;
    else
        v = !tui->show_thinking;
    {
        // Changes the default and the thoughts already on screen in one step. The setting is saved
        // after the lock is released, so the disk write does not hold up other threads.
        Guard g(tui->lock);
        tui->show_thinking = v;
        for (int i = 0; i < tui->item_count; i++)
            if (tui->items[i].kind == ITEM_THOUGHT)
                tui->items[i].expanded = v;
    }
    settings_save_show_thinking(v);
    tui_notice(tui, "(thinking %s by default)", v ? "expanded" : "collapsed");
}

void cmd_keys(Tui *tui, const char *, int *quit)
{
    bool busy;
    {
        // The flag is copied and the lock released before the key screen opens, so the screen does
        // not run with it held. quit is passed on, as a choice made there may end the program.
        Guard g(tui->lock);
        busy = tui->busy;
    }
    tui_show_keys(tui, busy, quit);
}

void cmd_skills(Tui *tui, const char *arg, int *)
{
    // Kept static because of its size; each call fills it anew.
    static Skill skills[64];
    const char *ws = agent_workspace(tui->agent);
    int n = skill_list(ws, skills, 64);
    if (n < 0)
        n = 0;
    // The list was read afresh just above, so reloading only has to register the tool when skills
    // now exist and it is not registered yet. The check avoids registering it twice.
    bool reload = arg && strcmp(arg, "reload") == 0;
    if (reload) {
        if (n > 0 && !tool_find("skill"))
            skill_register_tool();
        tui_notice(tui, "(skills reloaded: %d found)", n);
    }
    if (n == 0) {
        tui_notice(tui, "No skills. Add <dir>/SKILL.md (frontmatter name + description) under .agent/skills/ in the "
                        "workspace or skills/ in the config dir, then /skills reload.");
        return;
    }
    // Any argument, "reload" included, prints the plain list; without one the picker opens.
    if (arg && *arg) {
        tui_notice(tui, "Skills (%d):", n);
        for (int i = 0; i < n; i++)
            tui_notice(tui, "  %-20s %-10s %.100s", skills[i].name, skills[i].source, skills[i].description);
        return;
    }
    static char rows[64][TUI_PICK_ROW];
    // The widths keep a row within its 128 bytes: 20 + 1 + 9 + 1 + 90 makes 121, plus the
    // terminator.
    for (int i = 0; i < n; i++)
        snprintf(rows[i], TUI_PICK_ROW, "%-20.20s %-9.9s %.90s", skills[i].name, skills[i].source,
                 skills[i].description);
    int pick = tui_pick(tui, "Skills (Enter: /skill NAME …)", rows, n, -1);
    if (pick < 0)
        return;
    char text[128];
    // Puts the command into the input line instead of running it, with a space at the end so the
    // user can go on typing the task.
    snprintf(text, sizeof text, "/skill %s ", skills[pick].name);
    tui_input_set(tui, text);
}

void cmd_skill(Tui *tui, const char *arg, int *quit)
{
    if (!arg || !*arg) {
        // The empty string matters: cmd_skills opens its picker only when it gets no argument
        // text.
        cmd_skills(tui, "", quit);
        return;
    }
    char name[64];
    size_t n = 0;
    const char *p = arg;
    while (*p && *p != ' ' && *p != '\t') {
        // The name is cut to 63 bytes, but p moves on to the end of the word, so the rest of a
        // long name does not slip into the task text. "review  main.cpp" gives the name review and
        // the text main.cpp.
        if (n < sizeof name - 1)
            name[n++] = *p;
        p++;
    }
    name[n] = 0;
    while (*p == ' ' || *p == '\t')
        p++;
    char *prompt = skill_use_prompt(agent_workspace(tui->agent), name, p);
    if (!prompt) {
        tui_notice(tui, "No skill named '%s' (/skills lists them)", name);
        return;
    }
    free(tui->cmd_prompt);
    tui->cmd_prompt = prompt;
}

// Shows the loaded plugins, reloads them, or changes whether this workspace is trusted.
void cmd_plugins(Tui *tui, const char *arg, int *)
{
    const char *ws = agent_workspace(tui->agent);
    if (arg && (strcmp(arg, "trust") == 0 || strcmp(arg, "untrust") == 0)) {
        bool trust = strcmp(arg, "trust") == 0;
        // Saved before anything is reloaded, because the permissions and the extensions are then
        // read according to the new trust. If saving fails, both stay as they are.
        if (settings_trust_workspace(ws, trust ? 1 : 0) != 0) {
            tui_notice(tui, "(could not save settings)");
            return;
        }
        tui_notice(tui, trust ? "Workspace trusted: .agent/plugins and .agent/mcp.json will load."
                              : "Workspace no longer trusted.");
        // Remembered permissions follow the workspace's trust.
        perm_load(agent_permissions(tui->agent));
        reload_extensions(tui);
        return;
    }
    if (arg && strcmp(arg, "reload") == 0) {
        reload_extensions(tui);
        return;
    }
    bool trusted = settings_workspace_trusted(ws);
    tui_notice(tui, "Workspace %s (/plugins %s)", trusted ? "trusted" : "not trusted", trusted ? "untrust" : "trust");
    static Plugin plugins[PLUGIN_MAX];
    int n = plugin_snapshot(plugins, PLUGIN_MAX);
    if (n <= 0) {
        tui_notice(tui, "No plugins. Add <dir>/plugin.json under .agent/plugins/ (trusted workspaces) or plugins/ in "
                        "the config dir, then /plugins reload.");
        return;
    }
    for (int i = 0; i < n; i++) {
        const Plugin &pl = plugins[i];
        tui_notice(tui, "  %-18s %-9s %d tool%s%s%s%s%s", pl.name, pl.source, pl.tool_count,
                   pl.tool_count == 1 ? "" : "s", pl.mcp_count > 0 ? " · mcp" : "", pl.has_skills ? " · skills" : "",
                   pl.error[0] ? " · error: " : "", pl.error);
        if (pl.description[0])
            tui_notice(tui, "    %.110s", pl.description);
    }
}

// Shows the state of the MCP servers. A reload here goes through all extensions, so the plugins
// are loaded again as well.
void cmd_mcp(Tui *tui, const char *arg, int *)
{
    if (arg && (strcmp(arg, "reload") == 0 || strcmp(arg, "restart") == 0)) {
        reload_extensions(tui);
        return;
    }
    static McpServerStatus servers[MCP_MAX_SERVERS];
    int n = mcp_status_snapshot(servers, MCP_MAX_SERVERS);
    if (n <= 0) {
        tui_notice(tui, "No MCP servers. Add {\"mcpServers\": {\"name\": {\"command\": …, \"args\": […]}}} to "
                        "mcp.json in the config dir (or .agent/mcp.json in a trusted workspace), then /mcp reload.");
        return;
    }
    tui_notice(tui, "MCP servers (%d):", n);
    static const char *const words[5] = {"off", "starting", "ready", "failed", "exited"};
    for (int i = 0; i < n; i++) {
        const McpServerStatus &m = servers[i];
        // The state is the index into words; 0 and values outside the table read as "off", so an
        // unexpected state cannot index past the end.
        const char *word = m.state >= 1 && m.state <= 4 ? words[m.state] : "off";
        tui_notice(tui, "  %-16s %-9s %-14s %s", m.name, word, m.source, m.command);
        // A ready server shows its tool count and their common name prefix, such as mcp__files__*
        // for one called files. In other states its message is shown if it has one.
        if (m.state == 2)
            tui_notice(tui, "    %d tool%s as mcp__%s__*", m.tool_count, m.tool_count == 1 ? "" : "s", m.name);
        else if (m.message[0])
            tui_notice(tui, "    %s", m.message);
    }
}

// Offers roles and this session's runs in one list. A role starts a sentence in the input line, a
// run opens its transcript summary.
void cmd_agents(Tui *tui, const char *, int *)
{
    const char *ws = agent_workspace(tui->agent);
    static Role roles[SUBAGENT_MAX_ROLES];
    static SubagentRun runs[64];
    int nr = subagent_roles_load(ws, roles, SUBAGENT_MAX_ROLES);
    // Clamped because nr is also the border between roles and runs in the list; with a negative
    // value the tests after the pick would go wrong.
    if (nr < 0)
        nr = 0;
    std::string session = session_name(tui);
    int nn = subagent_list_runs(ws, session.c_str(), runs, 64);
    if (nn < 0)
        nn = 0;
    if (!tool_find("task"))
        tui_notice(tui, "(the task tool is off: --tools minimal)");
    // Room for the largest number of roles plus the 64 runs, so count cannot pass the end.
    static char rows[SUBAGENT_MAX_ROLES + 64][TUI_PICK_ROW];
    int count = 0;
    for (int i = 0; i < nr; i++)
        snprintf(rows[count++], TUI_PICK_ROW, "role  %-14.14s %-9.9s %.90s", roles[i].name, roles[i].source,
                 roles[i].description);
    // Runs follow the roles, so a row's index minus nr is the run's index: with 3 roles, row 5 is
    // runs[2]. Names are cut only for the row; show_run gets the full record.
    for (int i = 0; i < nn; i++)
        snprintf(rows[count++], TUI_PICK_ROW, "run   %-7.7s %-10.10s %-9.9s %.80s", runs[i].name, runs[i].role,
                 runs[i].status, runs[i].description);
    // Cancelling or an empty list gives -1, which fits neither branch below.
    int pick = tui_pick(tui, "Agents (Enter: role → ask for it · run → view transcript)", rows, count, 0);
    if (pick >= 0 && pick < nr) {
        char text[128];
        snprintf(text, sizeof text, "Use the %s agent (task tool) to ", roles[pick].name);
        tui_input_set(tui, text);
    } else if (pick >= nr) {
        show_run(tui, runs[pick - nr]);
    }
    // Freed only now, since the picked role's name is still used above.
    subagent_roles_free(roles, nr);
}

void cmd_web(Tui *tui, const char *, int *) { tui_notice(tui, "open another terminal and run: kiv-agent --web"); }

// Only raises the flag and returns; leaving is up to the caller. A null pointer is accepted and
// does nothing.
void cmd_quit(Tui *, const char *, int *quit)
{
    if (quit)
        *quit = 1;
}
