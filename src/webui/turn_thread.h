// The WebUI's turn thread and the callbacks that turn every engine callback
// into an event; the two blocking ones publish a permission request or a
// question and wait for its answer, a time-out or quit. Owns the busy pair
// (turn_running, change_running) of the WebUi record.
#pragma once
#include <cstddef>

#include "engine/agent.h"

struct cJSON;
struct StepCall;
struct ToolCall;
struct WebUi;

// The start record, owned by the turn thread.
struct WebUiTurnStart {
    WebUi *ui;
    char *prompt;
};

// 0, or -1 with the reason in err (256 bytes). claimed: the caller already
// holds change_running, which passes to the turn when it starts and stays
// with the caller (to release) when it does not. The caller holds neither
// session_mutex nor the WebUI mutex.
// announced, when given, gets the number of the "state" that announced the
// turn (the turn's own events come after it).
int webui_start_turn(WebUi *ui, const char *prompt, int claimed, char *err, size_t errcap,
                     uint64_t *announced = nullptr);
void webui_turn_thread(WebUiTurnStart *start);

void webui_on_status(const char *text, void *user);
void webui_on_text(const char *bytes, size_t len, void *user);
void webui_on_tool(const char *event, const StepCall *call, const char *detail, void *user);
void webui_on_thinking(const char *bytes, size_t len, void *user);
ConfirmAnswer webui_on_confirm(const char *tool, const char *detail, const char *preview, void *user);
int webui_on_ask(const char *question, const char *options, char *answer, size_t cap, void *user);
void webui_on_todo(const char *text, void *user);
void webui_on_tool_result(const StepCall *call, const char *text, size_t len, int exit_code, void *user);
// The HTML stream's sink: a non-empty piece becomes "assistant_html".
int webui_on_html(const char *html, size_t len, void *user);

// The call's "id", "name" and "args" (each argument as a string) into obj.
void webui_call_json(cJSON *obj, const ToolCall *call);
// Frees a leftover HTML stream of the last turn.
void webui_turn_release(WebUi *ui);
