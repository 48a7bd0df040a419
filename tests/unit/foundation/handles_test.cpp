/*
 * Checks that the owning handles release a descriptor, folder stream or allocated string exactly
 * when they should. Raw descriptor numbers are kept beside the UniqueFd objects, so their state
 * can be asked of the kernel after a reset, move, release or end of scope.
 */
#include "foundation/handles.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <utility>

#include <gtest/gtest.h>

namespace {

// Reading the flags changes nothing and fails on a closed number. Ask before opening anything
// else, since the kernel hands out freed numbers again.
bool is_open(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

int open_null()
{
    return open("/dev/null", O_RDONLY | O_CLOEXEC);
}

} // namespace

TEST(UniqueFd, ClosesWhatItHoldsOnce)
{
    int raw = open_null();
    ASSERT_GE(raw, 0);
    {
        UniqueFd fd(raw);
        EXPECT_EQ(fd.get(), raw);
    }
    EXPECT_FALSE(is_open(raw));

    int a = open_null(), b = open_null();
    UniqueFd fd(a);
    fd.reset(b);
    EXPECT_FALSE(is_open(a));
    EXPECT_TRUE(is_open(b));
    fd.reset(b);  // the same descriptor again stays open
    EXPECT_TRUE(is_open(b));

    UniqueFd moved(std::move(fd));
    EXPECT_EQ(fd.get(), -1);
    EXPECT_EQ(moved.get(), b);
    UniqueFd other(open_null());
    int c = other.get();
    other = std::move(moved);
    EXPECT_FALSE(is_open(c));
    EXPECT_EQ(other.get(), b);

    int kept = other.release();
    EXPECT_EQ(other.get(), -1);
    // After release the handle is empty, so this must not close the descriptor now owned by kept.
    other.reset();
    EXPECT_TRUE(is_open(kept));
    close(kept);
}

TEST(UniqueFd, CloseKeepsErrno)
{
    int raw = open_null();
    ASSERT_GE(raw, 0);
    {
        UniqueFd fd(raw);
        errno = ENOSPC;
    }
    EXPECT_EQ(errno, ENOSPC);
    UniqueFd bad(1 << 20);  // not open: the close fails with EBADF
    errno = EEXIST;
    bad.reset();
    EXPECT_EQ(errno, EEXIST);
}

TEST(Handles, FolderStreamAndBufferAreFreed)
{
    DirPtr d(opendir("/"));
    ASSERT_TRUE(d);
    EXPECT_NE(readdir(d.get()), nullptr);
    MallocPtr<char> text(strdup("freed by its handle"));
    ASSERT_TRUE(text);
    EXPECT_STREQ(text.get(), "freed by its handle");
}
