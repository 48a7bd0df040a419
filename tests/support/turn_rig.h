// Shared pieces of the step, gate, tool-round and turn tests: an agent on a
// session in a temporary workspace, and front-end callbacks that record
// what the engine tells them and answer approval questions from a script.
#pragma once
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <utility>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "engine/agent.h"
#include "engine/sessions.h"
#include "engine/step.h"
#include "engine/tool_round.h"
#include "engine/transcript.h"
#include "foundation/thread.h"
#include "foundation/sandbox.h"
#include "test_support.h"
#include "tools/registry.h"

namespace turnrig {

// Each callback is a plain function pointer that finds its Recorder through the user pointer,
// which the constructor sets to this. The object must therefore stay at one address and outlive
// each step that was given &cb.
struct Recorder {
    std::vector<std::string> statuses;
    std::vector<std::string> tool_events;   // "event name detail"
    std::vector<std::string> confirms;      // "tool|detail|preview"
    std::vector<std::string> results;       // "name exit text"
    std::string text;
    std::string thinking;
    // Used front to back, one answer per question.
    std::deque<ConfirmAnswer> answers;      // CONFIRM_DENY once empty
    AgentCallbacks cb{};

    // With with_confirm false, cb.on_confirm keeps the null that cb{} gave it, so a test can run a
    // front end that has no way to ask.
    explicit Recorder(bool with_confirm = true)
    {
        cb.on_status = [](const char *t, void *u) { self(u)->statuses.push_back(t ? t : ""); };
        // The bytes come with a count, so they are appended by length. Successive pieces join into
        // one string, and a test sees the whole text but not where the pieces were split.
        cb.on_text = [](const char *b, size_t n, void *u) { self(u)->text.append(b, n); };
        cb.on_thinking = [](const char *b, size_t n, void *u) { self(u)->thinking.append(b, n); };
        // A null call is recorded as "?", and a null detail adds nothing, not even a space: event
        // ev for run_shell gives "ev run_shell", or "ev run_shell ls" with the detail ls.
        cb.on_tool = [](const char *ev, const StepCall *c, const char *detail, void *u) {
            std::string s = ev;
            s += " ";
            s += c ? c->call.name : "?";
            if (detail) {
                s += " ";
                s += detail;
            }
            self(u)->tool_events.push_back(s);
        };
        if (with_confirm)
            cb.on_confirm = [](const char *tool, const char *detail, const char *preview, void *u) {
                Recorder *r = self(u);
                r->confirms.push_back(std::string(tool) + "|" + (detail ? detail : "") + "|" +
                                      (preview ? preview : "<none>"));
                if (r->answers.empty())
                    return CONFIRM_DENY;
                ConfirmAnswer a = r->answers.front();
                r->answers.pop_front();
                return a;
            };
        cb.on_tool_result = [](const StepCall *c, const char *t, size_t n, int exit_code, void *u) {
            self(u)->results.push_back(std::string(c->call.name) + " " + std::to_string(exit_code) + " " +
                                       std::string(t, n));
        };
        cb.user = this;
    }
    // A copy would have a cb.user that still points at the original, and its events would land
    // there.
    Recorder(const Recorder &) = delete;
    Recorder &operator=(const Recorder &) = delete;

    bool saw_event(const std::string &prefix) const
    {
        // An event shorter than the prefix does not match. The prefix may end inside a word: "ev
        // run" also matches "ev run_shell".
        for (const auto &e : tool_events)
            if (e.compare(0, prefix.size(), prefix) == 0)
                return true;
        return false;
    }
    bool saw_status(const std::string &s) const
    {
        for (const auto &e : statuses)
            if (e == s)
                return true;
        return false;
    }

  private:
    static Recorder *self(void *u) { return static_cast<Recorder *>(u); }
};

// A workspace with an agent on a fresh session; metrics go to metrics.jsonl.
struct Rig {
    // Declared before metrics_path, whose initializer calls dir.at(). Members go in reverse order,
    // so the variables are restored before the folder is removed, and both happen after the
    // destructor body has freed the agent.
    kivtest::TempDir dir;
    // Unset, so that a value inherited from the shell that started the tests does not reach the
    // agent.
    kivtest::ScopedEnv metrics_off{"KIV_METRICS", std::nullopt};
    kivtest::ScopedEnv metrics_path;
    kivtest::ScopedEnv notes{"KIV_NO_PROJECT_NOTES", "1"};
    kivtest::ScopedEnv mcp_wait{"KIV_MCP_WAIT_MS", "0"};
    Agent *agent = nullptr;

    explicit Rig(const char *model = "zz-test-model", const char *provider = "openai")
        : metrics_path("KIV_METRICS_PATH", dir.at("metrics.jsonl"))
    {
        AgentConfig cfg{};
        snprintf(cfg.workspace, sizeof cfg.workspace, "%s", dir.path().c_str());
        session_dir_ensure(cfg.workspace);
        session_path_for(cfg.workspace, "s1", cfg.session_file, sizeof cfg.session_file);
        snprintf(cfg.provider, sizeof cfg.provider, "%s", provider);
        snprintf(cfg.model, sizeof cfg.model, "%s", model);
        snprintf(cfg.api_key, sizeof cfg.api_key, "test-key");
        snprintf(cfg.effort, sizeof cfg.effort, "medium");
        // The step limit, the output cap and the three confirm flags equal the command line's
        // defaults that cli_test.cpp checks. The approval mode does not: the default there is
        // APPROVAL_AUTO.
        cfg.max_steps = 30;
        cfg.tool_out_cap = 16384;
        cfg.confirm_shell = cfg.confirm_write = cfg.confirm_net = 1;
        cfg.approval = APPROVAL_ASK;
        agent = agent_create(&cfg);
    }
    ~Rig() { agent_free(agent); }
    Rig(const Rig &) = delete;
    Rig &operator=(const Rig &) = delete;

    // A zeroed step of this agent.
    void start_step(Step *s, const AgentCallbacks *cb, uint32_t protocol = PROTO_NATIVE_EOS, int index = 0)
    {
        // Whatever the step held is overwritten without being freed, so a step that was already
        // used must go through step_free first. The fields below have to be set after this line.
        memset(s, 0, sizeof *s);
        s->agent = agent;
        // Only the pointer is kept, so the callbacks must outlive the step.
        s->callbacks = cb;
        s->protocol = protocol;
        s->step = index;
        s->prefix_break = -1;
    }

    std::vector<std::string> metrics() const
    {
        // One entry per line, without its newline. A missing file gives an empty list, so a test
        // can ask before anything was written.
        std::vector<std::string> out;
        std::string all = kivtest::file_exists(dir.at("metrics.jsonl")) ? kivtest::read_file(dir.at("metrics.jsonl"))
                                                                       : "";
        size_t at = 0;
        while (at < all.size()) {
            size_t nl = all.find('\n', at);
            // A last line without a newline still counts: "a\nb" gives "a" and "b", while "a\n"
            // gives just "a".
            if (nl == std::string::npos)
                nl = all.size();
            out.push_back(all.substr(at, nl - at));
            at = nl + 1;
        }
        return out;
    }

    // role:content of every transcript message.
    std::vector<std::string> messages() const
    {
        std::vector<std::string> v;
        Transcript *t = agent_transcript(agent);
        // The lock is held over the whole walk because m and its content belong to the transcript.
        // Each message is copied into a string before the lock is released.
        transcript_lock(t);
        for (int i = 0; i < transcript_count(t); i++) {
            const Message *m = transcript_get(t, i);
            v.push_back(std::string(msg_role_name(m->role)) + ":" + (m->content ? m->content : ""));
        }
        transcript_unlock(t);
        return v;
    }
};

// A ToolCall with string arguments, owned by the caller (free with tool_call_free_args).
inline void make_call(ToolCall *c, const char *id, const char *name,
                      std::initializer_list<std::pair<const char *, std::string>> args)
{
    // The old content is dropped unfreed, so c must not own arguments yet. The zeroed argc then
    // serves as both the next free index and the count.
    memset(c, 0, sizeof *c);
    snprintf(c->id, sizeof c->id, "%s", id);
    snprintf(c->name, sizeof c->name, "%s", name);
    for (const auto &a : args) {
        ToolArg *t = &c->args[c->argc++];
        snprintf(t->name, sizeof t->name, "%s", a.first);
        // Values should be text without zero bytes: strdup copies up to the first one, while len
        // takes the full size.
        t->value = strdup(a.second.c_str());
        t->len = a.second.size();
    }
}

// Registers a test tool (owner "test:turn", no parameters); 0 or -1.
inline int register_tool(const char *name, uint32_t kind, int (*handler)(const ToolEnv *, const ToolCall *, ToolResult *))
{
    ToolDef d{};
    d.owner = "test:turn";
    d.name = name;
    d.description = "a tool of the tests";
    d.schema_json = "{\"type\":\"object\",\"properties\":{}}";
    d.kind = kind;
    d.handler = handler;
    return tool_register(&d);
}

// One run_shell call through the gate and the tool round: exit code and result.
inline std::pair<int, std::string> run_shell_call(Rig &rig, const AgentCallbacks *cb, const std::string &cmd)
{
    // The step is filled in by hand as if the model had asked for one native call, so no model
    // server is needed.
    Step s;
    rig.start_step(&s, cb);
    s.t_start = plat_now_ms();
    // Allocated on the heap because the step owns the array and step_free at the end is its only
    // release.
    s.calls = static_cast<StepCall *>(calloc(1, sizeof(StepCall)));
    s.call_cap = 1;
    s.call_count = 1;
    make_call(&s.calls[0].call, "c1", "run_shell", {{"cmd", cmd}});
    s.calls[0].origin = "native";
    step_run_calls(&s, &rig.agent->cancel);
    // Copied out before step_free, since the result text belongs to the step.
    std::pair<int, std::string> r{s.calls[0].exit, s.calls[0].result ? s.calls[0].result : ""};
    step_free(&s);
    return r;
}

// Runs the current test again in a child process with the sandbox switched
// off (the sandbox kind is fixed once per process). True in the parent.
inline bool rerun_without_sandbox(int *status)
{
    // This also ends the recursion: the child started below has the sandbox off, gets false here
    // and goes on with the test body. *status is left untouched in that case.
    if (sandbox_kind() == SANDBOX_NONE)
        return false;
    const ::testing::TestInfo *ti = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = std::string("--gtest_filter=") + ti->test_suite_name() + "." + ti->name();
    pid_t pid = fork();
    if (pid == 0) {
        // Set after the fork, so the parent's environment does not change.
        setenv("KIV_SANDBOX", "off", 1);
        // A fork alone would inherit the sandbox kind already fixed in this process, so the test
        // binary is started afresh with a filter that selects just this test.
        execl("/proc/self/exe", "unit-tests", filter.c_str(), static_cast<char *>(nullptr));
        // Reached only when execl fails. _exit skips the exit handlers and the flushing of output
        // buffers copied from the parent.
        _exit(127);
    }
    // The caller gets the raw wait status and has to take it apart with WIFEXITED and WEXITSTATUS.
    waitpid(pid, status, 0);
    return true;
}

// Scripts for the model server: event-stream pieces and whole replies.
inline std::string js(const std::string &s)
{
    return kivtest::json_quote(s);
}

inline std::string ev_text(const std::string &s)
{
    // ev_text("hi") gives {"data":{"choices":[{"index":0,"delta":{"content":"hi"}}]}}.
    return "{\"data\":{\"choices\":[{\"index\":0,\"delta\":{\"content\":" + js(s) + "}}]}}";
}

inline std::string ev_call(int index, const std::string &id, const std::string &name, const std::string &args)
{
    // args is itself JSON text and is quoted once more, because the chat format carries arguments
    // as a string: {"cmd":"ls"} is sent as "{\"cmd\":\"ls\"}". The index parameter tells several
    // calls of one reply apart; the outer index 0 is the choice.
    return "{\"data\":{\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{\"index\":" + std::to_string(index) +
           ",\"id\":" + js(id) + ",\"type\":\"function\",\"function\":{\"name\":" + js(name) +
           ",\"arguments\":" + js(args) + "}}]}}]}}";
}

inline std::string ev_finish(const std::string &reason, int prompt = 100)
{
    return "{\"data\":{\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":" + js(reason) +
           "}],\"usage\":{\"prompt_tokens\":" + std::to_string(prompt) + ",\"completion_tokens\":5}}}";
}

inline std::string reply(std::vector<std::string> events, const std::string &reason = "stop")
{
    // Each event can be followed by a comma because the finish event and [DONE] come after them,
    // even when events is empty.
    std::string s = "{\"events\":[";
    for (const auto &e : events)
        s += e + ",";
    return s + ev_finish(reason) + ",{\"data\":\"[DONE]\"}]}";
}

inline std::string script(std::vector<std::string> replies)
{
    // Replies are joined in the order given, with a comma before each but the first; no replies
    // give {"chat":[]}.
    std::string s = "{\"chat\":[";
    for (size_t i = 0; i < replies.size(); i++)
        s += (i ? "," : "") + replies[i];
    return s + "]}";
}

} // namespace turnrig
