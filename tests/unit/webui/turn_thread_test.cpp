#include "webui/turn_thread.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "tools/tool.h"
#include "webui/state.h"

namespace {

// The data of event n of the ring.
std::string data_of(WebUi *ui, uint64_t n)
{
    const char *t = ui->ring[n % WEBUI_RING].text;
    if (!t)
        return "";
    const char *d = strstr(t, "data: ");
    return d ? std::string(d + 6, strcspn(d + 6, "\n")) : "";
}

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
    webui_on_text("ab\xc3", 3, h.ui);
    webui_on_text(e_acute + 1, 1, h.ui);
    ASSERT_EQ(h.ui->seq, 2u);
    EXPECT_EQ(data_of(h.ui, 1), "{\"text\":\"ab\",\"type\":\"assistant_delta\",\"seq\":1}");
    EXPECT_EQ(data_of(h.ui, 2), "{\"text\":\"\xc3\xa9\",\"type\":\"assistant_delta\",\"seq\":2}");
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
    call.args[1].value = nullptr;
    webui_on_tool("run", (const StepCall *)&call, nullptr, h.ui);
    EXPECT_EQ(data_of(h.ui, 1),
              "{\"id\":\"c1\",\"name\":\"read_file\",\"args\":{\"path\":\"a.txt\",\"limit\":\"\"},\"phase\":\"run\","
              "\"type\":\"tool\",\"seq\":1}");
    webui_on_tool(nullptr, nullptr, "working", h.ui);
    EXPECT_EQ(data_of(h.ui, 2), "{\"phase\":\"\",\"detail\":\"working\",\"type\":\"tool\",\"seq\":2}");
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
    std::thread answerer([&] {
        for (int i = 0; i < 200; i++) {
            {
                std::lock_guard<std::mutex> lk(h.ui->mutex);
                if (h.ui->ask_pending) {
                    strcpy(h.ui->ask_answer, "the answer");
                    h.ui->ask_state = 1;
                    h.ui->cond.notify_all();
                    return;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    char answer[8];
    int rc = webui_on_ask("Which?", "one\n\ntwo\nthree", answer, sizeof answer, h.ui);
    answerer.join();
    EXPECT_EQ(rc, 0);
    EXPECT_STREQ(answer, "the ans");   // cut to the buffer
    EXPECT_EQ(data_of(h.ui, 1),
              "{\"id\":1,\"question\":\"Which?\",\"options\":[\"one\",\"\",\"two\",\"three\"],\"type\":\"ask_user\","
              "\"seq\":1}");
    EXPECT_EQ(h.ui->ask_pending, 0);
    EXPECT_EQ(h.ui->prompt_event_seq, 0u);
}

TEST(WebUiCallbacks, UnansweredPromptsGiveUp)
{
    UiHolder h;
    h.ui->alone_timeout = 1;
    EXPECT_EQ(webui_on_confirm("run_shell", "[sandbox] ls", nullptr, h.ui), CONFIRM_DENY);
    EXPECT_EQ(data_of(h.ui, 1),
              "{\"id\":1,\"tool\":\"run_shell\",\"detail\":\"[sandbox] ls\",\"preview\":\"\",\"sandbox\":true,"
              "\"timeout\":1,\"type\":\"permission\",\"seq\":1}");
    EXPECT_EQ(data_of(h.ui, 2), "{\"id\":1,\"answer\":0,\"type\":\"permission_done\",\"seq\":2}");
    char answer[16] = "x";
    {
        std::lock_guard<std::mutex> lk(h.ui->mutex);
        h.ui->quit = 1;
    }
    EXPECT_EQ(webui_on_ask("q", "a\nb\n", answer, sizeof answer, h.ui), -1);
    EXPECT_NE(data_of(h.ui, 3).find("\"options\":[\"a\",\"b\"]"), std::string::npos);
}

} // namespace
