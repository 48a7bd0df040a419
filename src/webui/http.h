// A small HTTP/1.1 server: one accept thread, one detached thread per
// connection (at most max_conns at a time; an idle one gives way to a
// newcomer), persistent connections, a fixed
// route table with per-route body limits and an access hook, whole responses
// with a length, and streamed responses for the event stream.
#pragma once
#include <cstddef>
#include <cstdint>

struct HttpConn;
struct HttpServer;

constexpr size_t HTTP_RECV_BUF = 8192;
constexpr size_t HTTP_HEADER_POOL = 32768;
constexpr size_t HTTP_LINE_MAX = 8190;
constexpr size_t HTTP_EXTRA_HEADERS = 1536;

// The request as handlers and the access hook see it; reset for every request.
struct HttpRequest {
    char method[8];
    char path[1024];            // percent-decoded
    char query[1024];           // raw text after "?"
    char *body;                 // NUL-terminated, owned by the connection; NULL without a body
    uint64_t body_len;
    // Header values in the connection's pool, or NULL when absent.
    const char *authorization;
    const char *cookie;
    const char *origin;
    const char *host;
    const char *content_type;
    const char *user_agent;
    const char *last_event_id;
    int32_t keep_alive;         // the connection stays open after this response
    int32_t http11;             // the client speaks HTTP/1.1 or later (chunked streams)
    // Extra header lines ("Name: value\r\n") the response head carries.
    char extra_headers[HTTP_EXTRA_HEADERS];
    uint64_t extra_len;
};

typedef int (*HttpHandler)(HttpConn *conn, void *user);

struct HttpRoute {
    const char *method;         // exact, or "*"
    const char *path;           // exact decoded path, or "*" for a fallback
    HttpHandler handler;
    void *user;
    uint32_t requires_auth;
    uint64_t max_body;          // 0: the server's limit
};

struct HttpServerConfig {
    const char *host;           // NULL or "": 127.0.0.1
    uint32_t port;              // 0: any free port
    uint64_t max_body;          // 0: 1048576
    int32_t max_conns;          // 0: 32
    int32_t header_timeout_ms;  // 0: 15000
    int32_t idle_timeout_ms;    // 0: 60000
    int32_t body_timeout_ms;    // the whole body; 0: 120000
    // The whole head of a request on a connection that the access hook has
    // not yet admitted once (with an access hook only); 0: 3000.
    int32_t anon_timeout_ms;
    // Connections that have not been admitted yet (with an access hook only);
    // a newcomer over this closes the one of them that has waited longest for
    // a head. 0: a quarter of max_conns.
    int32_t anon_max_conns;
    const HttpRoute *routes;
    int32_t route_count;
    int (*auth)(HttpRequest *req, void *user);   // 0 admits; may be NULL
    void *auth_user;
};

HttpServer *http_server_start(const HttpServerConfig *config, char *err, size_t errcap);
uint32_t http_server_port(const HttpServer *server);
int http_server_stopping(HttpServer *server);
// The connections idle on keep-alive between two requests.
int http_server_idle_count(HttpServer *server);
// Stops accepting, shuts every open connection down and waits up to 30 s;
// the number of connections still open.
int http_server_stop(HttpServer *server);
// Frees the server once no connection is left; otherwise does nothing.
void http_server_free(HttpServer *server);

HttpRequest *http_request(HttpConn *conn);
HttpServer *http_conn_server(HttpConn *conn);
// The peer's address as text ("" when unknown); valid while the connection lives.
const char *http_conn_peer(const HttpConn *conn);
// Shuts the connection's socket down from another thread: its blocked
// receives and sends return at once and it closes after its handler.
void http_conn_shutdown(HttpConn *conn);
// 0 and the decoded value when the query holds name, else -1.
int http_query_param(const HttpRequest *req, const char *name, char *out, size_t cap);
// 1 when the comma-separated header value holds token (any case).
int http_header_has_token(const char *value, const char *token);
// Adds "name: value" to the response head; -1 when it does not fit or holds a line break.
int http_request_add_header(HttpRequest *req, const char *name, const char *value);

// Whole responses; -1 (nothing sent) for NULL or a response already started.
int http_send_bytes(HttpConn *conn, int status, const char *content_type, const void *data, size_t len);
int http_send_text(HttpConn *conn, int status, const char *content_type, const char *text);
int http_send_json(HttpConn *conn, int status, const char *json);
int http_send_error(HttpConn *conn, int status, const char *message);
// A streamed 200 response: chunked for HTTP/1.1 clients, a plain body that
// ends with the connection for older ones.
int http_chunked_begin(HttpConn *conn, const char *content_type);
int http_chunk_write(HttpConn *conn, const void *data, size_t len);

// "OK", "Not Found", ...; "Error" for statuses without a text.
const char *http_status_text(int status);
