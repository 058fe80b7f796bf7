/*
 * Points descriptor 2 at an in-memory file while the object lives and puts the saved descriptor
 * back at destruction, so nested captures must end in reverse order. Each query reads the file
 * afresh.
 */
#include "log-capture.h"

#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

LogCapture::LogCapture()
{
    fflush(stderr);
    fd_ = memfd_create("proc-usage-log", MFD_CLOEXEC);
    saved_ = dup(STDERR_FILENO);
    if (fd_ < 0 || saved_ < 0 || dup2(fd_, STDERR_FILENO) < 0)
        ADD_FAILURE() << "cannot capture standard error";
}

LogCapture::~LogCapture()
{
    fflush(stderr);
    if (saved_ >= 0) {
        dup2(saved_, STDERR_FILENO);
        close(saved_);
    }
    if (fd_ >= 0)
        close(fd_);
}

std::string LogCapture::text() const
{
    std::string out;
    char buf[4096];
    off_t off = 0;
    ssize_t n;
    // pread leaves the file position alone. Standard error shares that position through dup2, so
    // reading in mid-capture does not move where the next line is written.
    while ((n = pread(fd_, buf, sizeof(buf), off)) > 0) {
        out.append(buf, static_cast<size_t>(n));
        off += n;
    }
    return out;
}

std::vector<std::string> LogCapture::summary(bool with_debug) const
{
    std::vector<std::string> out;
    for (const auto &l : lines())
        if (with_debug || l.marker != 7)
            out.push_back(l.func + ": " + l.message);
    return out;
}

int LogCapture::count(const std::string &message) const
{
    int n = 0;
    for (const auto &l : lines())
        n += l.message == message;
    return n;
}
