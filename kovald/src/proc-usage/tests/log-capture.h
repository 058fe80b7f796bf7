// Captures what the real libvesk writes to standard error while an object
// of this class lives, so tests can check the plug-in's log lines.
#ifndef PROC_USAGE_TEST_LOG_CAPTURE_H
#define PROC_USAGE_TEST_LOG_CAPTURE_H

#include <kovald/log-lines.h>
#include <string>
#include <utility>
#include <vector>

class LogCapture
{
  public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    std::string text() const;
    // The well-formed log lines, in order.
    std::vector<kovald_test::LogLine> lines() const
    {
        std::vector<kovald_test::LogLine> out;
        for (auto &l : kovald_test::parse_log(text()))
            if (l.well_formed())
                out.push_back(std::move(l));
        return out;
    }
    // "func: message" for every line (or every line above debug), in order.
    std::vector<std::string> summary(bool with_debug = true) const;
    // How many lines carry exactly this message.
    int count(const std::string &message) const;

  private:
    int saved_ = -1;
    int fd_ = -1;
};

#endif
