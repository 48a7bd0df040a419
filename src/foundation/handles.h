// Owning handles: each closes or frees what it holds when it goes.
#pragma once
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <memory>
#include <unistd.h>

// A file descriptor, closed when the handle goes or is reset; -1 holds
// nothing. The close keeps errno, so a caller can still report the error
// that made it give up.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd &&o) noexcept : fd_(o.release()) {}
    UniqueFd &operator=(UniqueFd &&o) noexcept
    {
        if (this != &o)
            reset(o.release());
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    // Hands the descriptor over; the handle holds nothing after.
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1)
    {
        if (fd_ >= 0 && fd_ != fd) {
            int e = errno;
            close(fd_);
            errno = e;
        }
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

// A folder stream from opendir or fdopendir.
struct DirCloser {
    void operator()(DIR *d) const { closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// A buffer from malloc, strdup or a library that hands out malloc'd text.
struct FreeDeleter {
    void operator()(void *p) const { free(p); }
};
template <class T> using MallocPtr = std::unique_ptr<T, FreeDeleter>;
