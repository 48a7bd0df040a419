/*
 * Runs rounds of tool calls through step_run_calls and checks which calls overlap, what results
 * and callbacks they produce, and what step_commit then writes to the transcript. A test builds a
 * step with Calls on top of a Rig, runs it, and reads the finished calls back by index. Slow test
 * tools log their running times in g_spans, and overlap is judged from those times. Call ids start
 * at c1 in each test, so the log has to be cleared before a test that reads it. The SandboxRerun
 * tests run real shell commands and check when a blocked one is offered again outside the sandbox.
 */
#include "engine/tool_round.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/agent.h"
#include "engine/ctl.h"
#include "engine/step.h"
#include "engine/transcript.h"
#include "foundation/sandbox.h"
#include "foundation/thread.h"
#include "tools/git_guard.h"
#include "tools/permissions.h"
#include "tools/registry.h"
#include "tools/tool_runtime.h"
#include "turn_rig.h"

using turnrig::Recorder;
using turnrig::Rig;

namespace {

// What the test tools saw: per call its id and when it ran (ms, one clock).
struct Span {
    std::string id;
    double start;
    double end;
};
// Guards g_spans, because the handlers of a batch append to it from several threads at once.
std::mutex g_mu;
std::vector<Span> g_spans;

// Serves as both the read and the write tool, so the two differ just in their registered kind. The
// end time is taken before the lock, which keeps waiting for other handlers out of the span.
int slow_tool(const ToolEnv *, const ToolCall *call, ToolResult *result)
{
    double t0 = plat_now_ms();
    int ms = tool_call_arg_int(call, "ms", 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    double t1 = plat_now_ms();
    {
        std::lock_guard<std::mutex> g(g_mu);
        g_spans.push_back({call->id, t0, t1});
    }
    return tool_result_printf(result, 0, "slept %d", ms);
}

int failing_tool(const ToolEnv *, const ToolCall *, ToolResult *result)
{
    return tool_result_set(result, "error: it broke", 1);
}

// The last two bytes are replaced, not added to, so the length stays n. The test n >= 2 keeps the
// unsigned n - 2 from wrapping around.
int big_tool(const ToolEnv *, const ToolCall *call, ToolResult *result)
{
    size_t n = static_cast<size_t>(tool_call_arg_int(call, "n", 0));
    std::string s(n, 'a');
    if (tool_call_arg_bool(call, "utf8", 0) && n >= 2)
        s.replace(n - 2, 2, "\xC3\xA9");   // a two-byte character at the very end
    return tool_result_set(result, s.c_str(), 0);
}

// A read that talks to the front end from inside its handler, the way a
// read-only sub-agent reports progress and asks for approval.
int chatty_tool(const ToolEnv *env, const ToolCall *call, ToolResult *result)
{
    double t0 = plat_now_ms();
    const AgentCallbacks *cb = env->callbacks;
    // If a callback is missing, the error text makes the comparison with "answer=1" fail instead
    // of crashing the test.
    if (!cb || !cb->on_status || !cb->on_confirm || !env->todo)
        return tool_result_set(result, "error: no front end", 1);
    cb->on_status("tool at work", cb->user);
    ConfirmAnswer a = cb->on_confirm("zz_chatty", "may I?", nullptr, cb->user);
    env->todo("- [ ] one", env->todo_data);
    // Keeps the span open long enough for the other calls of the batch to start, which the overlap
    // check needs.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    {
        std::lock_guard<std::mutex> g(g_mu);
        g_spans.push_back({call->id, t0, plat_now_ms()});
    }
    return tool_result_printf(result, 0, "answer=%d", static_cast<int>(a));
}

// The tools stay registered for the whole process and a name cannot be registered twice, so the
// flag lets each test call this first. It returns void because ASSERT_EQ needs that; a failure
// leaves this function, not the calling test.
void register_tools()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    ASSERT_EQ(turnrig::register_tool("zz_slow", TOOL_KIND_READ, slow_tool), 0);
    ASSERT_EQ(turnrig::register_tool("zz_write", TOOL_KIND_WRITE, slow_tool), 0);
    ASSERT_EQ(turnrig::register_tool("zz_fail", TOOL_KIND_META, failing_tool), 0);
    ASSERT_EQ(turnrig::register_tool("zz_big", TOOL_KIND_META, big_tool), 0);
    ASSERT_EQ(turnrig::register_tool("zz_chatty", TOOL_KIND_READ, chatty_tool), 0);
}

// A step holding the given calls, not yet started.
struct Calls {
    Step s;
    Calls(Rig &rig, const AgentCallbacks *cb, uint32_t protocol,
          std::vector<std::pair<const char *, std::vector<std::pair<const char *, std::string>>>> calls)
    {
        rig.start_step(&s, cb, protocol);
        s.t_start = plat_now_ms();
        // One slot more than needed, so the allocation is not of size zero even without calls. The
        // zeroed memory also gives the fields that are not set below a defined start.
        s.calls = static_cast<StepCall *>(calloc(calls.size() + 1, sizeof(StepCall)));
        s.call_cap = static_cast<uint32_t>(calls.size() + 1);
        for (const auto &c : calls) {
            StepCall *sc = &s.calls[s.call_count++];
            memset(&sc->call, 0, sizeof sc->call);
            // call_count has already been raised, so the first call gets the id "c1" while its
            // index is 0.
            snprintf(sc->call.id, sizeof sc->call.id, "c%d", s.call_count);
            snprintf(sc->call.name, sizeof sc->call.name, "%s", c.first);
            for (const auto &a : c.second) {
                ToolArg *t = &sc->call.args[sc->call.argc++];
                snprintf(t->name, sizeof t->name, "%s", a.first);
                t->value = strdup(a.second.c_str());
                t->len = a.second.size();
            }
            sc->origin = "native";
            // Replaces the zeros from calloc with -1, so a time that was not set cannot be taken
            // for a clock reading.
            sc->t_call_open = sc->t_call_ready = sc->t_exec_start = sc->t_exec_end = -1;
        }
    }
    // In these tests the Rig is created before the Calls, so the step is freed while its agent
    // still exists.
    ~Calls() { step_free(&s); }
    const StepCall &operator[](int i) const { return s.calls[i]; }
};

// slow_tool does not read the tag. It makes the arguments of otherwise equal calls differ.
std::vector<std::pair<const char *, std::string>> sleep_ms(int ms, const char *tag)
{
    return {{"ms", std::to_string(ms)}, {"tag", tag}};
}

// Returns the first span with this id, so an entry left over from an earlier test would be found
// in place of the new one. A call that did not run gives -1 for both times.
Span span_of(const std::string &id)
{
    std::lock_guard<std::mutex> g(g_mu);
    for (const auto &s : g_spans)
        if (s.id == id)
            return s;
    return {id, -1, -1};
}

// Front-end callbacks that note the thread each slot ran on.
struct FrontEndThreads {
    std::mutex mu;
    std::vector<std::thread::id> threads;
    int statuses = 0, confirms = 0, todos = 0;
    AgentCallbacks cb{};

    // The lambdas capture nothing, so they can serve as C function pointers and get the object
    // through user. Since user holds its address, the object must stay where it is.
    FrontEndThreads()
    {
        cb.on_status = [](const char *, void *u) { note(u, &FrontEndThreads::statuses); };
        cb.on_confirm = [](const char *, const char *, const char *, void *u) {
            note(u, &FrontEndThreads::confirms);
            return CONFIRM_ONCE;
        };
        cb.on_todo = [](const char *, void *u) { note(u, &FrontEndThreads::todos); };
        cb.user = this;
    }
    static void note(void *u, int FrontEndThreads::*counter)
    {
        FrontEndThreads *f = static_cast<FrontEndThreads *>(u);
        // The lock keeps the record intact even if callbacks came from several threads, so such an
        // error shows as a wrong thread id and not as a damaged vector.
        std::lock_guard<std::mutex> g(f->mu);
        f->threads.push_back(std::this_thread::get_id());
        f->*counter += 1;
    }
};

} // namespace

TEST(ToolRound, FourSlowReadsRunTogetherAndTheFifthAlone)
{
    register_tools();
    g_spans.clear();
    Rig rig;
    Recorder rec;
    Calls c(rig, &rec.cb, PROTO_NATIVE_EOS,
            {{"zz_slow", sleep_ms(300, "1")}, {"zz_slow", sleep_ms(300, "2")}, {"zz_slow", sleep_ms(300, "3")},
             {"zz_slow", sleep_ms(300, "4")}, {"zz_slow", sleep_ms(300, "5")}});
    step_run_calls(&c.s, &rig.agent->cancel);
    Span s[5];
    for (int i = 0; i < 5; i++)
        s[i] = span_of("c" + std::to_string(i + 1));
    // If the latest start lies before the earliest end, there was a moment when the four handlers
    // were running together. Comparing neighbours in pairs would not prove that.
    double latest_start = 0, earliest_end = 1e300;
    for (int i = 0; i < 4; i++) {
        latest_start = std::max(latest_start, s[i].start);
        earliest_end = std::min(earliest_end, s[i].end);
    }
    EXPECT_LT(latest_start, earliest_end) << "the four reads did not overlap";
    // Five reads of the same kind are split as four and one, so a batch holds at most four.
    for (int i = 0; i < 4; i++)
        EXPECT_GE(s[4].start, s[i].end) << "the fifth read ran inside the batch";
    EXPECT_TRUE(rec.saw_status("running reads in parallel"));
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(c[i].status, CALL_OK);
        EXPECT_STREQ(c[i].result, "slept 300");
    }
    // Finished in order, on the turn thread.
    EXPECT_EQ(rec.results.front(), "zz_slow 0 slept 300");
    // Handlers may finish in any order, but the recorded end times do not go backwards, because
    // the calls are completed in the order of the step.
    for (int i = 1; i < 5; i++)
        EXPECT_LE(c[i - 1].t_exec_end, c[i].t_exec_end);
}

TEST(ToolRound, ABatchReachesTheFrontEndOnlyFromTheTurnThread)
{
    register_tools();
    g_spans.clear();
    Rig rig;
    FrontEndThreads seen;
    Calls c(rig, &seen.cb, PROTO_NATIVE_EOS,
            {{"zz_chatty", {{"n", "1"}}}, {"zz_chatty", {{"n", "2"}}}, {"zz_chatty", {{"n", "3"}}}});
    step_run_calls(&c.s, &rig.agent->cancel);

    for (int i = 0; i < 3; i++)
        EXPECT_STREQ(c[i].result, "answer=1");
    EXPECT_EQ(seen.confirms, 3);
    EXPECT_EQ(seen.todos, 3);
    EXPECT_EQ(seen.statuses, 4);   // three from the tools, "running reads in parallel"
    EXPECT_STREQ(agent_todo_text(rig.agent), "- [ ] one");
    for (const auto &id : seen.threads)
        EXPECT_EQ(id, std::this_thread::get_id());
    // Still a batch: the handlers ran at the same time.
    Span a = span_of("c1"), b = span_of("c2"), d = span_of("c3");
    // Without this check the test would also pass if the calls simply ran one after another on the
    // turn thread.
    EXPECT_LT(std::max({a.start, b.start, d.start}), std::min({a.end, b.end, d.end}));
}

TEST(ToolRound, AWriteSplitsTheBatch)
{
    register_tools();
    g_spans.clear();
    Rig rig;
    // There are no callbacks to ask, so the write has to be approved in advance.
    rig.agent->config.auto_approve = 1;
    // The write in the middle gives three groups: c1 with c2, then c3 alone, then c4 with c5.
    // Reads after the write must not move ahead of it, as they may depend on what it changed.
    Calls c(rig, nullptr, PROTO_NATIVE_EOS,
            {{"zz_slow", sleep_ms(120, "a")}, {"zz_slow", sleep_ms(120, "b")}, {"zz_write", sleep_ms(0, "w")},
             {"zz_slow", sleep_ms(120, "c")}, {"zz_slow", sleep_ms(120, "d")}});
    step_run_calls(&c.s, &rig.agent->cancel);
    Span a = span_of("c1"), b = span_of("c2"), w = span_of("c3"), x = span_of("c4"), y = span_of("c5");
    EXPECT_LT(std::max(a.start, b.start), std::min(a.end, b.end));
    EXPECT_LT(std::max(x.start, y.start), std::min(x.end, y.end));
    EXPECT_GE(w.start, std::max(a.end, b.end));
    EXPECT_LE(w.end, std::min(x.start, y.start));
    // The write raises the counter once, and the four reads leave it alone.
    EXPECT_EQ(rig.agent->change_counter, 1u);
}

TEST(ToolRound, RepeatedFailuresAreCountedInTheResult)
{
    register_tools();
    Rig rig;
    // The first, second and fourth calls are identical. The third fails too, but with another
    // argument, so it has its own count and does not reset the other: the fourth is reported as
    // the third failure.
    Calls c(rig, nullptr, PROTO_NATIVE_EOS,
            {{"zz_fail", {{"x", "1"}}}, {"zz_fail", {{"x", "1"}}}, {"zz_fail", {{"x", "2"}}}, {"zz_fail", {{"x", "1"}}}});
    step_run_calls(&c.s, &rig.agent->cancel);
    auto note = [](int n) {
        return "\n[kiv: this exact call has now failed " + std::to_string(n) +
               " times in this turn. Do not repeat it: read the error, inspect the code, and change approach.]";
    };
    EXPECT_STREQ(c[0].result, "error: it broke");
    EXPECT_EQ(c[1].result, "error: it broke" + note(2));
    EXPECT_STREQ(c[2].result, "error: it broke");
    EXPECT_EQ(c[3].result, "error: it broke" + note(3));
    EXPECT_EQ(c[3].exit, 1);
}

TEST(ToolRound, LongOutputIsCutAtACharacterBoundary)
{
    register_tools();
    Rig rig;
    // The limit is 49152 bytes, so the first call fits exactly and the next is one byte over. In
    // the third the last character takes up bytes 49152 and 49153, and a plain cut at the limit
    // would split it.
    Calls c(rig, nullptr, PROTO_NATIVE_EOS,
            {{"zz_big", {{"n", "49152"}}}, {"zz_big", {{"n", "49153"}}}, {"zz_big", {{"n", "49153"}, {"utf8", "1"}}}});
    step_run_calls(&c.s, &rig.agent->cancel);
    EXPECT_EQ(c[0].result_len, 49152u);
    // The note is added after the cut, so the stored result is longer than the limit. It gives the
    // original size, not the size that was kept.
    EXPECT_EQ(std::string(c[1].result), std::string(49152, 'a') + "\n...(truncated, 49153 bytes total)");
    // 49151 "a" and a character of two bytes: the character goes whole.
    EXPECT_EQ(std::string(c[2].result), std::string(49151, 'a') + "\n...(truncated, 49153 bytes total)");
}

TEST(ToolRound, DeniedCallsReachTheResultButGetNoDone)
{
    register_tools();
    Rig rig;
    Recorder rec;
    // The write has to be asked for, and with no answer queued in rec it is refused. The read in
    // the same step still runs.
    rig.agent->config.approval = APPROVAL_ASK;
    Calls c(rig, &rec.cb, PROTO_NATIVE_EOS, {{"zz_write", {{"path", "a"}}}, {"zz_slow", sleep_ms(0, "r")}});
    step_run_calls(&c.s, &rig.agent->cancel);
    EXPECT_EQ(c[0].status, CALL_DENIED);
    // A refusal is handed on as a result with exit 1, so the model gets an answer to each call.
    // Just the "done" event is left out.
    EXPECT_EQ(rec.results[0], "zz_write 1 denied by user");
    EXPECT_TRUE(rec.saw_event("denied zz_write path=a"));
    EXPECT_FALSE(rec.saw_event("done zz_write"));
    EXPECT_TRUE(rec.saw_event("done zz_slow exit=0 bytes=7"));

    ASSERT_EQ(step_commit(&c.s), 0);
    auto msgs = rig.messages();
    ASSERT_GE(msgs.size(), 3u);
    // The results are the last two messages in call order, so the refused call is the second to
    // last.
    EXPECT_EQ(msgs[msgs.size() - 2], "tool:[tool zz_write id=c1 exit=1]\ndenied by user");

    // One "call" record per finished call, the refusal included.
    int denied = 0;
    for (const auto &line : rig.metrics())
        if (line.find("\"type\":\"call\"") != std::string::npos && line.find("\"status\":\"denied\"") != std::string::npos)
            denied++;
    EXPECT_EQ(denied, 1);
}

TEST(ToolRound, CommitNativeForm)
{
    register_tools();
    Rig rig;
    Calls c(rig, nullptr, PROTO_NATIVE_INC, {{"zz_slow", sleep_ms(0, "x")}});
    // The arguments in the committed message have to equal this text.
    c.s.calls[0].raw_args = strdup("{\"ms\":\"0\",\"tag\":\"x\"}");
    // The leading newline and blanks are there to be removed: the committed content starts with
    // "Reading it.".
    sb_append_str(&c.s.visible, "\n  Reading it.");
    step_run_calls(&c.s, &rig.agent->cancel);
    ASSERT_EQ(step_commit(&c.s), 0);
    Transcript *t = agent_transcript(rig.agent);
    // The message pointers are read while the lock is held, so the transcript cannot change under
    // them.
    transcript_lock(t);
    int n = transcript_count(t);
    ASSERT_GE(n, 3);
    const Message *as = transcript_get(t, n - 2);
    const Message *tm = transcript_get(t, n - 1);
    EXPECT_EQ(as->role, MSG_ROLE_ASSISTANT);
    EXPECT_STREQ(as->content, "Reading it.");
    EXPECT_STREQ(as->tool_calls, "[{\"id\":\"c1\",\"type\":\"function\",\"function\":{\"name\":\"zz_slow\","
                                 "\"arguments\":\"{\\\"ms\\\":\\\"0\\\",\\\"tag\\\":\\\"x\\\"}\"}}]");
    EXPECT_STREQ(as->meta, "{\"protocol\":\"native-inc\"}");
    EXPECT_EQ(tm->role, MSG_ROLE_TOOL);
    EXPECT_STREQ(tm->content, "[tool zz_slow id=c1 exit=0]\nslept 0");
    EXPECT_STREQ(tm->tool_call_id, "c1");
    EXPECT_STREQ(tm->tool_name, "zz_slow");
    transcript_unlock(t);
}

TEST(ToolRound, CommitTextFormEndsWithTheLastCall)
{
    register_tools();
    Rig rig;
    Calls c(rig, nullptr, PROTO_CTL, {{"zz_slow", sleep_ms(0, "x")}});
    const char raw[] = "call c1 zz_slow\narg ms 0\nend\nAnd now the answer.\n";
    sb_append_str(&c.s.raw, raw);
    // The position just after the last call's "end" line. What the model wrote behind it was
    // written before it saw the result, so "And now the answer." is not committed.
    c.s.raw_at_last_call = strlen("call c1 zz_slow\narg ms 0\nend\n");
    c.s.stop = 1;
    step_run_calls(&c.s, &rig.agent->cancel);
    ASSERT_EQ(step_commit(&c.s), 0);
    Transcript *t = agent_transcript(rig.agent);
    transcript_lock(t);
    int n = transcript_count(t);
    const Message *as = transcript_get(t, n - 2);
    const Message *res = transcript_get(t, n - 1);
    EXPECT_STREQ(as->content, "call c1 zz_slow\narg ms 0\nend\n");
    // In this protocol the calls stay in the text, so there is no tool_calls field and the result
    // goes back as a user message.
    EXPECT_EQ(as->tool_calls, nullptr);
    EXPECT_EQ(res->role, MSG_ROLE_USER);
    // The 7 in the header is the length of "slept 0" in bytes.
    EXPECT_STREQ(res->content, "result c1 exit=0 7\nslept 0\nend");
    EXPECT_STREQ(res->tool_call_id, "c1");
    EXPECT_STREQ(res->meta, "{\"kind\":\"tool_result\",\"protocol\":\"ctl\"}");
    transcript_unlock(t);
}

// Approval mode auto with the sandbox, through real run_shell commands.
class SandboxRerun : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // Skipping in SetUp also skips the test body, so these tests do not fail on a system
        // without the sandbox.
        if (sandbox_kind() == SANDBOX_NONE)
            GTEST_SKIP() << "no Landlock here";
        rig.agent->config.approval = APPROVAL_AUTO;
    }
    // The order of these members matters: HOME points to the temporary directory before the Rig is
    // built, and the Rig is destroyed before HOME is restored and the directory goes away.
    kivtest::TempDir home;
    kivtest::ScopedEnv home_env{"HOME", home.path()};
    Rig rig;
    Recorder rec;
    std::string outside = home.at("outside.txt");
};

TEST_F(SandboxRerun, WorkspaceWritesRunSandboxedAndHomeWritesAreOfferedOutside)
{
    // A single answer is queued, for the second command. The first one writes inside the workspace
    // and must get through without asking.
    rec.answers.push_back(CONFIRM_ALWAYS_TOOL);
    Calls c(rig, &rec.cb, PROTO_NATIVE_EOS,
            {{"run_shell", {{"cmd", "echo inside > in.txt && echo ok"}}},
             {"run_shell", {{"cmd", "echo out > '" + outside + "'"}}}});
    step_run_calls(&c.s, &rig.agent->cancel);

    EXPECT_EQ(c[0].exit, 0) << c[0].result;
    EXPECT_EQ(kivtest::read_file(rig.dir.at("in.txt")), "inside\n");
    ASSERT_EQ(rec.confirms.size(), 1u);   // only the blocked one is asked, after it failed
    EXPECT_EQ(rec.confirms[0].rfind("run_shell|[sandbox] ", 0), 0u) << rec.confirms[0];
    EXPECT_NE(rec.confirms[0].find("|echo out > '"), std::string::npos);
    EXPECT_TRUE(rec.saw_status("blocked by the sandbox"));
    EXPECT_TRUE(rec.saw_status("rerunning outside the sandbox"));
    EXPECT_EQ(c[1].exit, 0);
    // Searching backwards from position 0 tests for a prefix: the note comes first and the output
    // of the rerun follows it.
    EXPECT_EQ(std::string(c[1].result).rfind("[kiv: the sandbox blocked this command; the user allowed rerunning "
                                             "it outside the sandbox. Output of that rerun:]\n",
                                             0),
              0u);
    EXPECT_EQ(kivtest::read_file(outside), "out\n");
    // The answer was "always" for this tool, so the permission outlasts the one rerun.
    EXPECT_TRUE(perm_tool_allowed(rig.agent->permissions, "run_shell"));
}

// While git is held in the workspace, "always" for a rerun of a git command
// that runs the repository's hooks is taken as once.
TEST_F(SandboxRerun, HeldGitCommandsAreNotRememberedFromARerun)
{
    git_guard_taint(rig.dir.path().c_str());
    rec.answers = {CONFIRM_ALWAYS_PREFIX, CONFIRM_ALWAYS_PREFIX};
    // Both commands write outside the workspace, so both are blocked and asked about. The
    // semicolon lets the echo run even if git commit fails, which keeps the block independent of
    // git.
    Calls c(rig, &rec.cb, PROTO_NATIVE_EOS,
            {{"run_shell", {{"cmd", "git commit -qm x; echo out > '" + outside + "'"}}},
             {"run_shell", {{"cmd", "ls -a; echo out > '" + outside + "'"}}}});
    step_run_calls(&c.s, &rig.agent->cancel);
    EXPECT_EQ(rec.confirms.size(), 2u);
    EXPECT_TRUE(rec.saw_status("rerunning outside the sandbox"));
    // The same answer was given twice but remembered once: another ls command is now allowed by
    // its prefix, while another git commit has to be asked about again.
    EXPECT_EQ(perm_shell_prefix_allowed(rig.agent->permissions, "git commit -m y"), 0);
    EXPECT_EQ(perm_shell_prefix_allowed(rig.agent->permissions, "ls -la"), 1);
}

// The first sandboxed command in a folder gets the labelling notice before
// its output; when it then fails for its own reasons nothing is offered.
TEST_F(SandboxRerun, AFirstCommandThatFailsIsNotTakenForASandboxDenial)
{
    // Exits with 2 without writing anything outside. A nonzero exit alone must not be read as a
    // block by the sandbox, even when the sandbox has put its own notice into the output.
    Calls c(rig, &rec.cb, PROTO_NATIVE_EOS, {{"run_shell", {{"cmd", "echo FAIL; exit 2"}}}});
    step_run_calls(&c.s, &rig.agent->cancel);
    std::string r = c[0].result;
    EXPECT_EQ(c[0].exit, 2) << r;
    EXPECT_EQ(r.rfind("[kiv: sandbox: labeled ", 0), 0u) << r;
    EXPECT_NE(r.find("FAIL"), std::string::npos) << r;
    EXPECT_TRUE(rec.confirms.empty());
    EXPECT_FALSE(rec.saw_status("blocked by the sandbox"));
    EXPECT_EQ(r.find("[kiv: blocked by the sandbox"), std::string::npos) << r;
}

TEST_F(SandboxRerun, ADeniedRerunLeavesTheNote)
{
    // No answer is queued in rec, so the offer to rerun is turned down.
    Calls c(rig, &rec.cb, PROTO_NATIVE_EOS, {{"run_shell", {{"cmd", "echo out > '" + outside + "'"}}}});
    step_run_calls(&c.s, &rig.agent->cancel);
    // The failure of the sandboxed run stands, and the note is added to its output to tell the
    // model why.
    EXPECT_NE(c[0].exit, 0);
    std::string r = c[0].result;
    EXPECT_NE(r.find("\n[kiv: blocked by the sandbox (writes are limited to the workspace and temp dir); the user "
                     "did not allow running it outside]\n"),
              std::string::npos)
        << r;
    // Shows that the write was really stopped and not just reported as blocked.
    EXPECT_FALSE(kivtest::file_exists(outside));
}
