// An owned file descriptor: closed when its owner goes, unless released.
#ifndef BASE_UNIQUE_FD_H
#define BASE_UNIQUE_FD_H

#include <unistd.h>

namespace base
{

class unique_fd
{
  public:
    // A negative value (a failed open's result) owns nothing.
    explicit unique_fd(int fd = -1) noexcept : fd_(fd) {}
    ~unique_fd() { reset(); }
    unique_fd(const unique_fd &) = delete;
    unique_fd &operator=(const unique_fd &) = delete;
    unique_fd(unique_fd &&other) noexcept : fd_(other.release()) {}
    unique_fd &operator=(unique_fd &&other) noexcept
    {
        reset(other.release());
        return *this;
    }

    int get() const noexcept { return fd_; }

    // Hands the descriptor over; this one then owns nothing.
    int release() noexcept
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

    void reset(int fd = -1) noexcept
    {
        if (fd_ >= 0 && fd_ != fd)
            close(fd_);
        fd_ = fd;
    }

  private:
    int fd_;
};

} // namespace base

#endif
