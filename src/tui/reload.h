// Rebuilding the transcript items from the session's stored messages, and
// the mouse: wheel scrolling, clicks that expand cards or place the cursor,
// and drag, double- and triple-click selection copied on release.
#pragma once

struct Tui;
struct TuiMouseEvent;

void tui_load_transcript(Tui *tui);
// After the session changed: items, label, task list, the notice (may be
// NULL) and the queue hint.
void tui_session_changed(Tui *tui, const char *notice);
// The waiting mouse events in the order they happened (at most 16).
int tui_read_mouse_events(TuiMouseEvent *events);
int tui_handle_mouse(Tui *tui, const TuiMouseEvent *ev, int busy);
int tui_click_input(Tui *tui, int row, int col, int busy);
