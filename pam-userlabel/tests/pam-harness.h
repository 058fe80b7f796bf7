// Drives pam_userlabel through the real libpam under pam_wrapper: service
// files in a private directory, sessions through libpamtest, and what the
// modules log through pam_syslog.
#ifndef USERLABEL_PAM_HARNESS_H
#define USERLABEL_PAM_HARNESS_H

#include <string>
#include <vector>

namespace userlabel_test
{

struct LogLine {
    int priority; // without the facility
    std::string text;
};

// pam_wrapper copies the service directory once, when it is loaded, so
// every stack a test uses must be written before the test process starts.
// The test's main() calls this with every option string its tests pass to
// the module: it writes the stacks, runs the tests in a new image of this
// executable that sees them, and returns that run's exit status. A
// directory in USERLABEL_LIBRARY_PATH goes first on that run's library path.
int runWithServices(int argc, char **argv, const std::vector<std::string> &module_args);

// What one session phase returned through the whole stack, and what was
// logged while it ran.
struct PhaseResult {
    int stack_result;
    std::vector<LogLine> log;
};

// Opens a session on a stack whose result is PAM_SUCCESS only when
// pam_userlabel itself returned PAM_SUCCESS.
PhaseResult openSession(const std::string &module_args);
// Closes a session on a stack whose result is PAM_SUCCESS only when
// pam_userlabel itself returned PAM_IGNORE.
PhaseResult closeSession(const std::string &module_args);

// The same stacks with the always-succeeding probe module, or a module file
// that does not exist, in pam_userlabel's place: they show that the stacks
// tell a module's results apart.
enum class StandIn { probe, missing };
PhaseResult openSessionWith(StandIn module);
PhaseResult closeSessionWith(StandIn module);

} // namespace userlabel_test

#endif
