// Captures syslog(3) lines of this process: the test executable exports
// syslog and its fortified variants, so libpam's calls bind here instead of
// reaching the system log.
#ifndef USERLABEL_SYSLOG_CAPTURE_H
#define USERLABEL_SYSLOG_CAPTURE_H

#include "pam-harness.h"

#include <vector>

namespace userlabel_test
{

// Returns the lines captured since the last call and forgets them.
std::vector<LogLine> takeSyslog();

} // namespace userlabel_test

#endif
