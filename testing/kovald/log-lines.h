// The daemon's and its plug-ins' log lines, taken apart:
// "<N>KOVALD: FILE: FUNC(LINE) > MESSAGE".
#ifndef KOVALD_TEST_LOG_LINES_H
#define KOVALD_TEST_LOG_LINES_H

#include <ostream>
#include <string>
#include <vector>

namespace kovald_test
{

struct LogLine {
    // Syslog priority (7 debug, 6 info, 4 warning, 3 error); -1 for a line
    // of any other form, which then comes back whole as its message.
    int marker = -1;
    std::string file, func, message;
    bool well_formed() const { return marker >= 0; }
    bool operator==(const LogLine &) const = default;
};
// "{<N> FILE: FUNC > MESSAGE}", as a failed comparison shows it.
std::ostream &operator<<(std::ostream &os, const LogLine &line);

// Strict: one priority digit, the tag, a file, a function and a line
// number that does not start with 0.
LogLine parse_log_line(const std::string &line);
// Every line of a log, in order, malformed ones included.
std::vector<LogLine> parse_log(const std::string &log);
// Messages of one function's well-formed lines, in order.
std::vector<std::string> messages_of(const std::string &log, const std::string &func);

} // namespace kovald_test

#endif
