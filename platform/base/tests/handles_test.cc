// Ownership moves and ends as the components rely on: a released descriptor
// stays open, a reset or destroyed owner closes what it held.
#include <base/unique-dir.h>
#include <base/unique-fd.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <utility>

namespace
{

bool is_open(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

TEST(UniqueFd, ClosesWhatItOwnsAndNothingElse)
{
    const int a = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int b = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    {
        base::unique_fd owner(a);
        owner.reset(a); // the same descriptor again: still owned, still open
        EXPECT_TRUE(is_open(a));
        base::unique_fd moved(std::move(owner));
        EXPECT_EQ(owner.get(), -1);
        EXPECT_EQ(moved.get(), a);
        moved.reset(b);
        EXPECT_FALSE(is_open(a));
        EXPECT_EQ(moved.release(), b);
    }
    EXPECT_TRUE(is_open(b));
    close(b);
    base::unique_fd failed(-1); // a failed open's result owns nothing
    EXPECT_EQ(failed.get(), -1);
}

TEST(UniqueDir, ClosesTheStream)
{
    int fd = -1;
    {
        base::unique_dir dir(opendir("/"));
        ASSERT_TRUE(dir);
        fd = dirfd(dir.get());
        EXPECT_TRUE(is_open(fd));
    }
    EXPECT_FALSE(is_open(fd));
}

} // namespace
