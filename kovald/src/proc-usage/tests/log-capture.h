// Captures what the real libvesk writes to standard error while an object
// of this class lives, so tests can check the plug-in's log lines.
#ifndef PROC_USAGE_TEST_LOG_CAPTURE_H
#define PROC_USAGE_TEST_LOG_CAPTURE_H

#include <kovald-fixture.h>
#include <string>
#include <vector>

class LogCapture
{
  public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    std::string text() const;
    std::vector<kovald_test::LogLine> lines() const { return kovald_test::parse_log(text()); }
    // "func: message" for every line (or every line above debug), in order.
    std::vector<std::string> summary(bool with_debug = true) const;
    // How many lines carry exactly this message.
    int count(const std::string &message) const;

  private:
    int saved_ = -1;
    int fd_ = -1;
};

#endif
