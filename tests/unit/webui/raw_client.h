// A raw TCP client for the server tests: connect to 127.0.0.1, send bytes,
// read with a deadline.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace rawc {

// Milliseconds on the steady clock, so a change of the wall clock cannot stretch or cut a
// deadline. Only differences between two values mean anything.
inline double now_ms()
{
    using namespace std::chrono;
    return (double)duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

class Client {
  public:
    // A failed connect leaves fd_ at -1, which ok() reports and the destructor skips.
    explicit Client(int port)
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, (sockaddr *)&a, sizeof a) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~Client()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    // The destructor closes fd_, so a copy would close the same descriptor twice.
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;
    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    bool send(const std::string &s)
    {
        size_t off = 0;
        while (off < s.size()) {
            // One call may take only part of the text, so off moves on by what was taken.
            // MSG_NOSIGNAL turns a vanished peer into a false return instead of a SIGPIPE.
            ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            off += (size_t)n;
        }
        return true;
    }
    // Reads until the peer closes or ms pass; closed() tells which.
    std::string read_all(int ms = 3000)
    {
        // Cleared so that closed() speaks of this read alone. read_until does not clear it.
        closed_ = false;
        fill([] { return false; }, ms);
        std::string all = pending_;
        pending_.clear();
        return all;
    }
    // Reads until text holds needle (or ms pass).
    std::string read_until(const std::string &needle, int ms = 3000)
    {
        // Text already in pending_ is searched before the socket is touched, and what follows the
        // needle stays for the next read. With "ab\n\ncd" pending and "\n\n" as needle, the call
        // returns "ab\n\n" and keeps "cd".
        fill([&] { return pending_.find(needle) != std::string::npos; }, ms);
        size_t at = pending_.find(needle);
        if (at == std::string::npos) {
            // On a miss the caller gets everything read so far and the buffer is emptied, so it
            // must search the result to know whether the needle came.
            std::string all = pending_;
            pending_.clear();
            return all;
        }
        std::string head = pending_.substr(0, at + needle.size());
        pending_.erase(0, at + needle.size());
        return head;
    }
    bool closed() const { return closed_; }
    bool reset() const { return reset_; }

  private:
    // Appends to pending_ until done() holds, the peer closes or the time is up. The remaining
    // time is worked out anew in each round, so ms limits the whole call and not the gap between
    // two chunks.
    template <class Done> void fill(Done done, int ms)
    {
        double end = now_ms() + ms;
        while (!done()) {
            int left = (int)(end - now_ms());
            if (left <= 0)
                break;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, left) <= 0)
                break;
            char buf[65536];
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                closed_ = true;
                // recv gives 0 for an orderly close and a negative value for an error such as a
                // connection reset. Both count as closed, only the second as reset.
                reset_ = n < 0;
                break;
            }
            pending_.append(buf, (size_t)n);
        }
    }
    int fd_ = -1;
    bool closed_ = false;
    bool reset_ = false;
    std::string pending_;
};

// The status code of the first response in text, -1 when none.
inline int status_of(const std::string &text)
{
    // The prefix takes 9 characters and the code 3, hence the minimum of 12: "HTTP/1.1 200" gives
    // 200.
    if (text.compare(0, 9, "HTTP/1.1 ") != 0 || text.size() < 12)
        return -1;
    return std::stoi(text.substr(9, 3));
}

// Whatever follows the first blank line, as it arrived: chunk sizes of a chunked response stay in
// it.
inline std::string body_of(const std::string &text)
{
    size_t at = text.find("\r\n\r\n");
    return at == std::string::npos ? "" : text.substr(at + 4);
}

} // namespace rawc
