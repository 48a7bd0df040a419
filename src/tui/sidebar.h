// The surfaces around the conversation: the sidebar on wide screens, the
// task panel above the input box on narrower ones, the welcome screen
// before the first message, and the session label they show.
#pragma once

struct Tui;

void tui_session_label(Tui *tui);
// The non-empty lines of a task list; *open (may be NULL) those not done.
int tui_todo_counts(const char *todo, int *open);
void tui_draw_sidebar(Tui *tui);
void tui_draw_tasks(Tui *tui);
// The transcript window in the welcome layout.
void tui_draw_welcome(Tui *tui);
