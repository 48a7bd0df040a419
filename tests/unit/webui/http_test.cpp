/*
 * Starts a real HTTP server on a local port and checks its answers to raw requests, along with its
 * deadlines, connection limits and shutdown. A fixture test calls start() first, which sets the
 * port that the socket clients connect to. Handlers in the route table mostly echo what the server
 * parsed, so a test can read the parsing result from the reply. Blocking handlers run beside the
 * test and report through an atomic counter. TearDown stops the server before freeing it, and two
 * plain tests call the query and header helpers without a server.
 */
#include "webui/http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "raw_client.h"

namespace {

int h_echo(HttpConn *c, void *)
{
    HttpRequest *r = http_request(c);
    std::string s = std::string(r->method) + "|" + r->path + "|" + r->query + "|" +
                    (r->body ? std::string(r->body, r->body_len) : "<none>");
    http_send_text(c, 200, nullptr, s.c_str());
    return 1;
}

int h_stream(HttpConn *c, void *)
{
    http_chunked_begin(c, "text/event-stream");
    http_chunk_write(c, "a", 1);
    // A zero-length chunk marks the end of a chunked body, so this write must put nothing on the
    // wire or "bc" would be lost to the client.
    http_chunk_write(c, "", 0);
    http_chunk_write(c, "bc", 2);
    return 1;
}

// Neither handler answers, and the return value decides what the server sends instead: 0 leads to
// a 500, 1 to the 404 used for unknown paths.
int h_none0(HttpConn *, void *) { return 0; }
int h_none1(HttpConn *, void *) { return 1; }

// Counts handlers that have entered h_block. It is atomic because handlers raise it while the test
// thread polls it, and it never goes down, so a test that relies on it resets it first.
std::atomic<int> g_blocked{0};

// Holds its connection in the "being handled" state until the server begins to stop. Without the
// check on http_server_stopping, stopping the server would wait on this loop forever.
int h_block(HttpConn *c, void *)
{
    g_blocked++;
    while (!http_server_stopping(http_conn_server(c)))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    http_send_text(c, 200, nullptr, "late");
    return 1;
}

int h_fallback(HttpConn *c, void *)
{
    http_send_text(c, 200, nullptr, "fallback");
    return 1;
}

int h_header(HttpConn *c, void *)
{
    // The header is attached to the request object but comes out in the response head, as
    // ResponseHead shows.
    http_request_add_header(http_request(c), "X-Test", "yes");
    http_send_text(c, 200, nullptr, "h");
    return 1;
}

// Returns 0 to admit and -1 to refuse, which the client sees as a 401. A request without the
// header has a null pointer here, so that is tested before strcmp.
int auth_bearer(HttpRequest *r, void *)
{
    return r->authorization && strcmp(r->authorization, "Bearer ok") == 0 ? 0 : -1;
}

// The fifth field, when 1, puts the route behind the auth hook. The sixth is the route's body
// limit in bytes, so /small takes 16 and refuses 17. The catch-all path covers GET alone: an
// unknown GET path reaches h_fallback, while DELETE /only gets a 404.
const HttpRoute kRoutes[] = {
    {"*", "/echo", h_echo, nullptr, 0, 0},
    {"POST", "/small", h_echo, nullptr, 0, 16},
    {"POST", "/only", h_echo, nullptr, 0, 0},
    {"GET", "/stream", h_stream, nullptr, 0, 0},
    {"*", "/secret", h_echo, nullptr, 1, 0},
    {"GET", "/none0", h_none0, nullptr, 0, 0},
    {"GET", "/none1", h_none1, nullptr, 0, 0},
    {"GET", "/block", h_block, nullptr, 0, 0},
    {"GET", "/secret-block", h_block, nullptr, 1, 0},
    {"GET", "/header", h_header, nullptr, 0, 0},
    {"GET", "*", h_fallback, nullptr, 0, 0},
};

class HttpTest : public ::testing::Test {
  protected:
    // A zero argument does not mean a limit of zero, since a server started with all zeros still
    // serves requests. The function has to return void because the ASSERT macros leave it with a
    // plain return.
    void start(int max_conns = 0, int header_ms = 0, int body_ms = 0, int anon_ms = 0)
    {
        HttpServerConfig cfg{};
        // Port 0 lets the system pick a free port, which is read back once the server is running.
        cfg.port = 0;
        cfg.max_conns = max_conns;
        cfg.header_timeout_ms = header_ms;
        cfg.body_timeout_ms = body_ms;
        cfg.anon_timeout_ms = anon_ms;
        cfg.routes = kRoutes;
        cfg.route_count = (int)(sizeof kRoutes / sizeof kRoutes[0]);
        cfg.auth = auth_bearer;
        char err[256];
        server_ = http_server_start(&cfg, err, sizeof err);
        ASSERT_NE(server_, nullptr) << err;
        port_ = (int)http_server_port(server_);
        ASSERT_GT(port_, 0);
    }
    void TearDown() override
    {
        // The pointer is null when the start failed or when the test has already stopped and freed
        // the server itself.
        if (server_) {
            EXPECT_EQ(http_server_stop(server_), 0);
            http_server_free(server_);
        }
    }
    // One request on a fresh connection; the whole answer up to the close.
    std::string ask(const std::string &raw, int ms = 3000)
    {
        rawc::Client c(port_);
        EXPECT_TRUE(c.ok());
        c.send(raw);
        // Reading ends at the close or after ms, so a request that leaves the connection open
        // costs the whole wait.
        return c.read_all(ms);
    }
    // Polls until n connections idle on keep-alive: a response reaches the
    // client a moment before its connection counts as idle.
    bool idle(int n)
    {
        // Waits about two seconds at most, then compares once more, so a count that never arrives
        // comes back as false.
        for (int i = 0; i < 1000 && http_server_idle_count(server_) != n; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return http_server_idle_count(server_) == n;
    }
    HttpServer *server_ = nullptr;
    int port_ = 0;
};

TEST_F(HttpTest, RequestLinesAndTargets)
{
    start();
    struct Case {
        const char *line;
        int status;
        const char *body;   // expected body, or NULL when only the status matters
    };
    // Escapes in the path are decoded before it is checked and routed: %2e%2e is refused as "..",
    // and /%65cho reaches /echo. The query is passed on undecoded, so a=%41 stays as it is. An
    // absolute target loses its scheme and host, and is refused if no path remains.
    const Case cases[] = {
        {"GET /a%2e%2e/b HTTP/1.1", 400, "{\"error\":\"malformed request\"}"},
        {"GET /echo%zz HTTP/1.1", 200, "GET|/echo%zz||<none>"},     // falls back: path is not /echo
        {"GET /x%00 HTTP/1.1", 400, nullptr},
        {"GET http://example.test:8787/echo?x=1 HTTP/1.1", 200, "GET|/echo|x=1|<none>"},
        {"GET http://example.test:8787 HTTP/1.1", 400, nullptr},
        {"GET noslash HTTP/1.1", 400, nullptr},
        {"GET /%65cho?a=%41 HTTP/1.1", 200, "GET|/echo|a=%41|<none>"},
        {"GET", 400, nullptr},
        {"LONGMETHOD /echo HTTP/1.1", 400, nullptr},
        {"DELETE /only HTTP/1.1", 404, "{\"error\":\"not found\"}"},
        {"GET /none0 HTTP/1.1", 500, "{\"error\":\"handler sent no response\"}"},
        {"GET /none1 HTTP/1.1", 404, "{\"error\":\"not found\"}"},
    };
    for (const Case &k : cases) {
        std::string out = ask(std::string(k.line) + "\r\nHost: x\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(rawc::status_of(out), k.status) << k.line << "\n" << out;
        // The path keeps its literal %zz and so matches no named route. The catch-all handler
        // answers, and it sends a fixed word rather than an echo.
        bool plain_pct = std::string(k.line).find("%zz") != std::string::npos;
        if (plain_pct) {
            EXPECT_EQ(rawc::body_of(out), "fallback") << "an undecodable escape stays a plain %";
        } else if (k.body) {
            EXPECT_EQ(rawc::body_of(out), k.body) << k.line;
        }
    }
}

TEST_F(HttpTest, KeepAliveRules)
{
    start();
    struct Case {
        const char *version;
        const char *connection;
        bool stays_open;
    };
    // HTTP/1.1 stays open by default, while 1.0 and a request line without a version close. A
    // keep-alive token reverses that for 1.0, and close wins when both are given. Tokens match
    // whole and in either case, so "CLOSE" counts but "closed" does not.
    const Case cases[] = {
        {" HTTP/1.1", nullptr, true},
        {" HTTP/1.0", nullptr, false},
        {"", nullptr, false},
        {" HTTP/1.0", "keep-alive", true},
        {" HTTP/1.1", "keep-alive, close", false},
        {" HTTP/1.1", "Upgrade,  CLOSE", false},
        {" HTTP/1.1", "closed", true},
    };
    for (const Case &k : cases) {
        rawc::Client c(port_);
        std::string req = std::string("GET /echo") + k.version + "\r\nHost: x\r\n";
        if (k.connection)
            req += std::string("Connection: ") + k.connection + "\r\n";
        c.send(req + "\r\n");
        // An open connection gives no end to wait for, so 400 ms of reading is enough there. The
        // 3000 ms is only an upper bound for a close.
        std::string out = c.read_all(k.stays_open ? 400 : 3000);
        EXPECT_EQ(rawc::status_of(out), 200) << req;
        EXPECT_EQ(out.find(k.stays_open ? "Connection: keep-alive\r\n" : "Connection: close\r\n") != std::string::npos,
                  true)
            << req << out;
        EXPECT_EQ(c.closed(), !k.stays_open) << req;
    }
}

TEST_F(HttpTest, PipelinedRequestsAnsweredInOrder)
{
    start();
    rawc::Client c(port_);
    // All three requests go out in one send, and "abc" runs straight into the next GET. Only
    // Content-Length marks that border: reading one byte too many would turn the third method into
    // "ET". The last request asks for a close so that read_all can return early.
    c.send("GET /echo?n=1 HTTP/1.1\r\nHost: x\r\n\r\nPOST /echo?n=2 HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\n"
           "abcGET /echo?n=3 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string out = c.read_all();
    size_t a = out.find("GET|/echo|n=1|<none>");
    size_t b = out.find("POST|/echo|n=2|abc");
    size_t d = out.find("GET|/echo|n=3|<none>");
    ASSERT_NE(a, std::string::npos) << out;
    ASSERT_NE(b, std::string::npos) << out;
    ASSERT_NE(d, std::string::npos) << out;
    EXPECT_LT(a, b);
    EXPECT_LT(b, d);
    EXPECT_TRUE(c.closed());
}

TEST_F(HttpTest, PostWithoutLengthHasNoBodyAndCloses)
{
    start();
    rawc::Client c(port_);
    // Without a length the server cannot tell where a body would end, so it reports none and
    // closes rather than take later bytes for a new request.
    c.send("POST /echo HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string out = c.read_all();
    EXPECT_EQ(rawc::body_of(out), "POST|/echo||<none>");
    EXPECT_NE(out.find("Connection: close"), std::string::npos);
    EXPECT_TRUE(c.closed());
}

TEST_F(HttpTest, HeaderRules)
{
    start();
    struct Case {
        const char *headers;
        int status;
    };
    // Each request carries the three bytes "abc". Repeated lengths pass only when they agree, and
    // blanks after the number are dropped. A sign, a trailing letter or a value too large for 64
    // bits is refused, as are chunked request bodies and a line with no colon.
    const Case cases[] = {
        {"Transfer-Encoding: chunked\r\n", 400},
        {"Content-Length: 3\r\nContent-Length: 4\r\n", 400},
        {"Content-Length: 3\r\nContent-Length: 3\r\n", 200},
        {"Content-Length: 3 \t\r\n", 200},
        {"Content-Length: +3\r\n", 400},
        {"Content-Length: 3x\r\n", 400},
        {"Content-Length: 99999999999999999999999\r\n", 400},
        {"NoColonHere\r\n", 400},
    };
    for (const Case &k : cases) {
        std::string out = ask(std::string("POST /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n") + k.headers + "\r\nabc");
        EXPECT_EQ(rawc::status_of(out), k.status) << k.headers << out;
    }
    // A head larger than 32768 bytes in total is refused.
    std::string big = "GET /echo HTTP/1.1\r\n";
    // Each line is 4009 bytes, well below the limit for one line, so only the total can cause the
    // refusal. Nine are needed: with the 20-byte request line, eight give 32092 bytes, which still
    // fits.
    for (int i = 0; i < 9; i++)
        big += "X-Pad: " + std::string(4000, 'p') + "\r\n";
    EXPECT_EQ(rawc::status_of(ask(big + "\r\n")), 400);
    // One line over 8190 bytes overflows.
    EXPECT_EQ(rawc::status_of(ask("GET /echo?" + std::string(8200, 'q') + " HTTP/1.1\r\n\r\n")), 400);
}

TEST_F(HttpTest, BodyLimitsAndContinue)
{
    start();
    {
        rawc::Client c(port_);
        // The announced length is one byte over the route's limit. The refusal has to come in
        // place of the interim 100 answer, before the client sends any body.
        c.send("POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 17\r\nExpect: 100-continue\r\n\r\n");
        std::string out = c.read_all();
        EXPECT_EQ(rawc::status_of(out), 413) << out;
        EXPECT_EQ(out.find("100 Continue"), std::string::npos);
        EXPECT_NE(out.find("request body too large"), std::string::npos);
        EXPECT_TRUE(c.closed());
    }
    {
        rawc::Client c(port_);
        c.send("POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
        // The client holds its body back until the interim answer arrives. A server that waited
        // for the body first would leave both sides waiting.
        std::string interim = c.read_until("\r\n\r\n");
        EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
        c.send("wxyz");
        std::string out = c.read_until("wxyz");
        EXPECT_NE(out.find("POST|/small||wxyz"), std::string::npos) << out;
    }
}

TEST_F(HttpTest, AuthHook)
{
    start();
    EXPECT_EQ(rawc::status_of(ask("GET /secret HTTP/1.1\r\nConnection: close\r\n\r\n")), 401);
    EXPECT_EQ(rawc::status_of(ask("GET /secret HTTP/1.1\r\nAuthorization: Bearer ok\r\nConnection: close\r\n\r\n")),
              200);
    // Refused before the body is read: the connection closes even on keep-alive.
    rawc::Client c(port_);
    // The five body bytes are never read as a body. If the connection stayed open, "hello" would
    // be taken for the start of the next request.
    c.send("POST /secret HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello");
    std::string out = c.read_all();
    EXPECT_EQ(rawc::status_of(out), 401);
    EXPECT_TRUE(c.closed());
}

// A refused request whose body is still arriving: the server keeps reading
// for a while after its answer, so the client sees an orderly end instead of
// a reset that can throw the answer away.
TEST_F(HttpTest, RefusedBodyGetsLingeringClose)
{
    start();
    rawc::Client c(port_);
    // Only 65536 of the 4000000 announced bytes are sent, so the body is still far from complete
    // when the 413 arrives.
    c.send("POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 4000000\r\n\r\n" + std::string(65536, 'z'));
    std::string out = c.read_until("too large\"}", 3000);
    EXPECT_EQ(rawc::status_of(out), 413) << out;
    EXPECT_NE(out.find("{\"error\":\"request body too large\"}"), std::string::npos);
    std::string chunk(16384, 'z');
    bool sent = true;
    // Sends another 80 KiB over about 100 ms after the answer. If the server had closed its socket
    // at once, this data would draw a reset and a later send could fail.
    for (int i = 0; i < 5; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        sent = sent && c.send(chunk);
    }
    EXPECT_TRUE(sent);
    c.read_all(3000);
    EXPECT_TRUE(c.closed());
    EXPECT_FALSE(c.reset());
}

TEST_F(HttpTest, HeaderAndBodyDeadlines)
{
    // The head gets 300 ms and the body 600 ms. The time checks below allow far more than that, so
    // a slow machine does not fail them.
    start(0, 300, 600);
    {
        // Stalled before the request line ends: closed without an answer.
        rawc::Client c(port_);
        c.send("GET /ec");
        double t0 = rawc::now_ms();
        std::string out = c.read_all(3000);
        EXPECT_EQ(out, "");
        EXPECT_TRUE(c.closed());
        EXPECT_LT(rawc::now_ms() - t0, 2000);
    }
    {
        // Stalled inside the head: malformed.
        rawc::Client c(port_);
        c.send("GET /echo HTTP/1.1\r\nHost: x\r\n");
        EXPECT_EQ(rawc::status_of(c.read_all(3000)), 400);
    }
    {
        // A body trickling in, each piece within the receive time-out, still
        // ends at the body deadline.
        rawc::Client c(port_);
        c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n");
        double t0 = rawc::now_ms();
        bool closed = false;
        // Forty single bytes can never complete a body of 100, so only the deadline can end it.
        // The poll sets the pace at up to 100 ms a byte and also notices the close.
        for (int i = 0; i < 40 && !closed; i++) {
            if (!c.send("x"))
                break;
            pollfd p{c.fd(), POLLIN, 0};
            if (poll(&p, 1, 100) > 0) {
                char b[64];
                // Zero means an orderly end and a negative result an error such as a reset; both
                // count as closed. Received bytes are an answer, and the loop goes on to wait for
                // the close.
                closed = recv(c.fd(), b, sizeof b, 0) <= 0;
            }
        }
        EXPECT_TRUE(closed);
        EXPECT_LT(rawc::now_ms() - t0, 2500);
    }
}

TEST_F(HttpTest, ConnectionsNotYetAdmittedGetTheShortHeadDeadline)
{
    // The ordinary head deadline is 15 s and the one for connections not yet admitted is 300 ms,
    // so a close within 2 s can only come from the short one.
    start(0, 15000, 0, 300);
    {
        // Silent: closed at the short deadline, not the 15 s one.
        rawc::Client c(port_);
        double t0 = rawc::now_ms();
        EXPECT_EQ(c.read_all(5000), "");
        EXPECT_TRUE(c.closed());
        EXPECT_LT(rawc::now_ms() - t0, 2000);
    }
    {
        // Header lines trickling in: the deadline covers the whole head.
        rawc::Client c(port_);
        c.send("GET /echo HTTP/1.1\r\n");
        double t0 = rawc::now_ms();
        bool closed = false;
        std::string out;
        // A new header line arrives about every 100 ms. If each line restarted the deadline, the
        // connection would outlast all forty rounds.
        for (int i = 0; i < 40 && !closed; i++) {
            if (!c.send("X-Slow: 1\r\n"))
                break;
            out += c.read_all(100);
            closed = c.closed();
        }
        EXPECT_TRUE(closed);
        EXPECT_EQ(rawc::status_of(out), 400) << out;
        EXPECT_LT(rawc::now_ms() - t0, 2000);
    }
    {
        // A refused request does not admit the connection.
        rawc::Client c(port_);
        c.send("GET /secret HTTP/1.1\r\nAuthorization: Bearer wrong\r\n\r\n");
        EXPECT_EQ(rawc::status_of(c.read_until("}")), 401);
        double t0 = rawc::now_ms();
        c.read_all(5000);
        EXPECT_TRUE(c.closed());
        EXPECT_LT(rawc::now_ms() - t0, 2000);
    }
    {
        // Once admitted, the connection idles on the ordinary time-out.
        rawc::Client c(port_);
        c.send("GET /secret?n=1 HTTP/1.1\r\nAuthorization: Bearer ok\r\n\r\n");
        EXPECT_NE(c.read_until("<none>").find("n=1"), std::string::npos);
        // Waiting 800 ms goes well past the 300 ms deadline, so a connection still open shows that
        // the admission was remembered.
        c.read_all(800);
        EXPECT_FALSE(c.closed());
        c.send("GET /echo?n=2 HTTP/1.1\r\nConnection: close\r\n\r\n");
        EXPECT_NE(c.read_all().find("GET|/echo|n=2|<none>"), std::string::npos);
    }
}

TEST_F(HttpTest, StreamsAreChunkedOnlyForHttp11)
{
    start();
    std::string out11 = ask("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(out11.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << out11;
    // Each chunk is its size, a line break, the data and another line break: 1 for "a", 2 for
    // "bc". The empty write between them leaves no trace.
    EXPECT_EQ(rawc::body_of(out11), "1\r\na\r\n2\r\nbc\r\n");
    // The client asks for keep-alive and is refused it: with neither a length nor chunks, the
    // close is the only sign that the body has ended.
    std::string out10 = ask("GET /stream HTTP/1.0\r\nHost: x\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ(out10.find("Transfer-Encoding"), std::string::npos) << out10;
    EXPECT_EQ(out10.find("Content-Length"), std::string::npos) << out10;
    EXPECT_NE(out10.find("Connection: close\r\n"), std::string::npos);
    EXPECT_EQ(rawc::body_of(out10), "abc");
}

TEST_F(HttpTest, ResponseHead)
{
    start();
    std::string out = ask("GET /header HTTP/1.1\r\nConnection: close\r\n\r\n");
    // Compared byte for byte, so the order of the headers is fixed too. The handler passed a null
    // content type, which gives text/plain.
    EXPECT_EQ(out, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nCache-Control: no-store\r\n"
                   "Connection: close\r\nX-Test: yes\r\nContent-Length: 1\r\n\r\nh");
}

TEST_F(HttpTest, ConnectionCap)
{
    start(2);
    // Both slots in use by requests being handled: the third gets the 503.
    g_blocked = 0;
    auto blocked = [](int n) {
        for (int i = 0; i < 1000 && g_blocked < n; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return g_blocked >= n;
    };
    rawc::Client a(port_);
    a.send("GET /secret-block HTTP/1.1\r\nAuthorization: Bearer ok\r\n\r\n");
    // Waiting until the handler has been entered makes sure the slot is held by a request in
    // progress. A connection that was merely idle could be closed to make room, and no 503 would
    // follow.
    ASSERT_TRUE(blocked(1));
    rawc::Client b(port_);
    b.send("GET /secret-block HTTP/1.1\r\nAuthorization: Bearer ok\r\n\r\n");
    ASSERT_TRUE(blocked(2));
    rawc::Client c(port_);
    // The third client sends nothing: the refusal comes on connecting, not in reply to a request.
    std::string out = c.read_all();
    EXPECT_EQ(out, "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(out.size(), 74u);
}

TEST_F(HttpTest, IdleConnectionsGiveWayToNewcomers)
{
    start(2);
    rawc::Client a(port_);
    a.send("GET /secret?a HTTP/1.1\r\nAuthorization: Bearer ok\r\n\r\n");
    EXPECT_EQ(rawc::status_of(a.read_until("<none>")), 200);
    // Waiting for the first connection to become idle before opening the second settles which of
    // them has been idle longest.
    ASSERT_TRUE(idle(1));
    rawc::Client b(port_);
    b.send("GET /secret?b HTTP/1.1\r\nAuthorization: Bearer ok\r\n\r\n");
    EXPECT_EQ(rawc::status_of(b.read_until("<none>")), 200);
    ASSERT_TRUE(idle(2));
    // Both idle on keep-alive: a newcomer is served in the place of the
    // one idle longest.
    rawc::Client c(port_);
    c.send("GET /echo?c HTTP/1.1\r\n\r\n");
    EXPECT_NE(c.read_until("<none>").find("c|<none>"), std::string::npos);
    double t0 = rawc::now_ms();
    // The displaced client sees a plain close with no bytes, not an error response.
    EXPECT_EQ(a.read_all(5000), "");
    EXPECT_TRUE(a.closed());
    EXPECT_LT(rawc::now_ms() - t0, 2000);
    b.send("GET /echo?again HTTP/1.1\r\n\r\n");
    EXPECT_NE(b.read_until("<none>").find("again"), std::string::npos);
}

TEST_F(HttpTest, ConnectionsWithoutTheTokenGiveWayAmongThemselves)
{
    start(8);       // two of the eight for connections not yet admitted
    rawc::Client admitted(port_);
    admitted.send("GET /secret HTTP/1.1\r\nAuthorization: Bearer ok\r\n\r\n");
    EXPECT_EQ(rawc::status_of(admitted.read_until("<none>")), 200);
    rawc::Client fresh(port_);
    rawc::Client idle(port_);
    idle.send("GET /echo HTTP/1.1\r\n\r\n");
    EXPECT_EQ(rawc::status_of(idle.read_until("<none>")), 200);
    // The two idle ones are the admitted connection and the one named idle; the silent one does
    // not count. The local variable hides the fixture's method of the same name, hence this->.
    ASSERT_TRUE(this->idle(2));
    // The share is full: an idle one gives way before the silent one that
    // came earlier, and the admitted connection is not touched.
    rawc::Client third(port_);
    EXPECT_EQ(idle.read_all(2000), "");
    EXPECT_TRUE(idle.closed());
    EXPECT_EQ(fresh.read_all(200), "");
    EXPECT_FALSE(fresh.closed());
    // Then the one that has waited longest for its head.
    rawc::Client fourth(port_);
    // The share now holds two silent connections, fresh and third. Fresh came first, so it makes
    // room for the fourth, and third can still be served.
    EXPECT_EQ(fresh.read_all(2000), "");
    EXPECT_TRUE(fresh.closed());
    third.send("GET /echo?third HTTP/1.1\r\n\r\n");
    EXPECT_NE(third.read_until("<none>").find("third"), std::string::npos);
    admitted.send("GET /secret?still HTTP/1.1\r\nAuthorization: Bearer ok\r\n\r\n");
    EXPECT_NE(admitted.read_until("<none>").find("still"), std::string::npos);
}

TEST_F(HttpTest, StopEndsBlockedConnections)
{
    start();
    rawc::Client idle(port_);
    rawc::Client busy(port_);
    busy.send("GET /block HTTP/1.1\r\n\r\n");
    // Gives the request time to reach its handler, so the stop has to end both a silent connection
    // and a running handler.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    double t0 = rawc::now_ms();
    EXPECT_EQ(http_server_stop(server_), 0);
    EXPECT_LT(rawc::now_ms() - t0, 3000);
    http_server_free(server_);
    // Cleared so that TearDown does not stop and free the same server again.
    server_ = nullptr;
}

TEST(HttpQuery, Params)
{
    HttpRequest r{};
    strcpy(r.query, "a=1&name=x+y%2Fz&b&pct=100%&nul=ab%00cd&A=upper");
    char out[64];
    struct Case {
        const char *name;
        int rc;
        const char *value;
    };
    // Values are decoded: "+" becomes a space and %2F a slash, while a lone % stays. A decoded
    // zero byte ends the string, leaving "ab". A name without "=" is found with an empty value.
    // Names match whole and by case, so "nam" does not find "name", and "A" differs from "a".
    const Case cases[] = {
        {"a", 0, "1"},         {"name", 0, "x y/z"}, {"b", 0, ""},       {"pct", 0, "100%"},
        {"nul", 0, "ab"},      {"A", 0, "upper"},    {"absent", -1, ""}, {"nam", -1, ""},
    };
    for (const Case &k : cases) {
        // Cleared before each lookup so that a value left by the previous case cannot pass for
        // this one.
        out[0] = 0;
        EXPECT_EQ(http_query_param(&r, k.name, out, sizeof out), k.rc) << k.name;
        if (k.rc == 0) {
            EXPECT_STREQ(out, k.value) << k.name;
        }
    }
    // Four bytes hold three characters and the terminator, so "x y/z" is cut to "x y" and the call
    // still reports success.
    char tiny[4];
    EXPECT_EQ(http_query_param(&r, "name", tiny, sizeof tiny), 0);
    EXPECT_STREQ(tiny, "x y");
}

TEST(HttpHeaders, TokenTest)
{
    // Commas separate tokens, surrounding blanks and tabs are ignored, empty entries are skipped
    // and case does not matter. A token must match whole, so neither "closed" nor "x-close" passes
    // for "close".
    EXPECT_TRUE(http_header_has_token("keep-alive", "keep-alive"));
    EXPECT_TRUE(http_header_has_token(" ,Upgrade, Keep-Alive", "keep-alive"));
    EXPECT_TRUE(http_header_has_token("close\t", "close"));
    EXPECT_FALSE(http_header_has_token("closed", "close"));
    EXPECT_FALSE(http_header_has_token("x-close", "close"));
    EXPECT_FALSE(http_header_has_token("", "close"));
}

} // namespace

// A neighbour that keeps 64 connections without the token open, each
// renewed before the short head deadline, must not keep the token's holder
// out.
TEST_F(HttpTest, AnonymousNeighbourCannotHoldTheSlots)
{
    const int anon_ms = 400;
    start(0, 15000, 0, anon_ms);
    std::atomic<bool> stop{false};
    std::vector<std::thread> neighbours;
    for (int i = 0; i < 64; i++) {
        // The index is captured by value because the loop changes it while the threads run.
        // Everything else is captured by reference, so the threads must be joined before the test
        // returns.
        neighbours.emplace_back([&, i] {
            while (!stop) {
                rawc::Client c(port_);
                // The head is never finished, so these connections are never admitted.
                c.send("GET / HTTP/1.1\r\n");
                // Renewed at a spread of times under the deadline.
                double until = rawc::now_ms() + anon_ms * 5 / 6 - (i % 8) * 10;
                // With 400 ms as the deadline, each connection is held for 333 ms less 0 to 70 ms,
                // depending on the thread. Clients therefore reconnect at different moments, and
                // each does so before the server would close it.
                while (!stop && rawc::now_ms() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }
    // Every slot taken before the first authorised request.
    std::this_thread::sleep_for(std::chrono::milliseconds(anon_ms));
    int served = 0;
    for (int i = 0; i < 20; i++) {
        rawc::Client c(port_);
        c.send("GET /secret?n=" + std::to_string(i) + " HTTP/1.1\r\nAuthorization: Bearer ok\r\nConnection: close\r\n\r\n");
        // A connection left waiting counts as a miss after 400 ms, so the loop cannot hang.
        std::string out = c.read_all(anon_ms);
        // The echoed number must match as well as the status, which ties the answer to this very
        // request.
        if (rawc::status_of(out) == 200 && out.find("n=" + std::to_string(i)) != std::string::npos)
            served++;
    }
    stop = true;
    for (auto &t : neighbours)
        t.join();
    // One miss in twenty is tolerated, as the crowd keeps reconnecting during the measurement.
    EXPECT_GE(served, 19);
}
