#include "engine/step.h"

#include <cjson/cJSON.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/agent.h"
#include "engine/ctl.h"
#include "engine/llm.h"
#include "engine/xml_calls.h"
#include "tools/registry.h"
#include "tools/tool_runtime.h"
#include "turn_rig.h"

using turnrig::Recorder;
using turnrig::Rig;

namespace {

// thinking is what the callback was shown, reasoning what the step kept for itself. They differ
// when the model doesn't need its reasoning back.
struct Split {
    std::string visible;
    std::string thinking;
    std::string reasoning;
};

// Streams the chunks through the tag splitter and ends the stream the way
// the turn does (held bytes flushed unless inside a reasoning block).
Split run_chunks(Rig &rig, const std::vector<std::string> &chunks)
{
    Recorder rec;
    Step s;
    rig.start_step(&s, &rec.cb);
    // The parser keeps the address of s, so s must stay where it is until step_free.
    s.xml = xmlcall_parser_new(step_on_xml_event, &s);
    for (const auto &c : chunks)
        step_on_stream_text(c.data(), c.size(), &s);
    // A trailing "<" could still be the start of a tag, so the splitter holds it back. For "end<"
    // nothing follows, and without this flush the "<" would be lost.
    if (!s.in_reasoning && s.held_len) {
        // The bytes are copied and the count cleared first, so the feed neither reads from the
        // step's own buffer nor finds them still marked as held.
        std::string held(s.held, s.held_len);
        s.held_len = 0;
        step_feed_text(&s, held.data(), held.size());
    }
    xmlcall_finish(s.xml);
    // A buffer that never received text may have a null pointer, which must not reach the
    // std::string constructor.
    Split out{std::string(s.visible.data ? s.visible.data : "", s.visible.len), rec.thinking,
              std::string(s.reasoning.data ? s.reasoning.data : "", s.reasoning.len)};
    // Holds for every run: the visible text the step stores is exactly what the callback received.
    EXPECT_EQ(out.visible, rec.text);
    step_free(&s);
    return out;
}

} // namespace

// Network chunks can end anywhere, even inside a tag, and the result must not depend on it. Near
// misses matter most: in "</thinker>" the first seven characters match the closing tag, yet the
// whole must come out as thinking.
TEST(StepSplitter, SameResultForEveryWayOfCuttingTheStream)
{
    struct Case {
        const char *text;
        const char *visible;
        const char *thinking;
    } cases[] = {
        {"a<think>r</think>b", "ab", "r"},
        {"<think>plan it</think>\nDone.", "\nDone.", "plan it"},
        {"<thinking>x</thinking>", "<thinking>x</thinking>", ""},
        {"1 <2 and 3> 2", "1 <2 and 3> 2", ""},
        {"<<think>r</think>", "<", "r"},
        {"</think>tail", "</think>tail", ""},
        {"<think>a <b> c</thinker></think>z", "z", "a <b> c</thinker>"},
        {"end<", "end<", ""},
        {"<think>cut off", "", "cut off"},
        // No nesting: the first closing tag ends the block.
        {"<think>a<think>b</think>c</think>", "c</think>", "a<think>b"},
        {"<think>x</think><think>y</think>z", "z", "xy"},
    };
    Rig rig;
    // Switched on so that the kept reasoning can be compared with the same expected text as the
    // thinking.
    rig.agent->caps.reasoning_passback = 1;
    for (const auto &c : cases) {
        std::string t = c.text;
        SCOPED_TRACE(t);
        Split whole = run_chunks(rig, {t});
        EXPECT_EQ(whole.visible, c.visible);
        EXPECT_EQ(whole.thinking, c.thinking);
        EXPECT_EQ(whole.reasoning, c.thinking);
        // Tries every split into two non-empty parts. "a<think>r</think>b" has 18 bytes and so 17
        // cuts; the one at 4 sends "a<th" first, where "a" may go out but "<th" has to wait for
        // the rest.
        for (size_t cut = 1; cut < t.size(); cut++) {
            Split two = run_chunks(rig, {t.substr(0, cut), t.substr(cut)});
            EXPECT_EQ(two.visible, c.visible) << "cut at " << cut;
            EXPECT_EQ(two.thinking, c.thinking) << "cut at " << cut;
        }
        // One byte per chunk makes each tag build up over many calls, which a two-part split can't
        // show.
        std::vector<std::string> bytes;
        for (char ch : t)
            bytes.emplace_back(1, ch);
        Split one = run_chunks(rig, bytes);
        EXPECT_EQ(one.visible, c.visible);
        EXPECT_EQ(one.thinking, c.thinking);
    }
}

// The switch affects storage alone: the thinking still reaches the callback and stays out of the
// visible text.
TEST(StepSplitter, ReasoningIsKeptOnlyWhenTheModelNeedsItBack)
{
    Rig rig;
    rig.agent->caps.reasoning_passback = 0;
    Split s = run_chunks(rig, {"<think>why</think>ok"});
    EXPECT_EQ(s.thinking, "why");
    EXPECT_EQ(s.reasoning, "");
    EXPECT_EQ(s.visible, "ok");
}

TEST(StepNative, CallsGetIdsArgumentsAndEvents)
{
    Rig rig;
    Recorder rec;
    Step s;
    // The final 2 is the step number, which returns as the middle part of the generated id
    // "call_2_1".
    rig.start_step(&s, &rec.cb, PROTO_NATIVE_EOS, 2);
    s.xml = xmlcall_parser_new(step_on_xml_event, &s);
    s.t_start = 1;   // open times are relative to this
    // The open notice comes before the arguments are complete. Its time must end up in the call
    // that follows, which the t_call_open checks below confirm.
    step_on_tool_open(0, "", "read_file", &s);
    step_on_native_call("", "read_file", "{\"path\":\"a.txt\",\"limit\":5}", &s);
    step_on_native_call("given", "write_file", "not json", &s);
    // A call without a name is dropped. Four are delivered and three counted, so run_shell lands
    // at index 2.
    step_on_native_call("x", nullptr, "{}", &s);
    step_on_native_call("y", "run_shell", nullptr, &s);
    ASSERT_EQ(s.call_count, 3);
    EXPECT_STREQ(s.calls[0].call.id, "call_2_1");
    EXPECT_STREQ(s.calls[0].origin, "native");
    EXPECT_EQ(s.calls[0].invalid_args, 0);
    EXPECT_STREQ(s.calls[0].raw_args, "{\"path\":\"a.txt\",\"limit\":5}");
    // Arguments are read as text, so the JSON number 5 comes back as "5".
    EXPECT_STREQ(tool_call_arg(&s.calls[0].call, "limit"), "5");
    EXPECT_GT(s.calls[0].t_call_open, 0);
    EXPECT_LE(s.calls[0].t_call_open, s.calls[0].t_call_ready);
    EXPECT_STREQ(s.calls[1].call.id, "given");
    // Unreadable arguments don't drop the call. It is kept with the flag set and "{}" as raw text,
    // so the stored arguments remain valid JSON.
    EXPECT_EQ(s.calls[1].invalid_args, 1);
    EXPECT_STREQ(s.calls[1].raw_args, "{}");
    EXPECT_EQ(s.calls[2].invalid_args, 1);   // too large or not JSON: delivered without arguments
    EXPECT_EQ(s.calls[0].started, 0);        // native-eos runs them after the stream
    // Only read_file was announced by an open notice; the other two go straight to ready, so a
    // front end can't count on seeing open first.
    EXPECT_EQ(rec.tool_events, (std::vector<std::string>{"open read_file", "ready read_file", "ready write_file",
                                                         "ready run_shell"}));
    step_free(&s);
}

// The call is well formed and still ignored, because the final pass is for the answer alone.
TEST(StepNative, FinalPassAcceptsNoCalls)
{
    Rig rig;
    Step s;
    rig.start_step(&s, nullptr);
    s.final_pass = 1;
    step_on_native_call("a", "read_file", "{}", &s);
    EXPECT_EQ(s.call_count, 0);
    step_free(&s);
}

TEST(StepNative, MiniMaxBlocksCountUntilANativeCallArrives)
{
    const std::string block = "<minimax:tool_call>\n<invoke name=\"read_file\">\n<parameter name=\"path\">a.txt"
                              "</parameter>\n</invoke>\n</minimax:tool_call>\n";
    Rig rig;
    Step s;
    rig.start_step(&s, nullptr);
    s.xml = xmlcall_parser_new(step_on_xml_event, &s);
    // The block stands at the start of a line, after some prose, and counts as a call while no
    // native one has been seen.
    std::string text = "Looking.\n" + block;
    step_on_stream_text(text.data(), text.size(), &s);
    xmlcall_finish(s.xml);
    ASSERT_EQ(s.call_count, 1);
    EXPECT_STREQ(s.calls[0].origin, "xml");
    EXPECT_STREQ(tool_call_arg(&s.calls[0].call, "path"), "a.txt");

    // A native call settles where calls come from. The same block fed again adds nothing, so the
    // total is one from text plus one native.
    step_on_native_call("n1", "read_file", "{\"path\":\"b.txt\"}", &s);
    step_on_stream_text(block.data(), block.size(), &s);
    xmlcall_finish(s.xml);
    EXPECT_EQ(s.call_count, 2);   // the later block is ignored
    step_free(&s);
}

TEST(StepCtl, ProseAfterACompletedCallStopsTheReply)
{
    Rig rig;
    Recorder rec;
    Step s;
    rig.start_step(&s, &rec.cb, PROTO_CTL);
    s.final_pass = 0;
    s.ctl = ctl_parser_new(step_on_ctl_event, &s);
    // An unknown tool keeps the test to the step engine: it is refused by the gate.
    const std::string text = "Let me look.\ncall c1 zz_no_tool\narg path a.txt\nend\n\nThe file says hi.\ncall c2 "
                             "zz_no_tool\nend\n";
    // Feeding goes on after stop is set, one byte at a time. The rest of the prose and the whole
    // c2 call must then leave no trace in the call count or the shown text.
    for (char ch : text)
        step_on_stream_text(&ch, 1, &s);
    EXPECT_EQ(s.stop, 1);
    ASSERT_EQ(s.call_count, 1);
    EXPECT_STREQ(s.calls[0].origin, "ctl");
    EXPECT_EQ(s.calls[0].started, 1);   // ran at its "end" line
    EXPECT_EQ(s.calls[0].status, CALL_UNKNOWN);
    // raw_at_last_call is the length of the raw reply up to and including the "end" line, so the
    // reply can be cut there without the blank line or the prose that followed.
    std::string upto(s.raw.data, s.raw_at_last_call);
    EXPECT_EQ(upto, "Let me look.\ncall c1 zz_no_tool\narg path a.txt\nend\n");
    EXPECT_EQ(rec.text, "Let me look.\n");
    EXPECT_TRUE(rec.saw_event("open zz_no_tool"));
    EXPECT_TRUE(rec.saw_event("arg zz_no_tool"));
    step_free(&s);
}

// Here a call in the final pass also ends the reply. The native test above checks just that the
// call isn't collected.
TEST(StepCtl, FinalPassStopsAtTheFirstCall)
{
    Rig rig;
    Step s;
    rig.start_step(&s, nullptr, PROTO_CTL_HEREDOC);
    s.final_pass = 1;
    s.ctl = ctl_parser_new(step_on_ctl_event, &s);
    const std::string text = "Summary.\ncall c1 read_file\narg path a\nend\n";
    step_on_stream_text(text.data(), text.size(), &s);
    EXPECT_EQ(s.stop, 1);
    EXPECT_EQ(s.call_count, 0);
    step_free(&s);
}

TEST(StepCtl, TextCallIdsAndParseErrors)
{
    Rig rig;
    Step s;
    rig.start_step(&s, nullptr, PROTO_XML);
    ToolCall parsed;
    // The id is left empty so that the step has to make one: "x1" for the first call.
    turnrig::make_call(&parsed, "", "read_file", {{"path", "x"}});
    step_add_text_call(&s, &parsed, "xml");
    // The test still frees the arguments of its own ToolCall after handing it over.
    tool_call_free_args(&parsed);
    ASSERT_EQ(s.call_count, 1);
    EXPECT_STREQ(s.calls[0].call.id, "x1");
    EXPECT_EQ(s.calls[0].started, 0);   // xml runs after the stream

    // Only the type is set; the other members are zero. The error is noted on the step together
    // with the name of the parser's protocol.
    CtlEvent ev{};
    ev.type = CTL_EV_ERROR;
    step_on_xml_event(&ev, &s);
    EXPECT_EQ(s.parse_error, 1);
    EXPECT_STREQ(s.parse_error_text, "xml");
    step_free(&s);
}

TEST(StepUsage, CountsPricedAndUnpricedRequests)
{
    Rig rig("deepseek-v4-pro", "deepseek");
    StepStats none{};
    // A reply without token counts is not counted as a request, so the session stays at 0 calls.
    EXPECT_EQ(agent_account_usage(rig.agent, &none), -1);
    EXPECT_EQ(rig.agent->usage_session.calls, 0);

    StepStats st{};
    st.prompt_tokens = 1000;
    st.cache_miss_tokens = 1000;
    st.completion_tokens = 100;
    double cost = agent_account_usage(rig.agent, &st);
    EXPECT_GT(cost, 0);
    EXPECT_EQ(rig.agent->usage_session.calls, 1);
    EXPECT_EQ(rig.agent->usage_turn.prompt, 1000);
    EXPECT_EQ(rig.agent->usage_turn.cost_known, 1);
    EXPECT_STREQ(rig.agent->usage_turn.currency, "\xC2\xA5");
    EXPECT_DOUBLE_EQ(rig.agent->usage_turn.cost, cost);

    // A model without a price makes the sum unknown from then on.
    snprintf(rig.agent->config.model, sizeof rig.agent->config.model, "zz-no-price");
    // The same -1 as for missing usage, but this request does count: calls go to 2 and completion
    // tokens to 100 + 100 = 200. Only the cost is given up.
    EXPECT_EQ(agent_account_usage(rig.agent, &st), -1);
    EXPECT_EQ(rig.agent->usage_session.calls, 2);
    EXPECT_EQ(rig.agent->usage_session.completion, 200);
    EXPECT_EQ(rig.agent->usage_session.cost_known, 0);
}

TEST(StepMetrics, StepRecordWithoutUsageHasNoCost)
{
    Rig rig;
    Step s;
    rig.start_step(&s, nullptr, PROTO_CTL, 1);
    s.ctl = ctl_parser_new(step_on_ctl_event, &s);
    // The record takes its turn from this counter and its step from the 1 passed to start_step.
    rig.agent->turn_counter = 3;
    StepStats st{};
    st.http_status = 200;
    snprintf(st.finish_reason, sizeof st.finish_reason, "stop");
    // st holds no token counts, so the accounting gives -1. The writer takes that as unknown and
    // leaves "cost" out, where a stored -1 would distort later sums.
    step_write_metrics(&s, &st, 0, agent_account_usage(rig.agent, &st));
    step_free(&s);
    auto lines = rig.metrics();
    ASSERT_EQ(lines.size(), 1u);
    cJSON *rec = cJSON_Parse(lines[0].c_str());
    ASSERT_NE(rec, nullptr);
    EXPECT_STREQ(cJSON_GetObjectItem(rec, "type")->valuestring, "step");
    EXPECT_EQ(cJSON_GetObjectItem(rec, "turn")->valueint, 3);
    EXPECT_EQ(cJSON_GetObjectItem(rec, "step")->valueint, 1);
    EXPECT_STREQ(cJSON_GetObjectItem(rec, "protocol")->valuestring, "ctl");
    // cJSON returns null for a key that isn't there, which is how a left-out field is told from
    // one that is zero.
    EXPECT_EQ(cJSON_GetObjectItem(rec, "cost"), nullptr);
    EXPECT_NE(cJSON_GetObjectItem(rec, "ctl"), nullptr);
    cJSON_Delete(rec);
}

TEST(StepBridges, TodoReplacesTheListAndTellsTheFrontEnd)
{
    Rig rig;
    std::string seen;
    AgentCallbacks cb{};
    // The lambda captures nothing, so it converts to a plain function pointer; the string to fill
    // comes in through cb.user.
    cb.on_todo = [](const char *t, void *u) { *static_cast<std::string *>(u) = t; };
    cb.user = &seen;
    Step s;
    rig.start_step(&s, &cb);
    // The bridge is given the Step as its user pointer and from there reaches both the agent's
    // list and the callbacks. The list must be stored and reported unchanged.
    agent_todo_bridge("[ ] one\n[~] two\n", &s);
    EXPECT_STREQ(agent_todo_text(rig.agent), "[ ] one\n[~] two\n");
    EXPECT_EQ(seen, "[ ] one\n[~] two\n");
    EXPECT_EQ(agent_ask_bridge("q?", "", nullptr, 0, &s), -1);   // no on_ask: dismissed
    step_free(&s);
}
