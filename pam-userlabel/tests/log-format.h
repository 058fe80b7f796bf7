// Readable log dumps for failure messages.
#ifndef USERLABEL_LOG_FORMAT_H
#define USERLABEL_LOG_FORMAT_H

#include "pam-harness.h"

#include <string>
#include <vector>

namespace userlabel_test
{

// Each captured line becomes one indented row, so a warning, priority 4, prints as "  <4> text";
// an empty log still yields readable text.
inline std::string describe(const std::vector<LogLine> &log)
{
    std::string out;
    for (const LogLine &line : log)
        out += "  <" + std::to_string(line.priority) + "> " + line.text + "\n";
    return out.empty() ? "  (nothing logged)\n" : out;
}

} // namespace userlabel_test

#endif
