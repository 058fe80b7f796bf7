/* The library's log: one line per call on standard error. */
#include "internal.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <unistd.h>

// Builds prefix, message and line end in one string so that a single write can send them, and
// restores the errno saved on entry.
extern "C" CRESSA_EXPORT void cressa_log(const char *domain, int level, const char *format, ...)
{
    int saved = errno;
    char prefix[96];
    int plen = std::snprintf(prefix, sizeof prefix, "cressa[%s:%d] ", domain ? domain : "", level);
    if (plen < 0)
        plen = 0;
    // snprintf returns the length it wanted, not what fitted: a 200-byte domain gives over 200,
    // but the buffer holds 95 characters and the terminator.
    if (plen >= static_cast<int>(sizeof prefix))
        plen = sizeof prefix - 1;

    va_list ap;
    va_start(ap, format);
    va_list copy;
    va_copy(copy, ap);
    // Measuring consumes an argument list, so it uses the copy and leaves ap for the real
    // formatting.
    int mlen = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string line(prefix, static_cast<size_t>(plen));
    if (mlen > 0) {
        // The extra byte takes vsnprintf's terminator and is cut off again below.
        line.resize(plen + static_cast<size_t>(mlen) + 1);
        std::vsnprintf(line.data() + plen, static_cast<size_t>(mlen) + 1, format, ap);
        line.resize(plen + static_cast<size_t>(mlen));
    }
    va_end(ap);
    if (line.empty() || line.back() != '\n')
        line.push_back('\n');

    /* One write keeps lines of concurrent writers whole. */
    ssize_t n = write(STDERR_FILENO, line.data(), line.size());
    (void)n;
    errno = saved;
}
