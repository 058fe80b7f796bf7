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

inline std::string capture_stderr(const std::function<void()> &fn)
{
    const int fd = memfd_create("stderr-capture", MFD_CLOEXEC);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), "memfd_create");
    fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    dup2(fd, STDERR_FILENO);
    fn();
    fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);

    std::string out;
    char buf[4096];
    lseek(fd, 0, SEEK_SET);
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(fd);
    return out;
}

} // namespace test_support

#endif
