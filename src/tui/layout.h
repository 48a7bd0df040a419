// The screen's windows for the welcome and transcript layouts, the rows the
// input text needs, the full redraw in its fixed order, the status bar and
// the completion rows.
#pragma once

struct Tui;

// 1 when the welcome layout applies (no items, no live answer, no turn).
int tui_welcome_wanted(const Tui *tui);
void tui_layout(Tui *tui);
int tui_input_rows(const Tui *tui, int *out_cursor_row, int *out_cursor_col);
void tui_relayout_input(Tui *tui);
void tui_redraw(Tui *tui);
// Sends what was drawn to the terminal, the input box on top with its cursor.
void tui_present(Tui *tui);
void tui_draw_status(Tui *tui);
void tui_set_status(Tui *tui, const char *text);
void tui_on_status(const char *text, void *user);
void tui_cancel_turn(Tui *tui);
// The working spinner's frame for a tick.
const char *tui_spinner_frame(int tick);
void tui_draw_completion(Tui *tui, int row, int col, int width, int max_rows, int above);
