#include "engine/step.h"

#include <cjson/cJSON.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "engine/agent.h"
#include "engine/attachments.h"
#include "engine/ctl.h"
#include "foundation/fixed_text.h"
#include "engine/llm.h"
#include "engine/metrics.h"
#include "engine/models.h"
#include "engine/pricing.h"
#include "engine/tool_round.h"
#include "engine/xml_calls.h"
#include "foundation/thread.h"
#include "tools/tool_runtime.h"

namespace {

// Both tags have '<' only as their first byte. The splitter relies on this: after a broken match,
// only the byte that broke it can start a new one.
const char THINK_OPEN[] = "<think>";
const char THINK_CLOSE[] = "</think>";

// Reasoning is stored only for a model that takes it back in later requests; otherwise just the
// on_thinking callback sees it.
int keeps_reasoning(const Step *s)
{
    return s->agent && s->agent->caps.reasoning_passback;
}

// Text released by the think splitter goes to the answer or to the reasoning.
void splitter_emit(Step *s, const char *bytes, size_t n)
{
    if (!n || s->too_large)
        return;
    // Answer and reasoning are counted apart, each against the full LLM_MAX_REPLY. A piece that
    // would cross the limit is dropped whole.
    uint64_t *count = s->in_reasoning ? &s->reasoning_bytes : &s->answer_bytes;
    if (*count + n > LLM_MAX_REPLY) {
        // Nothing past the cap is kept; the stream ends here.
        s->too_large = 1;
        s->stop = 1;
        return;
    }
    *count += n;
    if (!s->in_reasoning) {
        step_feed_text(s, bytes, n);
        return;
    }
    if (keeps_reasoning(s))
        sb_append(&s->reasoning, bytes, n);
    if (s->callbacks && s->callbacks->on_thinking)
        s->callbacks->on_thinking(bytes, n, s->callbacks->user);
}

// Adds a zeroed call at the end of the array, whose capacity goes 4, 8, 16 and so on. Growing may
// move the array, so a StepCall pointer must not be kept across another append. When memory runs
// out the old array stays as it was.
StepCall *append_call(Step *s)
{
    if (s->call_count >= 0 && static_cast<uint32_t>(s->call_count) >= s->call_cap) {
        uint32_t cap = s->call_cap ? s->call_cap * 2 : 4;
        void *p = realloc(s->calls, sizeof(StepCall) * cap);
        if (!p)
            return nullptr;
        s->calls = static_cast<StepCall *>(p);
        s->call_cap = cap;
    }
    StepCall *c = &s->calls[s->call_count++];
    memset(c, 0, sizeof *c);
    // -1 marks a time not yet taken, since 0 would be a real time at the start of the step.
    c->t_call_open = c->t_call_ready = c->t_exec_start = c->t_exec_end = -1;
    return c;
}

// A reply may carry at most LLM_MAX_TOOL_CALLS calls; the first one past
// that ends the stream and is dropped with all that follow.
bool call_room(Step *s)
{
    if (s->call_count < LLM_MAX_TOOL_CALLS)
        return true;
    s->too_many_calls = 1;
    s->stop = 1;
    return false;
}

// Under these protocols a call runs as soon as it is complete, while the reply may still be
// streaming. Under the others it is only collected here.
int runs_inside_stream(uint32_t protocol)
{
    return protocol == PROTO_NATIVE_INC || protocol == PROTO_CTL || protocol == PROTO_CTL_HEREDOC;
}

// on_tool for a call the parser is still building: a StepCall head holding
// the parser's call record (borrowed for the callback).
void tool_event_for_parsed(const Step *s, const char *event, const ToolCall *parsed)
{
    if (!s->callbacks || !s->callbacks->on_tool || !parsed)
        return;
    StepCall tmp;
    memset(&tmp, 0, sizeof tmp);
    // A shallow copy: the argument values still belong to the parser, so nothing is freed here and
    // the callback must not keep them.
    tmp.call = *parsed;
    tmp.t_call_open = tmp.t_call_ready = tmp.t_exec_start = tmp.t_exec_end = -1;
    s->callbacks->on_tool(event, &tmp, nullptr, s->callbacks->user);
}

void text_event(Step *s, const CtlEvent *ev)
{
    if (s->stop || !ev->data || !ev->len)
        return;
    sb_append(&s->visible, ev->data, ev->len);
    if (s->callbacks && s->callbacks->on_text)
        s->callbacks->on_text(ev->data, ev->len, s->callbacks->user);
}

// A later error replaces the text of an earlier one.
void parse_error_event(Step *s, const CtlEvent *ev, const char *fallback)
{
    s->parse_error = 1;
    ftext_copy(s->parse_error_text, sizeof s->parse_error_text,
               ev->message && *ev->message ? ev->message : fallback);
}

void add_usage(UsageTotals *u, const StepStats *st, double cost, const ModelPrice *price, int priced)
{
    // price is filled in only when priced is set, so it must not be read otherwise.
    const char *currency = priced ? price->currency : "";
    if (u->calls == 0) {
        u->cost_known = 1;
        ftext_copy(u->currency, sizeof u->currency, currency);
    }
    u->calls += 1;
    u->prompt += st->prompt_tokens;
    u->cached += st->cached_tokens;
    u->cache_miss += st->cache_miss_tokens;
    u->cache_write += st->cache_write_tokens;
    u->completion += st->completion_tokens;
    if (cost < 0 || strcmp(u->currency, currency) != 0)
        u->cost_known = 0;
    else
        u->cost += cost;
}

} // namespace

const char *call_status_name(uint32_t status)
{
    switch (status) {
    case CALL_DENIED:
        return "denied";
    case CALL_DUP:
        return "dup";
    case CALL_UNKNOWN:
        return "unknown";
    case CALL_INVALID_ARGS:
        return "invalid_args";
    default:
        return "ok";
    }
}

void step_status(const Step *step, const char *text)
{
    if (step && step->callbacks && step->callbacks->on_status)
        step->callbacks->on_status(text, step->callbacks->user);
}

void step_tool_event(const Step *step, const char *event, const StepCall *call, const char *detail)
{
    if (step && step->callbacks && step->callbacks->on_tool)
        step->callbacks->on_tool(event, call, detail, step->callbacks->user);
}

// Milliseconds since the step began; without a step, the plain clock value.
double step_now(const Step *step)
{
    return plat_now_ms() - (step ? step->t_start : 0);
}

// Splits the stream at the think tags, which may be cut anywhere between chunks. With "a<thi" and
// then "nk>b", the first chunk emits "a" and holds "<thi"; the second completes the tag, turns
// reasoning on and emits "b" as reasoning. The tags themselves are never passed on.
void step_on_stream_text(const char *bytes, size_t len, void *user)
{
    Step *s = static_cast<Step *>(user);
    if (!s || !bytes)
        return;
    s->bytes_in += len;
    size_t run = 0;   // start of the bytes passed on unchanged
    for (size_t i = 0; i < len; i++) {
        char c = bytes[i];
        if (s->held_len) {
            // Only the tag that would change the state is looked for, so "<think>" inside
            // reasoning is ordinary text.
            const char *tag = s->in_reasoning ? THINK_CLOSE : THINK_OPEN;
            size_t tag_len = strlen(tag);
            if (c == tag[s->held_len]) {
                s->held[s->held_len++] = c;
                if (s->held_len == tag_len) {
                    s->held_len = 0;
                    s->in_reasoning = !s->in_reasoning;
                }
                run = i + 1;
                continue;
            }
            // The match broke: the held bytes go where text goes now.
            char tmp[STEP_HELD_MAX];
            size_t n = s->held_len;
            memcpy(tmp, s->held, n);
            s->held_len = 0;
            splitter_emit(s, tmp, n);
            run = i;
        }
        // The byte that broke a match is examined again here. In "<<think>" the first '<' is
        // released as text and the second starts a new match.
        if (c == '<') {
            splitter_emit(s, bytes + run, i - run);
            s->held[0] = '<';
            s->held_len = 1;
            run = i + 1;
        }
    }
    if (!s->held_len && run < len)
        splitter_emit(s, bytes + run, len - run);
}

// Cuts the text after each newline or '>' and feeds it piece by piece, so "a>b\nc" goes in as
// "a>", "b\n" and "c". A stop raised by an event in one piece then keeps the next from being read,
// even within the same chunk.
void step_feed_text(Step *step, const char *bytes, size_t len)
{
    if (!step || !bytes)
        return;
    size_t start = 0;
    while (start < len) {
        size_t end = start;
        while (end < len && bytes[end] != '\n' && bytes[end] != '>')
            end++;
        if (end < len)
            end++;
        if (step->stop)
            return;
        // Stored before the parser sees it, so that when a call completes, raw already includes
        // the piece that ended it.
        sb_append(&step->raw, bytes + start, end - start);
        if (step->ctl)
            ctl_parser_feed(step->ctl, bytes + start, end - start);
        else if (step->xml)
            xmlcall_feed(step->xml, bytes + start, end - start);
        start = end;
    }
}

// Hands on a tag start that was never completed, such as "<th" before a tool call, as answer text.
// Inside reasoning the held bytes are left alone.
void step_release_held(Step *step)
{
    if (!step || step->in_reasoning || !step->held_len)
        return;
    char tmp[STEP_HELD_MAX];
    size_t n = step->held_len;
    memcpy(tmp, step->held, n);
    step->held_len = 0;
    step_feed_text(step, tmp, n);
}

void step_on_tool_open(int index, const char *id, const char *name, void *user)
{
    Step *s = static_cast<Step *>(user);
    if (!s)
        return;
    // The text before the call is closed off first: held bytes are fed and the XML parser is
    // finished before "open" is reported.
    step_release_held(s);
    if (s->xml)
        xmlcall_finish(s->xml);
    // Kept by index because the StepCall does not exist until step_on_native_call, which looks the
    // time up by the call's position.
    if (index >= 0 && index < STEP_OPEN_TIMES)
        s->open_times[index] = step_now(s);
    if (s->callbacks && s->callbacks->on_tool) {
        StepCall tmp;
        memset(&tmp, 0, sizeof tmp);
        ftext_copy(tmp.call.id, sizeof tmp.call.id, id);
        ftext_copy(tmp.call.name, sizeof tmp.call.name, name);
        tmp.t_call_open = tmp.t_call_ready = tmp.t_exec_start = tmp.t_exec_end = -1;
        s->callbacks->on_tool("open", &tmp, nullptr, s->callbacks->user);
    }
}

void step_on_native_call(const char *id, const char *name, const char *args, void *user)
{
    Step *s = static_cast<Step *>(user);
    // call_room comes last because it sets flags: a call without a name, or one in the final pass,
    // is ignored without ending the stream.
    if (!s || !name || !*name || s->final_pass || !call_room(s))
        return;
    StepCall *c = append_call(s);
    if (!c)
        return;
    s->native_calls += 1;
    int pos = s->native_calls - 1;
    // A call with unreadable arguments is kept and marked, and its raw_args become "{}".
    if (tool_call_from_json(&c->call, id, name, args) != 0)
        c->invalid_args = 1;
    // A call without an id gets one from the step and its number: the first native call of step 2
    // is "call_2_1".
    if (!c->call.id[0])
        snprintf(c->call.id, sizeof c->call.id, "call_%d_%d", s->step, s->native_calls);
    // No arguments at all are the empty object: strict providers refuse "".
    c->raw_args = strdup(args && *args && !c->invalid_args ? args : "{}");
    c->origin = "native";
    double now = step_now(s);
    // A position without a recorded open time uses the present time for both open and ready.
    c->t_call_open = (pos < STEP_OPEN_TIMES && s->open_times[pos] > 0) ? s->open_times[pos] : now;
    c->t_call_ready = now;
    step_tool_event(s, "ready", c, nullptr);
    if (s->protocol == PROTO_NATIVE_INC && !c->started)
        step_run_single(s, c);
}

// Stores a call parsed from the reply's text. The parser owns its record, so names are copied and
// each argument value gets its own block, which step_call_free releases later.
void step_add_text_call(Step *step, const ToolCall *parsed, const char *origin)
{
    if (!step || !parsed || !call_room(step))
        return;
    StepCall *c = append_call(step);
    if (!c)
        return;
    ftext_copy(c->call.id, sizeof c->call.id, parsed->id);
    ftext_copy(c->call.name, sizeof c->call.name, parsed->name);
    int argc = parsed->argc < TOOL_MAX_ARGS ? parsed->argc : TOOL_MAX_ARGS;
    for (int i = 0; i < argc; i++) {
        const ToolArg *a = &parsed->args[i];
        // A null value is stored as an empty string, so a stored value is never null.
        size_t n = a->value ? static_cast<size_t>(a->len) : 0;
        char *v = static_cast<char *>(malloc(n + 1));
        if (!v)
            continue;
        if (n)
            memcpy(v, a->value, n);
        v[n] = '\0';
        ToolArg *dst = &c->call.args[c->call.argc++];
        ftext_copy(dst->name, sizeof dst->name, a->name);
        dst->value = v;
        dst->len = n;
    }
    // The count already includes this call, so the third call of the step gets "c3" from ctl or
    // "x3" from XML.
    if (!c->call.id[0])
        snprintf(c->call.id, sizeof c->call.id, "%c%d", origin && *origin ? origin[0] : 'c', step->call_count);
    // Only the pointer is kept, so origin must outlive the call; the callers here pass string
    // literals.
    c->origin = origin;
    double now = step_now(step);
    int ctl = step->protocol == PROTO_CTL || step->protocol == PROTO_CTL_HEREDOC;
    c->t_call_open = ctl ? step->last_call_open : now;
    c->t_call_ready = now;
    step_tool_event(step, "ready", c, nullptr);
    step->call_completed = 1;
    // Marks how much of raw had arrived when the last call was complete. call_completed lets
    // step_on_ctl_event end the reply at the first real text after it.
    step->raw_at_last_call = step->raw.len;
    if (runs_inside_stream(step->protocol) && !c->started)
        step_run_single(step, c);
}

void step_on_ctl_event(const CtlEvent *ev, void *user)
{
    Step *s = static_cast<Step *>(user);
    if (!s || !ev)
        return;
    switch (ev->type) {
    case CTL_EV_CALL:
        s->last_call_open = step_now(s);
        if (!s->stop)
            tool_event_for_parsed(s, "open", ev->call);
        break;
    case CTL_EV_ARG:
        if (!s->stop)
            tool_event_for_parsed(s, "arg", ev->call);
        break;
    case CTL_EV_END:
        if (s->stop)
            break;
        // In the final pass a call is not stored; it just ends the reply.
        if (s->final_pass)
            s->stop = 1;
        else
            step_add_text_call(s, ev->call, "ctl");
        break;
    case CTL_EV_TEXT:
        // Blanks after a call still pass as text, so another call may follow on a later line.
        if (s->call_completed && ev->data) {
            for (size_t i = 0; i < ev->len; i++) {
                char c = ev->data[i];
                if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
                    // The reply ends at its last call; nothing after it is read.
                    s->stop = 1;
                    return;
                }
            }
        }
        text_event(s, ev);
        break;
    case CTL_EV_ERROR:
        parse_error_event(s, ev, "ctl");
        break;
    default:
        break;
    }
}

void step_on_xml_event(const CtlEvent *ev, void *user)
{
    Step *s = static_cast<Step *>(user);
    if (!s || !ev)
        return;
    switch (ev->type) {
    case CTL_EV_CALL:
        tool_event_for_parsed(s, "open", ev->call);
        break;
    case CTL_EV_ARG:
        tool_event_for_parsed(s, "arg", ev->call);
        break;
    case CTL_EV_END:
        if (s->stop)
            break;
        // Under a native protocol a call written as XML counts only while no native call has been
        // accepted.
        if (!agent_protocol_is_text(s->protocol) && s->native_calls > 0)
            break;
        if (s->final_pass)
            s->stop = 1;
        else
            step_add_text_call(s, ev->call, "xml");
        break;
    case CTL_EV_TEXT:
        text_event(s, ev);
        break;
    case CTL_EV_ERROR:
        parse_error_event(s, ev, "xml");
        break;
    default:
        break;
    }
}

// Frees what the call holds but not the record, which lies in the step's array. The pointers are
// cleared so that step_free does not free them a second time.
void step_call_free(StepCall *c)
{
    if (!c)
        return;
    tool_call_free_args(&c->call);
    free(c->raw_args);
    free(c->result);
    image_list_free(c->atts);
    c->raw_args = nullptr;
    c->result = nullptr;
    c->result_len = 0;
    c->atts = nullptr;
    c->att_count = 0;
}

void step_free(Step *step)
{
    if (!step)
        return;
    for (int i = 0; i < step->call_count; i++)
        step_call_free(&step->calls[i]);
    free(step->calls);
    sb_free(&step->visible);
    sb_free(&step->raw);
    sb_free(&step->reasoning);
    ctl_parser_free(step->ctl);
    xmlcall_parser_free(step->xml);
    // Zeroing also clears the agent and callbacks pointers, which are borrowed and not freed here.
    memset(step, 0, sizeof *step);
}

// Adds the usage of one model call to the session and turn totals and returns its cost, or -1
// without a price. A reply that reports no prompt or completion tokens is not counted as a call.
double agent_account_usage(Agent *agent, const StepStats *stats)
{
    if (!agent || !stats || (stats->prompt_tokens == 0 && stats->completion_tokens == 0))
        return -1;
    ModelPrice price;
    int priced = models_price(agent->config.model, &price) == 0;
    double cost = -1;
    if (priced)
        cost = models_price_cost(&price, stats->cache_miss_tokens, stats->cached_tokens, stats->cache_write_tokens,
                                 stats->completion_tokens, static_cast<int64_t>(time(nullptr)));
    add_usage(&agent->usage_session, stats, cost, &price, priced);
    add_usage(&agent->usage_turn, stats, cost, &price, priced);
    return cost;
}

void step_write_metrics(Step *step, const StepStats *stats, int result, double cost)
{
    if (!step || !step->agent || !step->agent->metrics)
        return;
    Agent *a = step->agent;
    // Declared out here because the metrics record points to it until metrics_write has run.
    CtlStats ctl;
    MetricsStep m;
    memset(&m, 0, sizeof m);
    m.turn = a->turn_counter;
    m.step = step->step;
    m.protocol = step->protocol;
    m.model = a->config.model;
    m.final_pass = static_cast<int32_t>(step->final_pass);
    m.ok = result == 0;
    m.stats = stats;
    m.cost = cost;
    m.prefix_break = step->prefix_break;
    m.prefix_reason = step->prefix_reason;
    m.continuation = step->continuations;
    m.calls = step->call_count;
    m.text_bytes = step->visible.len;
    if (step->ctl) {
        ctl_parser_stats(step->ctl, &ctl);
        m.ctl = &ctl;
    }
    m.parse_error = step->parse_error ? step->parse_error_text : nullptr;
    metrics_write(a->metrics, metrics_step_record(&m));
}

void agent_todo_bridge(const char *text, void *user)
{
    Step *s = static_cast<Step *>(user);
    if (!s || !s->agent)
        return;
    // Copied before the old text is freed, so a failed allocation keeps the old list, and text may
    // even be the old list itself.
    char *copy = strdup(text ? text : "");
    if (!copy)
        return;
    free(s->agent->todo_text);
    s->agent->todo_text = copy;
    if (s->callbacks && s->callbacks->on_todo)
        s->callbacks->on_todo(copy, s->callbacks->user);
}

// Returns -1 when there is no callback to put the question to, leaving answer untouched.
int agent_ask_bridge(const char *question, const char *options, char *answer, size_t cap, void *user)
{
    Step *s = static_cast<Step *>(user);
    if (!s || !s->callbacks || !s->callbacks->on_ask)
        return -1;
    return s->callbacks->on_ask(question, options, answer, cap, s->callbacks->user);
}
