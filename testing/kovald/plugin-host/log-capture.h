// The plug-in's log lines, "<N>KOVALD: FILE: FUNC(LINE) > MESSAGE", as the
// real libvesk writes them to standard error in the test's process.
#ifndef KOVALD_TEST_LOG_CAPTURE_H
#define KOVALD_TEST_LOG_CAPTURE_H

#include <kovald/log-lines.h>
#include <support/stderr-capture.h>

#include <functional>
#include <string>
#include <vector>

namespace kovald_test
{

// Captures standard error while an object of this class lives.
class LogCapture
{
  public:
    std::string text() const { return capture_.text(); }
    // The well-formed log lines, in order.
    std::vector<LogLine> lines() const;
    // "func: message" for every line (or every line above debug), in order.
    std::vector<std::string> summary(bool with_debug = true) const;
    // How many lines carry exactly this message.
    int count(const std::string &message) const;

  private:
    test_support::StderrCapture capture_;
};

// Runs fn with standard error captured and returns the lines written,
// malformed ones included.
std::vector<LogLine> capture_log(const std::function<void()> &fn);

} // namespace kovald_test

#endif
