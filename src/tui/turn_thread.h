// The bridge between the terminal UI and the engine: a turn on a thread of
// its own, the eight callbacks that turn engine events into changes of the
// Tui under its mutex, the permission and question prompts shown on the UI
// thread while the turn waits, the submit rules of Enter and the queue.
#pragma once
#include <cstddef>

#include "engine/agent.h"

struct Tui;

// Take ownership of the heap text.
int tui_start_turn(Tui *tui, char *prompt);
int tui_submit(Tui *tui, char *line);
// Enter in the input box; -2 ends the UI loop.
int tui_enter(Tui *tui);

void tui_on_text(const char *bytes, size_t len, void *user);
void tui_on_tool(const char *event, const StepCall *call, const char *detail, void *user);
void tui_on_thinking(const char *bytes, size_t len, void *user);
ConfirmAnswer tui_on_confirm(const char *tool, const char *detail, const char *preview, void *user);
int tui_on_ask(const char *question, const char *options, char *answer, size_t cap, void *user);
void tui_on_todo(const char *text, void *user);
void tui_on_tool_result(const StepCall *call, const char *text, size_t len, int exit_code, void *user);

// The turn thread copies the usage totals and the last prompt size into the
// Tui; readers get those copies while a turn runs, else the agent's own.
void tui_usage_note(Tui *tui);
void tui_usage_read(Tui *tui, UsageTotals *session, UsageTotals *turn, long *prompt_tokens);

// The pending images the input box counts: the agent's own while idle, the
// ones attached since the turn started while it runs (tui_images_changed
// keeps that count on the UI thread: n attached, or -1 when all dropped).
int tui_image_count(Tui *tui);
void tui_images_changed(Tui *tui, int n);

void tui_ask_submit(Tui *tui);
// The prompts; each returns once the pending request is answered.
void tui_permission_prompt(Tui *tui);
void tui_question_prompt(Tui *tui);
