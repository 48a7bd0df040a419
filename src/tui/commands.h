// The slash command table and its dispatch with the busy rule, running key
// actions, the /keys list, the command palette and the texts several
// handlers share (indented notice lines, the approval label).
#pragma once
#include <cstddef>
#include <cstdint>

struct Tui;

struct SlashCommand {
    const char *name;
    const char *aliases;        // blank-separated, "" when none
    const char *hint;           // "" when none; "<" first marks a required argument
    const char *description;
    uint32_t busy_ok;           // allowed while a turn runs
    void (*handler)(Tui *tui, const char *arg, int *quit);
};

extern const SlashCommand cmd_table[];
extern const int cmd_table_count;

const SlashCommand *cmd_lookup(const char *word, int *ambiguous);
void cmd_dispatch(Tui *tui, const char *line, int *quit);
// 0, or -2 to end the UI loop.
int tui_run_action(Tui *tui, int action, int busy);
int tui_show_keys(Tui *tui, int busy, int *quit);
int tui_command_palette(Tui *tui, int busy, int *quit);

// One notice per line of text, each "  " and at most 900 bytes of the line.
void tui_notice_lines(Tui *tui, const char *text);
// "YOLO", "auto · <sandbox>" or "ask".
void tui_approval_label(const Tui *tui, char *out, size_t cap);
const char *tui_approval_description(const Tui *tui);
