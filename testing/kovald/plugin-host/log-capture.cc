/*
 * Narrows captured text to well-formed log lines for a test to compare; lines() parses the text on
 * each call, and summary() and count() build on it.
 */
#include "log-capture.h"

#include <utility>

namespace kovald_test
{

std::vector<LogLine> LogCapture::lines() const
{
    std::vector<LogLine> out;
    for (auto &l : parse_log(text()))
        if (l.well_formed())
            out.push_back(std::move(l));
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

// Unlike lines(), this keeps malformed lines, each with marker -1.
std::vector<LogLine> capture_log(const std::function<void()> &fn)
{
    return parse_log(test_support::capture_stderr(fn));
}

} // namespace kovald_test
