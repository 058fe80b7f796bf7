#include "sys/smack.h"

#include <base/unique-fd.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#define SMACK_EXPORT __attribute__((visibility("default")))

namespace
{

constexpr size_t label_max = 255;

// The kernel would refuse these too; checking first keeps a bad label from
// reaching the attribute file at all.
bool label_valid(const char *label)
{
    if (label == nullptr || label[0] == '\0' || label[0] == '-')
        return false;
    size_t len = 0;
    for (const char *p = label; *p != '\0'; ++p, ++len) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (len >= label_max || c <= ' ' || c > '~' || c == '/' || c == '"' || c == '\'' ||
            c == '\\')
            return false;
    }
    return true;
}

// The kernel lets a task write only its own attributes; "thread-self" names
// the calling thread, where "self" would name the thread-group leader and be
// refused from any other thread.
int open_attr()
{
    int fd = open("/proc/thread-self/attr/smack/current", O_WRONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT)
        fd = open("/proc/thread-self/attr/current", O_WRONLY | O_CLOEXEC);
    return fd;
}

} // namespace

extern "C" SMACK_EXPORT int smack_set_label_for_self(const char *label)
{
    if (!label_valid(label)) {
        errno = EINVAL;
        return -1;
    }
    const base::unique_fd fd(open_attr());
    if (fd.get() < 0)
        return -1;
    const size_t len = strlen(label);
    ssize_t n;
    do {
        n = write(fd.get(), label, len);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return -1;
    if (static_cast<size_t>(n) != len) {
        errno = EIO;
        return -1;
    }
    return 0;
}
