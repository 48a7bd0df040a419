// A turn whose model calls the task tool: the sub-agents run together and
// report on the turn's own thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/agent.h"
#include "engine/turn.h"
#include "extensions/subagents.h"
#include "test_support.h"
#include "tools/registry.h"
#include "turn_rig.h"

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
    kivtest::ModelServer srv;
    explicit TurnRig(const std::string &scr, const char *model = "zz-test-model", const char *provider = "openai")
        : Rig(model, provider), srv(scr)
    {
        // The address replaces whatever the Rig set up, so requests made under this config go to
        // the local scripted server and not to a real provider.
        snprintf(agent->config.api_base, sizeof agent->config.api_base, "%s", srv.url("/v1").c_str());
    }
};

} // namespace

TEST(Turn, ReadOnlySubAgentsRunTogetherAndReportOnTheTurnThread)
{
    kivtest::TempDir config;
    kivtest::ScopedEnv xdg("XDG_CONFIG_HOME", config.path());
    // The replies are used in order: the first asks for two task calls at indexes 0 and 1, the
    // next two answer the sub-agents, and the last closes the parent's turn. The two middle
    // replies are identical because the sub-agents run at the same time and either may ask first.
    TurnRig rig(script({reply({ev_call(0, "t1", "task", "{\"description\":\"one\",\"prompt\":\"look\",\"agent\":\"explore\"}"),
                               ev_call(1, "t2", "task", "{\"description\":\"two\",\"prompt\":\"look too\",\"agent\":\"explore\"}")},
                              "tool_calls"),
                        reply({ev_text("found it")}), reply({ev_text("found it")}), reply({ev_text("both looked")})}));
    ASSERT_EQ(subagent_register_tool(&rig.agent->config), 0);
    struct Seen {
        std::mutex mu;
        std::vector<std::thread::id> threads;
        std::vector<std::string> events;
    } seen;
    AgentCallbacks cb{};
    // A lambda without captures converts to the plain function pointer the C struct needs, so the
    // shared state has to travel through cb.user. The lock keeps the record intact even if a
    // callback does arrive on another thread, which lets the check at the end report that instead
    // of racing.
    cb.on_tool = [](const char *ev, const StepCall *, const char *, void *u) {
        Seen *s = static_cast<Seen *>(u);
        std::lock_guard<std::mutex> g(s->mu);
        s->threads.push_back(std::this_thread::get_id());
        s->events.push_back(ev);
    };
    cb.on_status = [](const char *text, void *u) {
        Seen *s = static_cast<Seen *>(u);
        std::lock_guard<std::mutex> g(s->mu);
        s->threads.push_back(std::this_thread::get_id());
        s->events.push_back(std::string("status ") + text);
    };
    cb.user = &seen;
    char err[512];
    int rc = agent_run_turn(rig.agent, "look twice", &cb, err, sizeof err);
    // This comes before the assertions because a failing ASSERT returns at once and would leave
    // the tool registered for later tests.
    tool_unregister_owner("builtin:task");
    ASSERT_EQ(rc, 0) << err;
    EXPECT_EQ(rig.messages().back(), "assistant:both looked");
    EXPECT_NE(std::find(seen.events.begin(), seen.events.end(), "status running reads in parallel"), seen.events.end());
    EXPECT_GE(std::count(seen.events.begin(), seen.events.end(), "progress"), 2);
    // The test thread itself called agent_run_turn, so its id is the one each callback must carry,
    // progress from the sub-agents included.
    for (const auto &id : seen.threads)
        EXPECT_EQ(id, std::this_thread::get_id());
}
