/*
 * Wraps blocking POSIX TCP sockets so that accepting, receiving and sending each wait in poll
 * first and can give up after a time-out. A descriptor from net_listen goes to net_accept, whose
 * result is then used for receiving, sending and shutting down until net_close releases it. The
 * functions share no state: the caller owns each descriptor it is given, while net_listen closes
 * its own socket when a later step fails.
 */
#include "webui/net.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "foundation/fixed_text.h"

namespace {

// The code comes in as an argument because getaddrinfo returns its own error numbers and does not
// use errno for most of them.
void net_error(char *err, size_t cap, const char *what, int code)
{
    ftext_printf(err, cap, "%s (socket error %d)", what, code);
}

// poll for one event; the poll result (EINTR counts as a time-out).
int wait_for(int sock, short events, int32_t timeout_ms)
{
    struct pollfd p = {sock, events, 0};
    int r = poll(&p, 1, timeout_ms < 0 ? -1 : timeout_ms);
    // Even a wait without limit can thus end early: after a signal net_accept reports a time-out
    // and net_recv returns -2.
    if (r < 0 && errno == EINTR)
        return 0;
    return r;
}

} // namespace

int net_init(void)
{
    return 0;
}

int net_listen(const char *host, uint32_t port, char *err, size_t errcap)
{
    if (err && errcap)
        err[0] = 0;
    if (!host || !*host)
        host = "127.0.0.1";
    // Neither a host name nor an IPv4 address contains a colon, so "::1" selects IPv6 while
    // "localhost" is looked up for IPv4 only.
    int family = strchr(host, ':') ? AF_INET6 : AF_INET;
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    char port_text[16];
    snprintf(port_text, sizeof port_text, "%d", (int)port);
    struct addrinfo *res = nullptr;
    int gai = getaddrinfo(host, port_text, &hints, &res);
    if (gai != 0 || !res) {
        // EAI_SYSTEM means that the real cause is in errno; other values are the resolver's own.
        net_error(err, errcap, "cannot resolve the bind address", gai == EAI_SYSTEM ? errno : gai);
        if (res)
            freeaddrinfo(res);
        return NET_INVALID;
    }
    // The first result is copied so that the list can be freed before the steps that may fail;
    // sockaddr_storage has room for either family.
    struct sockaddr_storage addr;
    socklen_t addr_len = (socklen_t)res->ai_addrlen;
    memcpy(&addr, res->ai_addr, addr_len);
    freeaddrinfo(res);

    int s = socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        net_error(err, errcap, "cannot create a socket", errno);
        return NET_INVALID;
    }
    int one = 1;
    // Lets a restarted server bind its port while connections of the previous run are still in
    // TIME_WAIT.
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (addr.ss_family == AF_INET6)
        setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (bind(s, (struct sockaddr *)&addr, addr_len) != 0) {
        int e = errno;
        net_error(err, errcap, e == EADDRINUSE ? "the address is already in use" : "cannot bind the address", e);
        close(s);
        return NET_INVALID;
    }
    if (listen(s, 32) != 0) {
        net_error(err, errcap, "listen failed", errno);
        close(s);
        return NET_INVALID;
    }
    return s;
}

uint32_t net_local_port(int sock)
{
    // After a bind to port 0 this is how the port picked by the kernel becomes known.
    struct sockaddr_storage addr;
    socklen_t len = sizeof addr;
    if (sock < 0 || getsockname(sock, (struct sockaddr *)&addr, &len) != 0)
        return 0;
    if (addr.ss_family == AF_INET)
        return ntohs(((struct sockaddr_in *)&addr)->sin_port);
    if (addr.ss_family == AF_INET6)
        return ntohs(((struct sockaddr_in6 *)&addr)->sin6_port);
    return 0;
}

int net_peer_address(int sock, char *out, size_t cap)
{
    if (!out || cap == 0)
        return -1;
    out[0] = 0;
    struct sockaddr_storage addr;
    socklen_t len = sizeof addr;
    if (sock < 0 || getpeername(sock, (struct sockaddr *)&addr, &len) != 0)
        return -1;
    const void *raw = nullptr;
    if (addr.ss_family == AF_INET)
        raw = &((struct sockaddr_in *)&addr)->sin_addr;
    else if (addr.ss_family == AF_INET6)
        raw = &((struct sockaddr_in6 *)&addr)->sin6_addr;
    // inet_ntop also fails when cap is too small for the text, hence the reset to "".
    if (!raw || !inet_ntop(addr.ss_family, raw, out, (socklen_t)cap)) {
        out[0] = 0;
        return -1;
    }
    return 0;
}

int net_accept(int listener, int32_t timeout_ms, int *timed_out)
{
    if (timed_out)
        *timed_out = 0;
    int r = wait_for(listener, POLLIN, timeout_ms);
    if (r == 0) {
        if (timed_out)
            *timed_out = 1;
        return NET_INVALID;
    }
    if (r < 0)
        return NET_INVALID;
    int s = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (s < 0)
        return NET_INVALID;
    int one = 1;
    // Without this, small writes such as single events could be held back until earlier data is
    // acknowledged.
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return s;
}

long net_recv(int sock, void *buf, size_t size, int32_t timeout_ms)
{
    int r = wait_for(sock, POLLIN, timeout_ms);
    if (r == 0)
        return -2;
    if (r < 0)
        return -1;
    if (size > NET_RECV_MAX)
        size = NET_RECV_MAX;
    ssize_t n = recv(sock, buf, size, 0);
    if (n > 0)
        return (long)n;
    if (n == 0)
        return 0;
    // A reset connection is reported like an orderly close, so callers end both the same way.
    switch (errno) {
    case ECONNABORTED:
    case ECONNRESET:
    case ENOTSOCK:
        return 0;
    case EAGAIN:
    case EINTR:
        return -2;
    default:
        return -1;
    }
}

int net_send_all(int sock, const void *data, size_t len, int32_t timeout_ms)
{
    if (timeout_ms == 0)
        timeout_ms = NET_SEND_DEFAULT_MS;
    const char *p = (const char *)data;
    // Each pass waits with a fresh time-out. If 60 of 100 bytes fit at first, the loop goes on at
    // p + 60 with 40 left. MSG_NOSIGNAL turns a write to a closed peer into an error return
    // instead of a SIGPIPE that would end the process.
    while (len > 0) {
        if (wait_for(sock, POLLOUT, timeout_ms) <= 0)
            return -1;
        // The socket stays blocking; this one send does not, so that a peer
        // that stops reading is waited for only as long as the time-out.
        ssize_t n = send(sock, p, len, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            p += n;
            len -= (size_t)n;
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        return -1;
    }
    return 0;
}

void net_shutdown_write(int sock)
{
    if (sock >= 0)
        shutdown(sock, SHUT_WR);
}

void net_shutdown(int sock)
{
    // The descriptor stays allocated, so its number cannot be reused while another thread is still
    // blocked on it; net_close gives it back.
    if (sock >= 0)
        shutdown(sock, SHUT_RDWR);
}

void net_close(int sock)
{
    if (sock >= 0)
        close(sock);
}
