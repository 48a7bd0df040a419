// Modal screens: the list picker with incremental search that every choice
// goes through, the API-key dialog with its background check, and the
// commands that open them: /model, /provider, /key, /effort, /protocol.
#pragma once
#include <cstddef>

struct Tui;

constexpr int TUI_PICK_ROW = 128;

// The chosen row's index; -1 when cancelled, count <= 0, or no memory or
// window. current marks a row (-1 none) and is selected first.
int tui_pick(Tui *tui, const char *title, char (*rows)[TUI_PICK_ROW], int count, int current);
// Rows of the workspace's newest sessions (at most 64); their names too.
int tui_session_rows(Tui *tui, char (*names)[128], char (*rows)[TUI_PICK_ROW]);
// 0 with the key in key_out (512 bytes), -1 when cancelled. Unless always
// is set a saved or environment key is taken without asking.
int tui_api_key_dialog(Tui *tui, const char *provider, char *key_out, int always);

void cmd_model(Tui *tui, const char *arg, int *quit);
void cmd_provider(Tui *tui, const char *arg, int *quit);
void cmd_key(Tui *tui, const char *arg, int *quit);
void cmd_effort(Tui *tui, const char *arg, int *quit);
void cmd_protocol(Tui *tui, const char *arg, int *quit);
