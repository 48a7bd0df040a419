/*
 * Runs whole agent turns against a scripted model server and checks what is left behind: messages,
 * callback events, request bodies, metric records and files. A typical test builds a TurnRig from
 * a script of replies, adjusts the agent's config, runs a turn, and compares the return code and
 * the error buffer before reading the transcript. The script has to be in place before the turn
 * starts, because replies are handed out in order as requests come in. Several tests register a
 * tool of their own behind a static flag, and the parallel-read test also shares a list of time
 * spans with its tool.
 */
#include "engine/turn.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/agent.h"
#include "engine/transcript.h"
#include "foundation/thread.h"
#include "tools/registry.h"
#include "tools/tool_runtime.h"
#include "turn_rig.h"

using turnrig::Recorder;
using turnrig::Rig;

namespace {

using turnrig::ev_call;
using turnrig::ev_finish;
using turnrig::ev_text;
using turnrig::js;
using turnrig::reply;
using turnrig::script;

// An agent talking to a scripted model server.
struct TurnRig : Rig {
    // Constructed after the Rig base, so the agent already exists when the server starts and its
    // address can be filled in afterwards.
    kivtest::ModelServer srv;
    explicit TurnRig(const std::string &scr, const char *model = "zz-test-model", const char *provider = "openai")
        : Rig(model, provider), srv(scr)
    {
        // Done in the body because both halves are needed here: the base has built the agent and
        // srv has a URL to give. It has to happen before the first turn sends a request.
        snprintf(agent->config.api_base, sizeof agent->config.api_base, "%s", srv.url("/v1").c_str());
    }
    // Gives the chat request bodies in the order they arrived. The body field is itself a string
    // of JSON, so each logged line is parsed twice, once for the envelope and once for the
    // payload. The caller owns the returned trees and releases them with free_all.
    std::vector<cJSON *> bodies()
    {
        std::vector<cJSON *> out;
        for (const auto &line : srv.requests()) {
            cJSON *r = cJSON_Parse(line.c_str());
            // path points into r, so r may be deleted only after the last use of path and of the
            // body string. A line without a string path gives null and is skipped.
            const char *path = cJSON_GetStringValue(cJSON_GetObjectItem(r, "path"));
            if (path && strstr(path, "/chat/completions"))
                out.push_back(cJSON_Parse(cJSON_GetStringValue(cJSON_GetObjectItem(r, "body"))));
            cJSON_Delete(r);
        }
        return out;
    }
    // Deletes the trees but leaves the stale pointers in the vector, so nothing may be read
    // through it afterwards.
    static void free_all(std::vector<cJSON *> &v)
    {
        for (cJSON *j : v)
            cJSON_Delete(j);
    }
};

// Guards g_spans while calls of the slow tool append from different threads.
std::mutex g_mu;
std::vector<std::pair<double, double>> g_spans;

// Records when the call started and ended so that the test can tell overlap from serial running.
// The sleep is outside the lock; holding the mutex during it would make the calls wait for each
// other.
int turn_slow_tool(const ToolEnv *, const ToolCall *, ToolResult *result)
{
    double t0 = plat_now_ms();
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    double t1 = plat_now_ms();
    std::lock_guard<std::mutex> g(g_mu);
    g_spans.push_back({t0, t1});
    return tool_result_set(result, "slow read done", 0);
}

// A tool that runs a whole turn of another agent on the calling thread, the
// way a sub-agent does, and reports whether its caller's cancel flag is
// still the one the thread publishes afterwards.
int turn_nested_tool(const ToolEnv *env, const ToolCall *, ToolResult *result)
{
    // A copy, so the step limit set for the child leaves the calling agent's config as it was.
    AgentConfig cfg = env->agent->config;
    cfg.max_steps = 0;
    Agent *child = agent_create(&cfg);
    if (!child)
        return tool_result_set(result, "error: no child", 1);
    char err[128];
    // The child's return code is ignored on purpose: what matters is the state the calling thread
    // is left in, not how the child's turn went.
    agent_run_turn_plain(child, "child work", err, sizeof err);
    agent_free(child);
    // Compares addresses, not values: the thread must again publish the cancel field of the
    // calling agent. The check comes after agent_free, so the child's teardown is covered as well
    // as its turn.
    bool same = plat_get_cancel_flag() == &env->agent->cancel;
    return tool_result_set(result, same ? "flag kept" : "flag lost", same ? 0 : 1);
}

// Output whose stored form has a three-byte character across byte 2000.
std::string wide_output()
{
    // Must equal the header that is stored in front of the output. It is 32 bytes long, so 1967
    // letters follow and the three-byte character takes offsets 1999 to 2001. A plain cut at 2000
    // bytes would keep just its first byte.
    std::string head = "[tool zz_turn_wide id=w exit=0]\n";
    return std::string(1999 - head.size(), 'a') + "\xE4\xB8\xAD" + std::string(100, 'b');
}

int turn_wide_tool(const ToolEnv *, const ToolCall *, ToolResult *result)
{
    return tool_result_set(result, wide_output().c_str(), 0);
}

} // namespace

// The buffer starts as "junk" to show that a refused call still clears it. The second call has an
// agent but no prompt, and turn_counter staying 0 shows that a refused call uses up no turn
// number.
TEST(Turn, MissingAgentOrPromptFailsAtOnce)
{
    char err[16] = "junk";
    EXPECT_EQ(agent_run_turn(nullptr, "x", nullptr, err, sizeof err), -1);
    EXPECT_STREQ(err, "");
    Rig rig;
    EXPECT_EQ(agent_run_turn_plain(rig.agent, nullptr, err, sizeof err), -1);
    EXPECT_EQ(rig.agent->turn_counter, 0);
}

// Pins the smallest reply taken as an answer. A lone ASCII letter is rejected, with or without
// blanks before it, while two letters pass. One three-byte character passes too, so the measure is
// not the number of characters.
TEST(Turn, WhatCountsAsAnAnswer)
{
    struct Case {
        const char *reply;
        int rc;
    } cases[] = {{"x", -1}, {"  \n\tx", -1}, {"xy", 0}, {"\xE4\xB8\xAD", 0}, {"", -1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reply);
        TurnRig rig(script({reply({ev_text(c.reply)})}));
        // One step leaves no room for asking again, so the return code is the verdict on this
        // single reply.
        rig.agent->config.max_steps = 1;
        char err[512];
        EXPECT_EQ(agent_run_turn_plain(rig.agent, "hi", err, sizeof err), c.rc);
        if (c.rc) {
            EXPECT_STREQ(err, "empty model response");
        }
    }
}

// A write call in plan mode is turned into a tool result with exit=1 instead of ending the turn.
// The model gets to read the refusal and its next reply completes the turn with 0.
TEST(Turn, PlanModeRefusesWrites)
{
    TurnRig rig(script({reply({ev_call(0, "w", "write_file", "{\"path\":\"plan.txt\",\"content\":\"x\"}")},
                              "tool_calls"),
                        reply({ev_text("Here is the plan.")})}));
    rig.agent->config.plan_mode = 1;
    // Approval is granted up front, so the refusal below can come from plan mode alone and not
    // from a missing confirmation.
    rig.agent->config.auto_approve = 1;
    Recorder rec;
    char err[512];
    ASSERT_EQ(agent_run_turn(rig.agent, "make a file", &rec.cb, err, sizeof err), 0) << err;
    EXPECT_FALSE(kivtest::file_exists(rig.dir.at("plan.txt")));
    EXPECT_TRUE(rec.saw_event("denied write_file"));
    auto msgs = rig.messages();
    bool refused = false;
    // Messages read as "role:content", and rfind with position 0 matches at the very start only,
    // which makes it a prefix test. The same idiom is used throughout these tests.
    for (const auto &m : msgs)
        refused |= m.rfind("tool:[tool write_file id=w exit=1]\nerror: Plan mode is on (read-only), so write_file "
                           "was not run.",
                           0) == 0;
    EXPECT_TRUE(refused);
    EXPECT_EQ(msgs.back(), "assistant:Here is the plan.");
}

// The call line has an id but no tool name, so it is invalid. Errors one to three each lead to
// another request and the fourth ends the turn, which leaves the fifth reply unused.
TEST(Turn, ContractErrorsAreCorrectedThreeTimesThenFail)
{
    std::string bad = reply({ev_text("call c1\n")});
    TurnRig rig(script({bad, bad, bad, bad, reply({ev_text("never reached")})}));
    rig.agent->config.protocol = PROTO_CTL;
    Recorder rec;
    char err[512];
    EXPECT_EQ(agent_run_turn(rig.agent, "go", &rec.cb, err, sizeof err), -1);
    EXPECT_STREQ(err, "ctl: repeated contract errors");
    int corrections = 0;
    for (const auto &m : rig.messages())
        corrections += m.rfind("user:[ctl] contract error: invalid call line. Nothing was executed.", 0) == 0;
    // One more than the number of re-send statuses: the fourth error is also written to the
    // transcript, although no request follows it.
    EXPECT_EQ(corrections, 4);
    EXPECT_EQ(std::count(rec.statuses.begin(), rec.statuses.end(),
                         std::string("contract error \xE2\x80\x94 asking model to re-send...")),
              3);
}

// The script holds five broken replies, two of them after a complete call and three with nothing
// valid. Four counted errors would fail the turn, as the test above shows, so reaching the sixth
// reply proves that the first two were left out of the count.
TEST(Turn, AnErrorAfterAConfirmedCallDoesNotCount)
{
    // A call that ran, then a broken frame: committed and corrected, not counted.
    std::string after = reply({ev_text("call c1 zz_nope\nend\ncall x\n")});
    TurnRig rig(script({after, after, reply({ev_text("call c1\n")}), reply({ev_text("call c1\n")}),
                        reply({ev_text("call c1\n")}), reply({ev_text("Finally an answer.")})}));
    rig.agent->config.protocol = PROTO_CTL_HEREDOC;
    char err[512];
    ASSERT_EQ(agent_run_turn_plain(rig.agent, "go", err, sizeof err), 0) << err;
    int after_notes = 0;
    for (const auto &m : rig.messages())
        after_notes += m.rfind("user:[ctl] contract error after your last confirmed call: ", 0) == 0;
    EXPECT_EQ(after_notes, 2);
}

// The block is well delimited but its invoke names no tool, so it yields no call. It must be
// answered with a correction that shows the right syntax, not be taken as the final answer.
TEST(Turn, XmlBlocksThatParseToNothingAreContractErrors)
{
    TurnRig rig(script({reply({ev_text("<minimax:tool_call>\n<invoke>\n</invoke>\n</minimax:tool_call>\n")}),
                        reply({ev_text("ok then")})}));
    rig.agent->config.protocol = PROTO_XML;
    char err[512];
    ASSERT_EQ(agent_run_turn_plain(rig.agent, "go", err, sizeof err), 0) << err;
    auto msgs = rig.messages();
    bool corrected = false;
    for (const auto &m : msgs)
        corrected |= m.rfind("user:[xml] contract error: ", 0) == 0 &&
                     m.find("Re-send the tool block with exact syntax:\n<minimax:tool_call>") != std::string::npos;
    EXPECT_TRUE(corrected);
}

// Cancelling from the tool-result callback stops the turn between the tool round and the next
// request. The call and its result stay in the transcript, and the server sees one request even
// though a second reply is scripted.
TEST(Turn, CancelAfterTheToolRoundKeepsTheCalls)
{
    TurnRig rig(script({reply({ev_call(0, "r", "run_shell", "{\"cmd\":\"echo hi\"}")}, "tool_calls"),
                        reply({ev_text("not reached")})}));
    rig.agent->config.auto_approve = 1;
    Recorder rec;
    struct Ctx {
        Recorder *rec;
        Agent *agent;
    } ctx{&rec, rig.agent};
    // The copy gets a different user pointer, so the recorder's callbacks cleared below would
    // otherwise be handed ctx in place of the pointer they were set up with.
    AgentCallbacks cb = rec.cb;
    cb.user = &ctx;
    cb.on_status = nullptr;
    cb.on_tool = nullptr;
    cb.on_text = nullptr;
    // A lambda can become a plain function pointer only if it captures nothing, so the agent is
    // reached through the user pointer.
    cb.on_tool_result = [](const StepCall *, const char *, size_t, int, void *u) {
        agent_cancel(static_cast<Ctx *>(u)->agent);
    };
    char err[512];
    EXPECT_EQ(agent_run_turn(rig.agent, "go", &cb, err, sizeof err), -1);
    EXPECT_STREQ(err, "cancelled");
    auto msgs = rig.messages();
    EXPECT_EQ(msgs.back(), "tool:[tool run_shell id=r exit=0]\nhi\n");
    EXPECT_EQ(rig.srv.requests().size(), 1u);
}

// The first text triggers the cancel while the server holds the stream open for 5000 ms. The turn
// fails with "cancelled", yet the text received so far is kept as an assistant message.
TEST(Turn, CancelDuringTheStreamKeepsThePartialAnswer)
{
    TurnRig rig(script({reply({ev_text("partial answer"), "{\"delay_ms\":5000}", ev_text(" never sent")})}));
    struct Ctx {
        Agent *agent;
    } ctx{rig.agent};
    AgentCallbacks cb{};
    cb.user = &ctx;
    cb.on_text = [](const char *, size_t, void *u) { agent_cancel(static_cast<Ctx *>(u)->agent); };
    char err[512];
    EXPECT_EQ(agent_run_turn(rig.agent, "go", &cb, err, sizeof err), -1);
    EXPECT_STREQ(err, "cancelled");
    EXPECT_EQ(rig.messages().back(), "assistant:partial answer");
}

// Call 0 is followed by call 1, but call 1 is followed by nothing except the dropped connection.
// So w1 counts as complete and runs during the stream, while w2 must not run, even though its
// arguments look whole. The result of w1 has to survive the failed request.
TEST(Turn, ARequestThatBreaksKeepsTheCallsThatAlreadyRan)
{
    std::string drop = "{\"chunked\":true,\"events\":[" +
                       ev_call(0, "w1", "write_file", "{\"path\":\"ran.txt\",\"content\":\"x\"}") + "," +
                       ev_call(1, "w2", "write_file", "{\"path\":\"never.txt\",\"content\":\"y\"}") +
                       ",{\"drop\":true}]}";
    TurnRig rig(script({drop}));
    rig.agent->config.protocol = PROTO_NATIVE_INC;
    rig.agent->config.auto_approve = 1;
    char err[512];
    EXPECT_EQ(agent_run_turn_plain(rig.agent, "go", err, sizeof err), -1);
    EXPECT_EQ(std::string(err).rfind("llm: ", 0), 0u) << err;
    EXPECT_TRUE(kivtest::file_exists(rig.dir.at("ran.txt")));
    EXPECT_FALSE(kivtest::file_exists(rig.dir.at("never.txt")));
    auto msgs = rig.messages();
    ASSERT_GE(msgs.size(), 2u);
    EXPECT_EQ(msgs.back().rfind("tool:[tool write_file id=w1 exit=0]", 0), 0u) << msgs.back();
}

// The server answers 400 twice with a message that names no cause, so the client gives up one
// thing at a time. Request one has the cache key and the image, request two has just the image,
// and request three has a text note in its place.
TEST(Turn, ImagesRefusedAfterCacheHintsAreSentAsNotes)
{
    const std::string png = kivtest::bytes({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D',
                                            'R', 0, 0, 0, 4, 0, 0, 0, 3, 8, 2, 0, 0, 0});
    std::string refuse = "{\"status\":400,\"json\":{\"error\":{\"message\":\"bad request\"}}}";
    TurnRig rig(script({refuse, refuse, reply({ev_text("No images then.")})}), "gpt-4o");
    char err[512];
    ASSERT_EQ(agent_attach_image_bytes(rig.agent, "shot.png", png.data(), png.size(), err, sizeof err), 0) << err;
    Recorder rec;
    ASSERT_EQ(agent_run_turn(rig.agent, "look", &rec.cb, err, sizeof err), 0) << err;
    auto bodies = rig.bodies();
    ASSERT_EQ(bodies.size(), 3u);
    EXPECT_NE(cJSON_GetObjectItem(bodies[0], "prompt_cache_key"), nullptr);
    EXPECT_EQ(cJSON_GetObjectItem(bodies[1], "prompt_cache_key"), nullptr);
    char *b1 = cJSON_PrintUnformatted(bodies[1]);
    char *b2 = cJSON_PrintUnformatted(bodies[2]);
    EXPECT_NE(strstr(b1, "image_url"), nullptr);
    EXPECT_EQ(strstr(b2, "image_url"), nullptr);
    EXPECT_NE(strstr(b2, "not sent: this model does not take images"), nullptr) << b2;
    // cJSON allocates the printed text and hands it to the caller, who must free it separately
    // from the trees.
    free(b1);
    free(b2);
    TurnRig::free_all(bodies);
    EXPECT_TRUE(rec.saw_status("the model refused images \xE2\x80\x94 sending notes instead..."));
    // Both findings stay on the agent after the turn. The image refusal is stored as a model name,
    // so it is tied to that model and not to the agent as a whole.
    EXPECT_EQ(rig.agent->cache_hints_rejected, 1);
    EXPECT_STREQ(rig.agent->images_refused_model, "gpt-4o");
}

// A reply that ends with "length" is continued. The limit is two continuations, so three requests
// are made and their texts are joined into a single assistant message. Running out of
// continuations is not an error: the turn still returns 0.
TEST(Turn, ContinuationsStopAfterTwoAndABetaRefusalKeepsTheFirstReply)
{
    {
        std::string cut = reply({ev_text("part ")}, "length");
        TurnRig rig(script({cut, cut, cut, reply({ev_text("never")})}), "deepseek-v4-pro", "deepseek");
        char err[512];
        ASSERT_EQ(agent_run_turn_plain(rig.agent, "go", err, sizeof err), 0) << err;
        EXPECT_EQ(rig.srv.requests().size(), 3u);
        EXPECT_EQ(rig.messages().back(), "assistant:part part part ");
        int steps = 0;
        for (const auto &m : rig.metrics())
            steps += m.find("\"type\":\"step\"") != std::string::npos;
        EXPECT_EQ(steps, 3);   // one record per attempt
    }
    {
        // The first reply is cut off and the request to continue it gets a 404. The turn succeeds
        // with the text it already had, and the agent notes that this kind of request is not
        // supported.
        TurnRig rig(script({reply({ev_text("kept text")}, "length"),
                            "{\"status\":404,\"json\":{\"error\":{\"message\":\"no beta\"}}}"}),
                    "deepseek-v4-pro", "deepseek");
        char err[512];
        ASSERT_EQ(agent_run_turn_plain(rig.agent, "go", err, sizeof err), 0) << err;
        EXPECT_EQ(rig.messages().back(), "assistant:kept text");
        EXPECT_EQ(rig.agent->prefix_unsupported, 1);
    }
}

TEST(Turn, ParallelReadsThroughATurn)
{
    // Static, so a repeated run in the same process does not register the tool twice. The flag is
    // set after the assertion, which means a failed registration is tried again next time.
    static bool registered = false;
    if (!registered) {
        ASSERT_EQ(turnrig::register_tool("zz_turn_slow", TOOL_KIND_READ, turn_slow_tool), 0);
        registered = true;
    }
    // Drops spans left by an earlier run; otherwise the count of four below would not describe
    // this turn.
    g_spans.clear();
    std::vector<std::string> calls;
    for (int i = 0; i < 4; i++)
        calls.push_back(ev_call(i, "s" + std::to_string(i), "zz_turn_slow", "{\"n\":" + std::to_string(i) + "}"));
    TurnRig rig(script({reply(calls, "tool_calls"), reply({ev_text("all read")})}));
    char err[512];
    ASSERT_EQ(agent_run_turn_plain(rig.agent, "go", err, sizeof err), 0) << err;
    ASSERT_EQ(g_spans.size(), 4u);
    // The start values are neutral: a real start is above 0 and a real end is below 1e300, so the
    // first span replaces both.
    double latest_start = 0, earliest_end = 1e300;
    for (auto &s : g_spans) {
        latest_start = std::max(latest_start, s.first);
        earliest_end = std::min(earliest_end, s.second);
    }
    // The last call to start did so before the first one ended, so at one moment all four were
    // running. Run one after another at 250 ms each, the last would start near 750 while the first
    // had ended near 250.
    EXPECT_LT(latest_start, earliest_end);
}

// Two turns make three requests: the first turn takes a tool call and an answer, the second just
// an answer. The model name is changed between them so that the third request differs from the
// earlier ones in a known way.
TEST(Turn, MetricsAndPrefixDiagnostics)
{
    TurnRig rig(script({reply({ev_call(0, "r", "run_shell", "{\"cmd\":\"true\"}")}, "tool_calls"),
                        reply({ev_text("first done")}), reply({ev_text("second done")})}));
    rig.agent->config.auto_approve = 1;
    char err[512];
    ASSERT_EQ(agent_run_turn_plain(rig.agent, "one", err, sizeof err), 0) << err;
    snprintf(rig.agent->config.model, sizeof rig.agent->config.model, "zz-other-model");
    ASSERT_EQ(agent_run_turn_plain(rig.agent, "two", err, sizeof err), 0) << err;
    // Records are sorted by type, and whatever is neither a step nor a turn lands in calls. The
    // size check of 1 would therefore also catch an unexpected kind of record. The vectors own the
    // parsed trees until the loop at the end.
    std::vector<cJSON *> steps, turns, calls;
    for (const auto &line : rig.metrics()) {
        cJSON *j = cJSON_Parse(line.c_str());
        std::string type = cJSON_GetStringValue(cJSON_GetObjectItem(j, "type"));
        (type == "step" ? steps : type == "turn" ? turns : calls).push_back(j);
    }
    ASSERT_EQ(steps.size(), 3u);
    ASSERT_EQ(turns.size(), 2u);
    ASSERT_EQ(calls.size(), 1u);
    // The agent's first request reports -2, the next one of the same turn reports -1, and the
    // first after the model change reports a break at 0 with "model" as the reason.
    EXPECT_EQ(cJSON_GetObjectItem(steps[0], "prefix_break")->valueint, -2);
    EXPECT_EQ(cJSON_GetObjectItem(steps[1], "prefix_break")->valueint, -1);
    EXPECT_EQ(cJSON_GetObjectItem(steps[2], "prefix_break")->valueint, 0);
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(steps[2], "prefix_reason")), "model");
    EXPECT_EQ(cJSON_GetObjectItem(turns[0], "turn")->valueint, 1);
    EXPECT_EQ(cJSON_GetObjectItem(turns[0], "steps")->valueint, 2);
    EXPECT_EQ(cJSON_GetObjectItem(turns[0], "rc")->valueint, 0);
    // A successful turn has no error key at all, as opposed to an empty one.
    EXPECT_EQ(cJSON_GetObjectItem(turns[0], "error"), nullptr);
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(turns[1], "model")), "zz-other-model");
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(calls[0], "status")), "ok");
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(calls[0], "origin")), "native");
    for (auto *v : {&steps, &turns, &calls})
        TurnRig::free_all(*v);
}

// A turn that fails on its first request still writes its record, and as the last line. The error
// text in the record is the same one the caller gets in err.
TEST(Turn, AFailedTurnWritesItsErrorInTheTurnRecord)
{
    TurnRig rig(script({"{\"status\":401,\"json\":{\"error\":{\"message\":\"bad key\"}}}"}));
    char err[512];
    ASSERT_EQ(agent_run_turn_plain(rig.agent, "x", err, sizeof err), -1);
    EXPECT_STREQ(err, "llm: http 401: bad key");
    std::string last = rig.metrics().back();
    EXPECT_NE(last.find("\"type\":\"turn\""), std::string::npos);
    EXPECT_NE(last.find("\"rc\":-1"), std::string::npos);
    EXPECT_NE(last.find("\"error\":\"llm: http 401: bad key\""), std::string::npos);
}

// The limit is inclusive: with a budget of 1000, a last prompt of 1000 tokens starts compaction
// and one of 999 does not. Setting the variable to "0" turns it off even at 5000.
TEST(Turn, AutoCompactionStartsAtTheBudget)
{
    struct Case {
        const char *auto_compact;
        int tokens;
        bool compacts;
    } cases[] = {{nullptr, 1000, true}, {nullptr, 999, false}, {"0", 5000, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.tokens);
        // Both settings are declared before the rig, so they are in force when the agent is built
        // and are undone after it is gone.
        kivtest::ScopedEnv budget("KIV_CTX_BUDGET", "1000");
        kivtest::ScopedEnv ac("KIV_AUTO_COMPACT",
                              c.auto_compact ? std::optional<std::string>(c.auto_compact) : std::nullopt);
        TurnRig rig(script({reply({ev_text("fine")}), reply({ev_text("fine")})}));
        // Plants the size of a previous prompt, which saves running a real turn to reach the
        // threshold.
        rig.agent->last_prompt_tokens = c.tokens;
        Recorder rec;
        char err[512];
        // The result is not checked, because the case is decided by whether the compaction status
        // was announced.
        agent_run_turn(rig.agent, "x", &rec.cb, err, sizeof err);
        bool saw = false;
        for (const auto &s : rec.statuses)
            saw |= s.rfind("prompt 1K tokens (budget 1K) \xE2\x80\x94 compacting...", 0) == 0;
        EXPECT_EQ(saw, c.compacts);
    }
}

TEST(Turn, TurnIdsAndTheUserMessage)
{
    TurnRig rig(script({reply({ev_text("ok, noted")})}));
    Recorder rec;
    char err[512];
    ASSERT_EQ(agent_run_turn(rig.agent, "remember this", &rec.cb, err, sizeof err), 0) << err;
    std::string id = rig.agent->turn_id;
    // The date literal serves for its length of 16 only. With a process id of 12345 the whole id
    // is 16 + 5 + 4 = 25 characters, the last four being the turn number, "-001".
    EXPECT_EQ(id.size(), strlen("20260101-000000-") + std::to_string(plat_getpid()).size() + 4);
    EXPECT_EQ(id.substr(id.size() - 4), "-001");
    EXPECT_EQ(rec.statuses.front(), "calling model (step 1)...");
    EXPECT_EQ(rec.statuses.back(), "done");
    Transcript *t = agent_transcript(rig.agent);
    transcript_lock(t);
    // The answer is the last message, so the prompt is the one before it. The lock is held for as
    // long as the returned pointer is read.
    const Message *user = transcript_get(t, transcript_count(t) - 2);
    EXPECT_STREQ(user->content, "remember this");
    EXPECT_STREQ(user->meta, "{\"protocol\":\"native-eos\"}");
    transcript_unlock(t);

    // A turn id set in the config is used as it stands in place of a generated one.
    snprintf(rig.agent->config.turn_id, sizeof rig.agent->config.turn_id, "parent-turn");
    rig.srv.set_script(script({reply({ev_text("again ok")})}));
    ASSERT_EQ(agent_run_turn(rig.agent, "next", nullptr, err, sizeof err), 0) << err;
    EXPECT_STREQ(rig.agent->turn_id, "parent-turn");
}

// The outer turn calls a tool that runs another agent's complete turn on the same thread. If the
// inner turn cleared the published flag instead of restoring it, the rest of the outer turn would
// no longer see its own.
TEST(Turn, ATurnRunInsideAToolLeavesTheCallersCancelFlag)
{
    static bool registered = false;
    if (!registered) {
        ASSERT_EQ(turnrig::register_tool("zz_turn_nested", TOOL_KIND_META, turn_nested_tool), 0);
        registered = true;
    }
    TurnRig rig(script({reply({ev_call(0, "n", "zz_turn_nested", "{}")}, "tool_calls"), reply({ev_text("all done")})}));
    Recorder rec;
    char err[512];
    ASSERT_EQ(agent_run_turn(rig.agent, "go", &rec.cb, err, sizeof err), 0) << err;
    ASSERT_EQ(rec.results.size(), 1u);
    EXPECT_EQ(rec.results[0], "zz_turn_nested 0 flag kept");

    // The thread gets back what it published before the turn.
    int mine = 0;
    plat_set_cancel_flag(&mine);
    rig.srv.set_script(script({reply({ev_text("fine again")})}));
    ASSERT_EQ(agent_run_turn_plain(rig.agent, "more", err, sizeof err), 0) << err;
    EXPECT_EQ(plat_get_cancel_flag(), &mine);
    // mine is about to go out of scope, so the thread must stop pointing at it.
    plat_set_cancel_flag(nullptr);
}

// After the tool call come three empty replies. Two are retried and the third makes the turn fall
// back to a fixed notice followed by the latest tool output. That output is cut to 1999 bytes, not
// 2000, so that the wide character is left out whole.
TEST(Turn, TheFallbackAnswerCutsTheToolOutputAtACharacter)
{
    static bool registered = false;
    if (!registered) {
        ASSERT_EQ(turnrig::register_tool("zz_turn_wide", TOOL_KIND_META, turn_wide_tool), 0);
        registered = true;
    }
    TurnRig rig(script({reply({ev_call(0, "w", "zz_turn_wide", "{}")}, "tool_calls"), reply({}), reply({}),
                        reply({})}));
    Recorder rec;
    char err[512];
    ASSERT_EQ(agent_run_turn(rig.agent, "go", &rec.cb, err, sizeof err), 0) << err;
    std::string stored = "[tool zz_turn_wide id=w exit=0]\n" + wide_output();
    EXPECT_EQ(rig.messages().back(), "assistant:\xEF\xBC\x88\xE6\xA8\xA1\xE5\x9E\x8B\xE6\x9C\xAA\xE8\xBF\x94\xE5\x9B"
                                     "\x9E\xE6\xAD\xA3\xE6\x96\x87\xEF\xBC\x8C\xE4\xBB\xA5\xE4\xB8\x8B\xE4\xB8\xBA\xE6"
                                     "\x9C\x80\xE8\xBF\x91\xE5\xB7\xA5\xE5\x85\xB7\xE8\xBE\x93\xE5\x87\xBA\xEF\xBC\x89\n" +
                                         stored.substr(0, 1999));
    EXPECT_EQ(std::count(rec.statuses.begin(), rec.statuses.end(), "empty response \xE2\x80\x94 retrying..."), 2);
    // A fallback returns 0 but does not announce "done"; its meta marks it as well, so it can be
    // told from a real answer.
    EXPECT_FALSE(rec.saw_status("done"));
    Transcript *t = agent_transcript(rig.agent);
    transcript_lock(t);
    EXPECT_STREQ(transcript_get(t, transcript_count(t) - 1)->meta, "{\"kind\":\"fallback\",\"protocol\":\"native-eos\"}");
    transcript_unlock(t);
}

// The terminal UI lets the user attach images for the next message while a
// turn runs: every image that was accepted goes with exactly one user message
// or is still pending, however the attaching and the turns interleave.
TEST(Turn, ImagesAttachedWhileTurnsRunAreSentOnceOrStayPending)
{
    const std::string png = kivtest::bytes({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D',
                                            'R', 0, 0, 0, 4, 0, 0, 0, 3, 8, 2, 0, 0, 0});
    // One scripted reply has to serve all the turns, since each of them is expected to return 0.
    TurnRig rig(script({reply({ev_text("seen")})}));
    constexpr int turns = 12;
    // Set by the turn thread and polled by the loop below, hence atomic.
    std::atomic<bool> done{false};
    std::thread turner([&] {
        char err[512];
        for (int i = 0; i < turns; i++)
            EXPECT_EQ(agent_run_turn_plain(rig.agent, "look", err, sizeof err), 0) << err;
        done = true;
    });
    std::vector<std::string> accepted;
    // Keeps attaching for as long as turns run, so that images arrive at many different stages of
    // a turn. A refusal is allowed for one reason only, a full pending list.
    for (int i = 0; !done; i++) {
        std::string name = "shot" + std::to_string(i) + ".png";
        char err[256];
        if (agent_attach_image_bytes(rig.agent, name.c_str(), png.data(), png.size(), err, sizeof err) == 0)
            accepted.push_back(name);
        else
            EXPECT_STREQ(err, "at most 8 images per message");
        char desc[64];
        // The count may be out of date as soon as it is returned, because a turn can take the
        // pending images before they are described. Asking for an index that has just vanished is
        // part of what is exercised here.
        int n = agent_image_count(rig.agent);
        EXPECT_LE(n, AGENT_MAX_IMAGES);
        for (int k = 0; k < n; k++)
            agent_image_describe(rig.agent, k, desc, sizeof desc);
        if (i % 5 == 4)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The pending list is read further down without a lock, which needs the turn thread to have
    // ended.
    turner.join();

    std::vector<std::string> seen;
    Transcript *t = agent_transcript(rig.agent);
    transcript_lock(t);
    for (int i = 0; i < transcript_count(t); i++) {
        const Message *m = transcript_get(t, i);
        for (int32_t k = 0; m->attachments && k < m->attachment_count; k++)
            seen.push_back(m->attachments[k].name);
    }
    transcript_unlock(t);
    // Pending images are newer than those already sent, so they are added last. If shot0 and shot1
    // went out and shot2 still waits, seen is shot0, shot1, shot2.
    for (int32_t k = 0; k < rig.agent->pending_count; k++)
        seen.push_back(rig.agent->pending_images[k].name);
    EXPECT_FALSE(accepted.empty());
    // Comparing the whole lists catches a lost image, a duplicate and a changed order in one
    // check.
    EXPECT_EQ(seen, accepted);
}

namespace {

int turn_ok_tool(const ToolEnv *, const ToolCall *, ToolResult *result)
{
    return tool_result_set(result, "ok", 0);
}

// The lines of the session file as they are on disk.
std::vector<std::string> stored_lines(Rig &rig)
{
    // The text "a\nb\n" gives two lines, and so does "a\nb": a final newline adds no empty entry,
    // and a last line without one is kept. An empty file gives no lines.
    std::vector<std::string> out;
    std::string all = kivtest::read_file(transcript_path(agent_transcript(rig.agent)));
    size_t at = 0;
    while (at < all.size()) {
        size_t nl = all.find('\n', at);
        if (nl == std::string::npos)
            nl = all.size();
        out.push_back(all.substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}

} // namespace

// A reply that floods the step fails it with its reason; the session as it
// was before the flood stays, with only the new prompt added.
TEST(Turn, FloodedRepliesFailTheStepAndKeepTheSession)
{
    // 64 KiB, so 256 pieces make exactly 16 MiB and the 257th goes over. The 300 used below come
    // to 18.75 MiB.
    const std::string piece(65536, 'x');
    // Puts a repeat count right after the event's opening brace, so the server multiplies the
    // event and the script itself stays small.
    auto flood = [](const std::string &event, int times) {
        return "{\"events\":[" + event.substr(0, 1) + "\"repeat\":" + std::to_string(times) + "," + event.substr(1) +
               ",{\"data\":\"[DONE]\"}]}";
    };
    // Reasoning text comes in a field of its own and has to count towards the same cap as answer
    // text.
    const std::string reasoning =
        "{\"data\":{\"choices\":[{\"index\":0,\"delta\":{\"reasoning_content\":" + js(piece) + "}}]}}";
    struct Row {
        const char *name;
        std::string response;
        const char *err;
    };
    // In the think-tagged row, substr(11) removes the leading {"events":[ so that the flood
    // continues the list opened before it. The last row sends 17825792 bytes, which is 17 MiB,
    // with no line end; there the limit on a single stream line applies, and the error differs.
    const Row rows[] = {
        {"answer text", flood(ev_text(piece), 300), "the reply exceeded 16 MiB"},
        {"reasoning text", flood(reasoning, 300), "the reply exceeded 16 MiB"},
        {"think-tagged text", "{\"events\":[" + ev_text("<think>") + "," + flood(ev_text(piece), 300).substr(11),
         "the reply exceeded 16 MiB"},
        {"one event line without an end", "{\"events\":[{\"raw\":\"data: \"},{\"raw\":\"y\",\"repeat\":17825792}]}",
         "llm: the event-stream line exceeded 16 MiB"},
    };
    for (const Row &row : rows) {
        TurnRig rig(script({reply({ev_text("First answer.")}), row.response}));
        rig.agent->config.protocol = PROTO_NATIVE_EOS;
        char err[512];
        ASSERT_EQ(agent_run_turn_plain(rig.agent, "one", err, sizeof err), 0) << err;
        std::vector<std::string> before = stored_lines(rig);
        EXPECT_EQ(agent_run_turn_plain(rig.agent, "two", err, sizeof err), -1) << row.name;
        EXPECT_STREQ(err, row.err) << row.name;
        std::vector<std::string> after = stored_lines(rig);
        ASSERT_GE(after.size(), before.size() + 1) << row.name;
        EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin())) << row.name;
        // Short new lines show that none of the flooded text was written to the session file.
        for (size_t i = before.size(); i < after.size(); i++)
            EXPECT_LT(after[i].size(), 4096u) << row.name << ": " << after[i].substr(0, 200);
        EXPECT_NE(after[before.size()].find("\"two\""), std::string::npos) << row.name;
    }
}

// Past 1024 calls in one reply the stream ends: the first 1024 are handled
// and the model is told, then it answers.
TEST(Turn, MoreThan1024CallsInOneReplyGetAContractError)
{
    static bool registered = false;
    if (!registered) {
        ASSERT_EQ(turnrig::register_tool("zz_turn_ok", TOOL_KIND_META, turn_ok_tool), 0);
        registered = true;
    }
    // The ids run from k0 to k1099. With a cap of 1024 the last one handled is k1023, and 76 calls
    // are dropped.
    std::vector<std::string> calls;
    for (int i = 0; i < 1100; i++)
        calls.push_back(ev_call(i, "k" + std::to_string(i), "zz_turn_ok", "{\"n\":" + std::to_string(i) + "}"));
    for (uint32_t protocol : {PROTO_NATIVE_EOS, PROTO_NATIVE_INC}) {
        TurnRig rig(script({reply(calls, "tool_calls"), reply({ev_text("Done.")})}));
        rig.agent->config.protocol = protocol;
        rig.agent->config.max_steps = 5;
        char err[512];
        ASSERT_EQ(agent_run_turn_plain(rig.agent, "go", err, sizeof err), 0) << err;
        int results = 0, contract = 0;
        std::string last_result;
        for (const auto &m : rig.messages()) {
            if (m.rfind("tool:[tool zz_turn_ok id=", 0) == 0) {
                results++;
                last_result = m;
            }
            // The prefix stops after "native", so it fits the correction tag of both protocols in
            // the loop.
            contract += m.rfind("user:[native", 0) == 0 &&
                        m.find("contract error: your reply had more than 1024 tool calls. The first 1024 were "
                               "handled and the rest were ignored") != std::string::npos;
        }
        EXPECT_EQ(results, 1024);
        // The space after k1023 makes the id match in full.
        EXPECT_EQ(last_result.rfind("tool:[tool zz_turn_ok id=k1023 ", 0), 0u) << last_result;
        EXPECT_EQ(contract, 1);
        EXPECT_EQ(rig.messages().back(), "assistant:Done.");
    }
}

// A native call that came with no arguments is the empty object in the
// session and in every later request; so is one stored that way before.
TEST(Turn, EmptyNativeArgumentsAreTheEmptyObject)
{
    static bool registered = false;
    if (!registered) {
        ASSERT_EQ(turnrig::register_tool("zz_turn_noargs", TOOL_KIND_META, turn_ok_tool), 0);
        registered = true;
    }
    // The function object has a name and no arguments key at all, which is a different case from
    // the empty string planted in the old message below.
    std::string no_args = "{\"data\":{\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"e1\","
                          "\"type\":\"function\",\"function\":{\"name\":\"zz_turn_noargs\"}}]}}]}}";
    TurnRig rig(script({reply({no_args}, "tool_calls"), reply({ev_text("Done.")})}));
    // Plants a call with empty arguments directly in the transcript, followed by its tool result
    // so that the pair is complete. The requests of the turn then have to correct it on the way
    // out.
    Message old{};
    old.role = MSG_ROLE_ASSISTANT;
    old.content = const_cast<char *>("");
    old.tool_calls = const_cast<char *>(
        "[{\"id\":\"o1\",\"type\":\"function\",\"function\":{\"name\":\"zz_turn_noargs\",\"arguments\":\"\"}}]");
    ASSERT_EQ(transcript_append(agent_transcript(rig.agent), &old), 0);
    Message res{};
    res.role = MSG_ROLE_TOOL;
    res.content = const_cast<char *>("ok");
    snprintf(res.tool_call_id, sizeof res.tool_call_id, "o1");
    snprintf(res.tool_name, sizeof res.tool_name, "zz_turn_noargs");
    ASSERT_EQ(transcript_append(agent_transcript(rig.agent), &res), 0);

    char err[512];
    ASSERT_EQ(agent_run_turn_plain(rig.agent, "go", err, sizeof err), 0) << err;
    // Checked first, because the loop after it would pass without testing anything if no stored
    // line held the new call.
    bool stored = false;
    for (const auto &line : stored_lines(rig))
        stored |= line.find("\"id\":\"e1\"") != std::string::npos;
    EXPECT_TRUE(stored);
    for (const auto &line : stored_lines(rig))
        if (line.find("\"id\":\"e1\"") != std::string::npos) {
            cJSON *j = cJSON_Parse(line.c_str());
            cJSON *calls = cJSON_GetObjectItem(j, "tool_calls");
            const char *args = cJSON_GetStringValue(
                cJSON_GetObjectItem(cJSON_GetObjectItem(cJSON_GetArrayItem(calls, 0), "function"), "arguments"));
            EXPECT_STREQ(args, "{}");
            cJSON_Delete(j);
        }
    auto bodies = rig.bodies();
    ASSERT_EQ(bodies.size(), 2u);
    int seen = 0;
    for (cJSON *body : bodies) {
        const cJSON *m = nullptr;
        cJSON_ArrayForEach(m, cJSON_GetObjectItem(body, "messages"))
        {
            const cJSON *c = nullptr;
            // Messages without tool calls give a null array here, and the macro then runs zero
            // times.
            cJSON_ArrayForEach(c, cJSON_GetObjectItem(m, "tool_calls"))
            {
                seen++;
                EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(cJSON_GetObjectItem(c, "function"), "arguments")),
                             "{}");
            }
        }
    }
    EXPECT_EQ(seen, 3);   // the old call twice, the new one once
    TurnRig::free_all(bodies);
}

// The cap holds for the whole step: continuations of a cut-off reply add up.
TEST(Turn, ContinuedRepliesShareTheCap)
{
    const std::string piece(65536, 'x');
    // The repeat count goes in after the opening brace, as in the flood test. Two such replies
    // make 12 MiB and stay under the 16 MiB cap; the third brings the step to 18 MiB and fails it.
    std::string cut = "{\"events\":[" + ev_text(piece).insert(1, "\"repeat\":96,") + "," + ev_finish("length") +
                      ",{\"data\":\"[DONE]\"}]}";   // 6 MiB each
    TurnRig rig(script({reply({ev_text("First answer.")}), cut, cut, cut}), "deepseek-v4-pro", "deepseek");
    char err[512];
    ASSERT_EQ(agent_run_turn_plain(rig.agent, "one", err, sizeof err), 0) << err;
    std::vector<std::string> before = stored_lines(rig);
    EXPECT_EQ(agent_run_turn_plain(rig.agent, "two", err, sizeof err), -1);
    EXPECT_STREQ(err, "the reply exceeded 16 MiB");
    std::vector<std::string> after = stored_lines(rig);
    // Exactly one new line, the prompt: the parts received before the cap was hit are not stored,
    // although each was within the limit by itself.
    ASSERT_EQ(after.size(), before.size() + 1);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin()));
    EXPECT_EQ(rig.srv.requests().size(), 4u);   // the first turn, then the reply and both continuations
}
