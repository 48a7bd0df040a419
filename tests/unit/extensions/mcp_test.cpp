/*
 * Drives the MCP client against a scripted Python server, from config parsing through handshake,
 * tool listing and calls to shutdown. A test adds servers, start() launches them and waits, and
 * call() goes through the tool registry under names such as mcp__fake__echo. Tests of blocked
 * calls run them on threads with their own cancel flag and then cancel, stop or outlive the
 * server. The server table, registry and time limits belong to the process, so TearDown stops the
 * servers and resets the limits.
 */
#include "extensions/mcp.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include "engine/agent.h"
#include "engine/request.h"
#include "foundation/thread.h"
#include "test_support.h"
#include "tools/registry.h"
#include "tools/tool_runtime.h"
#include "tool_test_util.h"
#include "ext_test_util.h"

using kivtest::ScopedEnv;
using kivtest::TempDir;
using tooltest::Call;
using tooltest::Result;
using exttest::fake_mcp_json;
using kivtest::json_quote;
namespace fs = std::filesystem;

namespace {

// Takes a fresh snapshot each time, so it can be polled while a server changes state. An unknown
// name gives state -1, which lets a test tell "not in the table" from a server that is off or
// failed.
McpServerStatus status_of(const char *name)
{
    McpServerStatus st[MCP_MAX_SERVERS];
    int n = mcp_status_snapshot(st, MCP_MAX_SERVERS);
    for (int i = 0; i < n; i++)
        if (strcmp(st[i].name, name) == 0)
            return st[i];
    McpServerStatus none = {};
    none.state = -1;
    return none;
}

// A final newline adds no empty entry, and a last line without one is kept: "a\nb\n" and "a\nb"
// both give two lines. In the second case find returns npos and substr stops at the end of the
// text.
std::vector<std::string> log_lines(const std::string &path)
{
    std::vector<std::string> out;
    std::string all = kivtest::read_file(path);
    size_t p = 0;
    while (p < all.size()) {
        size_t e = all.find('\n', p);
        out.push_back(all.substr(p, e - p));
        if (e == std::string::npos)
            break;
        p = e + 1;
    }
    return out;
}

// Checks every 20 ms. The condition is tried once more after the deadline, so one that turned true
// during the last sleep still counts.
bool wait_for(const std::function<bool()> &cond, int ms = 10000)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return cond();
}

class Mcp : public ::testing::Test {
  protected:
    // Declared before the overrides that use their paths. The redirected config folder keeps the
    // user's own servers out of the tests, and the private temp folder lets mcp_logs() count only
    // logs made here.
    TempDir ws, cfg;
    ScopedEnv xdg{"XDG_CONFIG_HOME", cfg.path()};
    ScopedEnv metrics{"KIV_METRICS", std::string("0")};
    TempDir tmp;
    ScopedEnv tmpdir{"TMPDIR", tmp.path()};

    // The error logs in the temporary folder.
    int mcp_logs() const
    {
        // rfind with position 0 is a prefix test; its true or false result is added to the count
        // as 1 or 0.
        int n = 0;
        for (const auto &e : fs::directory_iterator(tmp.path()))
            n += e.path().filename().string().rfind("kiv-mcp-", 0) == 0;
        return n;
    }

    void TearDown() override
    {
        // Servers are stopped while the temp folders still exist. The limits are global, so a
        // short one set by a test would otherwise carry over into the next.
        mcp_stop_all();
        mcp_set_timeouts(0, 0);
    }

    // Returns after the servers have settled or 15 seconds have passed, and does not report which.
    // Tests therefore check the state themselves before they call a tool.
    void start()
    {
        AgentConfig c = {};
        snprintf(c.workspace, sizeof c.workspace, "%s", ws.path().c_str());
        mcp_start_all(&c);
        mcp_wait_started(15000);
    }

    // Runs a call on a thread of its own, with flag as that thread's cancel flag.
    static std::thread call_on_thread(const char *tool, std::vector<std::pair<std::string, std::string>> args,
                                      Result *out, std::atomic<bool> *done = nullptr, int *flag = nullptr)
    {
        // The lambda copies the arguments but holds only pointers to the result, done and flag, so
        // these must outlive the thread and the caller must join it.
        return std::thread([=] {
            plat_set_cancel_flag(flag);
            Call c(tool, args);
            ToolEnv env = {};
            tool_execute(&env, c.get(), &out->r);
            // Detaches the flag before the thread ends, since it points at a local variable of the
            // test. The done mark comes last, so a test that sees it set finds the result already
            // filled in.
            plat_set_cancel_flag(nullptr);
            if (done)
                *done = true;
        });
    }

    // A ready server "fake" that logs what it reads into log, and a call of
    // its slow tool that it has taken: it reads nothing more until it ends.
    std::thread busy_server(const std::string &log, std::vector<std::pair<std::string, std::string>> slow_args,
                            Result *out, std::atomic<bool> *done = nullptr)
    {
        EXPECT_EQ(mcp_add_server("fake", fake_mcp_json({"--log", log}).c_str(), ws.path().c_str(), "user"), 0);
        start();
        EXPECT_EQ(status_of("fake").state, MCP_STATE_READY);
        std::thread t = call_on_thread("mcp__fake__slow", std::move(slow_args), out, done);
        // The request turning up in the server's log proves that the server has taken it. Without
        // this wait the next call could reach the server first and be answered at once, and
        // nothing would block.
        EXPECT_TRUE(wait_for([&] { return kivtest::read_file(log).find("\"name\":\"slow\"") != std::string::npos; }));
        return t;
    }

    // Runs the call on the test's own thread with no cancel flag. Without an agent there is no
    // session, which changes how images are returned.
    Result call(const char *tool, std::vector<std::pair<std::string, std::string>> args, Agent *agent = nullptr)
    {
        Call c(tool, std::move(args));
        ToolEnv env = {};
        env.workspace = ws.path().c_str();
        env.agent = agent;
        Result r;
        // A tool that fails still returns 0 here; the failure is reported in is_error and in the
        // text.
        EXPECT_EQ(tool_execute(&env, c.get(), &r.r), 0);
        return r;
    }
};

} // namespace

// A reference to an unset variable becomes empty, while anything that is not a complete ${NAME} is
// copied through unchanged. The two long names mark the limit on either side.
TEST(McpExpand, VariableReferences)
{
    ScopedEnv a("KIV_T_A", std::string("alpha"));
    ScopedEnv u("KIV_T_UNSET", std::nullopt);
    std::string far = "${" + std::string(127, 'N') + "}";     // brace 129 bytes after the dollar sign
    // One character more puts the closing brace 130 bytes after the dollar sign, past the limit,
    // so the text is left as it is.
    std::string too_far = "${" + std::string(128, 'N') + "}";
    struct Case {
        std::string in, out;
    } cases[] = {
        {"x${KIV_T_A}y", "xalphay"},
        {"${KIV_T_UNSET}", ""},
        {"${KIV_T_A", "${KIV_T_A"},
        {"$KIV_T_A {KIV_T_A}", "$KIV_T_A {KIV_T_A}"},
        {"${}", "${}"},
        {"${KIV_T_A}${KIV_T_A}", "alphaalpha"},
        {far, ""},
        {too_far, too_far},
    };
    for (const Case &c : cases) {
        // The expanded string is allocated for the caller, who frees it even when nothing was
        // replaced.
        char *got = mcp_expand_env(c.in.c_str());
        EXPECT_EQ(std::string(got), c.out) << c.in;
        free(got);
    }
}

TEST_F(Mcp, ConfigEntries)
{
    ScopedEnv v("KIV_T_ARG", std::string("from-env"));
    // The file opens with a UTF-8 byte order mark, which must not spoil the parse. Of the seven
    // entries "notobj" is not an object and is skipped, which gives the 6 expected below. Number
    // arguments become text, while true and null are dropped, so the first command line reads
    // "prog ${KIV_T_ARG} 2.5 7".
    std::string file = ws.write("mcp.json", "\xEF\xBB\xBF{\"mcpServers\":{"
        "\"a.b c\":{\"command\":\"prog\",\"args\":[\"${KIV_T_ARG}\",2.5,7,true,null],\"cwd\":\"sub\"},"
        "\"abs\":{\"command\":\"prog\",\"cwd\":\"/opt/x\"},"
        "\"off\":{\"command\":\"prog\",\"disabled\":true},"
        "\"web\":{\"url\":\"http://127.0.0.1:1/\"},"
        "\"sse\":{\"type\":\"sse\",\"command\":\"prog\"},"
        "\"nocmd\":{\"args\":[\"x\"]},"
        "\"notobj\":5}}");
    // With the last argument 1 the entries are only counted: the result is 6, but the table stays
    // empty. The same call with 0 adds them.
    EXPECT_EQ(mcp_load_file(file.c_str(), "/base", "workspace", 1), 6);
    EXPECT_EQ(mcp_status_snapshot(nullptr, 4), 0);
    EXPECT_EQ(mcp_load_file(file.c_str(), "/base", "workspace", 0), 6);

    struct Want {
        const char *name, *command;
        int state;
        const char *message;
    } want[] = {
        {"a_b_c", "prog ${KIV_T_ARG} 2.5 7", MCP_STATE_OFF, ""},
        {"abs", "prog", MCP_STATE_OFF, ""},
        {"off", "prog", MCP_STATE_OFF, "disabled in the config"},
        {"web", "", MCP_STATE_FAILED, "only stdio servers (\"command\") are supported"},
        {"sse", "prog", MCP_STATE_FAILED, "only stdio servers (\"command\") are supported"},
        {"nocmd", "", MCP_STATE_FAILED, "missing \"command\""},
    };
    McpServerStatus st[MCP_MAX_SERVERS];
    ASSERT_EQ(mcp_status_snapshot(st, MCP_MAX_SERVERS), 6);
    // The servers are listed in file order. Entries that cannot run are kept as failed with a
    // reason, so the user can see them.
    for (int i = 0; i < 6; i++) {
        EXPECT_STREQ(st[i].name, want[i].name);
        EXPECT_STREQ(st[i].command, want[i].command) << want[i].name;
        EXPECT_EQ(st[i].state, want[i].state) << want[i].name;
        EXPECT_STREQ(st[i].message, want[i].message) << want[i].name;
        EXPECT_STREQ(st[i].source, "workspace");
    }
    int enabled = -1, ready = -1;
    mcp_counts(&enabled, &ready);
    // Only "off" is left out: the three failed entries still count as enabled, giving 5 of 6.
    EXPECT_EQ(enabled, 5);
    EXPECT_EQ(ready, 0);

    // The first server of a name wins, a full table refuses, bad entries refuse.
    EXPECT_EQ(mcp_add_server("a.b c", "{\"command\":\"other\"}", "/", nullptr), -1);
    EXPECT_EQ(mcp_add_server("", "{\"command\":\"x\"}", "/", nullptr), -1);
    EXPECT_EQ(mcp_add_server("x", "[1]", "/", nullptr), -1);
    EXPECT_EQ(mcp_add_server("x", "{nope", "/", nullptr), -1);
    // The 6 servers from the file and these 10 make 16, which fills the table, so "s99" is
    // refused.
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(mcp_add_server(("s" + std::to_string(i)).c_str(), "{\"command\":\"x\"}", "/", nullptr), 0);
    EXPECT_EQ(mcp_add_server("s99", "{\"command\":\"x\"}", "/", nullptr), -1);
    // These servers were added with a null source, which is shown as "user".
    EXPECT_STREQ(status_of("s0").source, "user");
}

TEST_F(Mcp, ShownCommandLineKeepsVariableReferences)
{
    // A reference usually stands for a token: the server gets the value, the
    // command line shown to the user keeps the reference.
    std::string secret = "sk-shown-nowhere-" + std::to_string(getpid());
    ScopedEnv key("KIV_T_SECRET", secret);
    // The process count looks at processes in the test's own folder, so the server has to run
    // there.
    std::string here = "\"cwd\":" + json_quote(fs::current_path().string());
    ASSERT_EQ(mcp_add_server("keyed", fake_mcp_json({"--marker", "key=${KIV_T_SECRET}"}, here).c_str(),
                             ws.path().c_str(), "user"), 0);
    start();
    McpServerStatus st = status_of("keyed");
    ASSERT_EQ(st.state, MCP_STATE_READY) << st.message;
    // A live process carrying the real value proves that the reference was expanded for the
    // server; the next two checks prove that the value stays out of the status.
    EXPECT_EQ(kivtest::live_processes_with("key=" + secret), 1);
    EXPECT_EQ(std::string(st.command).find(secret), std::string::npos) << st.command;
    EXPECT_NE(std::string(st.command).find(" --marker key=${KIV_T_SECRET}"), std::string::npos) << st.command;
}

TEST_F(Mcp, ConfigFilesAndTrust)
{
    // The workspace file lists its servers under "mcpServers" and the user file below under
    // "servers"; both keys are read. The name "one" is in both files to show which of them wins.
    ws.write(".agent/mcp.json", "{\"mcpServers\":{\"one\":{\"command\":\"ws-prog\"},\"two\":{\"command\":\"x\"}}}");
    exttest::write_text(cfg.path() + "/kiv-agent/mcp.json",
                        "{\"servers\":{\"one\":{\"command\":\"user-prog\"},\"three\":{\"command\":\"y\"}}}");

    int counted = -1;
    // Without trust only the user's two servers are loaded. The two in the workspace file are
    // reported through counted, and nothing from them enters the table.
    EXPECT_EQ(mcp_load_config(ws.path().c_str(), 0, &counted), 2);
    EXPECT_EQ(counted, 2);
    EXPECT_STREQ(status_of("one").command, "user-prog");
    EXPECT_STREQ(status_of("one").source, "user");
    EXPECT_EQ(status_of("two").state, -1);
    // Empties the table first; the "one" loaded from the user file would otherwise keep its place,
    // as the first server of a name wins.
    mcp_stop_all();

    // With trust the workspace file takes precedence: its two servers go in, the user's "one" is a
    // duplicate, and "three" makes the total 3. Nothing is held back, so counted is 0.
    EXPECT_EQ(mcp_load_config(ws.path().c_str(), 1, &counted), 3);
    EXPECT_EQ(counted, 0);
    EXPECT_STREQ(status_of("one").command, "ws-prog");
    EXPECT_STREQ(status_of("one").source, "workspace");
    EXPECT_STREQ(status_of("three").source, "user");
    mcp_stop_all();

    // A file over 1 MiB is ignored.
    std::string big = "{\"mcpServers\":{\"big\":{\"command\":\"x\"}}," + std::string(1048576, ' ') + "}";
    std::string path = ws.write("big.json", big);
    EXPECT_EQ(mcp_load_file(path.c_str(), "/", "user", 0), 0);
}

TEST_F(Mcp, StartsListsAndRegistersTools)
{
    std::string log = ws.at("server.log");
    // autoApprove names the tool as the server knows it, without the mcp__fake__ prefix.
    ASSERT_EQ(mcp_add_server("fake", fake_mcp_json({"--log", log}, "\"autoApprove\":[\"echo\"]").c_str(),
                             ws.path().c_str(), "user"), 0);
    start();
    McpServerStatus st = status_of("fake");
    ASSERT_EQ(st.state, MCP_STATE_READY) << st.message;
    EXPECT_EQ(st.tool_count, 13);
    EXPECT_STREQ(st.message, "");
    int enabled = 0, ready = 0;
    mcp_counts(&enabled, &ready);
    EXPECT_EQ(ready, 1);

    const ToolDef *echo = tool_find("mcp__fake__echo");
    ASSERT_NE(echo, nullptr);
    // Being listed in autoApprove makes this tool a read tool; the dotted one below is not listed
    // and stays a network tool.
    EXPECT_EQ(echo->kind, TOOL_KIND_READ);
    EXPECT_STREQ(echo->owner, "mcp:fake");
    EXPECT_STREQ(echo->description, "Echo the text.");
    EXPECT_STREQ(echo->schema_json,
                 "{\"type\":\"object\",\"properties\":{\"text\":{\"type\":\"string\"}},\"required\":[\"text\"]}");
    const ToolDef *dotted = tool_find("mcp__fake__dot_name_tool");
    ASSERT_NE(dotted, nullptr);
    EXPECT_EQ(dotted->kind, TOOL_KIND_NET);
    EXPECT_STREQ(dotted->schema_json, "{\"type\":\"object\",\"properties\":{}}");

    // The handshake on the wire: initialize, then the initialized notification, then the listing.
    std::vector<std::string> lines = log_lines(log);
    // Request ids start at 1 and notifications carry none, so the handshake uses 1 and 2 and the
    // first tool call gets 3.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"protocolVersion\":"
                        "\"2025-06-18\",\"capabilities\":{\"roots\":{\"listChanged\":false}},\"clientInfo\":{\"name\":"
                        "\"kiv-agent\",\"version\":\"0.8.5\"}}}");
    EXPECT_EQ(lines[1], "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}");
    EXPECT_EQ(lines[2], "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/list\",\"params\":{}}");

    // Calls send the server's own name and typed arguments.
    EXPECT_EQ(call("mcp__fake__echo", {{"text", "hi"}}).text(), "echo: hi");
    // The arguments are given as text, and the tool's schema decides that they are sent as
    // numbers.
    Result sum = call("mcp__fake__add", {{"a", "2"}, {"b", "40"}});
    EXPECT_EQ(sum.text(), "42");
    EXPECT_EQ(sum.r.is_error, 0);
    EXPECT_EQ(call("mcp__fake__dot_name_tool", {}).text(), "dotted");
    // A failure reported by the tool itself keeps the server's text and sets is_error, without the
    // "error: fake:" prefix that client-side failures get.
    Result fail = call("mcp__fake__fail", {});
    EXPECT_EQ(fail.text(), "it failed");
    EXPECT_EQ(fail.r.is_error, 1);

    mcp_stop_all();
    EXPECT_EQ(tool_find("mcp__fake__echo"), nullptr);
    EXPECT_EQ(mcp_status_snapshot(&st, 1), 0);
}

TEST_F(Mcp, FirstToolSchemasWaitForServersStillStarting)
{
    // The server takes about a second to start. With a wait of 0 the schemas are built before its
    // tools exist; with 20000 ms the engine waits and they are included.
    struct Case {
        const char *wait_ms;
        bool listed;
    } cases[] = {{"0", false}, {"20000", true}};
    agent_set_tools_wait(mcp_wait_started);   // as start-up does: the engine waits through it
    for (const Case &k : cases) {
        ScopedEnv wait("KIV_MCP_WAIT_MS", std::string(k.wait_ms));
        ASSERT_EQ(mcp_add_server("late", fake_mcp_json({"--slow-start", "1"}).c_str(), ws.path().c_str(), "user"), 0);
        AgentConfig c = {};
        snprintf(c.workspace, sizeof c.workspace, "%s", ws.path().c_str());
        snprintf(c.session_file, sizeof c.session_file, "%s/.agent/sessions/s1.jsonl", ws.path().c_str());
        fs::create_directories(ws.path() + "/.agent/sessions");
        // start() is not used here because it waits for the server itself, which would hide
        // whether the engine does.
        mcp_start_all(&c);
        Agent *agent = agent_create(&c);
        ASSERT_NE(agent, nullptr);
        const char *tools = agent_tools_json(agent);
        ASSERT_NE(tools, nullptr);
        EXPECT_EQ(strstr(tools, "\"mcp__late__echo\"") != nullptr, k.listed) << k.wait_ms;
        // The agent goes before the servers, and the table is emptied so that the next round can
        // add "late" again.
        agent_free(agent);
        mcp_stop_all();
    }
}

TEST_F(Mcp, ToolNamesAreSanitisedAndCut)
{
    std::string long_server(70, 's');
    ASSERT_EQ(mcp_add_server(("my server." + long_server).c_str(), fake_mcp_json({"--many", "2"}).c_str(),
                             ws.path().c_str(), "user"), 0);
    start();
    McpServerStatus st[1];
    ASSERT_EQ(mcp_status_snapshot(st, 1), 1);
    // The space and the dot become underscores, and the name is cut to 63 characters: 10 for
    // "my_server_" and 53 of the 70 letters.
    std::string server = "my_server_" + std::string(53, 's');
    EXPECT_EQ(std::string(st[0].name), server);
    ASSERT_EQ(st[0].state, MCP_STATE_READY) << st[0].message;
    // Both tools cut to the same 63 characters: only the first is registered.
    EXPECT_EQ(st[0].tool_count, 1);
    // The full name would have 5 + 63 + 5 = 73 characters. Cutting it to 63 removes the whole
    // "__t00" and the end of the server name, so t00 and t01 end up the same.
    std::string full = "mcp__" + server + "__t00";
    const ToolDef *d = tool_find(full.substr(0, 63).c_str());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(strlen(d->name), 63u);
}

TEST_F(Mcp, ContentConversion)
{
    ASSERT_EQ(mcp_add_server("fake", fake_mcp_json({}).c_str(), ws.path().c_str(), "user"), 0);
    start();
    ASSERT_EQ(status_of("fake").state, MCP_STATE_READY);
    // Parts are joined by a newline, but one that already ends with a newline gets no second.
    // Binary parts are replaced by a note giving the length of their base64 text, and a part of
    // unknown type is shown as its JSON.
    EXPECT_EQ(call("mcp__fake__mixed", {}).text(),
              "[audio audio/wav, 4 bytes base64, not shown]\nresource text\n[resource file:///b]\n"
              "[link file:///c cee]\n[link file:///d]\n[image image/png, 0 bytes base64, not shown]\n"
              "ends with newline\n{\"kind\":\"odd\",\"n\":1}");
    EXPECT_EQ(call("mcp__fake__structured", {}).text(), "{\n\t\"a\":\t1\n}");
    EXPECT_EQ(call("mcp__fake__empty", {}).text(), "(no output)");
    std::string big = call("mcp__fake__big", {{"size", "300000"}}).text();
    // Text is kept up to 262144 bytes (256 KiB), and the note gives the rest: 300000 - 262144 =
    // 37856.
    EXPECT_EQ(big, std::string(262144, 'x') + "\n… [37856 more bytes cut]");
    // Without a session images are described, not stored.
    EXPECT_EQ(call("mcp__fake__images", {{"count", "1"}}).text(),
              "[image image/png, 92 bytes base64, not shown: no session to store the image in]\ndone");
}

TEST_F(Mcp, ImagesBecomeAttachments)
{
    // An agent with a session file is what allows images to be stored; the same tool called
    // without one only describes them.
    AgentConfig c = {};
    snprintf(c.workspace, sizeof c.workspace, "%s", ws.path().c_str());
    snprintf(c.session_file, sizeof c.session_file, "%s/.agent/sessions/s1.jsonl", ws.path().c_str());
    fs::create_directories(ws.path() + "/.agent/sessions");
    Agent *agent = agent_create(&c);
    ASSERT_NE(agent, nullptr);
    ASSERT_EQ(mcp_add_server("fake", fake_mcp_json({}).c_str(), ws.path().c_str(), "user"), 0);
    start();
    ASSERT_EQ(status_of("fake").state, MCP_STATE_READY);

    Result three = call("mcp__fake__images", {{"count", "3"}}, agent);
    EXPECT_EQ(three.r.att_count, 3u);
    // 92 base64 characters decode to at most 69 bytes, hence the size of 0 KB.
    std::string line = "[image 1x1 png 0 KB (shown to you as an image)]\n";
    EXPECT_EQ(three.text(), line + line + line + "done");
    for (uint32_t i = 0; i < three.r.att_count; i++) {
        EXPECT_STREQ(three.r.atts[i].origin, "mcp");
        EXPECT_EQ(std::string(three.r.atts[i].name), "fake-" + std::to_string(i + 1));
    }

    // A result holds at most 8 attachments. The ninth image is not lost silently: a line of text
    // stands in for it, and the text after it still arrives.
    Result nine = call("mcp__fake__images", {{"count", "9"}}, agent);
    EXPECT_EQ(nine.r.att_count, 8u);
    EXPECT_NE(nine.text().find("\n[image image/png, 92 bytes base64, not shown: more than 8 images]\ndone"),
              std::string::npos)
        << nine.text();
    agent_free(agent);
}

TEST_F(Mcp, AnswersServerRequests)
{
    TempDir odd;
    // A space, an apostrophe and a percent sign each need escaping in a file URI, so this folder
    // name shows whether the root is encoded properly.
    std::string dir = odd.path() + "/it's a dir%";
    fs::create_directories(dir);
    AgentConfig c = {};
    // start() would use the fixture's workspace, so the config is built here with the odd folder.
    snprintf(c.workspace, sizeof c.workspace, "%s", dir.c_str());
    ASSERT_EQ(mcp_add_server("fake", fake_mcp_json({"--noise"}).c_str(), dir.c_str(), "user"), 0);
    mcp_start_all(&c);
    mcp_wait_started(15000);
    ASSERT_EQ(status_of("fake").state, MCP_STATE_READY) << status_of("fake").message;
    // The tool sends requests to the client while its own call is open, then returns the client's
    // answers as a JSON array. The client must therefore serve requests while it waits for a
    // result.
    std::string text = call("mcp__fake__ask_client", {}).text();
    cJSON *arr = cJSON_Parse(text.c_str());
    ASSERT_TRUE(cJSON_IsArray(arr)) << text;
    auto member = [&](int i) {
        // The printed text is allocated by cJSON, so it is copied and then released with
        // cJSON_free.
        char *t = cJSON_PrintUnformatted(cJSON_GetArrayItem(arr, i));
        std::string s = t;
        cJSON_free(t);
        return s;
    };
    EXPECT_EQ(member(0), "{\"jsonrpc\":\"2.0\",\"id\":1001,\"result\":{}}");
    // The apostrophe becomes %27, the spaces %20 and the percent sign %25, while the slashes stay.
    std::string enc = odd.path() + "/it%27s%20a%20dir%25";
    EXPECT_EQ(member(1), "{\"jsonrpc\":\"2.0\",\"id\":1002,\"result\":{\"roots\":[{\"uri\":\"file://" + enc +
                             "\",\"name\":\"workspace\"}]}}");
    // -32601 is JSON-RPC's "method not found". A request the client does not know still gets an
    // answer, so the server is not left waiting.
    EXPECT_EQ(member(2), "{\"jsonrpc\":\"2.0\",\"id\":1003,\"error\":{\"code\":-32601,\"message\":\"method not "
                         "supported by client\"}}");
    cJSON_Delete(arr);
}

TEST_F(Mcp, Paging)
{
    // 30 tools at 20 a page take two requests; t29, the last one counting from t00, shows that the
    // second page was fetched.
    ASSERT_EQ(mcp_add_server("paged", fake_mcp_json({"--many", "30", "--page-size", "20"}).c_str(), ws.path().c_str(),
                             "user"), 0);
    // This server keeps handing out a cursor, so the client has to end the listing by itself. It
    // keeps the first 20 tools, t00 to t19, and the server still becomes ready.
    ASSERT_EQ(mcp_add_server("endless", fake_mcp_json({"--many", "40", "--endless-cursor"}).c_str(), ws.path().c_str(),
                             "user"), 0);
    start();
    EXPECT_EQ(status_of("paged").tool_count, 30);
    EXPECT_NE(tool_find("mcp__paged__t29"), nullptr);
    McpServerStatus e = status_of("endless");
    EXPECT_EQ(e.state, MCP_STATE_READY);
    EXPECT_EQ(e.tool_count, 20);
    EXPECT_EQ(tool_find("mcp__endless__t20"), nullptr);
}

// Servers that answer badly: a generous limit, so a slow start under load
// never turns into a time-out.
TEST_F(Mcp, StartFailures)
{
    mcp_set_timeouts(15000, 0);
    ASSERT_EQ(mcp_add_server("crash", fake_mcp_json({"--crash"}).c_str(), ws.path().c_str(), "user"), 0);
    ASSERT_EQ(mcp_add_server("refuses", fake_mcp_json({"--init-error"}).c_str(), ws.path().c_str(), "user"), 0);
    ASSERT_EQ(mcp_add_server("nolist", fake_mcp_json({"--list-error"}).c_str(), ws.path().c_str(), "user"), 0);
    ASSERT_EQ(mcp_add_server("missing", "{\"command\":\"/nonexistent/prog\"}", ws.path().c_str(), "user"), 0);
    start();

    McpServerStatus crash = status_of("crash");
    EXPECT_EQ(crash.state, MCP_STATE_FAILED);
    // The message begins with the request that failed, which separates a server that broke during
    // initialize from one that broke at tools/list.
    EXPECT_EQ(std::string(crash.message).rfind("initialize: ", 0), 0u) << crash.message;
    EXPECT_NE(std::string(crash.message).find("crashing on start"), std::string::npos) << crash.message;

    EXPECT_STREQ(status_of("refuses").message, "initialize: bad init (code -32000)");
    EXPECT_STREQ(status_of("nolist").message, "tools/list: no list (code -32001)");
    EXPECT_EQ(status_of("nolist").state, MCP_STATE_FAILED);
    EXPECT_STREQ(status_of("missing").message, "cannot start /nonexistent/prog");
}

// A server that never answers initialize fails after the limit, with the last
// line of its error output and without a cancellation for the handshake.
TEST_F(Mcp, SilentServerTimesOut)
{
    // The first limit covers starting and the second covers calls; 0 leaves the call limit at its
    // default. The 3000 ms appear as "3 s" in the message.
    mcp_set_timeouts(3000, 0);
    std::string log = ws.at("silent.log");
    ASSERT_EQ(mcp_add_server("silent", fake_mcp_json({"--no-init-answer", "--stderr", "warming up", "--log", log}).c_str(),
                             ws.path().c_str(), "user"), 0);
    start();
    McpServerStatus silent = status_of("silent");
    EXPECT_EQ(silent.state, MCP_STATE_FAILED);
    EXPECT_STREQ(silent.message, "initialize: no response to initialize within 3 s \xE2\x80\x94 warming up");
    // MCP does not let a client cancel initialize, unlike a tool call that times out.
    for (const std::string &l : log_lines(log))
        EXPECT_EQ(l.find("notifications/cancelled"), std::string::npos) << l;
}

TEST_F(Mcp, ServerThatExitsLater)
{
    ASSERT_EQ(mcp_add_server("fake", fake_mcp_json({}).c_str(), ws.path().c_str(), "user"), 0);
    start();
    ASSERT_EQ(status_of("fake").state, MCP_STATE_READY);
    // The server exits without answering. The waiting call must end with the server's last error
    // line as its reason, not run into the time limit.
    Result r = call("mcp__fake__quit", {});
    EXPECT_EQ(r.r.is_error, 1);
    EXPECT_EQ(r.text(), "error: fake: server stopped: server exited: bye from server");
    // The call can return before the state is updated, so the state is polled.
    ASSERT_TRUE(wait_for([] { return status_of("fake").state == MCP_STATE_EXITED; }));
    EXPECT_STREQ(status_of("fake").message, "server exited: bye from server");
    // The tool stays registered after its server is gone, and calling it gives the reason the
    // server ended.
    EXPECT_EQ(call("mcp__fake__echo", {{"text", "x"}}).text(),
              "error: MCP server fake is not running: server exited: bye from server");
}

TEST_F(Mcp, CancelAndTimeoutTellTheServer)
{
    std::string log = ws.at("server.log");
    ASSERT_EQ(mcp_add_server("fake", fake_mcp_json({"--log", log}).c_str(), ws.path().c_str(), "user"), 0);
    start();
    ASSERT_EQ(status_of("fake").state, MCP_STATE_READY);

    int flag = 0;
    Result r;
    // The call blocks, so it needs a thread of its own while this one sets the flag. The flag is
    // attached inside that thread because it belongs to the thread that makes the call.
    std::thread t([&] {
        plat_set_cancel_flag(&flag);
        Call c("mcp__fake__hang", {});
        ToolEnv env = {};
        tool_execute(&env, c.get(), &r.r);
        plat_set_cancel_flag(nullptr);
    });
    // Gives the request time to reach the server, so that there is something to cancel.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto t0 = std::chrono::steady_clock::now();
    // An atomic store, because the other thread is reading the flag at the same time.
    __atomic_store_n(&flag, 1, __ATOMIC_SEQ_CST);
    t.join();
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    EXPECT_LT(waited.count(), 2000);
    EXPECT_EQ(r.text(), "error: fake: cancelled");
    EXPECT_EQ(r.r.is_error, 1);

    // The tool sleeps for 3 s against a call limit of 1 s, so the client gives up while the server
    // is still busy.
    mcp_set_timeouts(0, 1000);
    Result slow = call("mcp__fake__slow", {{"secs", "3"}});
    EXPECT_EQ(slow.text(), "error: fake: no response to tools/call within 1 s");
    // The server is still usable afterwards (the late answer matches no request).
    mcp_set_timeouts(0, 0);
    // The server may still have about 2 s of sleep left, which the 1 s limit would not cover. This
    // answer also shows that the server has read past the cancellation sent before it, so the log
    // checked next is complete.
    EXPECT_EQ(call("mcp__fake__echo", {{"text", "again"}}).text(), "echo: again");

    std::vector<std::string> cancels;
    for (const std::string &l : log_lines(log))
        if (l.find("notifications/cancelled") != std::string::npos)
            cancels.push_back(l);
    ASSERT_EQ(cancels.size(), 2u);
    // Ids 1 and 2 went to the handshake, so the cancelled call is request 3.
    EXPECT_NE(cancels[0].find("\"params\":{\"requestId\":3,\"reason\":\"cancelled\"}"), std::string::npos)
        << cancels[0];
    EXPECT_NE(cancels[1].find("\"reason\":\"timeout\""), std::string::npos) << cancels[1];
}

TEST_F(Mcp, ACallStuckWritingToAServerThatStoppedReadingEndsOnCancel)
{
    // The server reads nothing while it works on one call...
    Result slow;
    std::atomic<bool> slow_done{false};
    std::thread a = busy_server(tmp.path() + "/stuck.log", {{"secs", "300"}}, &slow, &slow_done);
    // ...so the next call's arguments, more than its input pipe holds, cannot be written whole.
    int big_flag = 0;
    Result big;
    std::atomic<bool> big_done{false};
    // 300000 bytes are far more than a pipe usually buffers (64 KiB on Linux), so the write stops
    // partway through the line.
    std::thread b = call_on_thread("mcp__fake__echo", {{"text", std::string(300000, 'x')}}, &big, &big_done, &big_flag);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Confirms that the call really is blocked; otherwise the cancel below would prove nothing.
    EXPECT_FALSE(big_done);
    __atomic_store_n(&big_flag, 1, __ATOMIC_SEQ_CST);
    EXPECT_TRUE(wait_for([&] { return big_done.load(); }, 3000));
    // The other call ends as well: a cut line leaves the server unusable.
    EXPECT_TRUE(wait_for([&] { return slow_done.load(); }, 3000));
    // If a call is still stuck, the joins below would hang; stopping the servers releases it and
    // the failed checks are reported.
    if (!big_done || !slow_done)
        mcp_stop_all();   // lets the threads go
    a.join();
    b.join();
    EXPECT_EQ(big.text(), "error: fake: cancelled");
    // The bystander gets the reason the server was given up, while the call that was cancelled
    // reports only its own cancellation.
    EXPECT_EQ(slow.text(), "error: fake: server stopped: the server stopped reading its input");
    McpServerStatus st = status_of("fake");
    // The state is failed, not exited: the client gave up on a server that had not left by itself.
    EXPECT_EQ(st.state, MCP_STATE_FAILED);
    EXPECT_STREQ(st.message, "the server stopped reading its input");
}

TEST_F(Mcp, StoppingEndsACallStuckWritingToAServerThatReadsNothing)
{
    Result slow, big;
    // The tool would sleep for 300 s and neither call has a cancel flag, so only mcp_stop_all can
    // end them early.
    std::thread a = busy_server(tmp.path() + "/deaf.log", {{"secs", "300"}}, &slow);
    std::atomic<bool> big_done{false};
    std::thread b = call_on_thread("mcp__fake__echo", {{"text", std::string(300000, 'x')}}, &big, &big_done);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(big_done);
    auto t0 = std::chrono::steady_clock::now();
    mcp_stop_all();
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    a.join();
    b.join();
    // Shows that stopping waits neither for the sleeping tool nor for the blocked write.
    EXPECT_LT(took.count(), 8000);
    // Only the start is compared, since the reason after it is not fixed here.
    EXPECT_EQ(big.text().rfind("error: fake: server stopped", 0), 0u) << big.text();
    EXPECT_EQ(slow.text().rfind("error: fake: server stopped", 0), 0u) << slow.text();
}

TEST_F(Mcp, AServerThatLeavesWhileALineIsWrittenKeepsItsOwnReason)
{
    Result slow, big;
    // The server sleeps for 1 s and then exits without reading the second call, so the blocked
    // write fails.
    std::thread a = busy_server(tmp.path() + "/leaving.log", {{"secs", "1"}, {"exit", "true"}}, &slow);
    // More than the server's input holds, written while the server sleeps and then exits.
    std::thread b = call_on_thread("mcp__fake__echo", {{"text", std::string(300000, 'x')}}, &big);
    a.join();
    b.join();
    EXPECT_EQ(big.text(), "error: fake: cannot write to the server");
    EXPECT_EQ(slow.text(), "error: fake: server stopped: server exited: slept and left");
    // The failed write must not replace the server's own last words: the state is exited, not
    // failed, and the message is the line it left behind.
    McpServerStatus st = status_of("fake");
    EXPECT_EQ(st.state, MCP_STATE_EXITED);
    EXPECT_STREQ(st.message, "server exited: slept and left");
}

TEST_F(Mcp, TextsThatAreNotUtf8AreRepairedBeforeTheyReachARequest)
{
    // The server sends its texts in Latin-1, where an accented letter is a single byte that is not
    // valid UTF-8.
    ASSERT_EQ(mcp_add_server("fake", fake_mcp_json({"--latin1"}).c_str(), ws.path().c_str(), "user"), 0);
    start();
    ASSERT_EQ(status_of("fake").state, MCP_STATE_READY);
    const ToolDef *cafe = tool_find("mcp__fake__cafe");
    ASSERT_NE(cafe, nullptr);
    // Each bad byte becomes one question mark. Descriptions and schemas are both repaired, since
    // both go into the request to the model.
    EXPECT_STREQ(cafe->description, "Caf? cr?me.");
    EXPECT_STREQ(cafe->schema_json, "{\"type\":\"object\",\"properties\":{\"size\":{\"type\":\"string\","
                                    "\"description\":\"gro?\"}}}");
}

// A Python server that json.dumps a name holding an undecodable byte writes
// a lone surrogate escape; such lines are read with U+FFFD in its place
// (answers, the tool list and the server's own requests), while a proper
// pair still gives its character.
TEST_F(Mcp, LoneSurrogateEscapesBecomeReplacementCharacters)
{
    std::string log = tmp.at("log");
    ASSERT_EQ(mcp_add_server("fake", fake_mcp_json({"--surrogates", "--log", log}).c_str(), ws.path().c_str(),
                             "user"), 0);
    mcp_set_timeouts(5000, 0);
    start();
    McpServerStatus st = status_of("fake");
    ASSERT_EQ(st.state, MCP_STATE_READY) << st.message;
    // One more than the usual 13: the extra tool is the one with the surrogate escapes in its
    // description.
    EXPECT_EQ(st.tool_count, 14);
    const ToolDef *t = tool_find("mcp__fake__surrogate");
    ASSERT_NE(t, nullptr);
    // The bytes EF BF BD are U+FFFD in UTF-8, one for each lone surrogate.
    EXPECT_STREQ(t->description, "caf\xEF\xBF\xBD \xEF\xBF\xBD");
    Result r = call("mcp__fake__echo", {{"text", "hi"}});
    // The last four bytes are U+1F600, which the server sends as a proper surrogate pair; only the
    // lone half before it is replaced.
    EXPECT_EQ(r.text(), "echo: hi \xEF\xBF\xBD \xF0\x9F\x98\x80");
    EXPECT_EQ(r.r.is_error, 0);
    // An escaped backslash before "u" is no surrogate escape.
    r = call("mcp__fake__echo", {{"text", "C:\\udce9"}});
    EXPECT_EQ(r.text(), "echo: C:\\udce9 \xEF\xBF\xBD \xF0\x9F\x98\x80");
    // The server's ping requests were answered, under the repaired id.
    EXPECT_NE(kivtest::read_file(log).find("\"id\":\"p\xEF\xBF\xBD\",\"result\":{}"), std::string::npos)
        << kivtest::read_file(log);
}

TEST_F(Mcp, ANullErrorBesideAResultIsNoError)
{
    // Some servers send "error":null along with a result. The handshake and the listing use the
    // same form, so becoming ready with all 13 tools already shows that null counts as no error.
    ASSERT_EQ(mcp_add_server("fake", fake_mcp_json({"--null-error"}).c_str(), ws.path().c_str(), "user"), 0);
    start();
    McpServerStatus st = status_of("fake");
    ASSERT_EQ(st.state, MCP_STATE_READY) << st.message;
    EXPECT_EQ(st.tool_count, 13);
    Result r = call("mcp__fake__echo", {{"text", "hi"}});
    EXPECT_EQ(r.text(), "echo: hi");
    EXPECT_EQ(r.r.is_error, 0);
}

TEST_F(Mcp, StoppingLeavesNoProcess)
{
    std::string marker = "mcp-stop-" + std::to_string(getpid());
    // Started in the test's own folder, where the process count looks.
    std::string here = "\"cwd\":" + json_quote(fs::current_path().string());
    ASSERT_EQ(mcp_add_server("plain", fake_mcp_json({"--marker", marker}, here).c_str(), ws.path().c_str(), "user"), 0);
    // This one keeps running when its input closes and has a child of its own, so closing the pipe
    // is not enough and the whole process group or tree has to go.
    ASSERT_EQ(mcp_add_server("stubborn", fake_mcp_json({"--ignore-eof", "--marker", marker}, here).c_str(),
                             ws.path().c_str(), "user"), 0);
    ASSERT_EQ(mcp_add_server("chatty", fake_mcp_json({"--spam", "--marker", marker}, here).c_str(), ws.path().c_str(),
                             "user"), 0);
    // A long start limit keeps the chatty server in its starting state, so it is stopped in the
    // middle of a request and not after a time-out.
    mcp_set_timeouts(60000, 0);
    AgentConfig c = {};
    snprintf(c.workspace, sizeof c.workspace, "%s", ws.path().c_str());
    mcp_start_all(&c);
    // start() would wait for the chatty server as well, so only the other two are polled.
    ASSERT_TRUE(wait_for([] {
        return status_of("plain").state == MCP_STATE_READY && status_of("stubborn").state == MCP_STATE_READY;
    }));
    // The chatty one never finishes its listing; it is stopped mid-request.
    EXPECT_EQ(status_of("chatty").state, MCP_STATE_STARTING);
    // The three servers and the stubborn one's grandchild.
    EXPECT_EQ(kivtest::live_processes_with(marker), 4);
    // One error log for each server; the stubborn one's child has none.
    EXPECT_EQ(mcp_logs(), 3);

    auto t0 = std::chrono::steady_clock::now();
    mcp_stop_all();
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    // The limit covers all three servers, including the one that ignores the end of its input.
    EXPECT_LT(took.count(), 8000);
    EXPECT_EQ(kivtest::live_processes_with(marker), 0);
    // Stopping also deletes the log files, so nothing is left in the temp folder.
    EXPECT_EQ(mcp_logs(), 0);
    EXPECT_EQ(tool_find("mcp__plain__echo"), nullptr);
}
