/*
 * Sends one chat request as a streaming POST, or replays a recorded stream, and passes text,
 * reasoning and finished tool calls to the request's callbacks. llm_stream_chat builds the body
 * and picks replay or network; both push raw bytes through feed_bytes, which cuts them into lines
 * for handle_line and llm_sse_event. One LlmStream holds the state of a request, and tool-call
 * fragments gather there until the stream moves to another index or ends. A failed transfer is
 * tried again only while the receiver has been given no text and no finished call. Requests share
 * just the file counter and the retry base.
 */
#include "engine/llm.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cjson/cJSON.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <curl/curl.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "foundation/ca_bundle.h"
#include "engine/config_file.h"
#include "foundation/fixed_text.h"
#include "engine/request_body.h"
#include "foundation/strbuf.h"
#include "foundation/thread.h"

namespace {

// Limit for the argument text of one call. A call that passes it is still delivered, but with null
// arguments.
constexpr uint64_t MAX_TOOL_ARGS = 1048576;
// A provider that never ends a line, or streams text without end, must not
// take the memory with it: the request fails past these.
constexpr size_t MAX_EVENT_LINE = size_t(16) << 20;
constexpr const char LINE_TOO_LONG[] = "the event-stream line exceeded 16 MiB";
constexpr int32_t MAX_STREAM_INDEX = int32_t(1) << 30;
constexpr size_t MAX_ERROR_BODY = 4096;
// Retries after the first attempt, so at most four attempts. With the default base the waits are
// 1, 2 and 4 seconds.
constexpr int MAX_RETRIES = 3;

// Numbers the record and replay files across the whole process, so a replay matches only if the
// requests come in the same order as when they were recorded. Retries of one request share its
// number.
std::atomic<int> request_counter{0};
std::atomic<int> retry_base_ms{1000};

// One tool call being put together from fragments. args is released by free_calls, not by a
// destructor, so an entry may be copied into the vector only while args is still empty.
struct ToolCallDelta {
    int32_t index;
    uint32_t done;
    uint32_t too_large;
    // Set once on_tool_open was considered for this call, which happens as soon as its name is
    // known and before its arguments are complete.
    uint32_t announced;
    char id[64];
    char name[64];
    StrBuf args;
};

// Everything one request needs while it streams. reset_attempt clears the part that belongs to a
// single attempt; req, stats and t0 last over all attempts.
struct LlmStream {
    const LlmRequest *req;
    StepStats *stats;
    StrBuf line;
    std::vector<ToolCallDelta> calls;
    std::unordered_map<int32_t, size_t> slot_of;      // stream index -> accumulator
    std::unordered_map<int32_t, int32_t> moved;       // stream index -> accumulator index after an id change
    std::vector<size_t> pending;                      // accumulators not yet delivered, in order
    int32_t top_index;                                // the largest index seen; -1 none
    uint64_t content_bytes;
    uint64_t reasoning_bytes;
    const char *failed;                               // why the stream was given up, or NULL
    // The stream index whose fragments are arriving, -1 before the first. A delta without an index
    // goes to it.
    int32_t current;
    bool in_reasoning;
    // Set when text or a finished call reached the receiver. From then on a retry is ruled out,
    // because it would repeat that output.
    bool delivered;
    // The transfer was ended from this side, so the curl error that follows is not a transport
    // failure.
    bool aborted;
    double t0;
    CURL *curl;
    bool status_read;
    // The status was 400 or more: the bytes go to error_body and are not read as events.
    bool http_error;
    StrBuf error_body;
    int record_fd;
};

// A null flag reads as not set. The atomic load allows another thread to raise the flag while the
// stream runs.
bool flag_set(const int *p) { return p && __atomic_load_n(p, __ATOMIC_RELAXED) != 0; }

// True when the text is one JSON value with nothing but whitespace after it. The parser alone
// stops after the first value and would accept {"a":1}{"b":2}; here end then points at the second
// brace and the loop returns false.
bool json_whole(const char *s, size_t n)
{
    const char *end = nullptr;
    cJSON *j = cJSON_ParseWithLengthOpts(s, n, &end, 0);
    if (!j)
        return false;
    cJSON_Delete(j);
    for (const char *q = end; q < s + n; q++)
        if (*q != ' ' && *q != '\t' && *q != '\n' && *q != '\r')
            return false;
    return true;
}

void emit_text(LlmStream *s, const char *bytes, size_t n)
{
    if (n == 0 || !s->req->on_text)
        return;
    s->req->on_text(bytes, n, s->req->user);
    s->delivered = true;
}

// Answer or reasoning text, within its cap for one request.
void emit_counted(LlmStream *s, const char *bytes, size_t n, uint64_t *count)
{
    if (s->failed)
        return;
    // A piece that would pass the cap is dropped whole, not cut. The failure is only noted here;
    // feed_bytes sees it after the line and ends the transfer. Answer and reasoning have separate
    // counters, so each gets the full cap.
    if (*count + n > LLM_MAX_REPLY) {
        s->failed = LLM_REPLY_TOO_LARGE;
        return;
    }
    *count += n;
    emit_text(s, bytes, n);
}

// Reasoning goes through the same on_text callback as the answer, framed by think tags. The tags
// bypass emit_counted and do not count toward the cap.
void open_reasoning(LlmStream *s)
{
    if (!s->in_reasoning) {
        emit_text(s, "<think>", 7);
        s->in_reasoning = true;
    }
}

// Does nothing when no frame is open, so it can be called wherever reasoning might end.
void close_reasoning(LlmStream *s)
{
    if (s->in_reasoning) {
        s->in_reasoning = false;
        emit_text(s, "</think>", 8);
    }
}

void free_calls(LlmStream *s)
{
    for (ToolCallDelta &d : s->calls)
        sb_free(&d.args);
    s->calls.clear();
    s->slot_of.clear();
    s->moved.clear();
    s->pending.clear();
    s->top_index = -1;
}

// Hands a call over and marks it done. A call that never got a name is dropped. The receiver gets
// an empty string when no arguments came, null when they were too large or not one whole JSON
// value, and otherwise the raw text, which stays owned by the accumulator.
void deliver(LlmStream *s, size_t i)
{
    ToolCallDelta &d = s->calls[i];
    d.done = 1;
    if (!d.name[0] || !s->req->on_tool_call)
        return;
    const char *args = "";
    if (d.too_large)
        args = nullptr;
    else if (d.args.len > 0)
        args = json_whole(d.args.data, static_cast<size_t>(d.args.len)) ? d.args.data : nullptr;
    s->delivered = true;
    s->req->on_tool_call(d.id, d.name, args, s->req->user);
}

// Delivers every pending accumulator whose index is not except (-1: all).
// Only the pending ones are visited: a reply of many calls streamed one
// after another stays linear.
void llm_flush_tool_calls(LlmStream *s, int32_t except)
{
    // Compacts the list in place: kept never runs ahead of k. With pending 0, 1, 2 and except
    // naming the index of 1, calls 0 and 2 are delivered in that order and the list shrinks to 1.
    size_t kept = 0;
    for (size_t k = 0; k < s->pending.size(); k++) {
        size_t i = s->pending[k];
        if (s->calls[i].done)
            continue;
        if (s->calls[i].index == except) {
            s->pending[kept++] = i;
            continue;
        }
        deliver(s, i);
    }
    s->pending.resize(kept);
}

// The accumulator of a stream index (appended when absent); -1 out of
// memory or past the number of calls one reply may hold (one more than the
// limit is kept, so the receiver sees that it was passed).
int llm_tool_call_slot(LlmStream *s, int32_t index)
{
    auto it = s->slot_of.find(index);
    if (it != s->slot_of.end())
        return static_cast<int>(it->second);
    if (s->calls.size() > static_cast<size_t>(LLM_MAX_TOOL_CALLS))
        return -1;
    // Running out of memory becomes -1 here, since this code runs inside libcurl's write callback
    // and an exception must not pass through C frames.
    try {
        if (s->calls.capacity() == 0)
            s->calls.reserve(4);
        ToolCallDelta d{};
        d.index = index;
        s->calls.push_back(d);
        s->slot_of.emplace(index, s->calls.size() - 1);
        s->pending.push_back(s->calls.size() - 1);
    } catch (...) {
        return -1;
    }
    s->top_index = std::max(s->top_index, index);
    return static_cast<int>(s->calls.size() - 1);
}

// A fragment for another index means the earlier calls are complete, so they are delivered now.
// With fragments for index 0 and then index 1, call 0 goes out when the first fragment of call 1
// arrives, without waiting for the end of the stream.
void make_current(LlmStream *s, int32_t index)
{
    if (index != s->current) {
        llm_flush_tool_calls(s, index);
        s->current = index;
    }
}

// Adds one fragment: finds the accumulator its index leads to, uses the id to tell a continued
// call from a new one, then takes the name and appends the arguments. A fragment that gets no
// accumulator is dropped.
void merge_tool_delta(LlmStream *s, const cJSON *delta)
{
    const cJSON *jidx = cJSON_GetObjectItemCaseSensitive(delta, "index");
    int32_t index = std::max(s->current, 0);
    if (cJSON_IsNumber(jidx)) {
        // Held to a range where a fresh index (one past the largest) cannot
        // overflow, whatever number the stream sends.
        double v = jidx->valuedouble;
        // A fraction is cut (1.7 gives 1). Negative numbers, NaN and anything from 2^30 up all
        // land on 2^30.
        index = v >= 0 && v < MAX_STREAM_INDEX ? static_cast<int32_t>(v) : MAX_STREAM_INDEX;
    }
    const int32_t asked = index;
    // The walk ends because each entry leads to a larger index than its own: fresh is always one
    // past the largest seen.
    for (auto m = s->moved.find(index); m != s->moved.end(); m = s->moved.find(index))
        index = m->second;
    const cJSON *jid = cJSON_GetObjectItemCaseSensitive(delta, "id");
    const char *id = cJSON_IsString(jid) && jid->valuestring[0] ? jid->valuestring : nullptr;
    int slot = llm_tool_call_slot(s, index);
    if (slot < 0)
        return;
    // Without an id the fragment continues whatever call holds this index, which is the usual case
    // after a call's first delta.
    if (!id) {
        make_current(s, index);
    } else if (!s->calls[slot].id[0]) {
        make_current(s, index);
        ftext_copy(s->calls[slot].id, sizeof s->calls[slot].id, id);
    } else if (strcmp(id, s->calls[slot].id) != 0) {
        // A new call on a reused index: it gets an index of its own, and the
        // deltas of the old index go to it from now on.
        int32_t fresh = std::max(s->top_index, index) + 1;
        // Both the index the delta named and the one it led to move on, so
        // later lookups take one step.
        s->moved[index] = fresh;
        // Example: ids a, b and c all arrive on index 0. At b, fresh is 1 and 0 leads to 1. At c,
        // the lookup reaches 1, fresh is 2, and both 1 and 0 now lead to 2.
        s->moved[asked] = fresh;
        index = fresh;
        slot = llm_tool_call_slot(s, index);
        if (slot < 0)
            return;
        // Switching to the fresh index also delivers the call that held the old one.
        make_current(s, index);
        ftext_copy(s->calls[slot].id, sizeof s->calls[slot].id, id);
    } else {
        make_current(s, index);
    }
    // Taken only after the last slot lookup, because appending an accumulator may move the
    // vector's storage and leave an earlier reference dangling.
    ToolCallDelta &d = s->calls[slot];
    const cJSON *fn = cJSON_GetObjectItemCaseSensitive(delta, "function");
    const cJSON *name = cJSON_GetObjectItemCaseSensitive(fn, "name");
    // The first non-empty name stays; later ones are ignored.
    if (cJSON_IsString(name) && name->valuestring[0] && !d.name[0])
        ftext_copy(d.name, sizeof d.name, name->valuestring);
    if (d.name[0] && !d.announced) {
        d.announced = 1;
        if (s->req->on_tool_open)
            s->req->on_tool_open(d.index, d.id, d.name, s->req->user);
    }
    ToolCallDelta &acc = s->calls[slot];
    const cJSON *args = cJSON_GetObjectItemCaseSensitive(fn, "arguments");
    if (cJSON_IsString(args) && args->valuestring[0] && !acc.too_large) {
        size_t n = strlen(args->valuestring);
        // Past the limit the text gathered so far is freed and later fragments are skipped. A
        // failed append is marked the same way, because arguments with a gap must not be delivered
        // as if complete.
        if (acc.args.len + n > MAX_TOOL_ARGS) {
            acc.too_large = 1;
            sb_free(&acc.args);
        } else if (sb_append(&acc.args, args->valuestring, n) != 0) {
            acc.too_large = 1;
        }
    }
}

// found tells a missing or non-numeric field from a real 0, which lets the caller fall back to
// another field name.
int32_t json_int(const cJSON *o, const char *key, bool *found)
{
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(o, key);
    *found = cJSON_IsNumber(v);
    return *found ? static_cast<int32_t>(v->valuedouble) : 0;
}

// Providers name the cache counters differently, so each is looked up under several names and the
// first one present wins. A field missing under all its names keeps its earlier value, except the
// miss count, which is then derived.
void read_usage(StepStats *st, const cJSON *u)
{
    bool f = false;
    int32_t v = json_int(u, "prompt_tokens", &f);
    if (f)
        st->prompt_tokens = v;
    v = json_int(u, "completion_tokens", &f);
    if (f)
        st->completion_tokens = v;
    const cJSON *details = cJSON_GetObjectItemCaseSensitive(u, "prompt_tokens_details");
    v = json_int(u, "prompt_cache_hit_tokens", &f);
    if (!f)
        v = json_int(details, "cached_tokens", &f);
    if (!f)
        v = json_int(u, "cache_read_input_tokens", &f);
    if (f)
        st->cached_tokens = v;
    v = json_int(details, "cache_write_tokens", &f);
    if (!f)
        v = json_int(u, "cache_creation_input_tokens", &f);
    if (f)
        st->cache_write_tokens = v;
    // Without a reported miss count it is what remains of the prompt: 1000 prompt, 600 cached and
    // 100 written tokens give 300. The floor of 0 covers counts where the cached tokens are not
    // part of the prompt figure.
    v = json_int(u, "prompt_cache_miss_tokens", &f);
    if (f)
        st->cache_miss_tokens = v;
    else
        st->cache_miss_tokens = std::max(0, st->prompt_tokens - st->cached_tokens - st->cache_write_tokens);
}

void llm_sse_event(LlmStream *s, std::string_view payload)
{
    // The end mark is not JSON, so it has to be recognised before parsing. Other payloads that do
    // not parse are skipped and the stream goes on.
    if (payload.starts_with("[DONE]")) {
        close_reasoning(s);
        llm_flush_tool_calls(s, -1);
        return;
    }
    cJSON *ev = cJSON_ParseWithLength(payload.data(), payload.size());
    if (!ev)
        return;
    const cJSON *err = cJSON_GetObjectItemCaseSensitive(ev, "error");
    // The error may be an object with a message or a bare string. It is only stored here;
    // end_of_stream decides whether it fails the request.
    if (err) {
        const cJSON *msg = cJSON_GetObjectItemCaseSensitive(err, "message");
        if (cJSON_IsString(msg))
            ftext_copy(s->stats->error, sizeof s->stats->error, msg->valuestring);
        else if (cJSON_IsString(err))
            ftext_copy(s->stats->error, sizeof s->stats->error, err->valuestring);
    }
    // Read before the choices, and independent of them: an event may carry usage with an empty
    // choices array, in which case choice and delta are null and the lookups below find nothing.
    const cJSON *usage = cJSON_GetObjectItemCaseSensitive(ev, "usage");
    if (cJSON_IsObject(usage))
        read_usage(s->stats, usage);
    const cJSON *choice = cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(ev, "choices"), 0);
    const cJSON *delta = cJSON_GetObjectItemCaseSensitive(choice, "delta");
    if (cJSON_IsObject(delta)) {
        const cJSON *rc = cJSON_GetObjectItemCaseSensitive(delta, "reasoning_content");
        if (cJSON_IsString(rc) && rc->valuestring[0]) {
            open_reasoning(s);
            emit_counted(s, rc->valuestring, strlen(rc->valuestring), &s->reasoning_bytes);
        }
        const cJSON *content = cJSON_GetObjectItemCaseSensitive(delta, "content");
        if (cJSON_IsString(content) && content->valuestring[0]) {
            close_reasoning(s);
            emit_counted(s, content->valuestring, strlen(content->valuestring), &s->content_bytes);
        }
        const cJSON *tcs = cJSON_GetObjectItemCaseSensitive(delta, "tool_calls");
        if (cJSON_IsArray(tcs)) {
            close_reasoning(s);
            const cJSON *tc = nullptr;
            cJSON_ArrayForEach(tc, tcs)
            {
                // The receiver may end the stream in the middle of a long list.
                if (flag_set(s->req->stop) || flag_set(s->req->cancel))
                    break;
                merge_tool_delta(s, tc);
            }
        }
    }
    // The pending calls go out here without waiting for the end mark. The later flushes then find
    // nothing left to deliver.
    const cJSON *fr = cJSON_GetObjectItemCaseSensitive(choice, "finish_reason");
    if (cJSON_IsString(fr) && fr->valuestring[0]) {
        ftext_copy(s->stats->finish_reason, sizeof s->stats->finish_reason, fr->valuestring);
        close_reasoning(s);
        llm_flush_tool_calls(s, -1);
    }
    cJSON_Delete(ev);
}

// Takes one line without its newline. Only data lines count; blank lines, comments and other
// event-stream fields are ignored. Each data line is treated as a complete event and not joined
// with the next.
void handle_line(LlmStream *s)
{
    std::string_view line(s->line.data ? s->line.data : "", static_cast<size_t>(s->line.len));
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    if (line.starts_with("data:")) {
        line.remove_prefix(5);
        while (!line.empty() && (line[0] == ' ' || line[0] == '\t'))
            line.remove_prefix(1);
        llm_sse_event(s, line);
    }
    // Emptied in place so that the buffer is reused for the next line.
    s->line.len = 0;
    if (s->line.data)
        s->line.data[0] = '\0';
}

// Steps shared by the network and the replay: timing, recording, the error
// body, and the event lines. Returns n, or 0 to stop the transfer.
size_t feed_bytes(LlmStream *s, const char *bytes, size_t n)
{
    // -1 marks the time as not yet taken. t0 is not reset between attempts, so the figure includes
    // failed attempts and their waits.
    if (s->stats->t_first_byte < 0)
        s->stats->t_first_byte = plat_now_ms() - s->t0;
    // A recording that cannot be written is given up; the stream itself goes on.
    if (s->record_fd >= 0 && n > 0 && write(s->record_fd, bytes, n) < 0) {
        close(s->record_fd);
        s->record_fd = -1;
    }
    // Keeps the first 4096 bytes: with 4000 stored and 500 arriving, 96 are added. It still
    // reports n, since libcurl takes any smaller count as a write error.
    if (s->http_error) {
        size_t room = MAX_ERROR_BODY - std::min<size_t>(MAX_ERROR_BODY, static_cast<size_t>(s->error_body.len));
        sb_append(&s->error_body, bytes, std::min(room, n));
        return n;
    }
    const char *p = bytes;
    const char *end = bytes + n;
    while (p < end) {
        const char *nl = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
        size_t part = static_cast<size_t>((nl ? nl : end) - p);
        // Checked before appending and counting what earlier chunks left in the line, so the
        // buffer never grows past the limit.
        if (static_cast<size_t>(s->line.len) + part > MAX_EVENT_LINE) {
            s->failed = LINE_TOO_LONG;
            s->aborted = true;
            return 0;
        }
        sb_append(&s->line, p, part);
        // The rest has no newline yet; it stays in s->line and the next chunk continues it.
        if (!nl)
            break;
        p = nl + 1;
        handle_line(s);
        // Looked at after every line, so one large chunk cannot keep delivering after a failure, a
        // stop or a cancel.
        if (s->failed) {
            s->aborted = true;
            return 0;
        }
        if (flag_set(s->req->stop)) {
            s->stats->client_stopped = 1;
            s->aborted = true;
            return 0;
        }
        if (flag_set(s->req->cancel)) {
            s->aborted = true;
            return 0;
        }
    }
    return n;
}

size_t llm_sse_write_cb(char *ptr, size_t size, size_t nmemb, void *user)
{
    LlmStream *s = static_cast<LlmStream *>(user);
    size_t n = size * nmemb;
    // Asked once per attempt, at the first body bytes, when the response headers have already been
    // read.
    if (!s->status_read) {
        s->status_read = true;
        long code = 0;
        if (s->curl)
            curl_easy_getinfo(s->curl, CURLINFO_RESPONSE_CODE, &code);
        s->http_error = code >= 400;
    }
    return feed_bytes(s, ptr, n);
}

// libcurl calls this also while no data arrives, so a silent connection can still be cancelled or
// stopped. A nonzero result ends the transfer.
int llm_progress_cb(void *user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    LlmStream *s = static_cast<LlmStream *>(user);
    if (flag_set(s->req->cancel))
        return 1;
    if (flag_set(s->req->stop)) {
        // Ended on purpose: the stream is over, not broken.
        s->stats->client_stopped = 1;
        s->aborted = true;
        return 1;
    }
    return 0;
}

// Prepares the stream for a new attempt. The retry count and the timings in stats are left alone,
// as they describe the whole request.
void reset_attempt(LlmStream *s)
{
    free_calls(s);
    // Emptied, not freed: the texts are read as C strings, so the stale bytes
    // of the last attempt must not show through an empty buffer.
    s->line.len = 0;
    if (s->line.data)
        s->line.data[0] = '\0';
    s->error_body.len = 0;
    if (s->error_body.data)
        s->error_body.data[0] = '\0';
    s->current = -1;
    s->content_bytes = 0;
    s->reasoning_bytes = 0;
    s->failed = nullptr;
    s->in_reasoning = false;
    s->delivered = false;
    s->aborted = false;
    s->status_read = false;
    s->http_error = false;
}

// A private file (0600, never through a link) with that content, replacing
// an older one; -1 when it cannot be made.
int open_private(const char *path)
{
    // The old file is removed first because O_EXCL refuses an existing name. If something appears
    // at the path in between, the open fails instead of writing into it.
    if (unlink(path) != 0 && errno != ENOENT)
        return -1;
    return open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// Builds names such as dir/0007.sse for n = 7 and what = sse.
std::string numbered(const char *dir, int n, const char *what)
{
    char buf[4200];
    snprintf(buf, sizeof buf, "%s/%04d.%s", dir, n, what);
    return buf;
}

const char *env_nonempty(const char *name)
{
    const char *v = getenv(name);
    return v && *v ? v : nullptr;
}

// The end of a stream that was received: the last line, the reasoning frame,
// the pending calls, and an error event that came instead of any output.
int end_of_stream(LlmStream *s, char *err, size_t cap)
{
    // The last event may come without a newline. After an abort the rest is only a cut-off line
    // and is left out.
    if (!s->aborted && s->line.len > 0)
        handle_line(s);
    close_reasoning(s);
    llm_flush_tool_calls(s, -1);
    // An error event fails the request only if nothing was delivered. Otherwise the result is 0
    // and the text remains in stats. The message goes straight into err, so the caller's failure
    // string stays empty.
    if (s->stats->error[0] && !s->delivered) {
        std::string text = std::string("api: ") + s->stats->error;
        ftext_copy(err, cap, text.c_str());
        return -1;
    }
    return 0;
}

// Plays file n back through feed_bytes, so parsing and delivery are the same as on the network.
// The status file is optional and counts as 200 when absent or unreadable; any other status turns
// the recorded body into an error, without retries.
int replay(LlmStream *s, const char *dir, int n, char *err, size_t cap, std::string &failure)
{
    long status = 200;
    if (FILE *f = fopen(numbered(dir, n, "status").c_str(), "re")) {
        long v = 0;
        if (fscanf(f, "%ld", &v) == 1)
            status = v;
        fclose(f);
    }
    std::string path = numbered(dir, n, "sse");
    FILE *f = fopen(path.c_str(), "re");
    if (!f) {
        failure = "replay: missing " + path;
        return -1;
    }
    if (status != 200) {
        char body[MAX_ERROR_BODY + 1];
        size_t got = fread(body, 1, MAX_ERROR_BODY, f);
        body[got] = '\0';
        fclose(f);
        s->stats->http_status = static_cast<int32_t>(status);
        char text[1024];
        llm_http_error_text(body, status, text, sizeof text);
        failure = text;
        return -1;
    }
    s->stats->http_status = 200;
    // Small chunks split lines at arbitrary places, as a network may. The environment can change
    // the size, up to the 4096 bytes of buf.
    long chunk = 16;
    if (const char *c = env_nonempty("KIV_REPLAY_CHUNK")) {
        long v = strtol(c, nullptr, 10);
        if (v > 0)
            chunk = std::min<long>(v, 4096);
    }
    char buf[4096];
    size_t got;
    while ((got = fread(buf, 1, static_cast<size_t>(chunk), f)) > 0)
        if (feed_bytes(s, buf, got) == 0)
            break;
    fclose(f);
    // Cancel is checked before failure, as in network. A stop passes both checks and ends as a
    // normal stream.
    if (flag_set(s->req->cancel)) {
        failure = "cancelled";
        return -1;
    }
    if (s->failed) {
        failure = s->failed;
        return -1;
    }
    return end_of_stream(s, err, cap);
}

// Transport errors that may pass on their own, plus status 429 and 5xx. Other 4xx answers would
// only repeat.
bool retryable(CURLcode rc, long status)
{
    switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_PARTIAL_FILE:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
        return true;
    case CURLE_OK:
        return status == 429 || status >= 500;
    default:
        return false;
    }
}

// Waits before the next attempt; false when the cancel flag ended the wait.
bool retry_wait(const LlmStream *s, int attempt)
{
    // The wait doubles with each attempt: a base of 1000 gives 1000, 2000 and 4000 ms for attempts
    // 0, 1 and 2. It is slept in steps of at most 100 ms so that a cancel is noticed soon.
    long total = static_cast<long>(retry_base_ms.load()) << attempt;
    for (long waited = 0; waited < total;) {
        if (flag_set(s->req->cancel))
            return false;
        long step = std::min<long>(100, total - waited);
        std::this_thread::sleep_for(std::chrono::milliseconds(step));
        waited += step;
    }
    return !flag_set(s->req->cancel);
}

struct SlistDeleter {
    void operator()(curl_slist *l) const
    {
        // The list holds the key; wipe it before it goes back to the heap.
        for (curl_slist *p = l; p; p = p->next)
            explicit_bzero(p->data, strlen(p->data));
        curl_slist_free_all(l);
    }
};

int network(LlmStream *s, const char *body, const char *record_dir, int n, std::string &failure, char *err,
            size_t cap)
{
    const LlmRequest *req = s->req;
    std::string url = std::string(req->api_base) + "/chat/completions";
    curl_slist *list = curl_slist_append(nullptr, "Content-Type: application/json");
    // headers owns the list from its first node. Later appends keep the same head, and a failed
    // one returns null but leaves the old list intact, so it is still wiped and freed.
    std::unique_ptr<curl_slist, SlistDeleter> headers(list);
    if (list)
        list = curl_slist_append(list, "Accept: text/event-stream");
    if (list && req->api_key && req->api_key[0]) {
        std::string auth = std::string("Authorization: Bearer ") + req->api_key;
        list = curl_slist_append(list, auth.c_str());
        // The list has its own copy by now, so this temporary one is wiped.
        explicit_bzero(auth.data(), auth.size());
    }
    if (!list) {
        failure = "oom";
        return -1;
    }
    // Each attempt uses a new handle and a cleared stream; the loop is left only by a return.
    for (int attempt = 0;; attempt++) {
        CURL *c = curl_easy_init();
        if (!c) {
            failure = "curl init failed";
            return -1;
        }
        llm_set_ca_bundle(c);
        reset_attempt(s);
        s->curl = c;
        // Opened anew for each attempt, replacing the file, so the recording holds only the last
        // attempt.
        if (record_dir)
            s->record_fd = open_private(numbered(record_dir, n, "sse").c_str());
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
        // libcurl keeps the pointer and does not copy the body, which must therefore live until
        // the transfer ends; the caller frees it after this function returns.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body);
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(strlen(body)));
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, llm_sse_write_cb);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, s);
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
        // Ends a transfer that stays below one byte per second for 300 seconds. There is no limit
        // on the total time, so a long reply that keeps moving is not cut.
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 300L);
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        // Redirects are not followed, so the request and its key header go only to the configured
        // address.
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
        // libcurl calls the progress callback only when this is turned off.
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, llm_progress_cb);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, s);
        CURLcode rc = curl_easy_perform(c);
        long status = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        s->stats->http_status = static_cast<int32_t>(status);
        curl_easy_cleanup(c);
        s->curl = nullptr;
        if (s->record_fd >= 0) {
            close(s->record_fd);
            s->record_fd = -1;
        }
        // The order matters: a cancel, a broken limit and a deliberate stop all end the transfer
        // early and look like curl errors in rc. They are sorted out first, and the stop counts as
        // a normal end.
        if (flag_set(req->cancel)) {
            failure = "cancelled";
            return -1;
        }
        if (s->failed) {
            failure = s->failed;
            return -1;
        }
        if (s->aborted)
            return end_of_stream(s, err, cap);
        if (!s->delivered && s->stats->retries < MAX_RETRIES && retryable(rc, status)) {
            s->stats->retries++;
            if (!retry_wait(s, attempt)) {
                failure = "cancelled";
                return -1;
            }
            continue;
        }
        if (rc == CURLE_OK && status < 400)
            return end_of_stream(s, err, cap);
        if (rc == CURLE_OK) {
            char text[1024];
            llm_http_error_text(s->error_body.data ? s->error_body.data : "", status, text, sizeof text);
            failure = text;
        } else {
            failure = std::string("curl: ") + curl_easy_strerror(rc);
        }
        return -1;
    }
}

} // namespace

const char LLM_REPLY_TOO_LARGE[] = "the reply exceeded 16 MiB";

// Applies to the whole process. Zero or a negative value restores the default of 1000 ms.
void llm_set_retry_wait_ms(int base_ms) { retry_base_ms.store(base_ms > 0 ? base_ms : 1000); }

// Fits as the on_text callback when the caller just wants the text collected; user is then the
// StrBuf.
void llm_text_to_strbuf(const char *bytes, size_t len, void *user)
{
    if (user && bytes)
        sb_append(static_cast<StrBuf *>(user), bytes, len);
}

// Prefers the message of a JSON error object: status 429 with {"error":{"message":"slow down"}}
// gives "http 429: slow down". Any other body is quoted up to 400 bytes, and an empty one leaves
// the status alone.
void llm_http_error_text(const char *body, long status, char *out, size_t cap)
{
    if (!out || cap == 0)
        return;
    if (body && body[0]) {
        cJSON *j = cJSON_Parse(body);
        const cJSON *msg = cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(j, "error"), "message");
        if (cJSON_IsString(msg))
            snprintf(out, cap, "http %ld: %s", status, msg->valuestring);
        else
            snprintf(out, cap, "http %ld: %.400s", status, body);
        cJSON_Delete(j);
        return;
    }
    snprintf(out, cap, "http %ld", status);
}

// Returns 0 when the stream ended normally or the receiver stopped it, and -1 with a text in err
// otherwise. The caller's stats are cleared first, except for a bad request, which returns before
// touching them.
int llm_stream_chat(const LlmRequest *req, char *err, size_t err_cap)
{
    if (err && err_cap)
        err[0] = '\0';
    if (!req || !req->api_base || !req->api_base[0] || !req->model || !req->model[0]) {
        ftext_copy(err, err_cap, "bad request");
        return -1;
    }
    // Stands in when the caller wants no stats, so the rest can write to them without checking.
    StepStats own{};
    StepStats *st = req->stats ? req->stats : &own;
    memset(st, 0, sizeof *st);
    st->t_first_byte = -1;

    LlmStream s{};
    s.req = req;
    s.stats = st;
    s.current = -1;
    s.top_index = -1;
    s.record_fd = -1;
    s.t0 = plat_now_ms();

    std::string failure;
    int rc = -1;
    char *body = llm_build_body(req);
    if (!body) {
        failure = "cannot build request body";
    } else {
        int n = request_counter.fetch_add(1);
        const char *record_dir = env_nonempty("KIV_RECORD_SSE");
        // If the folder cannot be prepared, recording is switched off for this request and the
        // request still runs.
        if (record_dir && config_subdir_ensure(record_dir) == 0) {
            int fd = open_private(numbered(record_dir, n, "req.json").c_str());
            if (fd >= 0) {
                size_t len = strlen(body);
                if (write(fd, body, len) != static_cast<ssize_t>(len)) {
                    // A short recording is no reason to fail the request.
                }
                close(fd);
            }
        } else {
            record_dir = nullptr;
        }
        // Started again so that building the body and writing the recording are not part of the
        // timings.
        s.t0 = plat_now_ms();
        const char *replay_dir = env_nonempty("KIV_REPLAY_SSE");
        if (replay_dir)
            rc = replay(&s, replay_dir, n, err, err_cap, failure);
        else
            rc = network(&s, body, record_dir, n, failure, err, err_cap);
        free(body);
    }
    st->t_stream_end = plat_now_ms() - s.t0;
    if (rc != 0) {
        if (!failure.empty())
            ftext_copy(err, err_cap, failure.c_str());
        // The text of an error event is kept as the provider sent it. Otherwise the failure goes
        // here, or the text end_of_stream left in err.
        if (!st->error[0]) {
            const char *text = !failure.empty() ? failure.c_str() : (err && err_cap ? err : "");
            ftext_copy(st->error, sizeof st->error, text);
        }
    }
    free_calls(&s);
    sb_free(&s.line);
    sb_free(&s.error_body);
    if (s.record_fd >= 0)
        close(s.record_fd);
    return rc;
}
