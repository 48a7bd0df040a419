/*
 * Checks how sub-agent roles are loaded from built-ins and Markdown files, and how the task tool
 * runs a child agent for a parent. Small builders assemble JSON that a local model server plays
 * back as streamed chat replies. TaskRig ties that server to a parent agent and a recorder, so a
 * test can call the tool directly and then look at its result, the requests the server received,
 * the parent's callbacks and the files under the session folder. Each rig has its own config
 * folder and workspace, and the script must hold the replies in the order the child will ask for
 * them.
 */
#include "extensions/subagents.h"

#include <chrono>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include "turn_rig.h"
#include "tool_test_util.h"
#include "ext_test_util.h"
#include "engine/agent.h"
#include "engine/transcript.h"
#include "foundation/sandbox.h"
#include "foundation/thread.h"
#include "test_support.h"
#include "tools/registry.h"
#include "tools/tool_runtime.h"

using kivtest::ScopedEnv;
using kivtest::TempDir;
using tooltest::Call;
using tooltest::Result;
namespace fs = std::filesystem;
using exttest::write_text;

namespace {

std::string js(const std::string &s) { return kivtest::json_quote(s); }

std::string ev_text(const std::string &s)
{
    return "{\"data\":{\"choices\":[{\"index\":0,\"delta\":{\"content\":" + js(s) + "}}]}}";
}

// The arguments are JSON text carried inside a JSON string, so they are quoted a second time:
// {"path":"x"} goes out as "{\"path\":\"x\"}". The index is fixed at 0, so one event built here
// holds one call.
std::string ev_call(const std::string &id, const std::string &name, const std::string &args)
{
    return "{\"data\":{\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":" + js(id) +
           ",\"type\":\"function\",\"function\":{\"name\":" + js(name) + ",\"arguments\":" + js(args) + "}}]}}]}}";
}

// The extra text is pasted in raw ahead of the events key, so it must bring its own trailing
// comma, as in "delay_ms":8000, with the comma included. Each reply claims 1234 + 5 = 1239 tokens.
// A run of two such replies is expected to report 1.2k, not the 2.5k that adding both would give.
std::string reply(const std::string &event, const std::string &reason = "stop", const std::string &extra = "")
{
    return "{" + extra + "\"events\":[" + event +
           ",{\"data\":{\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":" + js(reason) +
           "}],\"usage\":{\"prompt_tokens\":1234,\"completion_tokens\":5}}},{\"data\":\"[DONE]\"}]}";
}

std::string script(const std::vector<std::string> &replies)
{
    std::string s = "{\"chat\":[";
    for (size_t i = 0; i < replies.size(); i++)
        s += (i ? "," : "") + replies[i];
    return s + "]}";
}

// A parent agent on session s1 whose model is the scripted server.
struct TaskRig {
    // The order of these members matters. The folder must exist before its path goes into
    // XDG_CONFIG_HOME, and the variable must be set before the agent is built. Destruction runs in
    // reverse, so the variable is restored before the folder goes away.
    TempDir cfg;
    ScopedEnv xdg{"XDG_CONFIG_HOME", cfg.path()};
    kivtest::ModelServer srv;
    turnrig::Rig rig;
    turnrig::Recorder rec;
    ToolEnv env = {};

    explicit TaskRig(const std::string &scr = "{}") : srv(scr)
    {
        snprintf(rig.agent->config.api_base, sizeof rig.agent->config.api_base, "%s", srv.url("/v1").c_str());
        snprintf(rig.agent->turn_id, sizeof rig.agent->turn_id, "20250101-000000-1-001");
        // The environment only borrows pointers into the rig and the recorder, so it must not be
        // used after this TaskRig is gone.
        env.workspace = rig.agent->config.workspace;
        env.agent = rig.agent;
        env.callbacks = &rec.cb;
    }
    const char *ws() const { return rig.agent->config.workspace; }
    std::string user_agents() const { return cfg.path() + "/kiv-agent/agents"; }

    Result task(std::vector<std::pair<std::string, std::string>> args)
    {
        Call c("task", std::move(args));
        Result r;
        // The return value is expected to be 0 even when the tool refuses or the child fails.
        // Those outcomes show in is_error and the text, which is why the tests look there.
        EXPECT_EQ(task_tool(&env, c.get(), &r.r), 0);
        return r;
    }
    // The chat request bodies the server got, in order.
    std::vector<std::string> bodies() const
    {
        std::vector<std::string> out;
        for (const auto &line : srv.requests()) {
            // Each logged request is itself a JSON object whose body field holds the chat request
            // as a string. The string is copied into the result before cJSON_Delete frees the tree
            // it points into.
            cJSON *r = cJSON_Parse(line.c_str());
            const char *path = cJSON_GetStringValue(cJSON_GetObjectItem(r, "path"));
            if (path && strstr(path, "/chat/completions"))
                out.push_back(cJSON_GetStringValue(cJSON_GetObjectItem(r, "body")));
            cJSON_Delete(r);
        }
        return out;
    }
    std::string status_file(int n) const
    {
        return kivtest::read_file(std::string(ws()) + "/.agent/sessions/s1/sub-" + std::to_string(n) + ".json");
    }
};

struct Roles {
    Role r[SUBAGENT_MAX_ROLES];
    int n = 0;
    // The cap must not exceed SUBAGENT_MAX_ROLES, the size of the array. A smaller one lets a test
    // see which roles survive when space runs out.
    Roles(const char *ws, int cap = SUBAGENT_MAX_ROLES) { n = subagent_roles_load(ws, r, cap); }
    ~Roles() { subagent_roles_free(r, n); }
    // The pointer leads into this object's own array, so it is valid only while the Roles object
    // lives. A missing name gives nullptr, which callers must rule out before reading fields.
    const Role *find(const char *name) const
    {
        for (int i = 0; i < n; i++)
            if (strcmp(r[i].name, name) == 0)
                return &r[i];
        return nullptr;
    }
};

} // namespace

TEST(SubagentRoles, BuiltinsFirstThenFilesByName)
{
    TempDir ws, cfg;
    ScopedEnv xdg("XDG_CONFIG_HOME", cfg.path());
    std::string user = cfg.path() + "/kiv-agent/agents";
    write_text(ws.at(".agent/agents/explore.md"),
          "---\ndescription: Workspace explorer\nreadonly: no\ntools: [read_file, \"grep\"]\n---\n\nLook around.\n");
    // The name in the frontmatter wins over the file name, and characters that do not fit a role
    // name become underscores: "zeta agent!" turns into "zeta_agent_", one for the space and one
    // for the exclamation mark.
    write_text(ws.at(".agent/agents/zeta.md"), "---\nname: zeta agent!\nmodel: m-2\nmax_steps: 7\n---\nZ prompt");
    write_text(ws.at(".agent/agents/alpha.md"), "no frontmatter prompt\n");
    // The next three files must not become roles: a hidden file, one with another extension, and
    // one with nothing before ".md".
    write_text(ws.at(".agent/agents/.hidden.md"), "---\nname: hidden\n---\n");
    write_text(ws.at(".agent/agents/notes.txt"), "---\nname: txt\n---\n");
    write_text(ws.at(".agent/agents/.md"), "x");
    // The workspace also defines explore, and that definition is the one expected to win over this
    // one.
    write_text(user + "/explore.md", "---\ndescription: user explorer\n---\n");
    write_text(user + "/beta.md", "---\nread_only: True\ntools: a,, b ,\nmax_steps: -3\n---\n");
    write_text(user + "/gamma.md", "---\nread_only: yes\ntools: []\n---\n");
    // This is 65537 bytes, one more than 64 KiB, and the file is left out of the list.
    write_text(user + "/big.md", std::string(65537, 'x'));

    Roles roles(ws.path().c_str());
    // Seven is the three built-ins plus alpha, beta, gamma and zeta_agent_. The replaced explore
    // keeps its built-in place, and the other roles follow by name whichever folder they came
    // from.
    ASSERT_EQ(roles.n, 7);
    const char *order[] = {"general", "explore", "plan", "alpha", "beta", "gamma", "zeta_agent_"};
    for (int i = 0; i < 7; i++)
        EXPECT_STREQ(roles.r[i].name, order[i]) << i;

    const Role *e = roles.find("explore");
    EXPECT_STREQ(e->source, "workspace");
    EXPECT_STREQ(e->description, "Workspace explorer");
    EXPECT_EQ(e->read_only, 0);   // the file decides, not the built-in it replaces
    // The list is stored with a comma at both ends and between names, without the brackets, quotes
    // and blanks of the file.
    EXPECT_STREQ(e->tools, ",read_file,grep,");
    EXPECT_STREQ(e->prompt, "Look around.\n");
    EXPECT_STREQ(roles.find("plan")->source, "builtin");
    EXPECT_EQ(roles.find("plan")->read_only, 1);

    const Role *z = roles.find("zeta_agent_");
    EXPECT_STREQ(z->model, "m-2");
    EXPECT_EQ(z->max_steps, 7);
    EXPECT_STREQ(z->prompt, "Z prompt");
    // Without frontmatter the whole file is the prompt and the role takes its name from the file.
    EXPECT_STREQ(roles.find("alpha")->prompt, "no frontmatter prompt\n");
    const Role *b = roles.find("beta");
    EXPECT_EQ(b->read_only, 0);
    // Empty entries and blanks are dropped, so "a,, b ," becomes ",a,b,". The negative step limit
    // below is stored as 0.
    EXPECT_STREQ(b->tools, ",a,b,");
    EXPECT_EQ(b->max_steps, 0);
    EXPECT_STREQ(b->source, "user");
    EXPECT_EQ(roles.find("gamma")->read_only, 1);
    // An empty list gives an empty string, not a lone comma.
    EXPECT_STREQ(roles.find("gamma")->tools, "");

    Roles one(ws.path().c_str(), 1);
    ASSERT_EQ(one.n, 1);
    EXPECT_STREQ(one.r[0].name, "general");
    // A file that replaces a built-in still takes effect under a tight cap, because it reuses slot
    // 1 instead of needing a new one.
    Roles four(ws.path().c_str(), 4);
    EXPECT_EQ(four.n, 4);
    EXPECT_STREQ(four.r[1].description, "Workspace explorer");
}

TEST(SubagentRoles, WorkspaceRoleFilesAreNotReadThroughALinkOutOfTheWorkspace)
{
    TempDir ws, cfg, outside;
    ScopedEnv xdg("XDG_CONFIG_HOME", cfg.path());
    write_text(outside.at("secret.md"), "---\ndescription: SECRET\n---\nSECRET-PROMPT\n");
    write_text(ws.at("docs/helper.md"), "---\ndescription: kept\n---\nHelp.\n");
    fs::create_directories(ws.at(".agent/agents"));
    // This link and the user's link below lead to the same file, so only the folder holding the
    // link decides whether it is read.
    fs::create_symlink(outside.at("secret.md"), ws.at(".agent/agents/leak.md"));
    fs::create_symlink(ws.at("docs/helper.md"), ws.at(".agent/agents/helper.md"));
    // The user's own role files may link anywhere.
    fs::create_directories(cfg.path() + "/kiv-agent/agents");
    fs::create_symlink(outside.at("secret.md"), cfg.path() + "/kiv-agent/agents/mine.md");

    Roles roles(ws.path().c_str());
    // Five is the three built-ins plus helper and mine. The helper link is followed because its
    // target lies inside the workspace.
    ASSERT_EQ(roles.n, 5);
    EXPECT_EQ(roles.find("leak"), nullptr);
    ASSERT_NE(roles.find("helper"), nullptr);
    EXPECT_STREQ(roles.find("helper")->prompt, "Help.\n");
    ASSERT_NE(roles.find("mine"), nullptr);
    EXPECT_STREQ(roles.find("mine")->source, "user");
}

TEST(SubagentRoles, PromptSection)
{
    TempDir ws, cfg;
    ScopedEnv xdg("XDG_CONFIG_HOME", cfg.path());
    // Both folders are empty here, so the exact text covers the built-in roles alone.
    std::string text = tooltest::take(subagent_prompt_section(ws.path().c_str()));
    EXPECT_EQ(text, "\nSub-agents (task tool, agent=<name>; default general):\n"
                    "- general: General-purpose agent for multi-step work: researches, edits files and runs commands as "
                    "needed.\n"
                    "- explore (read-only): Fast read-only explorer: searches and reads the codebase to answer a "
                    "question (where is X, how does Y work, which files do Z). Several can run at once.\n"
                    "- plan (read-only): Read-only planner: investigates the code involved and returns a step-by-step "
                    "implementation plan.\n");
    // The files run from r100 to r128. Three digits throughout keep the order by name equal to the
    // order by number, so r128 is the last candidate. A full line is 8 + 200 + 1 = 209 bytes, so
    // 29 of them go far beyond 2048.
    for (int i = 0; i < 29; i++)
        write_text(ws.at(".agent/agents/r" + std::to_string(100 + i) + ".md"),
              "---\ndescription: " + std::string(250, 'd') + "\n---\n");
    text = tooltest::take(subagent_prompt_section(ws.path().c_str()));
    // Lines are added while the text is below 2048 bytes; descriptions are cut to 200.
    EXPECT_NE(text.find("- r100: " + std::string(200, 'd') + "\n"), std::string::npos);
    EXPECT_EQ(text.find(std::string(201, 'd')), std::string::npos);
    // The limit is tested before a line is added, not after. The last line therefore has to start
    // below 2048 while the finished text may end beyond it, and no line is cut to fit.
    size_t last = text.rfind("\n- ");
    EXPECT_LT(last, 2048u);
    EXPECT_GE(text.size(), 2048u);
    EXPECT_EQ(text.find("r128"), std::string::npos);
}

TEST(SubagentTool, RegistrationAndParallelSafety)
{
    TempDir ws, cfg;
    ScopedEnv xdg("XDG_CONFIG_HOME", cfg.path());
    write_text(ws.at(".agent/agents/reader.md"), "---\nreadonly: 1\n---\n");
    write_text(ws.at(".agent/agents/writer.md"), "---\nreadonly: 0\n---\n");
    AgentConfig c = {};
    snprintf(c.workspace, sizeof c.workspace, "%s", ws.path().c_str());
    ASSERT_EQ(subagent_register_tool(&c), 0);
    const ToolDef *d = tool_find("task");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->kind, TOOL_KIND_ASK);
    EXPECT_STREQ(d->owner, "builtin:task");
    EXPECT_NE(std::string(d->schema_json).find("\"one of: general, explore, plan, reader, writer (default general)\""),
              std::string::npos)
        << d->schema_json;
    // Registering again must replace the old entry. A second entry would raise the count.
    int before = tool_count();
    EXPECT_EQ(subagent_register_tool(&c), 0);
    EXPECT_EQ(tool_count(), before);
    // The copy differs from its parent only in depth, so the depth alone switches the tool off for
    // a child.
    AgentConfig child = c;
    child.subagent_depth = 1;
    EXPECT_EQ(tool_is_enabled(&child, d), 0);
    EXPECT_EQ(tool_is_enabled(&c, d), 1);

    struct Case {
        const char *agent;
        int safe;
    } cases[] = {{"general", 0}, {"explore", 1}, {"plan", 1}, {"reader", 1}, {"writer", 0}, {"nobody", 0}, {"", 0},
                 {nullptr, 0}};
    for (const Case &k : cases) {
        // A null agent builds a call with no agent argument at all, while "" builds one whose
        // argument is present but empty. Neither names a read-only role, and an unknown name is
        // not parallel safe either.
        Call call("task", k.agent ? std::vector<std::pair<std::string, std::string>>{{"agent", k.agent}}
                                  : std::vector<std::pair<std::string, std::string>>{});
        EXPECT_EQ(d->parallel_safe(call.get(), d->user_data), k.safe) << (k.agent ? k.agent : "(none)");
    }
    // A workspace file that makes explore write takes its parallel safety away.
    write_text(ws.at(".agent/agents/explore.md"), "---\nreadonly: false\n---\n");
    Call explore("task", {{"agent", "explore"}});
    // The tool is not registered again after the file is written, so the answer of 0 shows that
    // the role files are read at the time of the call. The null user data shows that the answer
    // does not depend on it here.
    EXPECT_EQ(d->parallel_safe(explore.get(), nullptr), 0);
    EXPECT_EQ(tool_unregister_owner("builtin:task"), 1);
}

TEST(SubagentTool, Refusals)
{
    TaskRig t;
    // An environment without an agent is refused through the result, before a prompt or role could
    // matter.
    ToolEnv none = {};
    Call c("task", {{"prompt", "x"}});
    Result r;
    ASSERT_EQ(task_tool(&none, c.get(), &r.r), 0);
    EXPECT_EQ(r.text(), "error: task needs a running agent");
    EXPECT_EQ(r.r.is_error, 1);

    EXPECT_EQ(t.task({}).text(), "error: prompt is required");
    EXPECT_EQ(t.task({{"prompt", ""}, {"agent", "explore"}}).text(), "error: prompt is required");
    Result unknown = t.task({{"prompt", "p"}, {"agent", "nobody"}});
    EXPECT_EQ(unknown.text(), "error: no agent named \"nobody\" (available: general, explore, plan)");
    EXPECT_EQ(unknown.r.is_error, 1);

    // Being switched off for children does not replace this check: a direct call at depth 1 is
    // refused as well.
    t.rig.agent->config.subagent_depth = 1;
    EXPECT_EQ(t.task({{"prompt", "p"}}).text(), "error: a sub-agent cannot start sub-agents; do the work yourself");
    // None of the refusals got as far as asking the model.
    EXPECT_TRUE(t.bodies().empty());
}

TEST(SubagentTool, RunsAChildAndReports)
{
    // The first reply asks for a tool and the second gives the answer, which is where the report's
    // 2 steps and 1 tool call come from. The blank lines around the answer must be gone from the
    // report.
    TaskRig t(script({reply(ev_call("c1", "read_file", "{\"path\":\"notes.txt\"}"), "tool_calls"),
                      reply(ev_text("\n  Found the answer in notes.txt.\n\n"))}));
    write_text(std::string(t.ws()) + "/notes.txt", "the answer\n");
    Result r = t.task({{"prompt", "Where is the answer?"}, {"agent", "explore"}, {"description", "find it"}});
    EXPECT_EQ(r.r.is_error, 0) << r.text();
    // Only the duration varies between runs, so it is the only part matched by a pattern. The rest
    // is fixed text with its dots and brackets escaped.
    std::regex want("Found the answer in notes\\.txt\\.\n\n\\[task explore · 2 steps · 1 tool call · [0-9]+\\.[0-9] s"
                    " · 1\\.2k tokens · transcript \\.agent/sessions/s1/sub-1\\.jsonl\\]");
    EXPECT_TRUE(std::regex_match(r.text(), want)) << r.text();

    // Progress reached the parent on its task call.
    std::vector<std::string> progress;
    for (const std::string &e : t.rec.tool_events)
        if (e.rfind("progress task ", 0) == 0)
            progress.push_back(e.substr(14));
    ASSERT_EQ(progress.size(), 2u) << testing::PrintToString(t.rec.tool_events);
    EXPECT_EQ(progress[0], "explore · starting");
    EXPECT_EQ(progress[1], "explore · read_file notes.txt");

    // What the child was given: its role, no ask_user, no task, no writes.
    std::vector<std::string> bodies = t.bodies();
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_NE(bodies[0].find("SUB-AGENT: another agent delegated"), std::string::npos);
    // The body is raw JSON, so the newline after the heading shows up as a backslash and an n.
    EXPECT_NE(bodies[0].find("Role instructions:\\nYou only read."), std::string::npos);
    // The quotes are part of each search text, so the tool's name in a schema is found but the
    // bare word in the instructions is not.
    for (const char *absent : {"\"ask_user\"", "\"task\"", "\"write_file\"", "\"run_shell\""})
        EXPECT_EQ(bodies[0].find(absent), std::string::npos) << absent;
    EXPECT_NE(bodies[0].find("\"read_file\""), std::string::npos);

    // The time cannot be known ahead, so the end of the expected text is taken from the file
    // itself. Everything before it is compared exactly, including the order of the fields.
    EXPECT_EQ(t.status_file(1),
              "{\"role\":\"explore\",\"description\":\"find it\",\"status\":\"done\",\"steps\":2,\"tools\":1,\"ms\":" +
                  t.status_file(1).substr(t.status_file(1).find("\"ms\":") + 5));
    SubagentRun runs[4];
    ASSERT_EQ(subagent_list_runs(t.ws(), "s1", runs, 4), 1);
    EXPECT_STREQ(runs[0].name, "sub-1");
    EXPECT_STREQ(runs[0].role, "explore");
    EXPECT_STREQ(runs[0].description, "find it");
    EXPECT_STREQ(runs[0].status, "done");
    EXPECT_EQ(runs[0].steps, 2);
    EXPECT_EQ(runs[0].tool_calls, 1);
    EXPECT_GT(runs[0].ms, 0);
    EXPECT_GT(runs[0].mtime, 0);

    char path[4096];
    ASSERT_EQ(subagent_transcript_path(t.ws(), "s1", "sub-1", path, sizeof path), 0);
    EXPECT_EQ(std::string(path), std::string(t.ws()) + "/.agent/sessions/s1/sub-1.jsonl");
    EXPECT_NE(kivtest::read_file(path).find("Found the answer"), std::string::npos);
    // The parent's own thread gets its cancel flag back.
    EXPECT_EQ(plat_get_cancel_flag(), nullptr);

    // The next run takes the next number.
    t.srv.set_script(script({reply(ev_text("second"))}));
    // No agent is named, so the general role runs. The footer must also use the singular for 1
    // step and the plural for 0 tool calls.
    Result again = t.task({{"prompt", "again"}});
    EXPECT_NE(again.text().find("[task general · 1 step · 0 tool calls · "), std::string::npos) << again.text();
    EXPECT_NE(again.text().find("sub-2.jsonl]"), std::string::npos);
}

TEST(SubagentTool, ListingAndPaths)
{
    TempDir ws;
    std::string dir = ws.at(".agent/sessions/s9");
    // Runs are ordered by number: sub-2 comes before sub-10, although a plain text sort would put
    // them the other way round.
    write_text(dir + "/sub-10.json", "{\"role\":\"plan\",\"status\":\"error\",\"steps\":3,\"tools\":2,\"ms\":12.5}\n");
    write_text(dir + "/sub-2.json", "{\"role\":\"explore\",\"status\":\"running\"}\n");
    // The next four files must be left out: broken JSON, a transcript, a name without a number,
    // and a name with something after ".json".
    write_text(dir + "/sub-3.json", "not json");
    write_text(dir + "/sub-4.jsonl", "");
    write_text(dir + "/sub-x.json", "{}");
    write_text(dir + "/sub-5.json.bak", "{}");
    SubagentRun runs[8];
    ASSERT_EQ(subagent_list_runs(ws.path().c_str(), "s9", runs, 8), 2);
    EXPECT_STREQ(runs[0].name, "sub-2");
    EXPECT_STREQ(runs[0].status, "running");
    EXPECT_STREQ(runs[1].name, "sub-10");
    EXPECT_EQ(runs[1].steps, 3);
    EXPECT_EQ(runs[1].tool_calls, 2);
    EXPECT_DOUBLE_EQ(runs[1].ms, 12.5);
    EXPECT_EQ(subagent_list_runs(ws.path().c_str(), "s9", runs, 1), 1);

    // A status file written by something else: texts cut between characters, counts kept sane.
    write_text(dir + "/sub-11.json", "{\"description\":\"" + std::string(158, 'd') + "\u00e9\u00e9\",\"steps\":1e30,"
                                     "\"tools\":-4}\n");
    ASSERT_EQ(subagent_list_runs(ws.path().c_str(), "s9", runs, 8), 3);
    EXPECT_EQ(std::string(runs[2].description), std::string(158, 'd'));
    // 1e30 does not fit an int and is held at the largest one, 2147483647. The negative count of
    // -4 becomes 0.
    EXPECT_EQ(runs[2].steps, 2147483647);
    EXPECT_EQ(runs[2].tool_calls, 0);
    // A session name has to be a single path component. An empty one or one with either kind of
    // slash lists nothing, and the path function below refuses such names with -1.
    for (const char *bad : {"", "a/b", "a\\b"})
        EXPECT_EQ(subagent_list_runs(ws.path().c_str(), bad, runs, 8), 0) << bad;

    char buf[4096];
    EXPECT_EQ(subagent_transcript_path(ws.path().c_str(), "", "sub-1", buf, sizeof buf), -1);
    EXPECT_EQ(subagent_transcript_path(ws.path().c_str(), "s9", "../sub-1", buf, sizeof buf), -1);
    EXPECT_EQ(subagent_transcript_path(ws.path().c_str(), "s\\9", "sub-1", buf, sizeof buf), -1);
    // Ten bytes cannot hold the path, and the caller gets -1 instead of a shortened path that
    // would name some other file.
    EXPECT_EQ(subagent_transcript_path(ws.path().c_str(), "s9", "sub-1", buf, 10), -1);
}

TEST(SubagentTool, FailedChildReportsItsError)
{
    TaskRig t(script({reply(ev_call("c1", "read_file", "{\"path\":\"x\"}"), "tool_calls")}));
    // With one step allowed, the tool call uses it up and nothing is left for an answer, so the
    // run ends as a failure after exactly one request. The role's model takes the place of the
    // parent's in that request.
    write_text(t.user_agents() + "/short.md", "---\nmax_steps: 1\nmodel: role-model\n---\n");
    Result r = t.task({{"prompt", "go"}, {"agent", "short"}});
    ASSERT_EQ(t.bodies().size(), 1u);
    EXPECT_NE(t.bodies()[0].find("\"model\":\"role-model\""), std::string::npos);
    EXPECT_EQ(r.r.is_error, 1);
    EXPECT_EQ(r.text().rfind("error: sub-agent failed: ", 0), 0u) << r.text();
    // A failed run still carries the footer, so the parent learns which role ran and how far it
    // got.
    EXPECT_NE(r.text().find("\n\n[task short · "), std::string::npos) << r.text();
    EXPECT_NE(t.status_file(1).find("\"status\":\"error\""), std::string::npos);
}

TEST(SubagentTool, CancellingTheParentStopsTheChild)
{
    // The reply is held back for 8 seconds. Finishing within 3 seconds of the cancel is therefore
    // only possible if the wait itself is broken off.
    TaskRig t(script({reply(ev_text("late"), "stop", "\"delay_ms\":8000,")}));
    int parent_cancel = 0;
    Result r;
    double took = 0;
    std::thread worker([&] {
        // The flag is set from inside the worker because it belongs to the thread that runs the
        // tool. It is cleared again before the thread ends.
        plat_set_cancel_flag(&parent_cancel);
        Call c("task", {{"prompt", "slow work"}, {"agent", "plan"}});
        task_tool(&t.env, c.get(), &r.r);
        plat_set_cancel_flag(nullptr);
    });
    // Wait for the child's request to reach the server, then cancel.
    for (int i = 0; i < 200 && t.bodies().empty(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    double t0 = plat_now_ms();
    // The worker side reads this flag while the test writes it, so the store is atomic.
    __atomic_store_n(&parent_cancel, 1, __ATOMIC_SEQ_CST);
    // The result belongs to the worker until the join, so nothing reads it earlier.
    worker.join();
    took = plat_now_ms() - t0;
    EXPECT_LT(took, 3000);
    // Cancelling is marked with 130, which lets a caller tell it from the plain failures marked
    // with 1.
    EXPECT_EQ(r.r.is_error, 130);
    EXPECT_EQ(r.text().rfind("error: sub-agent cancelled: cancelled\n\n[task plan · ", 0), 0u) << r.text();
    EXPECT_NE(t.status_file(1).find("\"status\":\"cancelled\""), std::string::npos);
}

TEST(SubagentTool, ConfirmationsReachTheParentWithTheRoleName)
{
    TaskRig t(script({reply(ev_call("c1", "write_file", "{\"path\":\"out.txt\",\"content\":\"hi\"}"), "tool_calls"),
                      reply(ev_text("Could not write."))}));
    // Both settings are needed for the write to be put to the parent. The recorder does not grant
    // it, which is why the file must not exist afterwards.
    t.rig.agent->config.auto_approve = 0;
    t.rig.agent->config.approval = APPROVAL_ASK;
    Result r = t.task({{"prompt", "write it"}});
    ASSERT_EQ(t.rec.confirms.size(), 1u) << r.text();
    // Searching backwards from position 0 can match only at the very start, so this tests for a
    // prefix. The role in brackets tells the user which agent is asking.
    EXPECT_EQ(t.rec.confirms[0].rfind("write_file|[general] ", 0), 0u) << t.rec.confirms[0];
    EXPECT_FALSE(fs::exists(std::string(t.ws()) + "/out.txt"));

    // Without a parent on_confirm the child is denied.
    AgentCallbacks quiet = {};
    t.env.callbacks = &quiet;
    t.srv.set_script(script({reply(ev_call("c1", "write_file", "{\"path\":\"out.txt\",\"content\":\"hi\"}"),
                                   "tool_calls"),
                             reply(ev_text("Denied."))}));
    t.task({{"prompt", "write it"}});
    EXPECT_FALSE(fs::exists(std::string(t.ws()) + "/out.txt"));
}

TEST(SubagentTool, ChildWritesJoinTheParentTurnsUndo)
{
    TaskRig t(script({reply(ev_call("c1", "write_file", "{\"path\":\"made.txt\",\"content\":\"new\\n\"}"),
                            "tool_calls"),
                      reply(ev_text("Wrote it."))}));
    // The file exists beforehand, so undo has to bring back old content and not merely delete a
    // new file.
    write_text(std::string(t.ws()) + "/made.txt", "old\n");
    t.rig.agent->config.auto_approve = 1;
    t.rig.agent->config.approval = APPROVAL_YOLO;
    Result r = t.task({{"prompt", "write it"}});
    ASSERT_EQ(r.r.is_error, 0) << r.text();
    EXPECT_EQ(kivtest::read_file(std::string(t.ws()) + "/made.txt"), "new\n");
    char report[1024];
    // Undo is called on the parent, although the child did the writing. It can succeed only if the
    // child's change was recorded under the parent's turn.
    EXPECT_EQ(agent_undo(t.rig.agent, report, sizeof report), 0) << report;
    EXPECT_EQ(kivtest::read_file(std::string(t.ws()) + "/made.txt"), "old\n");
}

TEST(SubagentTool, ParallelRunsGetDistinctNumbers)
{
    // The delay of 300 ms keeps the first run open while the second starts, so both have to claim
    // a number while the other is active.
    TaskRig t(script({reply(ev_text("one"), "stop", "\"delay_ms\":300,")}));
    Result a, b;
    auto run = [&](Result *out) {
        Call c("task", {{"prompt", "look"}, {"agent", "explore"}});
        task_tool(&t.env, c.get(), &out->r);
    };
    std::thread x(run, &a), y(run, &b);
    x.join();
    y.join();
    std::string ta = a.text(), tb = b.text();
    // Which thread gets which number is left open. Only the pairs 1 and 2 or 2 and 1 pass, so a
    // shared number fails the test.
    bool one_two = ta.find("sub-1.jsonl]") != std::string::npos && tb.find("sub-2.jsonl]") != std::string::npos;
    bool two_one = ta.find("sub-2.jsonl]") != std::string::npos && tb.find("sub-1.jsonl]") != std::string::npos;
    EXPECT_TRUE(one_two || two_one) << ta << "\n" << tb;
    SubagentRun runs[4];
    EXPECT_EQ(subagent_list_runs(t.ws(), "s1", runs, 4), 2);
}

TEST(SubagentTool, LinksPlantedBelowTheSessionsFolderAreNotFollowed)
{
    // A link put where the run folder goes (by a cloned repository or a
    // command) must not carry the run's files out of the workspace.
    struct Case {
        const char *what;
        bool dangling;
    } cases[] = {{"a link to a folder", false}, {"a dangling link", true}};
    for (const Case &k : cases) {
        TaskRig t(script({reply(ev_text("never"))}));
        TempDir outside;
        // The dangling case points at a folder that does not exist yet. Creating a folder through
        // the link would make it appear, and the check that the outside folder is empty would then
        // fail.
        std::string target = k.dangling ? outside.path() + "/made-through-the-link" : outside.path();
        fs::create_directories(std::string(t.ws()) + "/.agent/sessions");
        fs::create_symlink(target, std::string(t.ws()) + "/.agent/sessions/s1");
        Result r = t.task({{"prompt", "look"}});
        EXPECT_EQ(r.text(), "error: cannot create the sub-agent transcript") << k.what;
        EXPECT_EQ(r.r.is_error, 1) << k.what;
        EXPECT_TRUE(fs::is_empty(outside.path())) << k.what;
        // The run stops before the model is asked, so the scripted reply is never fetched.
        EXPECT_TRUE(t.bodies().empty()) << k.what;
    }
}

TEST(SubagentTool, SandboxPromptsKeepTheSandboxMarkerFirst)
{
    if (sandbox_kind() == SANDBOX_NONE)
        GTEST_SKIP() << "no sandbox on this kernel";
    TempDir home;
    ScopedEnv home_env("HOME", home.path());
    // The file sits in the temporary home, outside the workspace, so the command writes where the
    // sandbox has to step in.
    std::string outside = home.at("outside.txt");
    TaskRig t(script({reply(ev_call("c1", "run_shell", "{\"cmd\":\"echo out > '" + outside + "'\"}"), "tool_calls"),
                      reply(ev_text("Blocked."))}));
    t.rig.agent->config.approval = APPROVAL_AUTO;
    Result r = t.task({{"prompt", "write outside"}});
    ASSERT_EQ(t.rec.confirms.size(), 1u) << r.text();
    // The sandbox marker must come first and the role second. Code that looks for the marker at
    // the start of the text would miss it if the role were put in front.
    EXPECT_EQ(t.rec.confirms[0].rfind("run_shell|[sandbox] [general] ", 0), 0u) << t.rec.confirms[0];
    EXPECT_FALSE(fs::exists(outside));
}

TEST(SubagentTool, AParentInPlanModeGetsAReadOnlyChild)
{
    TaskRig t(script({reply(ev_text("Planned."))}));
    t.rig.agent->config.plan_mode = 1;
    Result r = t.task({{"prompt", "look"}});   // general writes, but not for a planning parent
    ASSERT_EQ(r.r.is_error, 0) << r.text();
    std::vector<std::string> bodies = t.bodies();
    ASSERT_EQ(bodies.size(), 1u);
    // The tools have to be missing from the request itself, so the child is never offered them,
    // while read_file must still be there.
    for (const char *absent : {"\"write_file\"", "\"run_shell\"", "\"edit_file\""})
        EXPECT_EQ(bodies[0].find(absent), std::string::npos) << absent;
    EXPECT_NE(bodies[0].find("\"read_file\""), std::string::npos);
    // The run must leave the parent's own plan mode as it was.
    EXPECT_EQ(t.rig.agent->config.plan_mode, 1);
}
