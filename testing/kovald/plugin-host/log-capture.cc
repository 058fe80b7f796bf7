#include "log-capture.h"

namespace kovald_test
{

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

std::vector<LogLine> capture_log(const std::function<void()> &fn)
{
    return parse_log(test_support::capture_stderr(fn));
}

} // namespace kovald_test
