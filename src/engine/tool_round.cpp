/*
 * Runs the tool calls a step has collected, then writes the step into the conversation.
 * step_run_calls walks the calls in order, sending runs of neighbouring batchable calls through
 * run_batch and the rest through step_run_single. Both paths prepare, execute and finish a call,
 * with its ToolExec carrying the gate's decision and the result between those stages. Finishing
 * moves text and images into the StepCall, updates the agent's tables and reports to callbacks and
 * metrics. step_commit reads the finished StepCalls, so it has to come last. During a parallel
 * batch, a relay brings the workers' callbacks back to the turn thread.
 */
#include "engine/tool_round.h"

#include <cjson/cJSON.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>

#include "engine/agent.h"
#include "engine/attachments.h"
#include "engine/ctl.h"
#include "engine/gate.h"
#include "engine/metrics.h"
#include "engine/prompt.h"
#include "engine/step.h"
#include "engine/transcript.h"
#include "foundation/sandbox.h"
#include "foundation/strbuf.h"
#include "foundation/text.h"
#include "foundation/thread.h"
#include "foundation/utf8.h"
#include "tools/json.h"
#include "tools/permissions.h"
#include "tools/registry.h"
#include "tools/tool_runtime.h"

namespace {

constexpr size_t SANDBOX_DETAIL_TAIL = 1500;
constexpr int FAILURE_TABLE_SIZE = AGENT_FAILURE_TABLE;

const char NOTE_RERUN[] = "[kiv: the sandbox blocked this command; the user allowed rerunning it outside the "
                          "sandbox. Output of that rerun:]\n";
const char NOTE_BLOCKED[] = "\n[kiv: blocked by the sandbox (writes are limited to the workspace and temp dir); "
                            "the user did not allow running it outside]\n";

// Looks at a call before the gate has seen it. A started call is refused because the gate has
// already taken it, and unknown or disabled tools are left to the single path.
int batchable(const Agent *a, const StepCall *c)
{
    if (c->started || c->invalid_args)
        return 0;
    const ToolDef *def = tool_find(c->call.name);
    if (!def || !tool_is_enabled(&a->config, def))
        return 0;
    // Read tools qualify by kind; another tool qualifies only if its parallel_safe hook accepts
    // this particular call, arguments included.
    return def->kind == TOOL_KIND_READ || (def->parallel_safe && def->parallel_safe(&c->call, def->user_data));
}

// While a batch runs, whatever its handlers ask of the front end (every
// callback slot, the task-list and ask_user bridges) runs on the turn
// thread: a worker posts the call and waits, and the turn thread runs posted
// calls until the batch is joined.
struct RelayJob {
    void (*run)(void *);
    // Points at the callable in the posting thread's stack frame, which stays alive because that
    // thread waits for done.
    void *arg;
    RelayJob *next;
    // Written and tested under Relay::mu.
    bool done;
};

// Lives on the turn thread's stack for one batch. mu guards the queue, joined and the done flag of
// each job. One condition variable serves both the pump and the waiting workers, so wake-ups use
// notify_all: notify_one could wake a thread whose condition is still false.
struct Relay {
    std::mutex mu;
    std::condition_variable cv;
    RelayJob *head = nullptr;
    RelayJob *tail = nullptr;
    bool joined = false;
    // Taken at construction, so a Relay must be created on the turn thread.
    std::thread::id turn_thread = std::this_thread::get_id();
    Step *step = nullptr;
    const AgentCallbacks *real = nullptr;
    AgentCallbacks proxy{};
};

template <class F>
void relay_call(void *user, F &&f)
{
    Relay *r = static_cast<Relay *>(user);
    // The turn thread runs the call directly. If it posted and waited, nobody would be left to
    // pump the queue. This is also the path taken when run_relayed runs the items itself.
    if (std::this_thread::get_id() == r->turn_thread) {
        f();
        return;
    }
    using Fn = std::remove_reference_t<F>;
    // A lambda without captures turns back into a plain function pointer; the callable itself
    // travels by address through arg, so nothing is copied to the heap.
    RelayJob job{[](void *p) { (*static_cast<Fn *>(p))(); }, &f, nullptr, false};
    std::unique_lock<std::mutex> lock(r->mu);
    (r->tail ? r->tail->next : r->head) = &job;
    r->tail = &job;
    r->cv.notify_all();
    r->cv.wait(lock, [&] { return job.done; });
}

// Runs posted calls until the batch is joined and none is left.
void relay_pump(Relay *r)
{
    std::unique_lock<std::mutex> lock(r->mu);
    for (;;) {
        r->cv.wait(lock, [&] { return r->head || r->joined; });
        RelayJob *job = r->head;
        // The wait ends with an empty queue only when joined is set. Looking at the queue first
        // means jobs still posted are served before the pump returns.
        if (!job)
            return;
        r->head = job->next;
        if (!r->head)
            r->tail = nullptr;
        // The callback runs without the lock, so other workers can post meanwhile, for instance
        // while a confirmation waits for the user.
        lock.unlock();
        job->run(job->arg);
        lock.lock();
        // Set under the lock: once it is released the worker may return and its job is gone, so
        // the job must not be touched after this point. The notification uses only the relay,
        // which outlives it.
        job->done = true;
        r->cv.notify_all();
    }
}

Relay *relay_of(void *user) { return static_cast<Relay *>(user); }

// Fills only the slots the front end has filled, so a handler that tests a slot for NULL gets the
// same answer as without the relay. Each proxy receives the Relay as its user pointer and passes
// the front end's own user pointer on.
void relay_proxy_fill(Relay *r)
{
    const AgentCallbacks *cb = r->real;
    AgentCallbacks *p = &r->proxy;
    p->user = r;
    if (!cb)
        return;
    if (cb->on_status)
        p->on_status = [](const char *text, void *u) {
            relay_call(u, [&] { relay_of(u)->real->on_status(text, relay_of(u)->real->user); });
        };
    if (cb->on_text)
        p->on_text = [](const char *bytes, size_t len, void *u) {
            relay_call(u, [&] { relay_of(u)->real->on_text(bytes, len, relay_of(u)->real->user); });
        };
    if (cb->on_tool)
        p->on_tool = [](const char *event, const StepCall *call, const char *detail, void *u) {
            relay_call(u, [&] { relay_of(u)->real->on_tool(event, call, detail, relay_of(u)->real->user); });
        };
    if (cb->on_thinking)
        p->on_thinking = [](const char *bytes, size_t len, void *u) {
            relay_call(u, [&] { relay_of(u)->real->on_thinking(bytes, len, relay_of(u)->real->user); });
        };
    if (cb->on_confirm)
        p->on_confirm = [](const char *tool, const char *detail, const char *preview, void *u) {
            // Captured by reference, so the turn thread writes the answer into the waiting
            // worker's frame, and the worker reads it after relay_call returns.
            ConfirmAnswer a = CONFIRM_DENY;
            relay_call(u, [&] { a = relay_of(u)->real->on_confirm(tool, detail, preview, relay_of(u)->real->user); });
            return a;
        };
    if (cb->on_ask)
        p->on_ask = [](const char *question, const char *options, char *answer, size_t cap, void *u) {
            int rc = -1;
            relay_call(u, [&] {
                rc = relay_of(u)->real->on_ask(question, options, answer, cap, relay_of(u)->real->user);
            });
            return rc;
        };
    if (cb->on_todo)
        p->on_todo = [](const char *text, void *u) {
            relay_call(u, [&] { relay_of(u)->real->on_todo(text, relay_of(u)->real->user); });
        };
    if (cb->on_tool_result)
        p->on_tool_result = [](const StepCall *call, const char *text, size_t len, int exit_code, void *u) {
            relay_call(u, [&] {
                relay_of(u)->real->on_tool_result(call, text, len, exit_code, relay_of(u)->real->user);
            });
        };
}

void relay_todo(const char *text, void *u)
{
    relay_call(u, [&] { agent_todo_bridge(text, relay_of(u)->step); });
}

int relay_ask(const char *question, const char *options, char *answer, size_t cap, void *u)
{
    int rc = -1;
    relay_call(u, [&] { rc = agent_ask_bridge(question, options, answer, cap, relay_of(u)->step); });
    return rc;
}

// Runs the batch's items on their threads while the turn thread serves the
// relay. A call whose own thread cannot start runs on the joining thread, not
// here: the turn thread must stay free for the others' callbacks (a worker
// may hold a lock while it waits for one). Without a thread to join them the
// items run here one by one.
void run_relayed(Step *step, void **items, int n)
{
    Relay relay;
    relay.step = step;
    relay.real = step->callbacks;
    relay_proxy_fill(&relay);
    for (int i = 0; i < n; i++) {
        ToolEnv *env = &static_cast<ToolWork *>(items[i])->exec->env;
        env->callbacks = &relay.proxy;
        // Bridges are replaced only where the gate placed one, so a tool without a task list or
        // questions still sees NULL.
        if (env->todo) {
            env->todo = relay_todo;
            env->todo_data = &relay;
        }
        if (env->ask) {
            env->ask = relay_ask;
            env->ask_data = &relay;
        }
    }
    std::thread joiner;
    try {
        joiner = std::thread([&] {
            plat_run_parallel(agent_exec_thread, items, n);
            // joined changes under the lock so the pump cannot miss the wake-up between testing
            // its condition and going to sleep.
            std::lock_guard<std::mutex> lock(relay.mu);
            relay.joined = true;
            relay.cv.notify_all();
        });
    } catch (const std::exception &) {
    }
    if (joiner.joinable()) {
        // Pumping comes before join. Joining first would block the turn thread while a worker
        // waits for it to run a callback, and neither would go on.
        relay_pump(&relay);
        joiner.join();
    } else {
        // On this thread relay_call takes its direct path, so the proxies installed above work
        // without a pump.
        for (int i = 0; i < n; i++)
            agent_exec_thread(items[i]);
    }
    // The finishing step sees the environment the gate made.
    for (int i = 0; i < n; i++) {
        ToolEnv *env = &static_cast<ToolWork *>(items[i])->exec->env;
        // The relay ends with this function, so no environment may keep pointing at it. Finishing
        // can use the environment again, when a blocked command is rerun outside the sandbox.
        env->callbacks = step->callbacks;
        if (env->todo) {
            env->todo = agent_todo_bridge;
            env->todo_data = step;
        }
        if (env->ask) {
            env->ask = agent_ask_bridge;
            env->ask_data = step;
        }
    }
}

// Needs count to be at most TOOL_BATCH_MAX, the size of the local arrays. Gating and finishing
// both happen on the calling thread in call order; only the execution in between is parallel, so
// results are reported in call order however the tools end.
void run_batch(Step *step, int first, int count, int *cancel)
{
    ToolExec execs[TOOL_BATCH_MAX];
    ToolWork works[TOOL_BATCH_MAX];
    void *items[TOOL_BATCH_MAX];
    int n = 0;
    for (int i = 0; i < count; i++) {
        StepCall *c = &step->calls[first + i];
        step_prepare_call(step, c, &execs[i]);
        // Only ready calls get a work item, yet every call is finished below. With four calls of
        // which the gate stops one, three items run and four calls are finished.
        if (execs[i].ready) {
            works[n] = ToolWork{&execs[i], c, cancel};
            items[n] = &works[n];
            n++;
        }
    }
    if (n >= 2) {
        step_status(step, "running reads in parallel");
        run_relayed(step, items, n);
    } else {
        plat_run_parallel(agent_exec_thread, items, n);
    }
    for (int i = 0; i < count; i++)
        step_finish_call(step, &step->calls[first + i], &execs[i]);
}

// The failure count of this call in the turn after counting this failure.
uint32_t count_failure(Agent *a, uint64_t fp)
{
    for (int i = 0; i < a->failure_count; i++)
        if (a->failure_table[i].fingerprint == fp)
            return ++a->failure_table[i].failures;
    // With the table full, the new entry overwrites slot fp % FAILURE_TABLE_SIZE. The call that
    // was there loses its count and starts again from 1 if it fails later.
    AgentFailedCall entry{fp, 1};
    if (a->failure_count < FAILURE_TABLE_SIZE)
        a->failure_table[a->failure_count++] = entry;
    else
        a->failure_table[fp % FAILURE_TABLE_SIZE] = entry;
    return 1;
}

// Appends without looking for an earlier entry, so one fingerprint can be present several times
// with different counters. Once the table is full, the fingerprint picks the slot to overwrite.
void remember(AgentSeenCall *table, int32_t *count, int size, uint64_t fp, uint32_t counter)
{
    AgentSeenCall entry{fp, counter};
    if (*count < size)
        table[(*count)++] = entry;
    else
        table[fp % static_cast<uint64_t>(size)] = entry;
}

// Asks whether a command the sandbox blocked may run outside it; 1 when it
// ran again (the result replaced), 0 when the blocked note was added.
int offer_rerun(Step *step, StepCall *call, ToolExec *exec, StrBuf *out)
{
    Agent *a = step->agent;
    ToolResult *r = &exec->result;
    const AgentCallbacks *cb = step->callbacks;
    // No question is asked once the turn is cancelled or when the front end cannot confirm; the
    // output then just gets the blocked note.
    if (cb && cb->on_confirm && !__atomic_load_n(&a->cancel, __ATOMIC_SEQ_CST)) {
        step_status(step, "blocked by the sandbox");
        // Shows the end of the output: for 4000 bytes it starts at 2500. The loop then moves past
        // UTF-8 continuation bytes so the text does not begin inside a character.
        size_t from = r->len > SANDBOX_DETAIL_TAIL ? r->len - SANDBOX_DETAIL_TAIL : 0;
        while (from < r->len && (static_cast<unsigned char>(r->text[from]) & 0xC0) == 0x80)
            from++;
        StrBuf detail{};
        sb_append_str(&detail, "[sandbox] ");
        sb_append(&detail, r->text + from, r->len - from);
        ConfirmAnswer ans = cb->on_confirm(call->call.name, detail.data ? detail.data : "[sandbox] ",
                                           exec->command, cb->user);
        sb_free(&detail);
        if (ans != CONFIRM_DENY) {
            // Every answer but a denial is passed to the gate, together with the command, before
            // the rerun.
            gate_remember_answer(a, call->call.name, exec->command, ans);
            step_status(step, "rerunning outside the sandbox");
            // The blocked run's result is released first because the rerun writes into the same
            // ToolResult.
            tool_result_free(r);
            exec->env.sandbox = SHELL_SANDBOX_NONE;
            if (tool_execute(&exec->env, &call->call, r) != 0 && !r->text)
                tool_result_set(r, "error: the tool failed to produce a result", 1);
            sb_append_str(out, NOTE_RERUN);
            sb_append(out, r->text ? r->text : "", r->text ? r->len : 0);
            return 1;
        }
    }
    sb_append(out, r->text, r->len);
    sb_append_str(out, NOTE_BLOCKED);
    return 0;
}

// Gate-passed call: notes, cap, tables; the text moves into the call.
void finish_ran(Step *step, StepCall *call, ToolExec *exec)
{
    Agent *a = step->agent;
    ToolResult *r = &exec->result;
    // A result without text becomes an error text, keeping a nonzero error code the tool has set
    // and using 1 otherwise.
    if (!r->text)
        tool_result_set(r, "error: the tool failed to produce a result", r->is_error ? r->is_error : 1);
    StrBuf out{};
    // A rerun is offered only for a shell command that ran in the workspace sandbox and whose
    // output and exit code look like a sandbox denial.
    if (exec->env.sandbox == SHELL_SANDBOX_WORKSPACE && exec->command &&
        sandbox_output_denied(r->text, r->len, r->is_error))
        offer_rerun(step, call, exec, &out);
    else
        sb_append(&out, r->text ? r->text : "", r->text ? r->len : 0);
    // Read after the possible rerun, so a command that succeeds outside the sandbox counts as a
    // success in all that follows.
    int exit_code = r->is_error;
    if (exit_code != 0)
        gate_forget_unchanged(step, call, exec);

    if (exec->env.full_profile && exit_code != 0) {
        // The first failure of a call returns 1 and adds nothing; from the second on the model is
        // told the count and to change approach.
        uint32_t n = count_failure(a, exec->fingerprint);
        if (n >= 2)
            sb_appendf(&out,
                       "\n[kiv: this exact call has now failed %u times in this turn. Do not repeat it: read the "
                       "error, inspect the code, and change approach.]",
                       n);
    }
    if (out.len > TOOL_RESULT_MAX) {
        // The full size is saved before the length is cut, for the marker. utf8_complete_len keeps
        // the cut on a character boundary, and the marker is added after it, so the stored result
        // can be slightly longer than TOOL_RESULT_MAX.
        uint64_t total = out.len;
        size_t keep = utf8_complete_len(out.data, TOOL_RESULT_MAX);
        out.len = keep;
        out.data[keep] = '\0';
        sb_appendf(&out, "\n...(truncated, %zu bytes total)", static_cast<size_t>(total));
    }
    free(call->result);
    // The length is taken before sb_detach hands the buffer over; if that yields no text, the
    // length goes back to 0 so the two agree.
    call->result_len = out.len;
    call->result = sb_detach(&out);
    if (!call->result)
        call->result_len = 0;
    call->exit = exit_code;
    image_list_free(call->atts);
    // Ownership of the images moves to the call. Clearing the result's fields keeps the later
    // tool_result_free from freeing them a second time.
    call->atts = r->atts;
    call->att_count = r->att_count;
    r->atts = nullptr;
    r->att_count = 0;

    // Counted before the call is remembered, so a write is stored with the counter that includes
    // its own change: at 4, a successful write raises it to 5 and is stored with 5. The counter
    // rises even when the call failed.
    if (exec->changes_files)
        a->change_counter++;
    if (exec->def && exit_code == 0) {
        if (exec->def->kind == TOOL_KIND_WRITE)
            remember(a->edit_table, &a->edit_count, AGENT_EDIT_TABLE, exec->fingerprint, a->change_counter);
        else if (exec->def->kind == TOOL_KIND_READ)
            remember(a->read_table, &a->read_count, AGENT_READ_TABLE, exec->fingerprint, a->change_counter);
    }
}

void write_call_metrics(const Step *step, const StepCall *call)
{
    const Agent *a = step->agent;
    if (!a->metrics)
        return;
    MetricsCall m;
    memset(&m, 0, sizeof m);
    m.turn = a->turn_counter;
    m.step = step->step;
    m.protocol = step->protocol;
    m.origin = call->origin ? call->origin : "native";
    m.id = call->call.id;
    m.name = call->call.name;
    m.t_call_open = call->t_call_open;
    m.t_call_ready = call->t_call_ready;
    m.t_exec_start = call->t_exec_start;
    m.t_exec_end = call->t_exec_end;
    m.exit = call->exit;
    m.bytes_out = call->result_len;
    m.status = call_status_name(call->status);
    metrics_write(a->metrics, metrics_call_record(&m));
}

// The arguments of a text-protocol call as a JSON object of strings.
char *args_object(const ToolCall *call)
{
    JsonPtr obj(cJSON_CreateObject());
    if (!obj)
        return nullptr;
    // Values all become JSON strings, whatever they look like: a count of 3 is written as "3". A
    // missing value becomes an empty string.
    for (int i = 0; i < call->argc && i < TOOL_MAX_ARGS; i++)
        cJSON_AddStringToObject(obj.get(), call->args[i].name, call->args[i].value ? call->args[i].value : "");
    return cJSON_PrintUnformatted(obj.get());
}

char *native_tool_calls(const Step *step)
{
    JsonPtr arr(cJSON_CreateArray());
    if (!arr)
        return nullptr;
    for (int i = 0; i < step->call_count; i++) {
        const StepCall *c = &step->calls[i];
        cJSON *item = cJSON_CreateObject();
        if (!item)
            return nullptr;
        // Attached before it is filled, so the array's owner frees it on an early return.
        cJSON_AddItemToArray(arr.get(), item);
        cJSON_AddStringToObject(item, "id", c->call.id);
        cJSON_AddStringToObject(item, "type", "function");
        cJSON *fn = cJSON_AddObjectToObject(item, "function");
        if (!fn)
            return nullptr;
        cJSON_AddStringToObject(fn, "name", c->call.name);
        // Native calls carry their own arguments text; an object is built only for calls without
        // it, and "{}" stands in if that fails.
        char *made = c->raw_args ? nullptr : args_object(&c->call);
        cJSON_AddStringToObject(fn, "arguments", c->raw_args ? c->raw_args : made ? made : "{}");
        free(made);
    }
    return cJSON_PrintUnformatted(arr.get());
}

} // namespace

int step_append_assistant(Agent *agent, const char *content, const char *tool_calls, const char *reasoning, char *meta)
{
    return agent_append_message(agent, MSG_ROLE_ASSISTANT, content, nullptr, nullptr, tool_calls, meta, nullptr, 0, 0,
                                reasoning);
}

// Returns heap text which the callers here hand to the append functions without freeing it. kind
// is placed in the JSON unescaped, so it has to be a plain word such as "tool_result".
char *step_meta(const char *kind, uint32_t protocol)
{
    char buf[128];
    if (kind)
        snprintf(buf, sizeof buf, "{\"kind\":\"%s\",\"protocol\":\"%s\"}", kind, agent_protocol_name(protocol));
    else
        snprintf(buf, sizeof buf, "{\"protocol\":\"%s\"}", agent_protocol_name(protocol));
    return strdup(buf);
}

void agent_exec_thread(void *item)
{
    ToolWork *w = static_cast<ToolWork *>(item);
    if (!w || !w->exec || !w->call)
        return;
    // Set on the thread that runs the item, before the tool starts. The return value of
    // tool_execute is not used; finishing judges the call by the text and error code in the
    // result.
    plat_set_cancel_flag(w->cancel);
    tool_execute(&w->exec->env, &w->call->call, &w->exec->result);
}

void step_run_single(Step *step, StepCall *call)
{
    if (!step || !call || call->started)
        return;
    ToolExec exec;
    step_prepare_call(step, call, &exec);
    if (exec.ready)
        tool_execute(&exec.env, &call->call, &exec.result);
    step_finish_call(step, call, &exec);
}

void step_run_calls(Step *step, int *cancel)
{
    if (!step || !step->agent)
        return;
    int minimal = step->agent->config.tool_profile == TOOL_PROFILE_MINIMAL;
    for (int i = 0; i < step->call_count; i++) {
        StepCall *c = &step->calls[i];
        // Calls already taken by the gate, such as those run inside the stream, are not run again.
        if (c->started)
            continue;
        if (!minimal) {
            int n = 0;
            // The run ends at the first call that cannot be batched, so a read never overtakes an
            // earlier write. For read, read, write, read, the first two form a batch, and the
            // write and the last read run singly.
            while (i + n < step->call_count && n < TOOL_BATCH_MAX && batchable(step->agent, &step->calls[i + n]))
                n++;
            if (n >= 2) {
                run_batch(step, i, n, cancel);
                // The loop's own increment steps over the last call of the batch.
                i += n - 1;
                continue;
            }
        }
        step_run_single(step, c);
    }
}

void step_finish_call(Step *step, StepCall *call, ToolExec *exec)
{
    if (!step || !step->agent || !call || !exec)
        return;
    // A call the gate did not pass keeps the status, exit code and result it already has.
    if (exec->ready)
        finish_ran(step, call, exec);
    tool_result_free(&exec->result);

    // Stamped before the callbacks and the metrics record so both see it. For a blocked command
    // the time includes the question to the user and the rerun.
    call->t_exec_end = step_now(step);
    const AgentCallbacks *cb = step->callbacks;
    if (cb && cb->on_tool_result)
        cb->on_tool_result(call, call->result ? call->result : "", call->result_len, call->exit, cb->user);
    // A denied call gets no "done" event, though its result callback and metrics record are still
    // produced.
    if (call->status != CALL_DENIED) {
        char detail[128];
        snprintf(detail, sizeof detail, "%sexit=%d bytes=%zu",
                 call->status == CALL_DUP ? "skipped duplicate \xC2\xB7 " : "", call->exit,
                 static_cast<size_t>(call->result_len));
        step_tool_event(step, "done", call, detail);
    }
    write_call_metrics(step, call);
}

// Appends the assistant message first, then one result per call in call order. A failed append
// does not stop the rest; it only turns the return value into -1.
int step_commit(Step *step)
{
    if (!step || !step->agent)
        return -1;
    Agent *a = step->agent;
    uint32_t proto = step->protocol;
    const char *reasoning = step->reasoning.len ? step->reasoning.data : nullptr;
    int rc = 0;
    if (!agent_protocol_is_text(proto)) {
        char *calls = native_tool_calls(step);
        // The assistant message must carry the calls that the tool messages below answer by id;
        // without any call the list is "[]".
        if (step_append_assistant(a, skip_spaces(step->visible.data), calls ? calls : "[]", reasoning,
                             step_meta(nullptr, proto)) != 0)
            rc = -1;
        free(calls);
        for (int i = 0; i < step->call_count; i++) {
            const StepCall *c = &step->calls[i];
            StrBuf body{};
            sb_appendf(&body, "[tool %s id=%s exit=%d]\n", c->call.name, c->call.id, c->exit);
            sb_append(&body, c->result ? c->result : "", c->result ? c->result_len : 0);
            if (agent_append_message(a, MSG_ROLE_TOOL, body.data ? body.data : "", c->call.id, c->call.name,
                                     nullptr, step_meta(nullptr, proto), c->atts,
                                     static_cast<int>(c->att_count), 0, nullptr) != 0)
                rc = -1;
            sb_free(&body);
        }
        return rc;
    }
    // For text protocols the model's raw text is stored, calls included. When the stream was
    // stopped early, whatever arrived after the last call is dropped: with 500 bytes received and
    // the last call ending at 420, 420 are kept.
    uint64_t keep = step->raw.len;
    if (step->stop && step->raw_at_last_call < keep)
        keep = step->raw_at_last_call;
    std::string_view raw(step->raw.data ? step->raw.data : "", keep);
    char *content = strndup(raw.data(), raw.size());
    if (step_append_assistant(a, content ? content : "", nullptr, reasoning, step_meta(nullptr, proto)) != 0)
        rc = -1;
    free(content);
    for (int i = 0; i < step->call_count; i++) {
        const StepCall *c = &step->calls[i];
        // Text protocols get each result as a framed user message, limited by tool_out_cap. Unlike
        // the native branch, no images are attached here.
        char *frame = ctl_result_frame(c->call.id, c->exit, c->result ? c->result : "",
                                       c->result ? c->result_len : 0, a->config.tool_out_cap);
        if (agent_append_message(a, MSG_ROLE_USER, frame ? frame : "", c->call.id, c->call.name, nullptr,
                                 step_meta("tool_result", proto), nullptr, 0, 0, nullptr) != 0)
            rc = -1;
        free(frame);
    }
    return rc;
}
