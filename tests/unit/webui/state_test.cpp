/*
 * Tests the event stream end to end: events are emitted straight into a WebUi while a raw HTTP
 * client reads them from a real server that has a single route. Each event gets the next sequence
 * number and is stored as wire text in a ring, and a new stream picks its starting point from the
 * query, a header or a pending prompt. The tests wait for the highest number they expect and then
 * look at which ids came before it. Fields shared with the server's threads are changed under the
 * WebUi's mutex.
 */
#include "webui/state.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "raw_client.h"
#include "webui/http.h"

namespace {

class EventsTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ui_ = webui_new(nullptr);
        ASSERT_NE(ui_, nullptr);
        // The table is a member, so it lives as long as the server that is given a pointer to it.
        routes_[0] = {"GET", "/api/events", webui_get_events, ui_, 0, 0};
        HttpServerConfig cfg{};
        cfg.routes = routes_;
        cfg.route_count = 1;
        char err[256];
        server_ = http_server_start(&cfg, err, sizeof err);
        ASSERT_NE(server_, nullptr) << err;
        ui_->server = server_;
        port_ = (int)http_server_port(server_);
    }
    void TearDown() override
    {
        {
            // Open streams end once quit is set, so this comes before the stop. The server is then
            // freed before the WebUi that its route points to.
            std::lock_guard<std::mutex> lk(ui_->mutex);
            ui_->quit = 1;
        }
        EXPECT_EQ(http_server_stop(server_), 0);
        http_server_free(server_);
        webui_free(ui_);
    }
    uint64_t emit(const char *name, int n)
    {
        cJSON *o = cJSON_CreateObject();
        cJSON_AddNumberToObject(o, "n", n);
        return webui_emit(ui_, name, o);
    }
    // Opens the stream and waits for its greeting.
    std::unique_ptr<rawc::Client> open(const std::string &query, const std::string &headers = "")
    {
        auto c = std::make_unique<rawc::Client>(port_);
        c->send("GET /api/events" + query + " HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n");
        std::string head = c->read_until(": kiv-agent webui\n\n");
        EXPECT_NE(head.find("Content-Type: text/event-stream; charset=utf-8"), std::string::npos) << head;
        return c;
    }
    // The "id: N" numbers in text, in order.
    static std::vector<uint64_t> ids(const std::string &text)
    {
        std::vector<uint64_t> out;
        // The blank after the colon keeps "id" members inside the JSON from matching. stoull stops
        // at the line end, so "id: 3\n...id: 4\n" gives 3 and 4.
        for (size_t at = text.find("id: "); at != std::string::npos; at = text.find("id: ", at + 1))
            out.push_back(std::stoull(text.substr(at + 4)));
        return out;
    }
    WebUi *ui_ = nullptr;
    HttpServer *server_ = nullptr;
    HttpRoute routes_[1];
    int port_ = 0;
};

TEST_F(EventsTest, EmitNumbersAndStoresWireText)
{
    EXPECT_EQ(emit("status", 7), 1u);
    EXPECT_EQ(emit("status", 8), 2u);
    // The stored text has no id line; a client sees one in front of it, as the next test shows.
    // The type and seq members are added behind the caller's own.
    EXPECT_STREQ(ui_->ring[2].text, "event: status\ndata: {\"n\":8,\"type\":\"status\",\"seq\":2}\n\n");
    // A null object is refused with 0 and uses up no number, so seq stays at 2.
    EXPECT_EQ(webui_emit(ui_, "x", nullptr), 0u);
    EXPECT_EQ(ui_->seq, 2u);
}

TEST_F(EventsTest, FirstConnectionGetsOnlyNewEvents)
{
    emit("old", 1);
    emit("old", 2);
    auto c = open("");
    emit("new", 3);
    // Events come in order, so wrongly replayed old ones would stand before number 3 and be part
    // of this text.
    std::string got = c->read_until("\"seq\":3}\n\n");
    EXPECT_EQ(got.find("event: old"), std::string::npos) << got;
    EXPECT_NE(got.find("id: 3\nevent: new\ndata: {\"n\":3,\"type\":\"new\",\"seq\":3}\n\n"), std::string::npos) << got;
}

TEST_F(EventsTest, ResumePoints)
{
    for (int i = 1; i <= 10; i++)
        emit("e", i);
    struct Case {
        std::string query;
        std::string headers;
        uint64_t first;     // first id delivered (11: none of the old ones)
    };
    const Case cases[] = {
        {"?since=4", "", 5},
        {"", "Last-Event-ID: 6\r\n", 7},
        {"?since=8", "Last-Event-ID: 2\r\n", 9},   // the query wins
        {"?since=99", "", 11},                     // beyond the present: like a first connection
        {"?since=0", "", 11},
    };
    for (const Case &k : cases) {
        auto c = open(k.query, k.headers);
        // Every case adds one event to the ten, so n is 11 in the first case and 15 in the last. A
        // first of 11 therefore means "only the event just emitted" and is compared with n.
        uint64_t n = emit("e", 0);
        std::string got = c->read_until("\"seq\":" + std::to_string(n) + "}\n\n");
        std::vector<uint64_t> seen = ids(got);
        ASSERT_FALSE(seen.empty()) << k.query << k.headers;
        EXPECT_EQ(seen.front(), k.first == 11 ? n : k.first) << k.query << k.headers;
        EXPECT_EQ(seen.back(), n);
    }
}

TEST_F(EventsTest, OldResumeStartsAtOldestKept)
{
    for (int i = 1; i <= 2500; i++)
        emit("e", i);
    // Number 1 has long been dropped: of 2500 events the last 2000 are kept, so delivery starts at
    // 2500 - 2000 + 1 = 501.
    auto c = open("?since=1");
    std::string got = c->read_until("\"seq\":2500}\n\n", 5000);
    std::vector<uint64_t> seen = ids(got);
    ASSERT_EQ(seen.size(), 2000u);
    EXPECT_EQ(seen.front(), 501u);
    EXPECT_EQ(seen.back(), 2500u);
}

TEST_F(EventsTest, PendingPromptIsReplayedToNewcomers)
{
    emit("before", 1);
    uint64_t perm = emit("permission", 2);
    emit("after", 3);
    {
        std::lock_guard<std::mutex> lk(ui_->mutex);
        // Set by hand to look like a prompt that waits for its answer. A newcomer then starts at
        // the prompt, number 2, and also gets 3, but not the older 1.
        ui_->perm_pending = 1;
        ui_->prompt_event_seq = perm;
    }
    auto c = open("");
    std::string got = c->read_until("\"seq\":3}\n\n");
    std::vector<uint64_t> seen = ids(got);
    ASSERT_EQ(seen.size(), 2u) << got;
    EXPECT_EQ(seen[0], 2u);
}

TEST_F(EventsTest, QuietStreamPings)
{
    auto c = open("");
    // Taken after the greeting, when the stream may already have been quiet for a moment; the
    // lower bound of 700 ms leaves room for that.
    double t0 = rawc::now_ms();
    std::string got = c->read_until(": ping\n\n", 2500);
    EXPECT_NE(got.find(": ping\n\n"), std::string::npos);
    EXPECT_GT(rawc::now_ms() - t0, 700);
}

TEST_F(EventsTest, QuitEndsStreams)
{
    auto c = open("");
    {
        std::lock_guard<std::mutex> lk(ui_->mutex);
        ui_->quit = 1;
    }
    // Nothing notifies the condition variable here, so the stream has to notice quit by itself
    // within the 3 s. closed() then tells a real end from a deadline that passed.
    c->read_all(3000);
    EXPECT_TRUE(c->closed());
    std::lock_guard<std::mutex> lk(ui_->mutex);
    // Also shows that the stream has signed off by the time its connection is closed.
    EXPECT_EQ(webui_subscriber_count_locked(ui_), 0);
}

} // namespace
