/*
 * Tests what turns engine callbacks into WebUi events, and the thread that runs a turn. The
 * callback tests need no agent: they call the webui_on_* functions directly and compare the JSON
 * stored in the event ring. Prompts block their caller, so they are answered from a second thread
 * or left to run out. The turn tests cover a refused start and a full run, where a real agent
 * talks to a scripted model server while another thread keeps taking state snapshots.
 */
#include "webui/turn_thread.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "engine/sessions.h"
#include "test_support.h"
#include "tools/tool.h"
#include "webui/state.h"

namespace {

// The data of event n of the ring.
std::string data_of(WebUi *ui, uint64_t n)
{
    // Slots are reused modulo WEBUI_RING, so this is event n only as long as no later event has
    // taken its slot.
    const char *t = ui->ring[n % WEBUI_RING].text;
    if (!t)
        return "";
    const char *d = strstr(t, "data: ");
    // Skips the 6 characters of "data: " and stops at the line end, which leaves the bare JSON. A
    // slot without text or without a data line gives an empty string.
    return d ? std::string(d + 6, strcspn(d + 6, "\n")) : "";
}

// Releases the turn before the WebUi, since the release still works on the object that webui_free
// destroys.
struct UiHolder {
    WebUi *ui = webui_new(nullptr);
    ~UiHolder()
    {
        webui_turn_release(ui);
        webui_free(ui);
    }
};

TEST(WebUiCallbacks, SplitCharacterArrivesWhole)
{
    UiHolder h;
    const char e_acute[] = "\xc3\xa9";
    // The text ends in the first byte of a two-byte character. Only "ab" may go out; the odd byte
    // is held back until the next call brings its other half, since half a character is not valid
    // UTF-8 in the JSON.
    webui_on_text("ab\xc3", 3, h.ui);
    webui_on_text(e_acute + 1, 1, h.ui);
    ASSERT_EQ(h.ui->seq, 2u);
    EXPECT_EQ(data_of(h.ui, 1), "{\"text\":\"ab\",\"type\":\"assistant_delta\",\"seq\":1}");
    EXPECT_EQ(data_of(h.ui, 2), "{\"text\":\"\xc3\xa9\",\"type\":\"assistant_delta\",\"seq\":2}");
    // Two of three bytes, with nothing whole in front of them, so no event is made and no number
    // is used.
    webui_on_thinking("\xe2\x9c", 2, h.ui);
    EXPECT_EQ(h.ui->seq, 2u);   // nothing whole yet
    webui_on_thinking("\x93", 1, h.ui);
    EXPECT_EQ(data_of(h.ui, 3), "{\"text\":\"\xe2\x9c\x93\",\"type\":\"think_delta\",\"seq\":3}");
}

TEST(WebUiCallbacks, ToolEvents)
{
    UiHolder h;
    ToolCall call{};
    strcpy(call.id, "c1");
    strcpy(call.name, "read_file");
    call.argc = 2;
    strcpy(call.args[0].name, "path");
    char path[] = "a.txt";
    call.args[0].value = path;
    strcpy(call.args[1].name, "limit");
    // An argument without a value must come out as an empty string, not be dropped or shown as
    // null.
    call.args[1].value = nullptr;
    webui_on_tool("run", (const StepCall *)&call, nullptr, h.ui);
    EXPECT_EQ(data_of(h.ui, 1),
              "{\"id\":\"c1\",\"name\":\"read_file\",\"args\":{\"path\":\"a.txt\",\"limit\":\"\"},\"phase\":\"run\","
              "\"type\":\"tool\",\"seq\":1}");
    // Without a call the id, name and args members are left out, while a missing phase becomes an
    // empty string.
    webui_on_tool(nullptr, nullptr, "working", h.ui);
    EXPECT_EQ(data_of(h.ui, 2), "{\"phase\":\"\",\"detail\":\"working\",\"type\":\"tool\",\"seq\":2}");
    // The output is cut to 32768 bytes, but "bytes" still gives the full 40000, so a reader can
    // tell how much is missing.
    std::string big(40000, 'o');
    webui_on_tool_result((const StepCall *)&call, big.data(), big.size(), 3, h.ui);
    cJSON *j = cJSON_Parse(data_of(h.ui, 3).c_str());
    ASSERT_NE(j, nullptr);
    EXPECT_EQ(strlen(cJSON_GetObjectItem(j, "out")->valuestring), 32768u);
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(j, "truncated")));
    EXPECT_EQ(cJSON_GetObjectItem(j, "bytes")->valuedouble, 40000);
    EXPECT_EQ(cJSON_GetObjectItem(j, "exit")->valuedouble, 3);
    cJSON_Delete(j);
}

TEST(WebUiCallbacks, QuestionOptionsAndAnswer)
{
    UiHolder h;
    // webui_on_ask holds its caller until an answer is there, so the answer has to come from
    // another thread. It looks every 10 ms, up to 200 times, which makes about 2 s.
    std::thread answerer([&] {
        for (int i = 0; i < 200; i++) {
            {
                std::lock_guard<std::mutex> lk(h.ui->mutex);
                // Waits for the pending flag and the stored event together, both read under the
                // mutex, because the check of prompt_event_seq needs the event's number.
                if (h.ui->ask_pending && h.ui->seq >= 1) {
                    // Stored means shown to a stream that opens now.
                    EXPECT_EQ(h.ui->prompt_event_seq, 1u);
                    strcpy(h.ui->ask_answer, "the answer");
                    // The answer is written before the state that announces it, all under the
                    // mutex, so the woken caller finds both.
                    h.ui->ask_state = 1;
                    h.ui->cond.notify_all();
                    return;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    // Room for 7 characters and the terminator, so "the answer" arrives as "the ans".
    char answer[8];
    int rc = webui_on_ask("Which?", "one\n\ntwo\nthree", answer, sizeof answer, h.ui);
    answerer.join();
    EXPECT_EQ(rc, 0);
    EXPECT_STREQ(answer, "the ans");   // cut to the buffer
    // The empty line between "one" and "two" is kept as an empty option, so the positions of the
    // later ones do not shift.
    EXPECT_EQ(data_of(h.ui, 1),
              "{\"id\":1,\"question\":\"Which?\",\"options\":[\"one\",\"\",\"two\",\"three\"],\"type\":\"ask_user\","
              "\"seq\":1}");
    // Once answered, the prompt is no longer pending and its event number is back to 0, so a
    // stream opened later has no prompt to replay.
    EXPECT_EQ(h.ui->ask_pending, 0);
    EXPECT_EQ(h.ui->prompt_event_seq, 0u);
}

TEST(WebUiCallbacks, UnansweredPromptsGiveUp)
{
    UiHolder h;
    // Nobody answers and no stream is open, so this short limit ends the wait, and silence counts
    // as a denial.
    h.ui->alone_timeout = 1;
    EXPECT_EQ(webui_on_confirm("run_shell", "[sandbox] ls", nullptr, h.ui), CONFIRM_DENY);
    // The "[sandbox]" at the start of the detail sets the sandbox member and also stays in the
    // text. A null preview becomes an empty string.
    EXPECT_EQ(data_of(h.ui, 1),
              "{\"id\":1,\"tool\":\"run_shell\",\"detail\":\"[sandbox] ls\",\"preview\":\"\",\"sandbox\":true,"
              "\"timeout\":1,\"type\":\"permission\",\"seq\":1}");
    // The end of the wait is announced as well, under the prompt's own id, so that a page can take
    // the prompt down.
    EXPECT_EQ(data_of(h.ui, 2), "{\"id\":1,\"answer\":0,\"type\":\"permission_done\",\"seq\":2}");
    char answer[16] = "x";
    {
        std::lock_guard<std::mutex> lk(h.ui->mutex);
        h.ui->quit = 1;
    }
    // With quit set the question gives up with -1, yet its event is still stored as number 3. The
    // newline at the end adds no empty option, unlike an empty line in the middle.
    EXPECT_EQ(webui_on_ask("q", "a\nb\n", answer, sizeof answer, h.ui), -1);
    EXPECT_NE(data_of(h.ui, 3).find("\"options\":[\"a\",\"b\"]"), std::string::npos);
}

// A route that holds the change flag keeps it when its turn cannot start, so
// that its own undoing (a retry puts the conversation back) stays guarded.
TEST(WebUiTurn, ARefusedClaimedTurnLeavesTheChangeFlagWithTheCaller)
{
    UiHolder h;
    h.ui->change_running = 1;
    // Makes the start fail. The 1 passed below tells webui_start_turn that its caller already
    // holds change_running.
    h.ui->quit = 1;
    char why[256] = {0};
    EXPECT_EQ(webui_start_turn(h.ui, "retry", 1, why, sizeof why), -1);
    EXPECT_STREQ(why, "the WebUI is shutting down");
    EXPECT_EQ(h.ui->change_running, 1);
    EXPECT_EQ(h.ui->turn_running, 0);
    EXPECT_EQ(h.ui->turn_thread, 0);
}

// A WebUi on a real agent whose model is the scripted server.
struct LiveUi {
    // Members are built in this order: the directory must exist before its path goes into the
    // environment, and the environment must be set before the constructor's body creates the
    // agent. Destruction runs backwards, so the variables are restored before the directory goes.
    kivtest::TempDir dir;
    kivtest::ScopedEnv xdg{"XDG_CONFIG_HOME", dir.at("config")};
    kivtest::ScopedEnv metrics{"KIV_METRICS", "0"};
    kivtest::ScopedEnv notes{"KIV_NO_PROJECT_NOTES", "1"};
    kivtest::ModelServer srv;
    Agent *agent = nullptr;
    WebUi *ui = nullptr;

    explicit LiveUi(const std::string &script) : srv(script)
    {
        AgentConfig cfg{};
        dir.write("ws/.keep", "");
        snprintf(cfg.workspace, sizeof cfg.workspace, "%s", dir.at("ws").c_str());
        session_dir_ensure(cfg.workspace);
        session_path_for(cfg.workspace, "s1", cfg.session_file, sizeof cfg.session_file);
        strcpy(cfg.provider, "openai");
        strcpy(cfg.model, "zz-test-model");
        strcpy(cfg.effort, "medium");
        snprintf(cfg.api_base, sizeof cfg.api_base, "%s", srv.url("/v1").c_str());
        strcpy(cfg.api_key, "test-key");
        // More than the 17 replies that the script below needs, so the limit does not end the turn
        // early.
        cfg.max_steps = 30;
        agent = agent_create(&cfg);
        ui = webui_new(agent);
    }
    // The turn uses both objects, so it is waited for and released first. The WebUi holds a
    // pointer to the agent and therefore goes before it.
    ~LiveUi()
    {
        wait_turn();
        webui_turn_release(ui);
        webui_free(ui);
        agent_free(agent);
    }
    bool wait_turn()
    {
        std::unique_lock<std::mutex> lk(ui->mutex);
        // The condition is tested before any waiting, so this returns at once when no turn runs.
        // False means that the thread was still there after 60 s.
        return ui->cond.wait_for(lk, std::chrono::seconds(60), [&] { return !ui->turn_thread; });
    }
    // The snapshot as GET /api/state builds it.
    std::string snapshot_member(const char *name)
    {
        // Held while the snapshot is built and printed. A member that does not exist gives an
        // empty string, which differs from an empty JSON string, "\"\"".
        std::lock_guard<std::mutex> session(ui->session_mutex);
        cJSON *s = webui_state_json(ui);
        char *text = s ? cJSON_PrintUnformatted(cJSON_GetObjectItem(s, name)) : nullptr;
        std::string out = text ? text : "";
        cJSON_free(text);
        cJSON_Delete(s);
        return out;
    }
};

// One streamed reply of one native todo_write call.
std::string todo_reply(int step, const std::string &todos)
{
    // The arguments travel as a JSON text inside a JSON string, so the list is quoted here and the
    // whole object once more below.
    std::string args = "{\"todos\":" + kivtest::json_quote(todos) + "}";
    return "{\"events\": [{\"data\": {\"choices\": [{\"index\": 0, \"delta\": {\"tool_calls\": [{\"index\": 0, "
           "\"id\": \"t" + std::to_string(step) + "\", \"type\": \"function\", \"function\": {\"name\": \"todo_write\", "
           "\"arguments\": " + kivtest::json_quote(args) + "}}]}}]}}, "
           "{\"data\": {\"choices\": [{\"index\": 0, \"delta\": {}, \"finish_reason\": \"tool_calls\"}], "
           "\"usage\": {\"prompt_tokens\": 100, \"completion_tokens\": 10}}}, {\"data\": \"[DONE]\"}]}";
}

// Snapshots taken while a turn rewrites its task list and takes the pending
// images never read what the turn thread frees (the address sanitizer build
// shows it), and show the list the turn last reported.
TEST(WebUiTurn, SnapshotsDuringATurnReadNothingTheTurnFrees)
{
    // Each of the 16 tool replies makes the agent replace its list and ask the model again; the
    // plain "done" reply added after the loop ends the turn.
    const int steps = 16;
    std::string script = "{\"chat\": [";
    std::string last;
    for (int i = 0; i < steps; i++) {
        std::string todos;
        // 3000 lines make each list large, so copying one takes long enough for a snapshot to
        // overlap with its replacement.
        for (int k = 0; k < 3000; k++)
            todos += "[ ] step " + std::to_string(i) + " item " + std::to_string(k) + "\n";
        last = todos;
        script += todo_reply(i, todos) + ", ";
    }
    script += "{\"events\": [{\"data\": {\"choices\": [{\"index\": 0, \"delta\": {\"content\": \"done\"}}]}}, "
              "{\"data\": {\"choices\": [{\"index\": 0, \"delta\": {}, \"finish_reason\": \"stop\"}]}}, "
              "{\"data\": \"[DONE]\"}]}]}";
    LiveUi live(script);
    ASSERT_NE(live.agent, nullptr);
    // Just the signature and the header chunk, without any pixels: enough for the size in the
    // label. The few bytes come out as 0 KB.
    std::string png = kivtest::bytes({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                                      0, 0, 0, 4, 0, 0, 0, 3, 8, 2, 0, 0, 0});
    char err[256] = {0};
    ASSERT_EQ(agent_attach_image_bytes(live.agent, "dot.png", png.data(), png.size(), err, sizeof err), 0) << err;
    EXPECT_EQ(live.snapshot_member("pending_images"), "[\"4x3 png 0 KB\"]");

    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        while (!stop) {
            std::string todo = live.snapshot_member("todo");
            // A snapshot shows either no list yet or one from its beginning. Any other start would
            // mean that the text was read while it changed.
            EXPECT_TRUE(todo == "\"\"" || todo.rfind("\"[ ] step ", 0) == 0) << todo.substr(0, 40);
            reads++;
        }
    });
    char why[256] = {0};
    ASSERT_EQ(webui_start_turn(live.ui, "plan it", 0, why, sizeof why), 0) << why;
    EXPECT_TRUE(live.wait_turn());
    stop = true;
    reader.join();
    // Guards against an empty success: more snapshots than steps means that the reader was busy
    // and did not just look once or twice.
    EXPECT_GT(reads.load(), steps);
    // The turn has taken the image that was pending before it started.
    EXPECT_EQ(live.snapshot_member("pending_images"), "[]");
    EXPECT_EQ(live.snapshot_member("todo"), kivtest::json_quote(last));
    EXPECT_EQ(live.snapshot_member("status_busy"), "false");
    std::string end;
    // Keeps the last match, so the final turn_end event is the one checked. The turn has ended and
    // the reader is joined, so the ring is read without the mutex.
    for (uint64_t n = 1; n <= live.ui->seq; n++)
        if (data_of(live.ui, n).find("\"turn_end\"") != std::string::npos)
            end = data_of(live.ui, n);
    EXPECT_EQ(end.rfind("{\"rc\":0,", 0), 0u) << end;
}

} // namespace
