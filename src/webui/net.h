// The network layer of the HTTP server: one listening TCP socket, accepting,
// receiving and sending with time-outs, shutting down and closing. Every wait
// is a poll on one socket; sockets stay blocking. A socket is a descriptor;
// -1 is the invalid socket.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr int NET_INVALID = -1;
constexpr size_t NET_RECV_MAX = 1048576;        // one receive never returns more
constexpr int NET_SEND_DEFAULT_MS = 20000;      // net_send_all with a time-out of 0

// Nothing to start on this platform; 0.
int net_init(void);
// A listening socket on host (NULL or "": 127.0.0.1; a ':' in it: IPv6 only)
// and port (0: any free port), or -1 with "<reason> (socket error N)" in err.
int net_listen(const char *host, uint32_t port, char *err, size_t errcap);
// The bound port in host byte order, 0 when it cannot be told.
uint32_t net_local_port(int sock);
// The peer's address as text ("127.0.0.1", "::1"), or -1 and "".
int net_peer_address(int sock, char *out, size_t cap);
// The next connection, or -1; *timed_out (may be NULL) is 1 only when the
// wait ran out. A negative time-out waits without limit.
int net_accept(int listener, int32_t timeout_ms, int *timed_out);
// Bytes received (> 0), 0 when the peer closed, -2 on time-out, -1 on error.
long net_recv(int sock, void *buf, size_t size, int32_t timeout_ms);
// 0 when every byte went out, else -1. The time-out bounds each wait for room
// (0: 20000 ms, negative: no limit).
int net_send_all(int sock, const void *data, size_t len, int32_t timeout_ms);
// Shuts down one direction (writing only) of a socket.
void net_shutdown_write(int sock);
void net_shutdown(int sock);
void net_close(int sock);
