/*
 * Drives the streaming chat client against a scripted local server, or against recorded files, and
 * compares what it delivers with exact expectations. JSON helpers build the server's script,
 * base_request fills in a request, and run makes the call and gathers return code, error text,
 * stats and callback events into one Result. The callbacks write to a single list of tagged
 * strings, so a comparison also fixes the order of text, opened calls and finished calls.
 * StreamEnv comes first in tests that make requests, because leftover environment variables or
 * long retry waits would change the outcome. Requests are numbered one after another, so replay
 * tests must ask for the next number right before the request that uses it.
 */
#include "engine/llm.h"

#include <chrono>
#include <cjson/cJSON.h>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/request_body.h"
#include "engine/transcript.h"
#include "foundation/strbuf.h"
#include "test_support.h"

using kivtest::ModelServer;
using kivtest::read_file;
using kivtest::ScopedEnv;
using kivtest::TempDir;
namespace fs = std::filesystem;

namespace {

struct Rec {
    // One list for the three kinds of event, tagged by prefix, so that interleaving can be checked
    // and not just content.
    std::vector<std::string> ev;
    int *stop = nullptr;   // set when a call is delivered
};

// The length is passed on explicitly, so the bytes need no terminating zero.
void on_text(const char *b, size_t n, void *u)
{
    static_cast<Rec *>(u)->ev.push_back("text:" + std::string(b, n));
}

void on_call(const char *id, const char *name, const char *args, void *u)
{
    Rec *r = static_cast<Rec *>(u);
    // Null arguments are written as NULL, which keeps them apart from empty ones:
    // "call:c:write_file:NULL" against "call:call_d:list_dir:".
    r->ev.push_back(std::string("call:") + id + ":" + name + ":" + (args ? args : "NULL"));
    // Raised after the event is stored, so the call that triggers the stop is itself in the list.
    if (r->stop)
        *r->stop = 1;
}

void on_open(int index, const char *id, const char *name, void *u)
{
    static_cast<Rec *>(u)->ev.push_back("open:" + std::to_string(index) + ":" + id + ":" + name);
}

// Holds everything a test can observe from one request, so that later requests cannot disturb the
// values being checked.
struct Result {
    int rc;
    std::string err;
    StepStats st;
    Rec rec;
};

// Every variable that steers the transport is cleared, and the waits between
// attempts are short.
struct StreamEnv {
    // The old values come back when the members are destroyed. A test that needs one of these
    // variables sets its own ScopedEnv after this object, and that one is undone first.
    ScopedEnv a{"KIV_RECORD_SSE", std::nullopt};
    ScopedEnv b{"KIV_REPLAY_SSE", std::nullopt};
    ScopedEnv c{"KIV_REPLAY_CHUNK", std::nullopt};
    ScopedEnv d{"KIV_NO_STREAM_USAGE", std::nullopt};
    ScopedEnv e{"KIV_CA_BUNDLE", std::nullopt};
    ScopedEnv f{"KIV_NO_IMAGES", std::nullopt};
    // With a base of 20 ms that doubles, three retries wait 20 + 40 + 80 = 140 ms in total.
    StreamEnv() { llm_set_retry_wait_ms(20); }
    // The wait is a global setting, so it is put back to 1000 ms here, even when a test changed it
    // again halfway.
    ~StreamEnv() { llm_set_retry_wait_ms(1000); }
};

// The content points at a string literal behind a const_cast, so nothing may write to it or free
// it.
const Message kUser = [] {
    Message m{};
    m.role = MSG_ROLE_USER;
    m.content = const_cast<char *>("hello");
    return m;
}();

LlmRequest base_request(const std::string &api_base)
{
    LlmRequest r{};
    static std::list<std::string> keep;   // every base stays valid for the whole run
    // A list does not move its elements when it grows, so c_str() pointers handed out earlier keep
    // working. A vector could move short strings and leave those pointers dangling.
    keep.push_back(api_base);
    r.api_base = keep.back().c_str();
    r.api_key = "sk-test";
    r.model = "m1";
    r.messages = &kUser;
    r.message_count = 1;
    // Zero-initialised fields that are not set here, such as stop and cancel, stay null unless a
    // test fills them in.
    r.tool_out_cap = 16384;
    r.on_text = on_text;
    r.on_tool_call = on_call;
    r.on_tool_open = on_open;
    return r;
}

// Takes the request by value, so the pointers to the local result set here never reach the
// caller's copy. The optional flag is wired up twice: on_call raises it and the request reads it.
Result run(LlmRequest r, int *stop_on_call = nullptr)
{
    Result out{};
    out.rec.stop = stop_on_call;
    r.user = &out.rec;
    r.stats = &out.st;
    if (stop_on_call)
        r.stop = stop_on_call;
    // Filled beforehand so that a failure which writes no message shows up as a mismatch instead
    // of reading uninitialised memory.
    char err[512] = "untouched";
    out.rc = llm_stream_chat(&r, err, sizeof err);
    out.err = err;
    return out;
}

Result run_at(const ModelServer &srv, int *stop_on_call = nullptr)
{
    return run(base_request(srv.url("/v1")), stop_on_call);
}

// The argument is pasted in as raw JSON, so a plain string must bring its own quotes: "\"[DONE]\""
// gives {"data":"[DONE]"}.
std::string sse_data(const std::string &json) { return "{\"data\":" + json + "}"; }
// Wraps one delta in the chunk layout of a chat completion: {"content":"hi"} becomes
// {"data":{"choices":[{"delta":{"content":"hi"}}]}}.
std::string delta(const std::string &d) { return sse_data("{\"choices\":[{\"delta\":" + d + "}]}"); }
std::string chat(const std::vector<std::string> &responses)
{
    // Responses are used in order, one per request, and tests rely on the last one answering
    // further requests: a single 503 entry serves four attempts in HttpFailures.
    std::string s = "{\"chat\":[";
    for (size_t i = 0; i < responses.size(); i++)
        s += (i ? "," : "") + responses[i];
    return s + "]}";
}
std::string stream(const std::vector<std::string> &events, const std::string &extra = "")
{
    // The extra members go before the events and must come without a trailing comma:
    // "\"chunked\":true" gives {"chunked":true,"events":[...]}.
    std::string s = "{" + extra + (extra.empty() ? "" : ",") + "\"events\":[";
    for (size_t i = 0; i < events.size(); i++)
        s += (i ? "," : "") + events[i];
    return s + "]}";
}

// The number the next request will get: a replay from an empty folder names
// the file it missed.
int next_request_number()
{
    TempDir d;
    // Overrides a replay folder the caller may have set, and gives it back on return.
    ScopedEnv r("KIV_REPLAY_SSE", d.path());
    LlmRequest req = base_request("http://127.0.0.1:9");
    char err[512];
    EXPECT_EQ(llm_stream_chat(&req, err, sizeof err), -1);
    std::string e = err;
    // The message ends in the path of the file that was not found, so the last slash comes right
    // before the four-digit number.
    size_t at = e.rfind('/');
    // The probe uses up a number itself, hence the one added: a path ending in "/0007.sse" means
    // the next request gets 8. Another request in between would make the answer stale.
    return std::stoi(e.substr(at + 1, 4)) + 1;
}

} // namespace

TEST(LlmStream, RequestHeadersAndBody)
{
    StreamEnv env;
    ModelServer srv(chat({stream({delta("{\"content\":\"hi\"}"), sse_data("\"[DONE]\"")})}));
    LlmRequest req = base_request(srv.url("/v1"));
    Result r = run(req);
    ASSERT_EQ(r.rc, 0) << r.err;
    auto log = srv.requests();
    // Stops the test here if the count is wrong, since log[0] is read next.
    ASSERT_EQ(log.size(), 1u);
    cJSON *j = cJSON_Parse(log[0].c_str());
    EXPECT_STREQ(cJSON_GetObjectItem(j, "method")->valuestring, "POST");
    EXPECT_STREQ(cJSON_GetObjectItem(j, "path")->valuestring, "/v1/chat/completions");
    cJSON *h = cJSON_GetObjectItem(j, "headers");
    EXPECT_STREQ(cJSON_GetObjectItem(h, "content-type")->valuestring, "application/json");
    EXPECT_STREQ(cJSON_GetObjectItem(h, "accept")->valuestring, "text/event-stream");
    EXPECT_STREQ(cJSON_GetObjectItem(h, "authorization")->valuestring, "Bearer sk-test");
    // Builds the body a second time from the same request. It must match what was sent although
    // run set user and stats on its copy, so those fields must not leak into the body.
    char *want = llm_build_body(&req);
    EXPECT_STREQ(cJSON_GetObjectItem(j, "body")->valuestring, want);
    free(want);
    cJSON_Delete(j);

    // With an empty key the header must be left out altogether, not sent as "Bearer " with nothing
    // behind it.
    req.api_key = "";
    ASSERT_EQ(run(req).rc, 0);
    j = cJSON_Parse(srv.requests()[1].c_str());
    EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetObjectItem(j, "headers"), "authorization"), nullptr);
    cJSON_Delete(j);
}

TEST(LlmStream, TextReasoningUsageAndFinish)
{
    StreamEnv env;
    std::string usage = "{\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}],\"usage\":{\"prompt_tokens\":100,"
                        "\"completion_tokens\":7,\"prompt_tokens_details\":{\"cached_tokens\":60}}}";
    ModelServer srv(chat({stream({
        delta("{\"reasoning_content\":\"let me \"}"),
        delta("{\"reasoning_content\":\"think\",\"content\":\"Hello\"}"),
        delta("{\"content\":\"\"}"),
        delta("{\"content\":\" world\"}"),
        delta("{\"reasoning_content\":\"more\"}"),
        sse_data(usage),
        sse_data("\"[DONE]\""),
    })}));
    Result r = run_at(srv);
    ASSERT_EQ(r.rc, 0) << r.err;
    // Reasoning arrives through the text callback between think tags. The tag opens at the first
    // reasoning piece, closes before ordinary content, opens again for "more" and is closed when
    // the stream finishes. The empty content delta yields no event.
    EXPECT_EQ(r.rec.ev, (std::vector<std::string>{"text:<think>", "text:let me ", "text:think", "text:</think>",
                                                  "text:Hello", "text: world", "text:<think>", "text:more",
                                                  "text:</think>"}));
    EXPECT_EQ(r.st.http_status, 200);
    EXPECT_STREQ(r.st.finish_reason, "stop");
    EXPECT_EQ(r.st.prompt_tokens, 100);
    EXPECT_EQ(r.st.completion_tokens, 7);
    EXPECT_EQ(r.st.cached_tokens, 60);
    // The usage data names no miss count, so it is derived: 100 prompt tokens less 60 cached
    // leaves 40.
    EXPECT_EQ(r.st.cache_miss_tokens, 40);
    EXPECT_EQ(r.st.retries, 0);
    EXPECT_EQ(r.st.client_stopped, 0);
    EXPECT_GE(r.st.t_first_byte, 0);
    EXPECT_GE(r.st.t_stream_end, r.st.t_first_byte);
    EXPECT_STREQ(r.st.error, "");
}

TEST(LlmStream, EventLineForms)
{
    StreamEnv env;
    // Blanks after the colon, CR LF line ends, other lines, no final newline.
    std::string raw = "event: message\\r\\nid: 1\\r\\n: comment\\r\\ndata:    {\\\"choices\\\":[{\\\"delta\\\":{"
                      "\\\"content\\\":\\\"a\\\"}}]}\\r\\n\\r\\ndata:{\\\"choices\\\":[{\\\"delta\\\":{\\\"content\\\":"
                      "\\\"b\\\"}}]}\\n\\ndata: not json\\n\\ndata: {\\\"choices\\\":[{\\\"delta\\\":{\\\"content\\\":"
                      "\\\"c\\\"}}]}";
    // Sent as raw bytes, so the framing reaches the client as written. The doubled backslashes
    // above are needed because the text sits inside a JSON string.
    ModelServer srv(chat({stream({"{\"raw\":\"" + raw + "\"}"})}));
    Result r = run_at(srv);
    ASSERT_EQ(r.rc, 0) << r.err;
    // The line that is not JSON is skipped without ending the stream, and "c" arrives although its
    // line is ended only by the close of the connection.
    EXPECT_EQ(r.rec.ev, (std::vector<std::string>{"text:a", "text:b", "text:c"}));
}

TEST(LlmStream, UsageKeysOfOtherProviders)
{
    StreamEnv env;
    // A miss count that is given is taken as it is. Otherwise it is prompt less cached less
    // written: 50 - 10 - 15 = 25 in the second row. The third would give 5 - 4 - 3 = -2 and must
    // come out as 0.
    struct { std::string usage; int cached, miss, write; } rows[] = {
        {"{\"prompt_tokens\":50,\"prompt_cache_hit_tokens\":30,\"prompt_cache_miss_tokens\":20}", 30, 20, 0},
        {"{\"prompt_tokens\":50,\"cache_read_input_tokens\":10,\"cache_creation_input_tokens\":15}", 10, 25, 15},
        {"{\"prompt_tokens\":5,\"prompt_tokens_details\":{\"cached_tokens\":4,\"cache_write_tokens\":3}}", 4, 0, 3},
    };
    for (auto &row : rows) {
        // The choices array is empty, so usage must be read even from an event that carries no
        // delta.
        ModelServer srv(chat({stream({sse_data("{\"choices\":[],\"usage\":" + row.usage + "}")})}));
        Result r = run_at(srv);
        ASSERT_EQ(r.rc, 0) << r.err;
        EXPECT_EQ(r.st.cached_tokens, row.cached) << row.usage;
        EXPECT_EQ(r.st.cache_miss_tokens, row.miss) << row.usage;
        EXPECT_EQ(r.st.cache_write_tokens, row.write) << row.usage;
    }
}

TEST(LlmStream, RetriesThenSucceeds)
{
    StreamEnv env;
    std::string busy = "{\"status\":503,\"json\":{\"error\":{\"message\":\"overloaded\"}}}";
    // Three failures are as many as the client retries, so the fourth and last attempt has to
    // succeed.
    ModelServer srv(chat({busy, busy, busy, stream({delta("{\"content\":\"ok\"}")})}));
    auto t0 = std::chrono::steady_clock::now();
    Result r = run_at(srv);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.st.retries, 3);
    EXPECT_EQ(r.st.http_status, 200);
    // Failed attempts must leave no trace in the delivered text.
    EXPECT_EQ(r.rec.ev, std::vector<std::string>{"text:ok"});
    EXPECT_EQ(srv.requests().size(), 4u);
    // Only a lower bound is checked, since a busy machine may take longer but the waits alone add
    // up to 140 ms.
    EXPECT_GE(ms, 20 + 40 + 80) << "waits double from the base";
}

TEST(LlmStream, HttpFailures)
{
    StreamEnv env;
    // Statuses 429, 500 and 503 get three retries, while 400, 401 and 404 end at the first
    // attempt. The text is the error's message if there is one, else the body as received, else
    // the status alone. In the last row "error" is a string and not an object, so the whole body
    // is shown.
    struct Row {
        std::string response;
        size_t requests;
        int retries;
        const char *err;
    } rows[] = {
        {"{\"status\":503,\"json\":{\"error\":{\"message\":\"overloaded\"}}}", 4, 3, "http 503: overloaded"},
        {"{\"status\":429,\"json\":{\"error\":{\"message\":\"slow down\"}}}", 4, 3, "http 429: slow down"},
        {"{\"status\":400,\"json\":{\"error\":{\"message\":\"bad model\"}}}", 1, 0, "http 400: bad model"},
        {"{\"status\":401,\"body\":\"go away\"}", 1, 0, "http 401: go away"},
        {"{\"status\":404}", 1, 0, "http 404"},
        {"{\"status\":500,\"json\":{\"error\":\"plain\"}}", 4, 3, "http 500: {\"error\": \"plain\"}"},
    };
    for (auto &row : rows) {
        // A new server for each row starts the request count from zero.
        ModelServer srv(chat({row.response}));
        Result r = run_at(srv);
        EXPECT_EQ(r.rc, -1);
        EXPECT_EQ(r.err, row.err);
        EXPECT_STREQ(r.st.error, row.err);
        EXPECT_EQ(r.st.retries, row.retries) << row.err;
        EXPECT_EQ(srv.requests().size(), row.requests) << row.err;
        EXPECT_TRUE(r.rec.ev.empty());
    }
}

// Each attempt's error body stands alone: an empty body after a failed
// attempt with one must not bring the earlier text back.
TEST(LlmStream, ErrorTextComesFromTheLastAttemptOnly)
{
    StreamEnv env;
    std::string with_body = "{\"status\":503,\"json\":{\"error\":{\"message\":\"overloaded\"}}}";
    std::string empty = "{\"status\":502}";
    // The first attempt and its three retries use up the four responses, so the message must come
    // from the last 502 and not mention "overloaded".
    ModelServer srv(chat({with_body, empty, empty, empty}));
    Result r = run_at(srv);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.st.retries, 3);
    EXPECT_EQ(r.err, "http 502");
    EXPECT_STREQ(r.st.error, "http 502");
}

TEST(LlmStream, BrokenStreams)
{
    StreamEnv env;
    // Cut after the first delta: output was delivered, so no retry.
    {
        // In a chunked reply the closing chunk is absent when the connection drops, which is how
        // the client can tell a cut from a normal end.
        ModelServer srv(chat({stream({delta("{\"content\":\"par\"}"), "{\"drop\":true}"}, "\"chunked\":true")}));
        Result r = run_at(srv);
        EXPECT_EQ(r.rc, -1);
        // Only the prefix is compared, because the rest is the transfer library's own wording.
        EXPECT_EQ(r.err.rfind("curl: ", 0), 0u) << r.err;
        EXPECT_EQ(r.st.retries, 0);
        EXPECT_EQ(r.rec.ev, std::vector<std::string>{"text:par"});
        EXPECT_EQ(srv.requests().size(), 1u);
    }
    // Cut before anything was delivered: retried.
    {
        ModelServer srv(chat({stream({"{\"drop\":true}"}, "\"chunked\":true"), stream({delta("{\"content\":\"x\"}")})}));
        Result r = run_at(srv);
        EXPECT_EQ(r.rc, 0) << r.err;
        EXPECT_EQ(r.st.retries, 1);
        EXPECT_EQ(r.rec.ev, std::vector<std::string>{"text:x"});
    }
    // A connection that closes cleanly after some text is a finished stream.
    {
        // The same drop without chunked encoding: the end of the connection is then the end of the
        // body, so there is nothing to report as an error.
        ModelServer srv(chat({stream({delta("{\"content\":\"all\"}"), "{\"drop\":true}"})}));
        Result r = run_at(srv);
        EXPECT_EQ(r.rc, 0) << r.err;
    }
    // Nobody listening: retried, then the transfer library's text.
    {
        int port;
        {
            // The server picks a port and is destroyed at the end of this block, which leaves a
            // port number with no listener behind it.
            ModelServer gone;
            port = gone.port();
        }
        Result r = run(base_request("http://127.0.0.1:" + std::to_string(port) + "/v1"));
        EXPECT_EQ(r.rc, -1);
        EXPECT_EQ(r.err, "curl: Couldn't connect to server");
        EXPECT_EQ(r.st.retries, 3);
        // No response ever arrived, so the status stays at zero.
        EXPECT_EQ(r.st.http_status, 0);
    }
}

TEST(LlmStream, ErrorEvents)
{
    StreamEnv env;
    {
        ModelServer srv(chat({stream({sse_data("{\"error\":{\"message\":\"quota exceeded\"}}")})}));
        Result r = run_at(srv);
        EXPECT_EQ(r.rc, -1);
        // The returned text carries the "api: " prefix, while the stats hold the bare message.
        // Unlike a 503 status, an error inside a stream is not retried.
        EXPECT_EQ(r.err, "api: quota exceeded");
        EXPECT_STREQ(r.st.error, "quota exceeded");
        EXPECT_EQ(r.st.retries, 0);
    }
    {
        ModelServer srv(chat({stream({delta("{\"content\":\"partial\"}"), sse_data("{\"error\":\"late failure\"}")})}));
        Result r = run_at(srv);
        // Text had already been delivered, so the request counts as a success and the error is
        // left only in the stats.
        EXPECT_EQ(r.rc, 0) << r.err;
        EXPECT_STREQ(r.st.error, "late failure");
    }
}

TEST(LlmStream, ToolCallDeltas)
{
    StreamEnv env;
    // Wraps one or more call fragments in a delta, so that each line below is an event of its own.
    auto tc = [](const std::string &calls) { return delta("{\"tool_calls\":[" + calls + "]}"); };
    ModelServer srv(chat({stream({
        delta("{\"reasoning_content\":\"plan\"}"),
        tc("{\"index\":0,\"id\":\"call_a\",\"function\":{\"name\":\"read_file\",\"arguments\":\"{\\\"pa\"}}"),
        tc("{\"index\":0,\"function\":{\"arguments\":\"th\\\":\\\"a\\\"}\"}}"),
        tc("{\"index\":1,\"id\":\"call_b\",\"function\":{\"name\":\"glob\"}}"),
        tc("{\"index\":1,\"function\":{\"name\":\"ignored\",\"arguments\":\"{\\\"p\\\":1}\"}}"),
        // A new id on a used index is a new call; later deltas of index 1 go to it.
        tc("{\"index\":1,\"id\":\"call_c\",\"function\":{\"name\":\"grep\"}}"),
        tc("{\"index\":1,\"function\":{\"arguments\":\"{bad json\"}}"),
        tc("{\"id\":\"call_d\",\"index\":5,\"function\":{\"name\":\"list_dir\"}}"),
        tc("{\"index\":6,\"function\":{\"arguments\":\"{}\"}}"),
        sse_data("{\"choices\":[{\"delta\":{},\"finish_reason\":\"tool_calls\"}]}"),
    })}));
    // The first call's arguments come in two pieces, {"pa and th":"a"}, which join to
    // {"path":"a"}. The call is delivered as soon as another one starts, which is why its event
    // comes before the opening of call_b.
    Result r = run_at(srv);
    ASSERT_EQ(r.rc, 0) << r.err;
    // The second name sent for call_b is dropped. call_c reuses index 1 and is announced as 2, and
    // its broken arguments become NULL. call_d got no arguments at all, so it has an empty string
    // instead. Index 6 never had an id or name and produces nothing.
    EXPECT_EQ(r.rec.ev, (std::vector<std::string>{
                            "text:<think>", "text:plan", "text:</think>", "open:0:call_a:read_file",
                            "call:call_a:read_file:{\"path\":\"a\"}", "open:1:call_b:glob",
                            "call:call_b:glob:{\"p\":1}", "open:2:call_c:grep", "call:call_c:grep:NULL",
                            "open:5:call_d:list_dir", "call:call_d:list_dir:",
                        }));
    EXPECT_STREQ(r.st.finish_reason, "tool_calls");
}

TEST(LlmStream, OversizedArgumentsAreDeliveredAsNull)
{
    StreamEnv env;
    // Two pieces make 1,200,000 characters of arguments before the closing brace.
    std::string piece(600000, 'x');
    auto tc = [&](const std::string &args) {
        return delta("{\"tool_calls\":[{\"index\":0,\"id\":\"c\",\"function\":{\"name\":\"write_file\","
                     "\"arguments\":\"" + args + "\"}}]}");
    };
    ModelServer srv(chat({stream({tc(piece), tc(piece), tc("}")})}));
    Result r = run_at(srv);
    ASSERT_EQ(r.rc, 0) << r.err;
    // The repeated id "c" on index 0 continues the same call, so there is one opening event and
    // one delivery, and the call is still reported despite its lost arguments.
    EXPECT_EQ(r.rec.ev, (std::vector<std::string>{"open:0:c:write_file", "call:c:write_file:NULL"}));
}

TEST(LlmStream, StopFlagEndsTheStreamAsSuccess)
{
    StreamEnv env;
    ModelServer srv(chat({stream({
        delta("{\"tool_calls\":[{\"index\":0,\"id\":\"c1\",\"function\":{\"name\":\"run_shell\",\"arguments\":"
              "\"{}\"}}]}"),
        delta("{\"tool_calls\":[{\"index\":1,\"id\":\"c2\",\"function\":{\"name\":\"glob\"}}]}"),
        delta("{\"content\":\"never read\"}"),
        sse_data("\"[DONE]\""),
    })}));
    int stop = 0;
    // The flag goes up inside on_call when c1 is delivered, which is triggered by the fragment
    // that starts index 1.
    Result r = run_at(srv, &stop);
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.st.client_stopped, 1);
    // Entry 0 is the opening of c1. The whole list is not compared, so an opening event for c2 is
    // neither required nor forbidden.
    EXPECT_EQ(r.rec.ev[1], "call:c1:run_shell:{}");
    for (auto &e : r.rec.ev)
        EXPECT_NE(e, "text:never read");
}

TEST(LlmStream, CancelFlag)
{
    StreamEnv env;
    TempDir d;
    // The server sends "a" and then waits for this file, so the stream is still open and silent
    // when the flag is raised.
    std::string release = d.at("go");
    ModelServer srv(chat({stream({delta("{\"content\":\"a\"}"), "{\"wait_for_file\":\"" + release + "\"}",
                                  delta("{\"content\":\"b\"}")})}));
    LlmRequest req = base_request(srv.url("/v1"));
    int cancel = 0;
    req.cancel = &cancel;
    std::thread t([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // The request reads the flag on another thread, so the store is atomic. Relaxed order is
        // enough because no other data is handed over with it.
        __atomic_store_n(&cancel, 1, __ATOMIC_RELAXED);
    });
    Result r = run(req);
    t.join();
    // Written only after the request has returned. Creating it earlier would let "b" through and
    // the stream could end normally before the cancel.
    d.write("go", "");
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.err, "cancelled");
    EXPECT_STREQ(r.st.error, "cancelled");

    // A cancel during the wait before a retry ends the call without another attempt.
    ModelServer busy(chat({"{\"status\":503}"}));
    req = base_request(busy.url("/v1"));
    // A wait this long keeps the client between two attempts when the flag goes up at 300 ms.
    llm_set_retry_wait_ms(5000);
    cancel = 0;
    // Set again because the request was rebuilt above, which cleared the pointer.
    req.cancel = &cancel;
    std::thread t2([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        __atomic_store_n(&cancel, 1, __ATOMIC_RELAXED);
    });
    auto t0 = std::chrono::steady_clock::now();
    r = run(req);
    t2.join();
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(r.err, "cancelled");
    EXPECT_EQ(busy.requests().size(), 1u);
    // Sitting out the 5000 ms wait would break this bound, so the wait itself has to notice the
    // flag.
    EXPECT_LT(ms, 4000);
}

TEST(LlmStream, BadRequests)
{
    StreamEnv env;
    char err[64];
    EXPECT_EQ(llm_stream_chat(nullptr, err, sizeof err), -1);
    EXPECT_STREQ(err, "bad request");
    // An empty base address is refused just like a null request, and so is the empty model name
    // below.
    LlmRequest r = base_request("");
    EXPECT_EQ(llm_stream_chat(&r, err, sizeof err), -1);
    EXPECT_STREQ(err, "bad request");
    r = base_request("http://127.0.0.1:9");
    r.model = "";
    // A caller may pass no error buffer at all, so only the return code can be checked.
    EXPECT_EQ(llm_stream_chat(&r, nullptr, 0), -1);
}

TEST(LlmStream, HttpErrorText)
{
    // An error object without a message falls back to the raw body, and a null body is treated
    // like an empty one.
    struct { const char *body; long status; const char *want; } rows[] = {
        {"{\"error\":{\"message\":\"nope\"}}", 403, "http 403: nope"},
        {"{\"error\":{\"code\":1}}", 500, "http 500: {\"error\":{\"code\":1}}"},
        {"", 502, "http 502"},
        {nullptr, 502, "http 502"},
    };
    for (auto &row : rows) {
        char out[512];
        llm_http_error_text(row.body, row.status, out, sizeof out);
        EXPECT_STREQ(out, row.want);
    }
    std::string longbody(1000, 'z');
    char out[1024];
    llm_http_error_text(longbody.c_str(), 418, out, sizeof out);
    // The body is cut at 400 characters although the buffer has room for all 1000, so the limit is
    // not the buffer size.
    EXPECT_EQ(std::string(out), "http 418: " + std::string(400, 'z'));
}

TEST(LlmStream, TextToStrBuf)
{
    // A zeroed buffer is a valid empty start. It grows on the heap, so sb_free has to follow.
    StrBuf sb{};
    llm_text_to_strbuf("ab", 2, &sb);
    llm_text_to_strbuf("c", 1, &sb);
    EXPECT_STREQ(sb.data, "abc");
    sb_free(&sb);
}

TEST(LlmStream, RecordingIsPrivateAndReplaysTheSame)
{
    StreamEnv env;
    // The 503 comes first so that the recording covers a retry, after which only the good stream
    // may be in the file.
    ModelServer srv(chat({"{\"status\":503}", stream({
        delta("{\"reasoning_content\":\"r\"}"),
        delta("{\"content\":\"Hello \\u4f60\\u597d\"}"),
        delta("{\"tool_calls\":[{\"index\":0,\"id\":\"c1\",\"function\":{\"name\":\"glob\",\"arguments\":"
              "\"{\\\"pattern\\\":\\\"*.c\\\"}\"}}]}"),
        sse_data("{\"choices\":[{\"delta\":{},\"finish_reason\":\"tool_calls\"}],\"usage\":{\"prompt_tokens\":9,"
             "\"completion_tokens\":3}}"),
        sse_data("\"[DONE]\""),
    })}));
    TempDir d;
    // Two levels that do not exist yet, so recording has to create both.
    std::string folder = d.at("rec/deeper");
    // Asked before recording is switched on, since the probe is a request too and the number must
    // be the one the live request gets.
    int n = next_request_number();
    Result live;
    {
        // Ends with the block, so the replays further down are not recorded over these files.
        ScopedEnv rec("KIV_RECORD_SSE", folder);
        live = run_at(srv);
    }
    ASSERT_EQ(live.rc, 0) << live.err;
    char name[32];
    snprintf(name, sizeof name, "/%04d.", n);
    std::string req_path = folder + name + "req.json", sse_path = folder + name + "sse";
    struct stat st;
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    // The mask keeps the permission bits only: the folder is open to its owner alone, and so are
    // the two files.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(req_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(sse_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    cJSON *logged = cJSON_Parse(srv.requests()[0].c_str());
    // The request file holds the body exactly as the server received it.
    EXPECT_EQ(read_file(req_path), cJSON_GetObjectItem(logged, "body")->valuestring);
    cJSON_Delete(logged);
    std::string sse = read_file(sse_path);
    EXPECT_EQ(sse.rfind("data: ", 0), 0u) << "the last attempt's stream stays";
    // The key travels in a header, so it must not turn up in the saved request.
    EXPECT_EQ(read_file(req_path).find("sk-test"), std::string::npos);

    // The recording, renamed to the next number, replays to the same events in
    // any chunk size.
    for (const char *chunk : {"1", "7", "4096", "0", "99999"}) {
        TempDir rd;
        // Numbers keep rising through the whole process, so each round copies the recording to the
        // name its own request will look for.
        int m = next_request_number();
        snprintf(name, sizeof name, "/%04d.sse", m);
        fs::copy_file(sse_path, rd.path() + name);
        ScopedEnv rep("KIV_REPLAY_SSE", rd.path());
        // Size 1 splits lines and values at each byte, while 0 and 99999 try extreme settings. All
        // must give the same events.
        ScopedEnv ch("KIV_REPLAY_CHUNK", chunk);
        // The address is never contacted, because the answer comes from the file.
        Result again = run(base_request("http://127.0.0.1:9/v1"));
        ASSERT_EQ(again.rc, 0) << again.err;
        EXPECT_EQ(again.rec.ev, live.rec.ev) << "chunk " << chunk;
        EXPECT_EQ(again.st.http_status, 200);
        EXPECT_EQ(again.st.prompt_tokens, 9);
        EXPECT_STREQ(again.st.finish_reason, "tool_calls");
    }
}

TEST(LlmStream, ReplayStatusAndMissingFiles)
{
    StreamEnv env;
    TempDir rd;
    ScopedEnv rep("KIV_REPLAY_SSE", rd.path());
    int n = next_request_number();
    char name[32];
    // No leading slash here, as the name is passed to rd.write relative to the folder.
    snprintf(name, sizeof name, "%04d.", n);
    rd.write(std::string(name) + "status", "429\n");
    rd.write(std::string(name) + "sse", "{\"error\":{\"message\":\"rate limited\"}}");
    Result r = run(base_request("http://127.0.0.1:9/v1"));
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.err, "http 429: rate limited");
    EXPECT_EQ(r.st.http_status, 429);
    // A live 429 is tried four times, but a replayed one ends at once.
    EXPECT_EQ(r.st.retries, 0);

    r = run(base_request("http://127.0.0.1:9/v1"));
    // The previous request used up n, so this one looks for n + 1, for which no file was written.
    snprintf(name, sizeof name, "/%04d.sse", n + 1);
    EXPECT_EQ(r.err, "replay: missing " + rd.path() + name);

    // A status file that holds no number means 200.
    snprintf(name, sizeof name, "%04d.", n + 2);
    rd.write(std::string(name) + "status", "fine");
    rd.write(std::string(name) + "sse", "data: {\"choices\":[{\"delta\":{\"content\":\"ok\"}}]}\n");
    r = run(base_request("http://127.0.0.1:9/v1"));
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.rec.ev, std::vector<std::string>{"text:ok"});
}

// Streams no provider should send: each ends the request with its reason,
// and what was delivered before the cap stays within it.
TEST(LlmStream, HostileStreamsEndAtTheirCaps)
{
    StreamEnv env;
    // At 64 KiB a piece, 256 of them reach 16 MiB exactly, so the 300 repeats below go past the
    // cap.
    const std::string piece(65536, 'x');
    std::string many_calls;   // 1100 calls, one index each, in one event line
    for (int i = 0; i < 1100; i++)
        many_calls += std::string(i ? "," : "") + "{\"index\":" + std::to_string(i) + ",\"id\":\"c" +
                      std::to_string(i) + "\",\"function\":{\"name\":\"glob\",\"arguments\":\"{}\"}}";
    struct Row {
        const char *name;
        std::string events;
        int rc;
        const char *err;
        // The reasoning row allows 16 bytes more, because the opening and closing think tags (7 +
        // 8 = 15 bytes) are counted as text too.
        size_t max_text;      // bytes of text delivered at most
        size_t calls;         // calls delivered
    };
    // insert(1, ...) puts the repeat count right after the event's opening brace. The unended line
    // has 17 MiB of "y" against a cap of 16. The row just under the cap leaves 64 bytes for "data:
    // " and the JSON around the text. Too many calls is not a failure: the reply ends with code 0
    // after LLM_MAX_TOOL_CALLS + 1 deliveries.
    const Row rows[] = {
        {"one line without an end", "{\"raw\":\"data: \"},{\"raw\":\"y\",\"repeat\":17825792}", -1,
         "the event-stream line exceeded 16 MiB", 0, 0},
        {"content deltas past 16 MiB",
         delta("{\"content\":\"" + piece + "\"}").insert(1, "\"repeat\":300,"), -1, "the reply exceeded 16 MiB",
         size_t(16) << 20, 0},
        {"reasoning deltas past 16 MiB",
         delta("{\"reasoning_content\":\"" + piece + "\"}").insert(1, "\"repeat\":300,"), -1,
         "the reply exceeded 16 MiB", (size_t(16) << 20) + 16, 0},
        {"a line just under the cap is read",
         delta("{\"content\":\"" + std::string((size_t(16) << 20) - 64, 'z') + "\"}"), 0, "", size_t(16) << 20, 0},
        {"1100 calls in one reply", delta("{\"tool_calls\":[" + many_calls + "]}"), 0, "", 0,
         size_t(LLM_MAX_TOOL_CALLS) + 1},
    };
    for (const Row &row : rows) {
        ModelServer srv(chat({"{\"events\":[" + row.events + "]}"}));
        Result r = run_at(srv);
        EXPECT_EQ(r.rc, row.rc) << row.name << ": " << r.err;
        // For a successful row the buffer may still hold its starting text, so the message is
        // compared only on failure.
        if (row.rc != 0) {
            EXPECT_EQ(r.err, row.err) << row.name;
        }
        size_t text = 0, calls = 0;
        for (const auto &e : r.rec.ev) {
            if (e.rfind("text:", 0) == 0)
                text += e.size() - 5;
            if (e.rfind("call:", 0) == 0)
                calls++;
        }
        EXPECT_LE(text, row.max_text) << row.name;
        EXPECT_EQ(calls, row.calls) << row.name;
        // Breaking a cap must not be retried, even where nothing was delivered yet.
        EXPECT_EQ(r.st.retries, 0) << row.name;
    }
}

// Calls streamed one index after another, each in its own event: twice the
// calls take about twice the time.
TEST(LlmStream, CallsStreamedOneIndexAtATimeAreCollectedInLinearTime)
{
    StreamEnv env;
    TempDir rd;
    ScopedEnv rep("KIV_REPLAY_SSE", rd.path());
    ScopedEnv chunk("KIV_REPLAY_CHUNK", "4096");
    // Built ahead of the measurement, so the time spent joining strings does not count. Only the
    // sizes 5000 and 10000 have a stream; another size would look up an empty one.
    std::map<size_t, std::string> streams;
    for (size_t n : {5000, 10000})
        for (size_t i = 0; i < n; i++) {
            std::string idx = std::to_string(i);
            streams[n] += "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":" + idx + ",\"id\":\"c" +
                          idx + "\",\"function\":{\"name\":\"glob\",\"arguments\":\"{}\"}}]}}]}\n\n";
        }
    double ratio = kivtest::growth_ratio(
        [&](size_t n) {
            const std::string &sse = streams[n];
            char name[32];
            // Each run uses up numbers, so the file has to be named anew each time.
            snprintf(name, sizeof name, "%04d.sse", next_request_number());
            rd.write(name, sse);
            LlmRequest req = base_request("http://127.0.0.1:9/v1");
            // Opening events are optional, and leaving them out keeps the recorder's own work
            // small.
            req.on_tool_open = nullptr;
            Result r = run(req);
            ASSERT_EQ(r.rc, 0) << r.err;
        },
        5000);
    // Linear work gives a ratio near 2 and quadratic work near 4, so 2.6 leaves room for noise and
    // still tells them apart.
    EXPECT_LT(ratio, 2.6);
}

// New ids on the largest index a stream can name, and numbers past it: each
// call gets a slot of its own and the stream ends.
TEST(LlmStream, CallIndexesAtTheEdgesOfTheRange)
{
    StreamEnv env;
    auto tc = [](const std::string &index, const std::string &id) {
        return delta("{\"tool_calls\":[{\"index\":" + index + ",\"id\":\"" + id +
                     "\",\"function\":{\"name\":\"glob\",\"arguments\":\"{}\"}}]}");
    };
    // 2147483647 is the largest 32-bit int, so finding a free slot by counting up from it would
    // overflow. 1e12 does not fit in an int and -3 is below the range.
    ModelServer srv(chat({stream({tc("2147483647", "a"), tc("2147483647", "b"), tc("2147483647", "c"),
                                  tc("1e12", "d"), tc("-3", "e"), tc("2147483647", "f")})}));
    Result r = run_at(srv);
    ASSERT_EQ(r.rc, 0) << r.err;
    std::vector<std::string> calls;
    for (const auto &e : r.rec.ev)
        if (e.rfind("call:", 0) == 0)
            calls.push_back(e);
    // Only deliveries are compared, in order of arrival. The index reported when a call opens is
    // left unchecked for these values.
    EXPECT_EQ(calls, (std::vector<std::string>{"call:a:glob:{}", "call:b:glob:{}", "call:c:glob:{}", "call:d:glob:{}",
                                               "call:e:glob:{}", "call:f:glob:{}"}));
}
