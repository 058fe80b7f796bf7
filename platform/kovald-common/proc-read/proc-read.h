// Reading /proc records: a small file whole, and a process's security
// label. Header-only, so that kovaldctl reads labels by the daemon's rule
// without linking the daemon's library, and the names it lists match the
// daemon's.
#ifndef KOVALD_PROC_READ_H
#define KOVALD_PROC_READ_H

#include <base/unique-fd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

namespace proc_read
{

// Reads a small file whole into buf (NUL-terminated); the length, or a
// negative errno value.
inline ssize_t read_small_file(const char *path, char *buf, size_t size)
{
    const base::unique_fd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return -errno;
    size_t len = 0;
    while (len < size - 1) {
        const ssize_t n = read(fd.get(), buf + len, size - 1 - len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -errno;
        }
        if (n == 0)
            break;
        len += static_cast<size_t>(n);
    }
    buf[len] = '\0';
    return static_cast<ssize_t>(len);
}

// The daemon reads labels into this many bytes: a longer label is cut at
// one byte less.
constexpr size_t label_size = 64;

// Reads the label of the process whose /proc directory is PID_DIR into
// LABEL, cut at SIZE - 1 bytes: SMACK's own attribute, or where that
// cannot be read, the one of whichever security module is in charge. What
// the kernel may end it with goes: all from the first NUL, and trailing
// newlines and spaces. 0, -ENODATA for an empty label, or the negative
// errno value of the last read.
inline int read_label(const char *pid_dir, char *label, size_t size)
{
    ssize_t n = -ENOENT;
    constexpr const char *files[] = {"/attr/smack/current", "/attr/current"};
    for (const char *file : files) {
        char path[PATH_MAX];
        const int len = snprintf(path, sizeof(path), "%s%s", pid_dir, file);
        n = len < 0 || static_cast<size_t>(len) >= sizeof(path)
                ? -ENAMETOOLONG
                : read_small_file(path, label, size);
        if (n >= 0)
            break;
    }
    if (n < 0)
        return static_cast<int>(n);
    size_t len = strnlen(label, static_cast<size_t>(n));
    while (len > 0 && (label[len - 1] == '\n' || label[len - 1] == ' '))
        len--;
    label[len] = '\0';
    return len == 0 ? -ENODATA : 0;
}

} // namespace proc_read

#endif
