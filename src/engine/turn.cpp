/*
 * Runs one user turn as a loop of model steps. agent_run_turn prepares the agent, appends the
 * prompt and calls run_step until a step ends the turn or the step limit is reached. A step builds
 * its request from the transcript, streams the reply into a Step on the stack, runs the tool calls
 * found in it and commits everything to the transcript, which is how the next step gets to see it.
 * What must outlive a step (retry counters, a one-off instruction, the error buffer) sits in Turn.
 * The agent's cancel flag may be set from another thread, so it is read atomically between the
 * stages.
 */
#include "engine/turn.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "engine/agent.h"
#include "engine/compact.h"
#include "engine/ctl.h"
#include "engine/llm.h"
#include "engine/metrics.h"
#include "engine/models.h"
#include "engine/prompt.h"
#include "engine/request.h"
#include "engine/step.h"
#include "engine/tool_round.h"
#include "engine/transcript.h"
#include "engine/xml_calls.h"
#include "foundation/strbuf.h"
#include "foundation/text.h"
#include "foundation/thread.h"
#include "foundation/utf8.h"

namespace {

// Goes out through Turn::extra with one request; it is not appended to the transcript here.
const char FINAL_PASS_TEXT[] =
    "[system] The tool budget for this turn is exhausted. Do NOT call any tools. Answer now in plain text, in "
    "the user's language: summarize what was done and what remains.";
const char EMPTY_RETRY_TEXT[] =
    "[system] Your previous reply was empty. If the task is not finished, continue with tool calls; otherwise "
    "give the final answer now in plain text, in the user's language.";
const char THREE_LEFT_NOTE[] = "\n[kiv: 3 model calls left in this turn. Finish the essential part now, verify "
                               "it, and then summarize what is done and what remains.]";
const char FALLBACK_HEAD[] = "\xEF\xBC\x88\xE6\xA8\xA1\xE5\x9E\x8B\xE6\x9C\xAA\xE8\xBF\x94\xE5\x9B\x9E\xE6\xAD"
                             "\xA3\xE6\x96\x87\xEF\xBC\x8C\xE4\xBB\xA5\xE4\xB8\x8B\xE4\xB8\xBA\xE6\x9C\x80\xE8"
                             "\xBF\x91\xE5\xB7\xA5\xE5\x85\xB7\xE8\xBE\x93\xE5\x87\xBA\xEF\xBC\x89\n";
const char XML_CONTRACT[] =
    "[xml] contract error: %s. Nothing was executed. Re-send the tool block with exact syntax:\n"
    "<minimax:tool_call>\n<invoke name=\"TOOL\">\n<parameter name=\"KEY\">VALUE</parameter>\n</invoke>\n"
    "</minimax:tool_call>";
const char CTL_CONTRACT[] =
    "[ctl] contract error: %s. Nothing was executed. Re-send the call with exact CTL syntax (byte counts must "
    "be exact; use inline values for short single-line arguments).";
// Takes the protocol name and then the same limit three times; the argument order at the snprintf
// must match.
const char TOO_MANY_CALLS_CONTRACT[] =
    "[%s] contract error: your reply had more than %d tool calls. The first %d were handled and the rest were "
    "ignored; send at most %d calls in one reply.";
const char AFTER_CALL_CONTRACT[] = "[%s] contract error after your last confirmed call: %s. Frames after it were "
                                   "ignored; re-send them with exact syntax.";
// Bytes, not characters; the cut is moved back to a whole UTF-8 sequence.
constexpr size_t FALLBACK_MAX = 2000;
// Counted in the Step, so each step starts again from zero.
constexpr int MAX_CONTINUATIONS = 2;
// Counted across steps; a finished tool round sets the counter back to zero.
constexpr int MAX_EMPTY_RETRIES = 2;
// Counted over the whole turn and not reset by a good step: three errors are answered with a
// request to re-send, the fourth fails the turn.
constexpr int MAX_CONTRACT_ERRORS = 3;

// /max-steps may change the limit while the turn runs.
int32_t max_steps_of(const AgentConfig *cfg)
{
    // Relaxed order is enough because the number stands alone; no other data is published with it.
    // Callers read it anew instead of keeping a copy.
    return __atomic_load_n(&cfg->max_steps, __ATOMIC_RELAXED);
}

// Tells real text from an empty reply: at least two bytes above the space character are needed.
// "." gives 0 and "ok" gives 1; a single multi-byte UTF-8 character passes too, since its bytes
// are counted one by one.
int is_answer(const char *text)
{
    int n = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(skip_spaces(text)); *p; p++)
        if (*p >= 0x21 && ++n >= 2)
            return 1;
    return 0;
}

void status(const AgentCallbacks *cb, const char *text)
{
    if (cb && cb->on_status)
        cb->on_status(text, cb->user);
}

// The default stands in for an unset or empty variable only; text that is not a number comes back
// from strtol as 0.
long env_long(const char *name, long def)
{
    const char *v = getenv(name);
    if (!v || !*v)
        return def;
    return strtol(v, nullptr, 10);
}

// Compacts the conversation when the last known prompt size has reached the budget. This runs
// before the new prompt is appended, so that prompt is not part of what gets compacted. A failed
// compaction does not stop the turn.
void auto_compact(Agent *a, const AgentCallbacks *cb)
{
    const char *ac = getenv("KIV_AUTO_COMPACT");
    if (ac && ac[0] == '0')
        return;
    long budget = env_long("KIV_CTX_BUDGET", 0);
    if (budget <= 0) {
        long ctx = models_context_tokens(a->config.model);
        // Three quarters of the model's window: 128000 tokens give 96000, while 1000000 would give
        // 750000 and is capped to 262144 below. An unknown window leaves 0, which switches
        // compaction off. A budget from the environment is not capped.
        budget = ctx > 0 ? 3 * (ctx / 4) : 0;
        if (budget > 262144)
            budget = 262144;
    }
    // A last prompt size of 0 means there is no measurement to judge by.
    if (budget <= 0 || a->last_prompt_tokens <= 0 || a->last_prompt_tokens < budget)
        return;
    if (cb && cb->on_status) {
        char text[128];
        snprintf(text, sizeof text, "prompt %ldK tokens (budget %ldK) \xE2\x80\x94 compacting...",
                 static_cast<long>(a->last_prompt_tokens) / 1000, budget / 1000);
        cb->on_status(text, cb->user);
    }
    char err[256];
    if (agent_compact(a, err, sizeof err) == 0) {
        // The old count describes the conversation before compaction. Left in place, it could
        // trigger another compaction before a request has reported a new size.
        a->last_prompt_tokens = 0;
        status(cb, "context compacted");
    }
}

// A configured id wins; otherwise the id is local time, process id and turn counter. The counter
// is taken modulo 1000, so turn 1007 ends in "-007". The caller must have raised turn_counter
// first, or two turns could share a number.
void make_turn_id(Agent *a)
{
    if (a->config.turn_id[0]) {
        snprintf(a->turn_id, sizeof a->turn_id, "%s", a->config.turn_id);
        return;
    }
    time_t now = time(nullptr);
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    plat_localtime(&now, &tm);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    snprintf(a->turn_id, sizeof a->turn_id, "%s-%d-%03d", stamp, plat_getpid(), a->turn_counter % 1000);
}

// The separator byte is hashed after every text, so that "ab" followed by "c" differs from "a"
// followed by "bc". NULL hashes like an empty text.
uint64_t hash_text(uint64_t h, const char *s)
{
    static const unsigned char sep = 0x1f;
    if (s)
        h = util_fnv1a64(h, s, strlen(s));
    return util_fnv1a64(h, &sep, 1);
}

// Hashes the fields whose change counts as a changed prefix. Reasoning is included on request
// only, and tool_name and meta are left out, so a change in those does not show up as a break.
uint64_t message_fingerprint(const Message *m, int with_reasoning)
{
    uint64_t h = UTIL_FNV_START;
    uint32_t role = m->role;
    h = util_fnv1a64(h, &role, sizeof role);
    h = hash_text(h, m->content);
    h = hash_text(h, m->tool_call_id);
    h = hash_text(h, m->tool_calls);
    if (with_reasoning)
        h = hash_text(h, m->reasoning);
    for (int i = 0; i < m->attachment_count; i++)
        h = hash_text(h, m->attachments[i].id);
    return h;
}

// Where a provider's prompt cache must have stopped matching, compared with
// the previous request of this agent. Changes nothing that is sent.
void prefix_diagnostics(Agent *a, const LlmRequest *req, int sent, Step *s)
{
    uint64_t tools = hash_text(UTIL_FNV_START, req->tools_json ? req->tools_json : "");
    int stored = a->fingerprint_count;
    std::vector<uint64_t> fps;
    bool ok = true;
    // Running out of memory here costs only the diagnosis; the request still goes out.
    try {
        fps.resize(static_cast<size_t>(sent > 0 ? sent : 0));
    } catch (...) {
        ok = false;
    }
    if (ok)
        for (int i = 0; i < sent; i++)
            fps[static_cast<size_t>(i)] = message_fingerprint(&req->messages[i], a->caps.reasoning_passback);
    // The result is -1 when the old prefix still matches, -2 when there is nothing to compare
    // with, and otherwise the index of the first message that differs. The tests run in the order
    // model, tools, system, history, and the first hit names the reason.
    int brk = -1;
    const char *reason = nullptr;
    if (!ok || stored <= 0 || !a->message_fingerprints) {
        brk = -2;
    } else {
        if (strcmp(a->last_model, a->config.model) != 0) {
            brk = 0;
            reason = "model";
        } else if (tools != a->tools_fingerprint) {
            brk = 0;
            reason = "tools";
        }
        if (brk == -1 && sent > 0 && fps[0] != a->message_fingerprints[0]) {
            brk = 0;
            reason = "system";
        }
        // With 5 stored and 7 sent messages, indexes 1 to 4 are compared; a difference at 3 gives
        // break 3, and none leaves -1, because growing at the end keeps the prefix.
        for (int i = 1; brk == -1 && i < sent && i < stored; i++)
            if (fps[static_cast<size_t>(i)] != a->message_fingerprints[i]) {
                brk = i;
                reason = "history";
            }
        // All that was sent matches, but the old request was longer: 4 sent after 5 stored gives
        // break 4.
        if (brk == -1 && sent < stored) {
            brk = sent;
            reason = "shrunk";
        }
        // A rebase explains whatever difference was found, so it replaces the reason but keeps the
        // position.
        if (brk >= 0 && a->rebased)
            reason = "rebase";
    }
    a->rebased = 0;
    if (ok && sent > a->fingerprint_cap) {
        // When realloc fails the old array stays valid and owned by the agent, so the pointer is
        // replaced on success only.
        void *p = realloc(a->message_fingerprints, sizeof(uint64_t) * static_cast<size_t>(sent));
        if (p) {
            a->message_fingerprints = static_cast<uint64_t *>(p);
            a->fingerprint_cap = sent;
        } else {
            ok = false;
        }
    }
    if (ok) {
        if (sent > 0)
            memcpy(a->message_fingerprints, fps.data(), sizeof(uint64_t) * static_cast<size_t>(sent));
        a->fingerprint_count = sent;
    } else {
        // A count of 0 makes the next call report -2 instead of comparing against fingerprints of
        // an older request.
        a->fingerprint_count = 0;
        brk = -2;
        reason = nullptr;
    }
    a->tools_fingerprint = tools;
    snprintf(a->last_model, sizeof a->last_model, "%s", a->config.model);
    s->prefix_break = brk;
    s->prefix_reason = reason;
}

int messages_carry_images(const LlmRequest *req)
{
    for (int i = 0; i < req->message_count; i++)
        if (req->messages[i].attachment_count > 0)
            return 1;
    return 0;
}

// After the stream: what the tag splitter still holds, the parsers' ends.
void finish_stream(Step *s)
{
    step_release_held(s);
    if (s->xml)
        xmlcall_finish(s->xml);
    if (s->ctl && !s->stop)
        ctl_parser_finish(s->ctl);
    // A reply that shows a tool tag but yielded neither a call nor an error would otherwise pass
    // as a plain answer. Marking it as a parse error makes run_step ask for the block again.
    if (s->protocol == PROTO_XML && s->call_count == 0 && !s->parse_error && s->raw.data &&
        (strstr(s->raw.data, "<minimax:tool_call") || strstr(s->raw.data, "<invoke"))) {
        s->parse_error = 1;
        snprintf(s->parse_error_text, sizeof s->parse_error_text, "malformed tool block, nothing could be parsed");
    }
}

// Accounts one finished request and writes its "step" record.
void book_request(Agent *a, Step *s, const StepStats *st, int rc)
{
    // Called once before each continuation and once after the last request, since the same
    // StepStats is handed to every request. A reply that reports no prompt tokens leaves the
    // previous size standing.
    double cost = agent_account_usage(a, st);
    step_write_metrics(s, st, rc, cost);
    if (st->prompt_tokens > 0)
        a->last_prompt_tokens = st->prompt_tokens;
}

// A failed request keeps the calls that already ran inside the stream.
void drop_unstarted(Step *s)
{
    // Closes the gaps in place: with started, unstarted, started, entry 1 is freed, entry 2 moves
    // to slot 1 and the count becomes 2. The plain struct copy moves ownership, so the slots past
    // the new count hold stale pointers and must not be freed.
    int kept = 0;
    for (int i = 0; i < s->call_count; i++) {
        StepCall *c = &s->calls[i];
        if (c->started) {
            if (kept != i)
                s->calls[kept] = *c;
            kept++;
            continue;
        }
        step_call_free(c);
    }
    s->call_count = kept;
}

// State of one turn, carried from step to step. The pointers are borrowed; nothing in here is
// freed.
struct Turn {
    Agent *agent;
    const AgentCallbacks *cb;
    uint32_t protocol;
    // Set once a tool round was committed; it allows the final pass and the fallback answer.
    int tool_round_done;
    int empty_retries;
    int contract_errors;
    // Extra instruction for the next request, or NULL. It points at constant text, and each step
    // that returns STEP_NEXT sets it again or clears it.
    const char *extra;
    char *err;
    size_t cap;
};

// STEP_NEXT continues the loop, STEP_DONE makes the turn return 0, and STEP_FAILED means the error
// text is already written.
enum StepOutcome { STEP_NEXT, STEP_DONE, STEP_FAILED };

// The format must contain exactly one %s, also when the text is fixed.
void fail(Turn *t, const char *fmt, const char *arg)
{
    snprintf(t->err, t->cap, fmt, arg);
}

// Sends the request, with the retries after a 400 and the continuations of
// a cut-off reply. Returns the step's result; the error text in lerr.
int send_request(Turn *t, Step *s, LlmRequest *req, StepStats *stats, char *lerr, size_t lcap)
{
    Agent *a = t->agent;
    s->t_start = plat_now_ms();
    int rc = llm_stream_chat(req, lerr, lcap);

    // A retry is allowed only while nothing has arrived; otherwise the second reply would be added
    // to the first in the same Step. A cancelled turn is not retried either.
    auto no_output = [&]() {
        return s->bytes_in == 0 && s->call_count == 0 && !__atomic_load_n(&a->cancel, __ATOMIC_SEQ_CST);
    };
    // First suspect for a 400 is the cache hints. The rejection is remembered on the agent and the
    // request is sent again without them.
    if (rc != 0 && stats->http_status == 400 && no_output() && req->cache_kind != 0) {
        a->cache_hints_rejected = 1;
        req->cache_kind = 0;
        req->cache_key = nullptr;
        req->cache_ttl = nullptr;
        rc = llm_stream_chat(req, lerr, lcap);
    }
    // Looks at the outcome of the retry above, if there was one, so a step can send up to three
    // requests here. Each condition also tests its own switch, which keeps a retry from repeating.
    if (rc != 0 && stats->http_status == 400 && no_output() && !req->images_refused && messages_carry_images(req)) {
        a->images_refused = 1;
        snprintf(a->images_refused_model, sizeof a->images_refused_model, "%s", a->config.model);
        req->images_refused = 1;
        // Fetched again after images_refused was set on the agent, so the tool list is built from
        // the new state.
        if (req->tools_json)
            req->tools_json = agent_tools_json(a);
        status(t->cb, "the model refused images \xE2\x80\x94 sending notes instead...");
        rc = llm_stream_chat(req, lerr, lcap);
    }

    if (agent_protocol_is_text(t->protocol))
        return rc;
    // Kept for the case that a continuation is refused: the step then reports the result of the
    // original request.
    int first_rc = rc;
    std::string first_err = lerr;
    std::vector<Message> msgs;
    std::string prefix;
    char beta[1024];
    while (a->caps.prefix_completion && !a->prefix_unsupported && !__atomic_load_n(&a->cancel, __ATOMIC_SEQ_CST)) {
        // Only a reply broken off in plain text can be continued. A tool call, unfinished
        // reasoning or an empty reply gives no text prefix to go on from.
        if (s->continuations >= MAX_CONTINUATIONS || s->stop || s->call_count > 0 || s->in_reasoning ||
            (s->raw.len == 0 && s->held_len == 0))
            break;
        // Two cases count as cut off: a clean end with reason "length", and a failure after the
        // server had answered with a status from 1 to 399, unless the stop came from this side.
        bool cut = (rc == 0 && strcmp(stats->finish_reason, "length") == 0) ||
                   (rc != 0 && stats->http_status >= 1 && stats->http_status <= 399 && !stats->client_stopped);
        if (!cut)
            break;
        book_request(a, s, stats, rc);
        s->continuations++;
        // The break found for the first request was booked with it just above; resetting it keeps
        // it out of the next record.
        s->prefix_break = -1;
        s->prefix_reason = nullptr;
        // The text so far is raw plus what the tag splitter still holds back. Without the held
        // part the model would continue from too early a point.
        prefix.assign(s->raw.data ? s->raw.data : "", s->raw.len);
        prefix.append(s->held, s->held_len);
        // The first round copies the message list; later rounds drop the previous partial answer,
        // so that one partial assistant message stands at the end.
        if (msgs.empty())
            msgs.assign(req->messages, req->messages + req->message_count);
        else
            msgs.pop_back();
        // A shallow message that borrows from prefix and the Step, so it must not go through
        // msg_free, and prefix must stay unchanged until the request returns.
        Message pm;
        memset(&pm, 0, sizeof pm);
        pm.role = MSG_ROLE_ASSISTANT;
        pm.content = prefix.data();
        pm.prefix = 1;
        if (a->caps.reasoning_passback && s->reasoning.len)
            pm.reasoning = s->reasoning.data;
        msgs.push_back(pm);
        req->messages = msgs.data();
        req->message_count = static_cast<int32_t>(msgs.size());
        llm_beta_base_url(a->config.api_base, beta);
        req->api_base = beta;
        status(t->cb, "output cut off \xE2\x80\x94 continuing where it stopped...");
        rc = llm_stream_chat(req, lerr, lcap);
        // The continuation was refused, so the text already received has to do: if the first
        // request ended with "length", 0 is returned and the cut text is used. A 400 or 404 also
        // stops further attempts by this agent; another status ends just this one.
        if (rc != 0 && stats->http_status > 399) {
            if (stats->http_status == 400 || stats->http_status == 404)
                a->prefix_unsupported = 1;
            rc = first_rc;
            snprintf(lerr, lcap, "%s", first_err.c_str());
            break;
        }
    }
    // The request borrows these; the caller is done with it when we return.
    req->messages = nullptr;
    req->message_count = 0;
    return rc;
}

// Calls take precedence: their commit also writes the assistant message. Without calls the partial
// visible text is stored, marked "cancelled"; with neither, nothing is written.
void append_cancelled_or_commit(Turn *t, Step *s)
{
    if (s->call_count > 0) {
        step_commit(s);
    } else if (s->visible.len) {
        step_append_assistant(t->agent, skip_spaces(s->visible.data), nullptr, nullptr, step_meta("cancelled", t->protocol));
    }
}

// Last resort when tools ran but the model gave no answer: the newest non-empty tool result is
// stored as the assistant message, and the turn counts as done. If none is found, the heading
// stands alone.
StepOutcome fallback_answer(Turn *t)
{
    Agent *a = t->agent;
    std::string text;
    bool found = false;
    // The text is copied under the lock because an append may move the message array. The lock
    // must be released before the new message is written, since transcript_append takes the same
    // non-recursive mutex.
    transcript_lock(a->transcript);
    for (int i = transcript_count(a->transcript) - 1; i >= 0 && !found; i--) {
        const Message *m = transcript_get(a->transcript, i);
        if (m && m->tool_call_id[0] && m->content && m->content[0]) {
            size_t n = strlen(m->content);
            if (n > FALLBACK_MAX)
                n = utf8_complete_len(m->content, FALLBACK_MAX);
            text.assign(FALLBACK_HEAD);
            text.append(m->content, n);
            found = true;
        }
    }
    transcript_unlock(a->transcript);
    if (!found)
        text.assign(FALLBACK_HEAD);
    step_append_assistant(a, text.c_str(), nullptr, nullptr, step_meta("fallback", t->protocol));
    return STEP_DONE;
}

// One request and its consequences. Outcomes are tested in a fixed order: failed request, cancel,
// tool calls, contract error, answer, empty reply. Once a parser exists, each way out must call
// step_free, and only after the last use of the Step's texts.
StepOutcome run_step(Turn *t, int index)
{
    Agent *a = t->agent;
    const AgentConfig *cfg = &a->config;
    Step s;
    memset(&s, 0, sizeof s);
    s.agent = a;
    s.callbacks = t->cb;
    s.protocol = t->protocol;
    s.step = index;
    s.prefix_break = -1;
    // With a limit of 10 this is index 9, the last step. It replaces an instruction left by the
    // previous step.
    if (t->tool_round_done && index + 1 == max_steps_of(cfg)) {
        s.final_pass = 1;
        t->extra = FINAL_PASS_TEXT;
    }
    if (t->protocol == PROTO_CTL || t->protocol == PROTO_CTL_HEREDOC)
        s.ctl = ctl_parser_new(step_on_ctl_event, &s);
    else
        s.xml = xmlcall_parser_new(step_on_xml_event, &s);
    if (!s.ctl && !s.xml) {
        fail(t, "%s", "parser create failed");
        return STEP_FAILED;
    }
    // For the first step agent_run_turn has already done this.
    if (index > 0)
        agent_note_context_changes(a);

    RequestMessages list;
    memset(&list, 0, sizeof list);
    if (agent_build_request_messages(a, t->protocol, t->extra, &list) != 0) {
        step_free(&s);
        fail(t, "%s", "oom");
        return STEP_FAILED;
    }
    if (s.final_pass) {
        status(t->cb, "final answer pass...");
    } else {
        char text[64];
        snprintf(text, sizeof text, "calling model (step %d)...", index + 1);
        status(t->cb, text);
    }
    LlmRequest req;
    StepStats stats;
    memset(&req, 0, sizeof req);
    memset(&stats, 0, sizeof stats);
    agent_fill_request(a, &req, &list, t->protocol);
    req.on_text = step_on_stream_text;
    req.user = &s;
    req.stop = &s.stop;
    req.stats = &stats;
    // Text protocols carry their calls inside the text, where the parser created above finds them;
    // the others report calls through these callbacks.
    if (!agent_protocol_is_text(t->protocol)) {
        req.on_tool_open = step_on_tool_open;
        req.on_tool_call = step_on_native_call;
    }
    // The extra messages at the end are left out. They belong to this request alone and would look
    // like a changed history next time.
    prefix_diagnostics(a, &req, req.message_count - list.extra, &s);

    char lerr[512] = "";
    int rc = send_request(t, &s, &req, &stats, lerr, sizeof lerr);
    request_messages_free(&list);
    // Overrides whatever the request returned, so an oversized reply fails the step. The fixed
    // text is recognised again below, where it is reported without the "llm:" prefix.
    if (s.too_large) {
        rc = -1;
        snprintf(lerr, sizeof lerr, "%s", LLM_REPLY_TOO_LARGE);
    }

    finish_stream(&s);
    // Comes before the result is checked, so failed requests get their record too.
    book_request(a, &s, &stats, rc);

    if (rc != 0) {
        drop_unstarted(&s);
        // A cancel that cut the stream keeps what had arrived, like a cancel
        // after it: the started calls, or else the partial answer.
        if (__atomic_load_n(&a->cancel, __ATOMIC_SEQ_CST)) {
            append_cancelled_or_commit(t, &s);
            step_free(&s);
            fail(t, "%s", "cancelled");
            return STEP_FAILED;
        }
        // These calls have already run, so the transcript must tell of them even though the reply
        // failed.
        if (s.call_count > 0)
            step_commit(&s);
        step_free(&s);
        if (strcmp(lerr, LLM_REPLY_TOO_LARGE) == 0)
            fail(t, "%s", lerr);
        else
            fail(t, "llm: %s", lerr);
        return STEP_FAILED;
    }

    step_run_calls(&s, &a->cancel);

    // With a limit of 10 this holds at index 6, since 10 - 7 = 3. The note is attached to the last
    // result and therefore has to come before step_commit.
    if (s.call_count > 0 && cfg->tool_profile != TOOL_PROFILE_MINIMAL && max_steps_of(cfg) - (index + 1) == 3) {
        StepCall *last = &s.calls[s.call_count - 1];
        size_t add = strlen(THREE_LEFT_NOTE);
        char *p = static_cast<char *>(realloc(last->result, last->result_len + add + 1));
        // If realloc fails, the old result is still intact and just the note is lost.
        if (p) {
            memcpy(p + last->result_len, THREE_LEFT_NOTE, add + 1);
            last->result = p;
            last->result_len += add;
        }
    }

    if (__atomic_load_n(&a->cancel, __ATOMIC_SEQ_CST)) {
        append_cancelled_or_commit(t, &s);
        step_free(&s);
        fail(t, "%s", "cancelled");
        return STEP_FAILED;
    }

    int text_protocol = agent_protocol_is_text(t->protocol);
    int answer = is_answer(s.visible.data);

    if (s.call_count > 0) {
        // Must come before the notes below, so that the user messages follow the tool results they
        // refer to.
        step_commit(&s);
        if (s.too_many_calls) {
            char text[512];
            snprintf(text, sizeof text, TOO_MANY_CALLS_CONTRACT, agent_protocol_name(t->protocol),
                     LLM_MAX_TOOL_CALLS, LLM_MAX_TOOL_CALLS, LLM_MAX_TOOL_CALLS);
            agent_append_message(a, MSG_ROLE_USER, text, nullptr, nullptr, nullptr,
                                 step_meta("ctl_error", t->protocol), nullptr, 0, 0, nullptr);
        }
        if (s.parse_error && text_protocol) {
            char text[768];
            snprintf(text, sizeof text, AFTER_CALL_CONTRACT, t->protocol == PROTO_XML ? "xml" : "ctl",
                     s.parse_error_text);
            agent_append_message(a, MSG_ROLE_USER, text, nullptr, nullptr, nullptr,
                                 step_meta("ctl_error", t->protocol), nullptr, 0, 0, nullptr);
        }
        step_free(&s);
        status(t->cb, "tool round done...");
        t->tool_round_done = 1;
        t->empty_retries = 0;
        t->extra = nullptr;
        return STEP_NEXT;
    }

    // The broken reply is stored as well, so the model can see what the error message refers to.
    if (s.parse_error && text_protocol) {
        if (s.raw.len)
            step_append_assistant(a, s.raw.data, nullptr, nullptr, step_meta(nullptr, t->protocol));
        char text[1024];
        snprintf(text, sizeof text, t->protocol == PROTO_XML ? XML_CONTRACT : CTL_CONTRACT, s.parse_error_text);
        agent_append_message(a, MSG_ROLE_USER, text, nullptr, nullptr, nullptr, step_meta("ctl_error", t->protocol),
                             nullptr, 0, 0, nullptr);
        step_free(&s);
        if (++t->contract_errors > MAX_CONTRACT_ERRORS) {
            fail(t, "%s: repeated contract errors", agent_protocol_name(t->protocol));
            return STEP_FAILED;
        }
        status(t->cb, "contract error \xE2\x80\x94 asking model to re-send...");
        t->extra = nullptr;
        return STEP_NEXT;
    }

    if (answer) {
        const char *reasoning = s.reasoning.len ? s.reasoning.data : nullptr;
        // Both texts point into the Step, which is why step_free comes after this.
        step_append_assistant(a, skip_spaces(s.visible.data), nullptr, reasoning, step_meta(nullptr, t->protocol));
        step_free(&s);
        status(t->cb, "done");
        return STEP_DONE;
    }

    step_free(&s);
    // The retry leaves the transcript as it is; the instruction goes out with the next request
    // only. On the last step there is no request left to carry it.
    if (t->empty_retries < MAX_EMPTY_RETRIES && index + 1 < max_steps_of(cfg)) {
        t->empty_retries++;
        status(t->cb, "empty response \xE2\x80\x94 retrying...");
        t->extra = EMPTY_RETRY_TEXT;
        return STEP_NEXT;
    }
    if (t->tool_round_done)
        return fallback_answer(t);
    fail(t, "%s", "empty model response");
    return STEP_FAILED;
}

} // namespace

// Returns 0 when a step finished the turn, otherwise -1 with the reason in err. Compaction,
// counters and the turn id are settled before the prompt is appended.
int agent_run_turn(Agent *agent, const char *prompt, const AgentCallbacks *callbacks, char *err, size_t cap)
{
    // Stands in when the caller wants no error text, so the code below can write and test err
    // without further checks.
    char small[8];
    if (!err || !cap) {
        err = small;
        cap = sizeof small;
    }
    err[0] = '\0';
    if (!agent || !prompt)
        return -1;

    // Cleared atomically: agent_cancel may set it from another thread now.
    __atomic_store_n(&agent->cancel, 0, __ATOMIC_SEQ_CST);
    auto_compact(agent, callbacks);
    agent->turn_counter += 1;
    agent->read_count = 0;
    agent->failure_count = 0;
    agent->edit_count = 0;
    make_turn_id(agent);
    // A sub-agent's turn runs on its caller's thread: the caller's flag comes
    // back when this turn returns.
    int *outer_cancel = plat_get_cancel_flag();
    plat_set_cancel_flag(&agent->cancel);
    double turn_start = plat_now_ms();
    memset(&agent->usage_turn, 0, sizeof agent->usage_turn);
    agent_ensure_system_message(agent);
    agent_note_context_changes(agent);

    Turn t;
    memset(&t, 0, sizeof t);
    t.agent = agent;
    t.cb = callbacks;
    t.protocol = agent->config.protocol;
    t.err = err;
    t.cap = cap;
    // The front end may attach images for the next message while this turn runs.
    int32_t image_count = 0;
    // The list is ours once taken, so it is freed here after the append.
    Attachment *images = agent_take_images(agent, &image_count);
    agent_append_message(agent, MSG_ROLE_USER, prompt, nullptr, nullptr, nullptr, step_meta(nullptr, t.protocol),
                         images, image_count, 0, nullptr);
    image_list_free(images);

    int rc = -1;
    int steps = 0;
    bool ended = false;
    // The limit is read on every pass, so a change made during the turn takes effect at the next
    // step.
    for (int i = 0; i < max_steps_of(&agent->config); i++) {
        steps++;
        StepOutcome o = run_step(&t, i);
        if (o == STEP_NEXT)
            continue;
        rc = o == STEP_DONE ? 0 : -1;
        ended = true;
        break;
    }
    // Reached when every step asked for another one; rc is still -1 then.
    if (!ended && !err[0])
        snprintf(err, cap, "step limit (%d) reached", max_steps_of(&agent->config));

    double total = plat_now_ms() - turn_start;
    metrics_write(agent->metrics, metrics_turn_record(agent->turn_counter, t.protocol, agent->config.model, steps,
                                                      rc, total, err[0] ? err : nullptr));
    plat_set_cancel_flag(outer_cancel);
    return rc;
}

// The same turn without callbacks, so no status texts are reported.
int agent_run_turn_plain(Agent *agent, const char *prompt, char *err, size_t cap)
{
    return agent_run_turn(agent, prompt, nullptr, err, cap);
}
