#include "webui/turn_thread.h"

#include <cjson/cJSON.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "foundation/fixed_text.h"
#include "foundation/utf8.h"
#include "markdown/htmlfilter.h"
#include "tools/tool.h"
#include "webui/state.h"

#include "engine/turn.h"

namespace {

void emit_text(WebUi *ui, const char *name, const char *text)
{
    cJSON *o = cJSON_CreateObject();
    if (!o)
        return;
    cJSON_AddStringToObject(o, "text", text ? text : "");
    webui_emit(ui, name, o);
}

// The bytes joined with the carry; emitted when whole sequences remain.
void emit_joined(WebUi *ui, Utf8Carry *carry, const char *name, const char *bytes, size_t len)
{
    // A chunk may end inside a character: when é arrives as C3 and then A9, the first call leaves
    // n at 0 and emits nothing, and the second emits the whole letter.
    size_t n = 0;
    char *joined = utf8_carry_join(carry, bytes, len, &n);
    if (!joined)
        return;
    if (n > 0)
        emit_text(ui, name, joined);
    free(joined);
}

// Copies what snapshots show of the agent while the turn runs. Called on the
// turn's own threads, which are the only writers of these fields.
void note_progress(WebUi *ui, const char *todo = nullptr)
{
    if (!ui->agent)
        return;
    UsageTotals usage{}, turn{};
    agent_usage(ui->agent, &usage, &turn);
    int32_t tokens = agent_prompt_tokens(ui->agent);
    std::lock_guard<std::mutex> lk(ui->mutex);
    ui->turn_view.usage = usage;
    ui->turn_view.turn_usage = turn;
    ui->turn_view.prompt_tokens = tokens;
    if (todo) {
        // A failed allocation keeps the earlier text; no exception may unwind into the agent that
        // made the callback.
        try {
            ui->turn_view.todo = todo;
        } catch (...) {
        }
    }
}

// The steady clock keeps a change of the system time from shortening or stretching a wait.
std::chrono::steady_clock::time_point deadline_in(int seconds)
{
    return std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
}

} // namespace

// Adds nothing when either pointer is NULL. The loop is bounded by the argument array as well as
// by argc, and an argument without a value is sent as an empty string.
void webui_call_json(cJSON *obj, const ToolCall *call)
{
    if (!obj || !call)
        return;
    cJSON_AddStringToObject(obj, "id", call->id);
    cJSON_AddStringToObject(obj, "name", call->name);
    cJSON *args = cJSON_AddObjectToObject(obj, "args");
    for (int i = 0; args && i < call->argc && i < TOOL_MAX_ARGS; i++)
        cJSON_AddStringToObject(args, call->args[i].name, call->args[i].value ? call->args[i].value : "");
}

int webui_on_html(const char *html, size_t len, void *user)
{
    WebUi *ui = (WebUi *)user;
    if (!html || len == 0)
        return 0;
    // The fragment comes with a length, but cJSON needs a terminated string, hence the copy with
    // one extra byte.
    char *copy = (char *)malloc(len + 1);
    if (!copy)
        return 0;
    memcpy(copy, html, len);
    copy[len] = 0;
    emit_text(ui, "assistant_html", copy);
    free(copy);
    return 0;
}

void webui_on_status(const char *text, void *user)
{
    WebUi *ui = (WebUi *)user;
    cJSON *o = cJSON_CreateObject();
    if (!o)
        return;
    cJSON_AddStringToObject(o, "message", text ? text : "");
    // Must run before the block below takes the mutex: note_progress locks it itself, and a
    // std::mutex cannot be locked twice by one thread.
    note_progress(ui);
    {
        // Kept for snapshots, so that a page loaded mid-turn can say what runs.
        std::lock_guard<std::mutex> lk(ui->mutex);
        try {
            ui->turn_view.status = text ? text : "";
        } catch (...) {
        }
    }
    webui_emit(ui, "status", o);
}

void webui_on_text(const char *bytes, size_t len, void *user)
{
    WebUi *ui = (WebUi *)user;
    // The HTML stream is created by the first text of a turn. The same bytes then travel twice:
    // through the stream, which reports back to webui_on_html, and raw as assistant_delta. If
    // creation fails, the raw text still goes out and the next chunk tries again.
    if (!ui->md_stream) {
        MdHtmlStream *hs = mdhtml_stream_new(webui_on_html, ui);
        std::lock_guard<std::mutex> lk(ui->mutex);
        ui->md_stream = hs;
    }
    if (ui->md_stream && bytes && len)
        mdhtml_stream_feed(ui->md_stream, bytes, len);
    emit_joined(ui, &ui->text_carry, "assistant_delta", bytes, len);
}

void webui_on_thinking(const char *bytes, size_t len, void *user)
{
    // Thinking has its own carry, so half a character of it is never joined to reply text that
    // arrives in between.
    WebUi *ui = (WebUi *)user;
    emit_joined(ui, &ui->think_carry, "think_delta", bytes, len);
}

void webui_on_tool(const char *event, const StepCall *call, const char *detail, void *user)
{
    WebUi *ui = (WebUi *)user;
    cJSON *o = cJSON_CreateObject();
    if (!o)
        return;
    webui_call_json(o, (const ToolCall *)call);
    cJSON_AddStringToObject(o, "phase", event ? event : "");
    if (detail)
        cJSON_AddStringToObject(o, "detail", detail);
    note_progress(ui);
    webui_emit(ui, "tool", o);
}

void webui_on_todo(const char *text, void *user)
{
    WebUi *ui = (WebUi *)user;
    // NULL is turned into an empty string here because note_progress would take NULL as no change.
    note_progress(ui, text ? text : "");
    emit_text(ui, "todo", text);
}

void webui_on_tool_result(const StepCall *call, const char *text, size_t len, int exit_code, void *user)
{
    WebUi *ui = (WebUi *)user;
    cJSON *o = cJSON_CreateObject();
    if (!o)
        return;
    webui_call_json(o, (const ToolCall *)call);
    if (!text)
        len = 0;
    // Cut at a whole UTF-8 sequence so the event never carries half a character.
    size_t keep = len > WEBUI_OUT_MAX ? utf8_complete_len(text, WEBUI_OUT_MAX) : len;
    char *out = (char *)malloc(keep + 1);
    if (!out) {
        cJSON_Delete(o);
        return;
    }
    if (keep)
        memcpy(out, text, keep);
    out[keep] = 0;
    size_t clean_len = 0;
    // If sanitizing yields nothing, the unsanitized copy is sent instead.
    char *clean = utf8_sanitize(out, keep, &clean_len);
    cJSON_AddStringToObject(o, "out", clean ? clean : out);
    free(clean);
    free(out);
    // Both fields describe the original length: 40000 bytes give truncated true and bytes 40000,
    // though at most 32768 are carried. Exactly 32768 bytes go out whole with truncated false.
    cJSON_AddBoolToObject(o, "truncated", len > WEBUI_OUT_MAX);
    cJSON_AddNumberToObject(o, "bytes", (double)len);
    cJSON_AddNumberToObject(o, "exit", exit_code);
    note_progress(ui);
    webui_emit(ui, "tool_result", o);
}

// Blocks the calling turn until the permission is decided. The result stays 0 when the deadline
// passes or quit is set without an answer.
ConfirmAnswer webui_on_confirm(const char *tool, const char *detail, const char *preview, void *user)
{
    WebUi *ui = (WebUi *)user;
    uint64_t id;
    int timeout;
    {
        // The prompt is reset before its event goes out, so an answer that follows the event at
        // once is not overwritten. An answer of -1 means none has come yet.
        std::lock_guard<std::mutex> lk(ui->mutex);
        id = ++ui->prompt_counter;
        ui->perm_id = id;
        ui->perm_pending = 1;
        ui->perm_answer = -1;
        // Chosen once: with a stream open and perm_timeout 0 the wait is 600 seconds, with no
        // stream it is alone_timeout. A browser that connects later does not extend it.
        timeout = ui->subscribers ? (ui->perm_timeout > 0 ? ui->perm_timeout : WEBUI_DEFAULT_PERM_TIMEOUT)
                                  : ui->alone_timeout;
    }
    cJSON *o = cJSON_CreateObject();
    if (o) {
        cJSON_AddNumberToObject(o, "id", (double)id);
        cJSON_AddStringToObject(o, "tool", tool ? tool : "tool");
        cJSON_AddStringToObject(o, "detail", detail ? detail : "");
        cJSON_AddStringToObject(o, "preview", preview ? preview : "");
        // 10 is the length of the prefix including its trailing space.
        cJSON_AddBoolToObject(o, "sandbox", detail && strncmp(detail, "[sandbox] ", 10) == 0);
        cJSON_AddNumberToObject(o, "timeout", timeout);
    }
    webui_emit_prompt(ui, "permission", o);
    int answer = 0;
    {
        std::unique_lock<std::mutex> lk(ui->mutex);
        // A fixed end point, so wakeups meant for other waiters do not restart the time.
        auto until = deadline_in(timeout);
        for (;;) {
            // Tested before the first wait, since the answer may have arrived between the event
            // and this lock, and its notification would be missed.
            if (ui->perm_pending && ui->perm_id == id && ui->perm_answer >= 0) {
                answer = ui->perm_answer;
                break;
            }
            if (ui->quit || ui->cond.wait_until(lk, until) == std::cv_status::timeout) {
                // The lock is held again after a timeout, so an answer stored at the last moment
                // still counts.
                if (ui->perm_pending && ui->perm_id == id && ui->perm_answer >= 0)
                    answer = ui->perm_answer;
                break;
            }
        }
        ui->perm_pending = 0;
        ui->prompt_event_seq = 0;
    }
    // Sent after a timeout or quit as well, with the id of the permission event it closes.
    cJSON *d = cJSON_CreateObject();
    if (d) {
        cJSON_AddNumberToObject(d, "id", (double)id);
        cJSON_AddNumberToObject(d, "answer", answer);
        webui_emit(ui, "permission_done", d);
    }
    return (ConfirmAnswer)answer;
}

// Returns 0 with the reply in answer, or -1 on timeout, quit or any nonzero ask_state other than
// 1. It waits in the same way as webui_on_confirm.
int webui_on_ask(const char *question, const char *options, char *answer, size_t cap, void *user)
{
    WebUi *ui = (WebUi *)user;
    uint64_t id;
    int timeout;
    {
        std::lock_guard<std::mutex> lk(ui->mutex);
        ui->ask_answer[0] = 0;
        ui->ask_pending = 1;
        ui->ask_state = 0;
        id = ++ui->prompt_counter;
        ui->ask_id = id;
        timeout = ui->subscribers ? ui->ask_timeout : ui->alone_timeout;
    }
    cJSON *o = cJSON_CreateObject();
    if (o) {
        cJSON_AddNumberToObject(o, "id", (double)id);
        cJSON_AddStringToObject(o, "question", question ? question : "");
        cJSON *opts = cJSON_AddArrayToObject(o, "options");
        const char *p = options ? options : "";
        // One option per line: "yes\nno\n" gives two, as the final newline leaves p at the
        // terminator. An empty line in the middle becomes an empty option.
        while (opts && *p) {
            const char *nl = strchr(p, '\n');
            size_t n = nl ? (size_t)(nl - p) : strlen(p);
            char *line = (char *)malloc(n + 1);
            if (line) {
                memcpy(line, p, n);
                line[n] = 0;
                cJSON_AddItemToArray(opts, cJSON_CreateString(line));
                free(line);
            }
            if (!nl)
                break;
            p = nl + 1;
        }
    }
    webui_emit_prompt(ui, "ask_user", o);
    int rc = -1;
    std::unique_lock<std::mutex> lk(ui->mutex);
    auto until = deadline_in(timeout);
    for (;;) {
        if (ui->ask_pending && ui->ask_id == id && ui->ask_state != 0) {
            if (ui->ask_state == 1) {
                // Copied while the lock is held, because ask_answer is shared and the next
                // question clears it.
                if (answer && cap)
                    ftext_copy(answer, cap, ui->ask_answer);
                rc = 0;
            }
            break;
        }
        if (ui->quit || ui->cond.wait_until(lk, until) == std::cv_status::timeout) {
            if (ui->ask_pending && ui->ask_id == id && ui->ask_state == 1) {
                if (answer && cap)
                    ftext_copy(answer, cap, ui->ask_answer);
                rc = 0;
            }
            break;
        }
    }
    ui->ask_pending = 0;
    ui->prompt_event_seq = 0;
    return rc;
}

// Owns start and frees it together with its prompt.
void webui_turn_thread(WebUiTurnStart *start)
{
    WebUi *ui = start->ui;
    ui->text_carry = Utf8Carry{};
    ui->think_carry = Utf8Carry{};
    AgentCallbacks cb{};
    cb.on_status = webui_on_status;
    cb.on_text = webui_on_text;
    cb.on_tool = webui_on_tool;
    cb.on_thinking = webui_on_thinking;
    cb.on_confirm = webui_on_confirm;
    cb.on_ask = webui_on_ask;
    cb.on_todo = webui_on_todo;
    cb.on_tool_result = webui_on_tool_result;
    cb.user = ui;
    char err[512] = {0};
    int rc = agent_run_turn(ui->agent, start->prompt, &cb, err, sizeof err);
    // Drops an unfinished character so it cannot lead the next turn's text; done while
    // turn_running still keeps another turn from starting.
    ui->text_carry = Utf8Carry{};
    ui->think_carry = Utf8Carry{};
    MdHtmlStream *hs;
    {
        std::lock_guard<std::mutex> lk(ui->mutex);
        hs = ui->md_stream;
        ui->md_stream = nullptr;
        ui->turn_running = 0;
    }
    if (hs) {
        mdhtml_stream_finish(hs);
        mdhtml_stream_free(hs);
    }
    cJSON *o = cJSON_CreateObject();
    if (o) {
        cJSON_AddNumberToObject(o, "rc", rc == 0 ? 0 : -1);
        cJSON_AddStringToObject(o, "error", rc == 0 ? "" : err);
        webui_emit(ui, "turn_end", o);
    }
    // Takes session_mutex, so the WebUI mutex must not be held here.
    webui_emit_state(ui);
    free(start->prompt);
    delete start;
    // The last use of ui on this thread. Notifying under the lock means a waiter cannot see
    // turn_thread at 0 before notify_all has returned.
    std::lock_guard<std::mutex> lk(ui->mutex);
    ui->turn_thread = 0;
    ui->cond.notify_all();
}

// Returns 0 once the thread is started, or -1 with err filled. A nonzero claimed says the caller
// already holds change_running, which is why the two busy tests are skipped for it. The caller
// must hold neither mutex.
int webui_start_turn(WebUi *ui, const char *prompt, int claimed, char *err, size_t errcap, uint64_t *announced)
{
    MdHtmlStream *leftover = nullptr;
    {
        // Claimed under session_mutex too, so that a snapshot that saw no
        // turn reads the agent to its end before one starts.
        std::lock_guard<std::mutex> session(ui->session_mutex);
        std::lock_guard<std::mutex> lk(ui->mutex);
        // Shutdown waits only for the turns claimed before it set quit.
        if (ui->quit) {
            ftext_printf(err, errcap, "the WebUI is shutting down");
            return -1;
        }
        if (!claimed && ui->turn_running) {
            ftext_printf(err, errcap, "a turn is already running");
            return -1;
        }
        if (!claimed && ui->change_running) {
            ftext_printf(err, errcap, "another change is running");
            return -1;
        }
        // Built completely before any flag changes, so running out of memory here leaves the old
        // view and the claim as they were. The new view starts with an empty status.
        WebUiTurnView view{};
        if (ui->agent) {
            const char *todo = agent_todo_text(ui->agent);
            agent_usage(ui->agent, &view.usage, nullptr);
            view.prompt_tokens = agent_prompt_tokens(ui->agent);
            try {
                view.todo = todo ? todo : "";
            } catch (...) {
                ftext_printf(err, errcap, "out of memory");
                return -1;
            }
        }
        ui->turn_view = std::move(view);
        // A caller that holds the change flag hands it to the turn only when
        // the turn is under way; until then its work stays guarded.
        if (claimed)
            ui->change_running = 0;
        ui->turn_running = 1;
        leftover = ui->md_stream;
        ui->md_stream = nullptr;
    }
    mdhtml_stream_free(leftover);
    WebUiTurnStart *start = new (std::nothrow) WebUiTurnStart{ui, strdup(prompt ? prompt : "")};
    if (!start || !start->prompt) {
        if (start)
            free(start->prompt);
        delete start;
        // Undoes the claim: the caller gets its change flag back, and waiters learn that no turn
        // is running.
        std::lock_guard<std::mutex> lk(ui->mutex);
        ui->turn_running = 0;
        if (claimed)
            ui->change_running = 1;
        ui->cond.notify_all();
        ftext_printf(err, errcap, "out of memory");
        return -1;
    }
    {
        // Set before the thread exists; set later, it could overwrite the 0 of a turn that ended
        // at once.
        std::lock_guard<std::mutex> lk(ui->mutex);
        ui->turn_thread = 1;
    }
    // Announced before the thread exists, so that its last "state" (not
    // busy) can never arrive before this one.
    uint64_t seq = webui_emit_state(ui);
    if (announced)
        *announced = seq;
    try {
        // From here the thread owns start. It is detached, so its end shows only through
        // turn_thread. The constructor throws when no thread can be created, and start then still
        // belongs to this function.
        std::thread(webui_turn_thread, start).detach();
    } catch (...) {
        free(start->prompt);
        delete start;
        {
            std::lock_guard<std::mutex> lk(ui->mutex);
            ui->turn_running = 0;
            ui->turn_thread = 0;
            if (claimed)
                ui->change_running = 1;
            ui->cond.notify_all();
        }
        // The snapshot sent above showed a running turn, so a second one corrects it.
        webui_emit_state(ui);
        ftext_printf(err, errcap, "cannot start the turn thread");
        return -1;
    }
    return 0;
}

// Frees a leftover HTML stream without finishing it. The pointer is detached under the lock, so no
// other taker can free the same stream.
void webui_turn_release(WebUi *ui)
{
    if (!ui)
        return;
    MdHtmlStream *hs;
    {
        std::lock_guard<std::mutex> lk(ui->mutex);
        hs = ui->md_stream;
        ui->md_stream = nullptr;
    }
    mdhtml_stream_free(hs);
}
