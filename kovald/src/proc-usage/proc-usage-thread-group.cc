#include "proc-usage.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <proc-read.h>

int32_t proc_usage_thread_group(int32_t id)
{
    if (id <= 0)
        return -EINVAL;
    char path[32];
    snprintf(path, sizeof(path), "/proc/%d/status", id);
    // Tgid comes fourth, after Name (at most 64 escaped characters), Umask
    // and State: the first bytes of the report hold it.
    char text[512];
    const ssize_t len = proc_read::read_small_file(path, text, sizeof(text));
    if (len < 0)
        return static_cast<int32_t>(len);
    const char *line = strstr(text, "\nTgid:");
    if (!line)
        return -EIO;
    char *end = nullptr;
    errno = 0;
    const long tgid = strtol(line + 6, &end, 10);
    if (errno || end == line + 6 || tgid <= 0 || tgid > INT32_MAX)
        return -EIO;
    return static_cast<int32_t>(tgid);
}
