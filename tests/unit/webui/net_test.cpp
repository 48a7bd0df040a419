/*
 * Exercises the net_* socket helpers over real loopback connections, with plain blocking sockets
 * as the peer. Listeners are opened on port 0, so the kernel picks a free one, and net_local_port
 * reads it back for the client to connect to. Outcomes are told apart by return value: net_recv
 * gives a byte count, 0 for a closed peer and -2 for a time-out, while net_listen, net_accept and
 * net_send_all give -1 on failure.
 */
#include "webui/net.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace {

// Gives -1 on a refused connection instead of failing the test, because one test expects the
// refusal. The caller owns the returned descriptor.
int connect4(uint32_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (sockaddr *)&a, sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST(Net, ListenOnFreePortAndReportIt)
{
    char err[256];
    int l = net_listen(nullptr, 0, err, sizeof err);
    ASSERT_GE(l, 0) << err;
    uint32_t port = net_local_port(l);
    EXPECT_GT(port, 0u);
    int c = connect4(port);
    ASSERT_GE(c, 0);
    // Starts at a value that is neither 0 nor 1, so the check after the accept proves that the
    // flag is written on success too.
    int timed_out = 5;
    int s = net_accept(l, 1000, &timed_out);
    ASSERT_GE(s, 0);
    EXPECT_EQ(timed_out, 0);
    ASSERT_EQ(net_send_all(c, "hello", 5, 0), 0);
    char buf[16];
    EXPECT_EQ(net_recv(s, buf, sizeof buf, 1000), 5);
    // The five bytes are already consumed and the peer is still open, so this read can only run
    // out of time.
    EXPECT_EQ(net_recv(s, buf, sizeof buf, 50), -2);
    // A peer that resets the connection reads as closed.
    linger lg{1, 0};
    // Linger on with zero seconds makes close send a reset instead of an orderly end, so the
    // receive on the other side fails instead of seeing end of stream. net_recv must still report
    // 0.
    setsockopt(c, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(c);
    EXPECT_EQ(net_recv(s, buf, sizeof buf, 1000), 0);
    net_close(s);
    // Nobody knocking: the accept times out and says so.
    EXPECT_EQ(net_accept(l, 30, &timed_out), -1);
    EXPECT_EQ(timed_out, 1);
    net_close(l);
}

TEST(Net, PortInUse)
{
    char err[256];
    int a = net_listen("127.0.0.1", 0, err, sizeof err);
    ASSERT_GE(a, 0);
    uint32_t port = net_local_port(a);
    // The first listener is still open and holds the port. 98 in the expected text is EADDRINUSE
    // on Linux.
    int b = net_listen("127.0.0.1", port, err, sizeof err);
    EXPECT_EQ(b, -1);
    EXPECT_STREQ(err, "the address is already in use (socket error 98)");
    net_close(a);
}

TEST(Net, BindErrorsOtherThanInUse)
{
    char err[256];
    // An address this machine does not have.
    int s = net_listen("192.0.2.1", 0, err, sizeof err);
    EXPECT_EQ(s, -1);
    // rfind from position 0 is a prefix test, which leaves the error number at the end of the
    // message free to vary.
    EXPECT_EQ(std::string(err).rfind("cannot bind the address (socket error ", 0), 0u) << err;
    s = net_listen("no such host name.invalid", 0, err, sizeof err);
    EXPECT_EQ(s, -1);
    EXPECT_EQ(std::string(err).rfind("cannot resolve the bind address (socket error ", 0), 0u) << err;
}

TEST(Net, Ipv6ListenerTakesNoIpv4)
{
    char err[256];
    int l = net_listen("::1", 0, err, sizeof err);
    if (l < 0)
        GTEST_SKIP() << "no IPv6 loopback: " << err;
    uint32_t port = net_local_port(l);
    EXPECT_GT(port, 0u);
    int c = connect4(port);
    EXPECT_EQ(c, -1);
    if (c >= 0)
        close(c);
    net_close(l);
}

TEST(Net, SendFailsOnClosedPeer)
{
    char err[256];
    int l = net_listen(nullptr, 0, err, sizeof err);
    int c = connect4(net_local_port(l));
    int s = net_accept(l, 1000, nullptr);
    close(c);
    std::string big(1 << 20, 'x');
    int rc = 0;
    // The first send can succeed, since the bytes only have to reach the kernel's buffers before
    // the reset comes back. Up to eight rounds of 1 MiB give the failure time to show.
    for (int i = 0; i < 8 && rc == 0; i++)
        rc = net_send_all(s, big.data(), big.size(), 500);
    EXPECT_EQ(rc, -1);   // and no SIGPIPE ends the test program
    net_close(s);
    net_close(l);
}

// The time-out holds also when one send could block: a peer that stops
// reading holds the sender for no longer than the wait for room.
TEST(Net, SendGivesUpWhenThePeerStopsReading)
{
    char err[256];
    int l = net_listen(nullptr, 0, err, sizeof err);
    int c = connect4(net_local_port(l));
    int s = net_accept(l, 1000, nullptr);
    ASSERT_GE(s, 0);
    // 64 MiB is far more than the socket buffers usually take, so with a peer that never reads the
    // send runs out of room.
    std::string big(64 << 20, 'x');
    std::promise<int> result;
    std::future<int> done = result.get_future();
    // The send has its own thread so that a blocked call cannot hang the test: the main thread
    // waits 10 s for something that should give up after 300 ms without room. The lambda refers to
    // locals, so the join must come before they go.
    std::thread sender([&] { result.set_value(net_send_all(s, big.data(), big.size(), 300)); });
    bool returned = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!returned)
        net_shutdown(s);   // lets the blocked send go
    sender.join();
    EXPECT_TRUE(returned);
    EXPECT_EQ(done.get(), -1);
    close(c);
    net_close(s);
    net_close(l);
}

} // namespace
