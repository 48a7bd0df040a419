// Raw bytes sent to a running HTTP server as one connection's input; the
// query-parameter decoder gets the same bytes as a query.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "webui/http.h"

namespace {

// Sends the request body back, or an empty reply when there is no body, so the null pointer and
// its length are never used together.
int h_echo(HttpConn *c, void *)
{
    HttpRequest *r = http_request(c);
    char v[64];
    http_query_param(r, "a", v, sizeof v);
    http_send_bytes(c, 200, "text/plain", r->body ? r->body : "", r->body ? (size_t)r->body_len : 0);
    return 1;
}

int h_stream(HttpConn *c, void *)
{
    http_chunked_begin(c, "text/event-stream");
    http_chunk_write(c, "x", 1);
    return 1;
}

int h_none(HttpConn *, void *) { return 0; }

// Looks only at whether an authorization value is present: any value gives 0, none gives -1.
int auth(HttpRequest *r, void *) { return r->authorization ? 0 : -1; }

const HttpRoute kRoutes[] = {
    {"*", "/echo", h_echo, nullptr, 0, 64},
    {"GET", "/stream", h_stream, nullptr, 0, 0},
    {"POST", "/secret", h_echo, nullptr, 1, 0},
    {"GET", "*", h_none, nullptr, 0, 0},
};

int server_port()
{
    // The lambda runs once, on the first input, and later inputs share that server. A failed start
    // is remembered as port 0, so those runs end after the query decoder.
    static int port = [] {
        HttpServerConfig cfg{};
        cfg.header_timeout_ms = 200;
        cfg.idle_timeout_ms = 200;
        cfg.body_timeout_ms = 300;
        cfg.routes = kRoutes;
        cfg.route_count = 4;
        cfg.auth = auth;
        char err[256];
        HttpServer *s = http_server_start(&cfg, err, sizeof err);
        return s ? (int)http_server_port(s) : 0;
    }();
    return port;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    HttpRequest r{};
    // Keeps one byte for the NUL: an input of sizeof r.query bytes or more is cut to sizeof
    // r.query - 1.
    size_t q = size < sizeof r.query - 1 ? size : sizeof r.query - 1;
    memcpy(r.query, data, q);
    r.query[q] = 0;
    char out[64];
    http_query_param(&r, "a", out, sizeof out);

    int port = server_port();
    if (!port)
        return 0;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (sockaddr *)&a, sizeof a) == 0) {
        size_t off = 0;
        while (off < size) {
            // A send may take only part of the input, so the loop moves on by n. MSG_NOSIGNAL
            // turns a connection the server has already closed into an error instead of a fatal
            // SIGPIPE.
            ssize_t n = send(fd, data + off, size - off, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            off += (size_t)n;
        }
        // Closes only the sending side: the server sees the end of the input while its reply can
        // still be read.
        shutdown(fd, SHUT_WR);
        char buf[4096];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            // Replies are read and dropped until the server closes, an error occurs or two seconds
            // pass without data.
            if (poll(&p, 1, 2000) <= 0 || recv(fd, buf, sizeof buf, 0) <= 0)
                break;
        }
    }
    close(fd);
    return 0;
}
