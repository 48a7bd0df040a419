/*
 * Runs a small HTTP/1.x server with one accept thread and a detached thread per connection. The
 * accept loop takes a socket on only after a slot was found or freed for it. The connection thread
 * then repeats one cycle: wait for a head, parse it, find the route, check access, read the body,
 * call the handler. Handlers answer through the send functions, and the first answer to start
 * blocks later ones for that request. The server mutex guards the connection list, the thread
 * count, the stop flag and the eviction state. Shutdown needs http_server_stop first and
 * http_server_free after it.
 */
#include "webui/http.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "foundation/fixed_text.h"
#include "foundation/strbuf.h"
#include "foundation/text.h"
#include "foundation/thread.h"
#include "webui/net.h"

// Allocated with calloc, so each member must be valid as zero bytes and need no constructor. Once
// its thread has started, that thread alone closes the socket and frees the struct.
struct HttpConn {
    HttpServer *server;
    int sock;
    HttpRequest req;
    // The bytes from rpos up to rlen are received but not yet consumed. They survive from one
    // request to the next, so a request sent early by the client is not lost.
    char rbuf[HTTP_RECV_BUF];
    size_t rlen;
    size_t rpos;
    // Backing store for the header values that req points to; every parse starts it over.
    char pool[HTTP_HEADER_POOL];
    size_t pool_used;
    // Set before the head goes out, so an answer that failed halfway also counts and no second one
    // can follow it.
    int32_t response_sent;
    int32_t chunked;
    int32_t raw_stream;     // a stream to an HTTP/1.0 client: no chunk framing
    int32_t broken;
    int32_t linger;         // unread request bytes may remain: close gently
    int32_t admitted;       // the access hook admitted a request on it (set under the server mutex)
    // Under the server mutex: what the connection waits for (CONN_BUSY while
    // a request is handled), since when, and whether a newcomer took its slot.
    int32_t waiting;
    // Milliseconds from plat_now_ms; it moves only when the waiting state changes.
    double wait_since;
    int32_t evicted;
    char peer[64];
    // Zero until the first head is parsed, which selects the header timeout instead of the idle
    // timeout.
    uint64_t requests;
    int32_t expect_continue;
    // What the head asked for, kept aside while keep_alive is forced to 0 until the body has been
    // read.
    int32_t keep_alive_parsed;
    HttpConn *prev;
    HttpConn *next;
};

// Created with new, unlike HttpConn, because the thread, mutex and condition variable need their
// constructors. After start, config.host and config.routes point to the server's own copies.
struct HttpServer {
    int listener = NET_INVALID;
    uint32_t port = 0;
    std::thread accept_thread;
    int32_t started = 0;
    std::mutex mutex;
    // Notified when a connection ends and when stopping begins. The stop call waits on it for
    // active to reach 0, and the accept loop uses it as a pause that can be cut short.
    std::condition_variable cond;
    int32_t stopping = 0;
    // Counts connection threads, including those already unlinked from conns but still closing.
    // This count, not the list, therefore tells when the server may be freed.
    int32_t active = 0;
    HttpConn *conns = nullptr;
    HttpServerConfig config{};
    char host[256] = {0};
    HttpRoute *routes = nullptr;
    int32_t route_count = 0;
};

namespace {

// A connection is FRESH until its first request and IDLE between later ones. Both may be evicted,
// a BUSY one may not.
enum ConnWait { CONN_BUSY = 0, CONN_FRESH = 1, CONN_IDLE = 2 };

constexpr const char BUSY_ANSWER[] =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr const char CONTINUE_ANSWER[] = "HTTP/1.1 100 Continue\r\n\r\n";

// Despite the name the whole header name must match: a 7-character "Content" does not match
// "Content-Length", because the lengths are compared first.
bool ieq_prefix(const char *s, size_t n, const char *name)
{
    size_t k = strlen(name);
    if (n != k)
        return false;
    return strncasecmp(s, name, k) == 0;
}

// Line results below 0.
constexpr long LINE_OVERFLOW = -1;
constexpr long LINE_TIMEOUT = -2;
constexpr long LINE_CLOSED = -3;

// One line up to LF (a CR before it dropped) into out (HTTP_LINE_MAX + 1 bytes).
long http_read_line(HttpConn *c, char *out, double deadline)
{
    // The deadline is absolute and shared by all rounds, so a peer that sends one byte at a time
    // cannot extend it.
    for (;;) {
        char *start = c->rbuf + c->rpos;
        size_t avail = c->rlen - c->rpos;
        char *nl = (char *)memchr(start, '\n', avail);
        if (nl) {
            size_t n = (size_t)(nl - start);
            c->rpos += n + 1;
            // The n > 0 test keeps an empty line from reading the byte before start.
            if (n > 0 && start[n - 1] == '\r')
                n--;
            if (n > HTTP_LINE_MAX)
                return LINE_OVERFLOW;
            memcpy(out, start, n);
            out[n] = 0;
            return (long)n;
        }
        // The one extra byte allows for a CR at the end of a full-length line whose LF has not
        // arrived yet.
        if (avail > HTTP_LINE_MAX + 1)
            return LINE_OVERFLOW;
        // Unread bytes move to the front so that the receive below can use all the space behind
        // them.
        if (c->rpos > 0) {
            memmove(c->rbuf, start, avail);
            c->rlen = avail;
            c->rpos = 0;
        }
        if (c->rlen >= sizeof c->rbuf)
            return LINE_OVERFLOW;
        double left = deadline - plat_now_ms();
        if (left <= 0)
            return LINE_TIMEOUT;
        // The cast drops fractions, so the added 1 turns a remaining 0.4 ms into a wait of 1 ms
        // instead of none.
        long r = net_recv(c->sock, c->rbuf + c->rlen, sizeof c->rbuf - c->rlen, (int32_t)left + 1);
        if (r > 0)
            c->rlen += (size_t)r;
        else if (r == -2)
            return LINE_TIMEOUT;
        else
            return LINE_CLOSED;
    }
}

// Copies a value out of the line buffer, which the next header overwrites. The head is capped at
// the pool's size counting whole lines plus 2 bytes each, so the values with their terminators
// fit.
const char *pool_add(HttpConn *c, const char *v)
{
    size_t n = strlen(v) + 1;
    if (c->pool_used + n > sizeof c->pool)
        return nullptr;
    char *p = c->pool + c->pool_used;
    memcpy(p, v, n);
    c->pool_used += n;
    return p;
}

// Percent-decodes src[0..n) into dst (cap bytes); -1 for %00.
int decode_path(const char *src, size_t n, char *dst, size_t cap)
{
    // A malformed or cut-off escape such as "%4" stays as literal text, while "%20" becomes 2 * 16
    // + 0 = 32, a space. Output beyond cap - 1 bytes is dropped silently, and cap must be at least
    // 1.
    size_t o = 0;
    for (size_t i = 0; i < n; i++) {
        char ch = src[i];
        if (ch == '%' && i + 2 < n && text_hex_digit(src[i + 1]) >= 0 && text_hex_digit(src[i + 2]) >= 0) {
            int v = text_hex_digit(src[i + 1]) * 16 + text_hex_digit(src[i + 2]);
            if (v == 0)
                return -1;
            ch = (char)v;
            i += 2;
        }
        if (o + 1 < cap)
            dst[o++] = ch;
    }
    dst[o] = 0;
    return 0;
}

// PARSE_MALFORMED is answered with 400. PARSE_END means the peer closed or stayed silent before a
// full request line, and the connection ends without an answer.
enum ParseResult { PARSE_OK = 0, PARSE_MALFORMED = 1, PARSE_END = 2 };

// Parses the request line and the headers; *body_len gets the announced length.
ParseResult parse_request(HttpConn *c, uint64_t *body_len)
{
    HttpRequest *r = &c->req;
    memset(r, 0, sizeof *r);
    c->pool_used = 0;
    c->expect_continue = 0;
    *body_len = 0;
    const HttpServerConfig &cfg = c->server->config;
    char line[HTTP_LINE_MAX + 2];
    // Until a request is admitted, the whole head has the short deadline, so
    // that connections without the token cannot hold the slots.
    bool anon = cfg.auth && !c->admitted;
    // With the default settings a new connection gets 15000 ms and a reused one 60000 ms, but
    // either gets 3000 ms while an access hook is set and has not admitted it.
    int32_t wait_ms = c->requests == 0 ? cfg.header_timeout_ms : cfg.idle_timeout_ms;
    if (anon && cfg.anon_timeout_ms < wait_ms)
        wait_ms = cfg.anon_timeout_ms;
    double deadline = plat_now_ms() + wait_ms;
    long n = http_read_line(c, line, deadline);
    if (n == LINE_OVERFLOW)
        return PARSE_MALFORMED;
    if (n < 0)
        return PARSE_END;

    char *sp = strchr(line, ' ');
    if (!sp)
        return PARSE_MALFORMED;
    size_t mlen = (size_t)(sp - line);
    if (mlen < 1 || mlen > 7)
        return PARSE_MALFORMED;
    memcpy(r->method, line, mlen);
    r->method[mlen] = 0;
    char *target = sp + 1;
    char *sp2 = strchr(target, ' ');
    // A request line without a version is treated as HTTP/1.0, so it gets neither keep-alive by
    // default nor chunk framing.
    const char *version = "HTTP/1.0";
    if (sp2) {
        *sp2 = 0;
        version = sp2 + 1;
    }
    // "HTTP/1.1" turns persistence on and "HTTP/1.0" leaves it off. A Connection header may still
    // change keep_alive, whereas http11 depends on the version alone.
    r->keep_alive = strncmp(version, "HTTP/1.", 7) == 0 && version[7] >= '1' && version[7] <= '9';
    r->http11 = r->keep_alive;

    if (target[0] != '/') {
        char *scheme = strstr(target, "://");
        if (!scheme)
            return PARSE_MALFORMED;
        char *host = scheme + 3;
        char *slash = strchr(host, '/');
        if (!slash || slash == host)
            return PARSE_MALFORMED;
        target = slash;
    }
    // Longer targets are cut at 1023 bytes, not refused. For "/a?x=1" tlen is 6, plen 2 and the
    // query 3 bytes long.
    size_t tlen = strlen(target);
    if (tlen > 1023)
        tlen = 1023;
    char *q = (char *)memchr(target, '?', tlen);
    size_t plen = q ? (size_t)(q - target) : tlen;
    if (q) {
        size_t qlen = tlen - plen - 1;
        memcpy(r->query, q + 1, qlen);
        r->query[qlen] = 0;
    }
    // Only the path is decoded here. The query stays encoded, since decoding it now would confuse
    // an escaped '&' or '=' with a separator.
    if (decode_path(target, plen, r->path, sizeof r->path) != 0)
        return PARSE_MALFORMED;
    // Runs on the decoded path, so "%2e%2e" is caught like "..". It also refuses names that merely
    // contain two dots, such as "/a..b".
    if (!r->path[0] || strstr(r->path, ".."))
        return PARSE_MALFORMED;

    // An admitted connection gets a new header timeout once its request line is in, as the idle
    // wait is over. For the others the deadline may only move earlier.
    double head_deadline = plat_now_ms() + cfg.header_timeout_ms;
    if (!anon || head_deadline < deadline)
        deadline = head_deadline;
    size_t total = 0;
    int have_length = 0;
    uint64_t length = 0;
    for (;;) {
        n = http_read_line(c, line, deadline);
        // After the request line, a timeout or close counts as malformed too, so a half-sent head
        // is answered with 400.
        if (n < 0)
            return PARSE_MALFORMED;
        // The 2 stands for the line ending, so that many tiny header lines also use up the limit.
        total += (size_t)n + 2;
        if (total > HTTP_HEADER_POOL)
            return PARSE_MALFORMED;
        if (n == 0)
            break;
        char *colon = strchr(line, ':');
        if (!colon)
            return PARSE_MALFORMED;
        size_t nlen = (size_t)(colon - line);
        char *v = colon + 1;
        while (*v == ' ' || *v == '\t')
            v++;
        if (ieq_prefix(line, nlen, "Content-Length")) {
            if (*v < '0' || *v > '9')
                return PARSE_MALFORMED;
            uint64_t val = 0;
            const char *p = v;
            while (*p >= '0' && *p <= '9') {
                uint64_t d = (uint64_t)(*p - '0');
                // Tests before multiplying, so val cannot wrap. With val 1844674407370955161 a
                // further digit 5 gives exactly UINT64_MAX and passes, while a 6 is refused.
                if (val > (UINT64_MAX - d) / 10)
                    return PARSE_MALFORMED;
                val = val * 10 + d;
                p++;
            }
            while (*p == ' ' || *p == '\t')
                p++;
            if (*p)
                return PARSE_MALFORMED;
            // Repeated equal lengths are accepted. Differing ones leave the end of the body
            // ambiguous, and with it the start of the next request.
            if (have_length && val != length)
                return PARSE_MALFORMED;
            have_length = 1;
            length = val;
        } else if (ieq_prefix(line, nlen, "Transfer-Encoding")) {
            // Nothing here decodes a chunked request body, so its end could not be found.
            return PARSE_MALFORMED;
        } else if (ieq_prefix(line, nlen, "Connection")) {
            // When one header names both tokens, close wins.
            if (http_header_has_token(v, "close"))
                r->keep_alive = 0;
            else if (http_header_has_token(v, "keep-alive"))
                r->keep_alive = 1;
        } else if (ieq_prefix(line, nlen, "Expect")) {
            c->expect_continue = http_header_has_token(v, "100-continue");
        } else {
            const struct {
                const char *name;
                const char **slot;
            } kept[] = {{"Authorization", &r->authorization}, {"Cookie", &r->cookie},
                        {"Origin", &r->origin},               {"Host", &r->host},
                        {"Content-Type", &r->content_type},   {"User-Agent", &r->user_agent},
                        {"Last-Event-ID", &r->last_event_id}};
            // A repeated header overwrites its slot, so the last value counts. Headers outside the
            // table are ignored.
            const char **slot = nullptr;
            for (const auto &k : kept)
                if (ieq_prefix(line, nlen, k.name))
                    slot = k.slot;
            if (slot)
                *slot = pool_add(c, v);
        }
    }
    if (have_length) {
        *body_len = length;
    } else if (strcmp(r->method, "POST") == 0) {
        // A POST without a length is handled as having no body. The connection closes afterwards,
        // because any bytes that do follow would be read as a new request.
        r->keep_alive = 0;
    }
    return PARSE_OK;
}

// Sends what sb holds once rc (its building) is 0, frees it; a failure marks
// the connection broken.
int send_built(HttpConn *c, StrBuf *sb, int rc)
{
    if (rc == 0)
        rc = net_send_all(c->sock, sb->data, sb->len, 0);
    sb_free(sb);
    if (rc != 0)
        c->broken = 1;
    return rc;
}

// chunked selects the framing: 0 announces len, 1 announces chunks, and 2 announces neither, so
// the body lasts until the connection closes. The Connection header comes from keep_alive as it is
// now, so callers must settle that before sending.
int send_head(HttpConn *c, int status, const char *ctype, size_t len, int chunked)
{
    StrBuf sb{};
    sb_appendf(&sb, "HTTP/1.1 %d %s\r\nContent-Type: %s\r\n", status, http_status_text(status),
               ctype ? ctype : "text/plain");
    sb_append_str(&sb, "Cache-Control: no-store\r\n");
    sb_append_str(&sb, c->req.keep_alive ? "Connection: keep-alive\r\n" : "Connection: close\r\n");
    if (c->req.extra_len)
        sb_append(&sb, c->req.extra_headers, c->req.extra_len);
    if (chunked == 1)
        sb_append_str(&sb, "Transfer-Encoding: chunked\r\n");
    else if (chunked == 0)
        sb_appendf(&sb, "Content-Length: %zu\r\n", len);
    return send_built(c, &sb, sb_append_str(&sb, "\r\n"));
}

// Exact paths are tried first, so a "*" path row cannot hide them wherever it stands in the table.
// Among exact rows the first match wins. A known path with the wrong method falls through to the
// "*" rows or to null, which becomes a 404 and not a 405.
const HttpRoute *find_route(HttpServer *s, const HttpRequest *r)
{
    for (int i = 0; i < s->route_count; i++) {
        const HttpRoute *rt = &s->routes[i];
        if (!rt->method || !rt->path)
            continue;
        if ((strcmp(rt->method, "*") == 0 || strcmp(rt->method, r->method) == 0) && strcmp(rt->path, "*") != 0 &&
            strcmp(rt->path, r->path) == 0)
            return rt;
    }
    // Each match overwrites the previous one, so the last matching "*" row is taken.
    const HttpRoute *fallback = nullptr;
    for (int i = 0; i < s->route_count; i++) {
        const HttpRoute *rt = &s->routes[i];
        if (!rt->method || !rt->path)
            continue;
        if ((strcmp(rt->method, "*") == 0 || strcmp(rt->method, r->method) == 0) && strcmp(rt->path, "*") == 0)
            fallback = rt;
    }
    return fallback;
}

// Reads the announced body into a fresh buffer; -1 when it cannot.
int read_body(HttpConn *c, uint64_t len)
{
    // The caller has already compared len with the route's limit, which bounds this allocation.
    // The extra byte holds a terminator so that handlers can treat the body as a string.
    char *buf = (char *)malloc((size_t)len + 1);
    if (!buf)
        return -1;
    // Part of the body may have arrived with the head. With 100 unread bytes and a length of 60,
    // 60 are copied and 40 stay for the next request.
    size_t have = c->rlen - c->rpos;
    if (have > len)
        have = (size_t)len;
    memcpy(buf, c->rbuf + c->rpos, have);
    c->rpos += have;
    if (c->rpos == c->rlen)
        c->rpos = c->rlen = 0;
    uint64_t got = have;
    double deadline = plat_now_ms() + c->server->config.body_timeout_ms;
    while (got < len) {
        // Two limits apply: the whole body has body_timeout_ms, and a single receive waits no
        // longer than header_timeout_ms. With the defaults of 120000 and 15000, a peer silent for
        // 15 s is dropped even if most of the total remains.
        double left = deadline - plat_now_ms();
        if (left <= 0) {
            free(buf);
            return -1;
        }
        int32_t wait = (int32_t)(left < c->server->config.header_timeout_ms ? left : c->server->config.header_timeout_ms);
        uint64_t want = len - got;
        if (want > HTTP_RECV_BUF)
            want = HTTP_RECV_BUF;
        long r = net_recv(c->sock, buf + got, (size_t)want, wait + 1);
        if (r <= 0) {
            free(buf);
            return -1;
        }
        got += (uint64_t)r;
    }
    buf[len] = 0;
    // The request owns the buffer from here, and conn_thread frees it after the handler returns.
    c->req.body = buf;
    c->req.body_len = len;
    return 0;
}

// For answers given while request bytes may still be unread. keep_alive is cleared before sending
// so that the head announces the close.
void refuse(HttpConn *c, int status, const char *message)
{
    c->req.keep_alive = 0;
    c->linger = 1;
    http_send_error(c, status, message);
}

// 0 when the route needs no access check or the hook admits the request.
int check_access(HttpServer *s, HttpConn *c, const HttpRoute *rt)
{
    if (!rt->requires_auth || !s->config.auth)
        return 0;
    if (s->config.auth(&c->req, s->config.auth_user) != 0)
        return -1;
    // The flag affects only deadlines and slot sharing. It is no pass for later requests, which go
    // through the hook again. The lock is for make_room_locked, which reads the flag from the
    // accept thread.
    if (!c->admitted) {
        std::lock_guard<std::mutex> lk(s->mutex);
        c->admitted = 1;
    }
    return 0;
}

// The connection waits for the head of a request from now on; false when a
// newcomer has already taken its slot.
bool conn_wait(HttpServer *s, HttpConn *c, ConnWait what)
{
    std::lock_guard<std::mutex> lk(s->mutex);
    // A repeated call with the same state keeps the older time, so a fresh connection's wait
    // counts from its accept.
    if (c->waiting != what)
        c->wait_since = plat_now_ms();
    c->waiting = what;
    return !c->evicted;
}

bool conn_evicted(HttpServer *s, HttpConn *c)
{
    std::lock_guard<std::mutex> lk(s->mutex);
    return c->evicted != 0;
}

// The connection that has waited longest for a head among those that match.
template <class Match> HttpConn *oldest_waiting_locked(HttpServer *s, Match match)
{
    HttpConn *best = nullptr;
    for (HttpConn *c = s->conns; c; c = c->next)
        if (!c->evicted && c->waiting != CONN_BUSY && match(c) && (!best || c->wait_since < best->wait_since))
            best = c;
    return best;
}

// Only marks the connection and wakes its thread, which does the closing and freeing itself. The
// slot counts as free at once, so active can exceed max_conns for a moment.
void evict_locked(HttpConn *c)
{
    c->evicted = 1;
    net_shutdown(c->sock);
}

// Frees a slot for a new connection, when one is needed, from a connection
// that only waits: connections without the token give way among themselves
// once they hold their share, so that they can never fill the server, and an
// idle keep-alive connection gives way when every slot is taken (its client
// opens another when it needs one). False when every slot is in use.
bool make_room_locked(HttpServer *s)
{
    // With the defaults of 32 slots and a share of 8, a newcomer arriving while 8 unadmitted
    // connections are held evicts one of them, even if other slots are free. If all 8 are busy,
    // none is evicted and only the total decides.
    const HttpServerConfig &cfg = s->config;
    int held = 0, anon = 0;
    for (HttpConn *c = s->conns; c; c = c->next) {
        if (c->evicted)
            continue;
        held++;
        if (cfg.auth && !c->admitted)
            anon++;
    }
    if (cfg.auth && anon >= cfg.anon_max_conns) {
        auto is_anon = [](HttpConn *c) { return !c->admitted; };
        // Idle connections go first because they have had an answer already, while a fresh one may
        // be about to send its first request.
        HttpConn *v = oldest_waiting_locked(s, [&](HttpConn *c) { return is_anon(c) && c->waiting == CONN_IDLE; });
        if (!v)
            v = oldest_waiting_locked(s, is_anon);
        if (v) {
            evict_locked(v);
            held--;
        }
    }
    if (held < cfg.max_conns)
        return true;
    // Fresh connections are spared here, so a server full of busy and fresh ones turns the
    // newcomer away.
    HttpConn *v = oldest_waiting_locked(s, [](HttpConn *c) { return c->waiting == CONN_IDLE; });
    if (!v)
        return false;
    evict_locked(v);
    return true;
}

// Clears the links of c as well. The caller must hold the server mutex.
void conn_unlink_locked(HttpServer *s, HttpConn *c)
{
    if (c->prev)
        c->prev->next = c->next;
    else if (s->conns == c)
        s->conns = c->next;
    if (c->next)
        c->next->prev = c->prev;
    c->prev = c->next = nullptr;
}

// Shuts writing down and reads what the peer still sends, for up to 1 s, so
// that the answer is not cut off by a reset.
void lingering_close(int sock)
{
    net_shutdown_write(sock);
    char sink[4096];
    double deadline = plat_now_ms() + 1000;
    for (;;) {
        double left = deadline - plat_now_ms();
        if (left <= 0)
            break;
        if (net_recv(sock, sink, sizeof sink, (int32_t)left + 1) <= 0)
            break;
    }
}

// Owns c from the start and frees it on the way out. The request is marked busy before it is
// handled, so an eviction can hit only the wait or the parse, never a running handler.
void conn_thread(HttpConn *c)
{
    HttpServer *s = c->server;
    for (;;) {
        uint64_t body_len = 0;
        if (!conn_wait(s, c, c->requests ? CONN_IDLE : CONN_FRESH))
            break;
        ParseResult pr = parse_request(c, &body_len);
        // Marking the connection busy and testing for eviction happen under one lock. An eviction
        // during the parse is noticed here, and the request is dropped unanswered.
        if (pr == PARSE_END || !conn_wait(s, c, CONN_BUSY))
            break;
        if (pr == PARSE_MALFORMED) {
            // The flag may still be 1 from the previous request, which would suppress the 400.
            c->response_sent = 0;
            refuse(c, 400, "malformed request");
            break;
        }
        c->requests++;
        c->response_sent = 0;
        c->chunked = 0;
        c->raw_stream = 0;
        c->keep_alive_parsed = c->req.keep_alive;

        const HttpRoute *rt = find_route(s, &c->req);
        if (!rt) {
            if (body_len > 0)
                refuse(c, 404, "not found");
            else
                http_send_error(c, 404, "not found");
        } else if (body_len == 0) {
            // With no body pending, a 401 can leave the connection open for another try.
            if (check_access(s, c, rt) != 0) {
                http_send_error(c, 401, "unauthorized");
            } else {
                // A handler that sends nothing yields 404 if it returned nonzero and 500 if it
                // returned 0; a row without a handler also ends in 500.
                int rc = rt->handler ? rt->handler(c, rt->user) : 0;
                if (!c->response_sent)
                    http_send_error(c, rc ? 404 : 500, rc ? "not found" : "handler sent no response");
            }
        } else {
            // Until the body is read, an answer must announce a close, since the unread bytes
            // would be parsed as the next request. The client's wish is restored once read_body
            // succeeds.
            c->req.keep_alive = 0;
            uint64_t limit = rt->max_body ? rt->max_body : s->config.max_body;
            if (check_access(s, c, rt) != 0) {
                refuse(c, 401, "unauthorized");
            } else if (body_len > limit) {
                // Access is checked before size, so a client that fails the check gets 401
                // whatever length it announced.
                refuse(c, 413, "request body too large");
            } else {
                // Sent only after the access and size checks, so a client that waits for it does
                // not upload a body that would be refused.
                if (c->expect_continue)
                    net_send_all(c->sock, CONTINUE_ANSWER, sizeof CONTINUE_ANSWER - 1, 5000);
                if (read_body(c, body_len) != 0) {
                    // The rest of the body is missing, so the connection ends without an answer
                    // and without lingering.
                    c->broken = 1;
                } else {
                    c->req.keep_alive = c->keep_alive_parsed;
                    int rc = rt->handler ? rt->handler(c, rt->user) : 0;
                    if (!c->response_sent)
                        http_send_error(c, rc ? 404 : 500, rc ? "not found" : "handler sent no response");
                }
            }
        }
        free(c->req.body);
        c->req.body = nullptr;
        c->req.body_len = 0;
        int go_on = c->req.keep_alive && !c->broken && !c->chunked;
        // These point into the pool, which the next parse reuses, so handlers must copy any header
        // value they want to keep.
        c->req.authorization = c->req.cookie = c->req.origin = c->req.host = nullptr;
        c->req.content_type = c->req.user_agent = c->req.last_event_id = nullptr;
        if (!go_on || http_server_stopping(s))
            break;
    }
    // An evicted socket is already shut down, so waiting for its peer would be pointless.
    if (!c->broken && (c->linger || c->rpos < c->rlen) && !conn_evicted(s, c))
        lingering_close(c->sock);
    {
        // Unlinked before the close, so that an eviction or a stop cannot shut down a socket
        // number the system has already given to something else.
        std::lock_guard<std::mutex> lk(s->mutex);
        conn_unlink_locked(s, c);
    }
    net_shutdown(c->sock);
    net_close(c->sock);
    free(c);
    // The last use of s. The count drops and the waiter is notified under the lock, so
    // http_server_free cannot delete the server in between.
    std::lock_guard<std::mutex> lk(s->mutex);
    s->active--;
    s->cond.notify_all();
}

void accept_loop(HttpServer *s)
{
    for (;;) {
        {
            std::lock_guard<std::mutex> lk(s->mutex);
            if (s->stopping)
                return;
        }
        int timed_out = 0;
        // The 500 ms limit makes the loop look at the stop flag again even when nobody connects.
        int sock = net_accept(s->listener, 500, &timed_out);
        if (sock == NET_INVALID) {
            if (timed_out)
                continue;
            std::unique_lock<std::mutex> lk(s->mutex);
            // Pauses after a failed accept so that a lasting error does not spin the thread. A
            // stop cuts the pause short.
            if (!s->stopping)
                s->cond.wait_for(lk, std::chrono::milliseconds(100));
            continue;
        }
        // The stop test, the slot test and the linking share one hold of the lock. Either this
        // loop sees the stop, or http_server_stop finds the new connection in the list and shuts
        // it down.
        std::unique_lock<std::mutex> lk(s->mutex);
        if (s->stopping) {
            lk.unlock();
            net_close(sock);
            return;
        }
        if (!make_room_locked(s)) {
            // The lock is released first, because sending to a slow peer would hold up every other
            // connection.
            lk.unlock();
            net_send_all(sock, BUSY_ANSWER, sizeof BUSY_ANSWER - 1, 2000);
            // Take what the peer already sent, without waiting, so the close
            // does not reset the answer away.
            net_shutdown_write(sock);
            char sink[4096];
            while (net_recv(sock, sink, sizeof sink, 0) > 0) {
            }
            net_close(sock);
            continue;
        }
        // Counted before the thread exists, so a stop cannot see 0 while one is being started.
        s->active++;
        HttpConn *c = (HttpConn *)calloc(1, sizeof(HttpConn));
        if (c) {
            c->server = s;
            c->sock = sock;
            c->waiting = CONN_FRESH;
            c->wait_since = plat_now_ms();
            net_peer_address(sock, c->peer, sizeof c->peer);
            c->next = s->conns;
            if (s->conns)
                s->conns->prev = c;
            s->conns = c;
        }
        lk.unlock();
        bool started = false;
        if (c) {
            try {
                // From here the thread may free c at any time, so this loop must not touch it
                // after a successful start.
                std::thread(conn_thread, c).detach();
                started = true;
            } catch (...) {
                started = false;
            }
        }
        // Reached when the allocation or the thread start failed. No other thread owns the
        // connection, so the count, the link, the socket and the memory are all undone here.
        if (!started) {
            lk.lock();
            if (c)
                conn_unlink_locked(s, c);
            s->active--;
            s->cond.notify_all();
            lk.unlock();
            net_close(sock);
            free(c);
        }
    }
}

} // namespace

// Returns a usable string for unlisted codes as well: 418 gives the status line "HTTP/1.1 418
// Error".
const char *http_status_text(int status)
{
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Error";
    }
}

// Compares the token, ignoring case, with the start of each comma-separated element. In
// "keep-alive, Upgrade" both names are found; "closed" does not match "close", and neither does
// "foo close", where the word is not first.
int http_header_has_token(const char *value, const char *token)
{
    if (!value || !token)
        return 0;
    size_t tl = strlen(token);
    const char *p = value;
    for (;;) {
        while (*p == ' ' || *p == '\t' || *p == ',')
            p++;
        if (!*p)
            return 0;
        if (strncasecmp(p, token, tl) == 0) {
            char e = p[tl];
            if (e == 0 || e == ' ' || e == '\t' || e == ',')
                return 1;
        }
        while (*p && *p != ',')
            p++;
    }
}

// Returns null with a message in err on failure. The route table is copied, but what its rows
// point to is not and must outlive the server.
HttpServer *http_server_start(const HttpServerConfig *config, char *err, size_t errcap)
{
    if (err && errcap)
        err[0] = 0;
    if (net_init() != 0) {
        ftext_printf(err, errcap, "network init failed");
        return nullptr;
    }
    HttpServer *s = new (std::nothrow) HttpServer();
    if (!s) {
        ftext_printf(err, errcap, "out of memory");
        return nullptr;
    }
    if (config)
        s->config = *config;
    HttpServerConfig &c = s->config;
    ftext_copy(s->host, sizeof s->host, c.host);
    c.host = s->host;
    // Zero or negative settings select the defaults below; a null config selects all of them.
    if (!c.max_body)
        c.max_body = 1048576;
    if (c.max_conns <= 0)
        c.max_conns = 32;
    if (c.header_timeout_ms <= 0)
        c.header_timeout_ms = 15000;
    if (c.idle_timeout_ms <= 0)
        c.idle_timeout_ms = 60000;
    if (c.body_timeout_ms <= 0)
        c.body_timeout_ms = 120000;
    if (c.anon_timeout_ms <= 0)
        c.anon_timeout_ms = 3000;
    // A quarter of the slots, but at least one: 32 gives 8, and 3 gives 0, which becomes 1.
    if (c.anon_max_conns <= 0)
        c.anon_max_conns = c.max_conns / 4 > 0 ? c.max_conns / 4 : 1;
    if (c.route_count > 0 && c.routes) {
        s->routes = (HttpRoute *)calloc((size_t)c.route_count, sizeof(HttpRoute));
        if (!s->routes) {
            delete s;
            ftext_printf(err, errcap, "out of memory");
            return nullptr;
        }
        memcpy(s->routes, c.routes, sizeof(HttpRoute) * (size_t)c.route_count);
        s->route_count = c.route_count;
    }
    // Points the config at the server's copy, so the caller may discard its own table after the
    // start.
    c.routes = s->routes;
    s->listener = net_listen(s->host, c.port, err, errcap);
    if (s->listener == NET_INVALID) {
        free(s->routes);
        delete s;
        return nullptr;
    }
    s->port = net_local_port(s->listener);
    try {
        // Started last, because the thread uses the listener, the routes and the config at once.
        s->accept_thread = std::thread(accept_loop, s);
    } catch (...) {
        ftext_printf(err, errcap, "cannot start the accept thread");
        net_close(s->listener);
        free(s->routes);
        delete s;
        return nullptr;
    }
    s->started = 1;
    return s;
}

uint32_t http_server_port(const HttpServer *server)
{
    return server ? server->port : 0;
}

// A null server counts as stopping, so a loop that polls this ends.
int http_server_stopping(HttpServer *server)
{
    if (!server)
        return 1;
    std::lock_guard<std::mutex> lk(server->mutex);
    return server->stopping ? 1 : 0;
}

// Counts connections waiting between requests; fresh, busy and evicted ones are left out.
int http_server_idle_count(HttpServer *s)
{
    if (!s)
        return 0;
    std::lock_guard<std::mutex> lk(s->mutex);
    int n = 0;
    for (HttpConn *c = s->conns; c; c = c->next)
        if (!c->evicted && c->waiting == CONN_IDLE)
            n++;
    return n;
}

// Returns how many connection threads are still running after the wait. If that is not 0,
// http_server_free leaves the server allocated, because those threads still use it.
int http_server_stop(HttpServer *s)
{
    if (!s)
        return 0;
    {
        std::lock_guard<std::mutex> lk(s->mutex);
        s->stopping = 1;
        // Shutting the sockets down wakes threads blocked on them, and each closes its own socket.
        for (HttpConn *c = s->conns; c; c = c->next)
            net_shutdown(c->sock);
        s->cond.notify_all();
    }
    net_shutdown(s->listener);
    if (s->started && s->accept_thread.joinable())
        s->accept_thread.join();
    int left;
    {
        std::unique_lock<std::mutex> lk(s->mutex);
        // At most 300 rounds of 100 ms, about 30 s. A notification also uses up a round, so the
        // wait can end sooner when many connections finish.
        for (int i = 0; i < 300 && s->active > 0; i++)
            s->cond.wait_for(lk, std::chrono::milliseconds(100));
        left = s->active;
    }
    net_close(s->listener);
    s->listener = NET_INVALID;
    return left;
}

// Does nothing while connection threads are counted or the accept thread has not been joined, so a
// call without a prior stop frees nothing.
void http_server_free(HttpServer *s)
{
    if (!s)
        return;
    {
        std::lock_guard<std::mutex> lk(s->mutex);
        if (s->active > 0)
            return;
    }
    if (s->accept_thread.joinable())
        return;
    net_close(s->listener);
    free(s->routes);
    delete s;
}

HttpRequest *http_request(HttpConn *conn)
{
    return conn ? &conn->req : nullptr;
}

HttpServer *http_conn_server(HttpConn *conn)
{
    return conn ? conn->server : nullptr;
}

const char *http_conn_peer(const HttpConn *conn)
{
    return conn ? conn->peer : "";
}

// Only shuts the socket down; its own thread still closes it. The caller must make sure that conn
// has not been freed yet.
void http_conn_shutdown(HttpConn *conn)
{
    if (conn)
        net_shutdown(conn->sock);
}

// Returns 0 for the first parameter of that name and -1 if there is none. Names are compared
// undecoded, and "flag" without '=' counts as present with an empty value. out may be null to test
// for presence only.
int http_query_param(const HttpRequest *req, const char *name, char *out, size_t cap)
{
    if (!req || !name)
        return -1;
    size_t nl = strlen(name);
    const char *p = req->query;
    while (*p) {
        const char *end = strchr(p, '&');
        if (!end)
            end = p + strlen(p);
        const char *eq = (const char *)memchr(p, '=', (size_t)(end - p));
        const char *name_end = eq ? eq : end;
        if ((size_t)(name_end - p) == nl && strncmp(p, name, nl) == 0) {
            const char *v = eq ? eq + 1 : end;
            size_t vlen = (size_t)(end - v);
            if (vlen > 1023)
                vlen = 1023;
            size_t o = 0;
            for (size_t i = 0; i < vlen; i++) {
                char ch = v[i];
                // Unlike in paths, '+' means a space here: "x%2By+z" becomes "x+y z".
                if (ch == '+') {
                    ch = ' ';
                } else if (ch == '%' && i + 2 < vlen && text_hex_digit(v[i + 1]) >= 0 && text_hex_digit(v[i + 2]) >= 0) {
                    ch = (char)(text_hex_digit(v[i + 1]) * 16 + text_hex_digit(v[i + 2]));
                    i += 2;
                    // An encoded zero byte ends the value, keeping what came before it.
                    if (ch == 0)
                        break;
                }
                if (out && o + 1 < cap)
                    out[o++] = ch;
            }
            if (out && cap)
                out[o] = 0;
            return 0;
        }
        p = *end ? end + 1 : end;
    }
    return -1;
}

int http_request_add_header(HttpRequest *req, const char *name, const char *value)
{
    // A line break in the value would start another header line, and a colon in the name would
    // move the split between name and value.
    if (!req || !name || !value || strpbrk(name, "\r\n:") || strpbrk(value, "\r\n"))
        return -1;
    size_t need = strlen(name) + 2 + strlen(value) + 2;
    // The sum counts ": " and the line ending, so "A" with "b" needs 1 + 2 + 1 + 2 = 6 bytes. The
    // >= keeps a byte for the terminator snprintf writes.
    if (req->extra_len + need >= sizeof req->extra_headers)
        return -1;
    snprintf(req->extra_headers + req->extra_len, sizeof req->extra_headers - req->extra_len, "%s: %s\r\n", name,
             value);
    req->extra_len += need;
    return 0;
}

int http_send_bytes(HttpConn *c, int status, const char *content_type, const void *data, size_t len)
{
    if (!c || c->response_sent)
        return -1;
    c->response_sent = 1;
    if (send_head(c, status, content_type, len, 0) != 0)
        return -1;
    if (len > 0 && net_send_all(c->sock, data, len, 0) != 0) {
        c->broken = 1;
        return -1;
    }
    return 0;
}

int http_send_text(HttpConn *c, int status, const char *content_type, const char *text)
{
    return http_send_bytes(c, status, content_type, text ? text : "", text ? strlen(text) : 0);
}

int http_send_json(HttpConn *c, int status, const char *json)
{
    return http_send_text(c, status, "application/json; charset=utf-8", json ? json : "null");
}

int http_send_error(HttpConn *c, int status, const char *message)
{
    if (!message)
        message = "error";
    StrBuf sb{};
    sb_append_str(&sb, "{\"error\":\"");
    for (const unsigned char *p = (const unsigned char *)message; *p; p++) {
        if (*p < 32)
            sb_appendf(&sb, "\\u%04x", *p);
        else if (*p == '"' || *p == '\\') {
            char esc[2] = {'\\', (char)*p};
            sb_append(&sb, esc, 2);
        } else
            sb_append(&sb, p, 1);
    }
    if (sb_append_str(&sb, "\"}") != 0) {
        sb_free(&sb);
        return -1;
    }
    int rc = http_send_bytes(c, status, "application/json; charset=utf-8", sb.data, sb.len);
    sb_free(&sb);
    return rc;
}

// The status is fixed at 200, so a handler must settle errors before it begins the stream.
int http_chunked_begin(HttpConn *c, const char *content_type)
{
    if (!c || c->response_sent)
        return -1;
    c->response_sent = 1;
    c->chunked = 1;
    if (!c->req.http11) {
        // No chunk framing for HTTP/1.0: the body ends when the connection does.
        c->raw_stream = 1;
        c->req.keep_alive = 0;
        return send_head(c, 200, content_type, 0, 2);
    }
    return send_head(c, 200, content_type, 0, 1);
}

int http_chunk_write(HttpConn *c, const void *data, size_t len)
{
    if (!c || !c->chunked || c->broken)
        return -1;
    // A chunk of length 0 marks the end of a chunked body, so an empty write must send nothing.
    if (len == 0)
        return 0;
    if (c->raw_stream) {
        int rc = net_send_all(c->sock, data, len, 0);
        if (rc != 0)
            c->broken = 1;
        return rc;
    }
    StrBuf sb{};
    // The size is in hexadecimal as chunk framing requires: 26 bytes are announced as 1a.
    sb_appendf(&sb, "%zx\r\n", len);
    sb_append(&sb, data, len);
    return send_built(c, &sb, sb_append_str(&sb, "\r\n"));
}
