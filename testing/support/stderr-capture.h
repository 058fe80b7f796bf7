// What a function writes to standard error, for tests that call logging
// code (libvesk, the daemon's libraries) in their own process.
#ifndef TEST_SUPPORT_STDERR_CAPTURE_H
#define TEST_SUPPORT_STDERR_CAPTURE_H

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <sys/mman.h>
#include <system_error>
#include <unistd.h>

namespace test_support
{

// Standard error goes to memory while an object of this class lives;
// text() reads what came so far, so a test can look while it still
// captures.
class StderrCapture
{
  public:
    StderrCapture()
    {
        fd_ = memfd_create("stderr-capture", MFD_CLOEXEC);
        if (fd_ < 0)
            throw std::system_error(errno, std::generic_category(), "memfd_create");
        fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        dup2(fd_, STDERR_FILENO);
    }
    ~StderrCapture()
    {
        fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        close(fd_);
    }
    StderrCapture(const StderrCapture &) = delete;
    StderrCapture &operator=(const StderrCapture &) = delete;

    std::string text() const
    {
        fflush(stderr);
        std::string out;
        char buf[4096];
        off_t off = 0;
        ssize_t n;
        while ((n = pread(fd_, buf, sizeof(buf), off)) > 0) {
            out.append(buf, static_cast<size_t>(n));
            off += n;
        }
        return out;
    }

  private:
    int fd_ = -1;
    int saved_ = -1;
};

inline std::string capture_stderr(const std::function<void()> &fn)
{
    const StderrCapture capture;
    fn();
    return capture.text();
}

} // namespace test_support

#endif
