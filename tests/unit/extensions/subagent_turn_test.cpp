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

std::string js(const std::string &s)
{
    return kivtest::json_quote(s);
}

std::string ev_text(const std::string &s)
{
    return "{\"data\":{\"choices\":[{\"index\":0,\"delta\":{\"content\":" + js(s) + "}}]}}";
}

std::string ev_call(int index, const std::string &id, const std::string &name, const std::string &args)
{
    return "{\"data\":{\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{\"index\":" + std::to_string(index) +
           ",\"id\":" + js(id) + ",\"type\":\"function\",\"function\":{\"name\":" + js(name) +
           ",\"arguments\":" + js(args) + "}}]}}]}}";
}

std::string ev_finish(const std::string &reason, int prompt = 100)
{
    return "{\"data\":{\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":" + js(reason) +
           "}],\"usage\":{\"prompt_tokens\":" + std::to_string(prompt) + ",\"completion_tokens\":5}}}";
}

std::string reply(std::vector<std::string> events, const std::string &reason = "stop")
{
    std::string s = "{\"events\":[";
    for (const auto &e : events)
        s += e + ",";
    return s + ev_finish(reason) + ",{\"data\":\"[DONE]\"}]}";
}

std::string script(std::vector<std::string> replies)
{
    std::string s = "{\"chat\":[";
    for (size_t i = 0; i < replies.size(); i++)
        s += (i ? "," : "") + replies[i];
    return s + "]}";
}

// An agent talking to a scripted model server.
struct TurnRig : Rig {
    kivtest::ModelServer srv;
    explicit TurnRig(const std::string &scr, const char *model = "zz-test-model", const char *provider = "openai")
        : Rig(model, provider), srv(scr)
    {
        snprintf(agent->config.api_base, sizeof agent->config.api_base, "%s", srv.url("/v1").c_str());
    }
};

} // namespace

TEST(Turn, ReadOnlySubAgentsRunTogetherAndReportOnTheTurnThread)
{
    kivtest::TempDir config;
    kivtest::ScopedEnv xdg("XDG_CONFIG_HOME", config.path());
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
    tool_unregister_owner("builtin:task");
    ASSERT_EQ(rc, 0) << err;
    EXPECT_EQ(rig.messages().back(), "assistant:both looked");
    EXPECT_NE(std::find(seen.events.begin(), seen.events.end(), "status running reads in parallel"), seen.events.end());
    EXPECT_GE(std::count(seen.events.begin(), seen.events.end(), "progress"), 2);
    for (const auto &id : seen.threads)
        EXPECT_EQ(id, std::this_thread::get_id());
}
