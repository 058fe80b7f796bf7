#include "vesk.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace
{

// journald reads a leading "<N>" as the syslog priority of the line.
int syslog_marker(int prio)
{
    if (prio >= VESK_PRIO_ERROR)
        return 3;
    if (prio == VESK_PRIO_WARN)
        return 4;
    if (prio == VESK_PRIO_INFO)
        return 6;
    return 7;
}

} // namespace

extern "C" __attribute__((visibility("default"))) int
__vesk_print(int log_id, int prio, const char *tag, const char *fmt, ...)
{
    (void)log_id;
    const int saved_errno = errno;

    // One buffer and one write per message, so lines of several threads
    // never interleave; a longer message is cut, still ending in a newline.
    char line[1024];
    int n = snprintf(line, sizeof(line), "<%d>%s: ", syslog_marker(prio), tag ? tag : "");
    if (n < 0)
        n = 0;
    size_t len = static_cast<size_t>(n) < sizeof(line) ? static_cast<size_t>(n) : sizeof(line) - 1;

    va_list ap;
    va_start(ap, fmt);
    errno = saved_errno;
    int m = vsnprintf(line + len, sizeof(line) - len, fmt ? fmt : "", ap);
    va_end(ap);
    if (m > 0)
        len += static_cast<size_t>(m) < sizeof(line) - len ? static_cast<size_t>(m)
                                                           : sizeof(line) - len - 1;
    if (len == 0 || line[len - 1] != '\n') {
        if (len >= sizeof(line) - 1)
            len = sizeof(line) - 2;
        line[len++] = '\n';
    }

    ssize_t w;
    do {
        w = write(STDERR_FILENO, line, len);
    } while (w < 0 && errno == EINTR);
    const int result = w < 0 ? -errno : static_cast<int>(w);
    errno = saved_errno;
    return result;
}
