// Ownership moves and ends as the components rely on: a released descriptor
// or handle stays open, a reset or destroyed owner frees what it held, once.
#include <base/unique-dir.h>
#include <base/unique-fd.h>
#include <base/unique-handle.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

namespace
{

// A C library's object, with a free function that counts its calls.
struct counted {
    int frees = 0;
};
int null_frees = 0;
void free_counted(counted *c)
{
    if (c)
        c->frees++;
    else
        null_frees++;
}
using counted_handle = base::unique_handle<counted, free_counted>;
static_assert(sizeof(counted_handle) == sizeof(counted *));

int block_frees = 0;
void free_block(void *block)
{
    block_frees++;
    std::free(block);
}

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

TEST(UniqueHandle, FreesOnceWhenItsLastOwnerGoes)
{
    counted a;
    {
        counted_handle owner(&a);
        counted_handle moved(std::move(owner));
        EXPECT_EQ(owner.get(), nullptr);
        EXPECT_EQ(moved.get(), &a);
        EXPECT_EQ(a.frees, 0);
    }
    EXPECT_EQ(a.frees, 1);
}

TEST(UniqueHandle, ResetFreesTheOldReleaseFreesNothing)
{
    counted a;
    counted b;
    {
        counted_handle owner(&a);
        owner.reset(&b);
        EXPECT_EQ(a.frees, 1);
        EXPECT_EQ(b.frees, 0);
        EXPECT_EQ(owner.release(), &b);
        EXPECT_EQ(owner.get(), nullptr);
    }
    EXPECT_EQ(a.frees, 1);
    EXPECT_EQ(b.frees, 0);
    {
        counted_handle owner(&b);
        owner.reset();
        EXPECT_EQ(b.frees, 1);
    }
    EXPECT_EQ(b.frees, 1);
}

TEST(UniqueHandle, NullIsNeverFreed)
{
    null_frees = 0;
    {
        counted_handle none;
        counted_handle failed(nullptr); // a failed create's result owns nothing
        counted a;
        counted_handle owner(&a);
        owner.reset();
        owner.reset();
        EXPECT_EQ(a.frees, 1);
        EXPECT_FALSE(failed);
    }
    EXPECT_EQ(null_frees, 0);
}

TEST(UniqueHandle, FreesAnArrayWhole)
{
    block_frees = 0;
    {
        base::unique_handle<int[], free_block> ints(
            static_cast<int *>(std::calloc(4, sizeof(int))));
        ASSERT_TRUE(ints);
        ints[3] = 7;
        EXPECT_EQ(ints.get()[3], 7);
    }
    EXPECT_EQ(block_frees, 1);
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
