/*
 * The syslog entry points defined here format each message into one list in memory instead of
 * sending it on, and takeSyslog hands that list over and leaves it empty. A mutex guards the list
 * on both sides. The fortified variants differ only in an extra flag argument, which is ignored.
 */
#include "syslog-capture.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <syslog.h>

namespace userlabel_test
{

namespace
{

std::mutex log_mutex;
std::vector<LogLine> captured;

void capture(int priority, const char *format, va_list ap)
{
    // Longer messages are cut to 2047 characters plus the terminator.
    char line[2048];
    std::vsnprintf(line, sizeof(line), format, ap);
    const std::lock_guard lock(log_mutex);
    // The mask strips the facility: LOG_AUTHPRIV | LOG_WARNING is 84, stored as 4.
    captured.push_back({priority & LOG_PRIMASK, line});
}

} // namespace

std::vector<LogLine> takeSyslog()
{
    const std::lock_guard lock(log_mutex);
    std::vector<LogLine> out;
    out.swap(captured);
    return out;
}

} // namespace userlabel_test

#define CAPTURE_EXPORT __attribute__((visibility("default")))

extern "C" {

CAPTURE_EXPORT void syslog(int priority, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    userlabel_test::capture(priority, format, ap);
    va_end(ap);
}

CAPTURE_EXPORT void vsyslog(int priority, const char *format, va_list ap)
{
    userlabel_test::capture(priority, format, ap);
}

CAPTURE_EXPORT void __syslog_chk(int priority, int, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    userlabel_test::capture(priority, format, ap);
    va_end(ap);
}

CAPTURE_EXPORT void __vsyslog_chk(int priority, int, const char *format, va_list ap)
{
    userlabel_test::capture(priority, format, ap);
}
}
