// pam_userlabel with the libsmack it is linked with, on this machine, which
// has no SMACK: sessions open and close, and nothing is logged.

#include "log-format.h"
#include "pam-harness.h"

#include <gtest/gtest.h>
#include <security/pam_appl.h>
#include <string>
#include <sys/vfs.h>
#include <vector>

namespace userlabel_test
{
namespace
{

bool smackEnabledHere()
{
    struct statfs sfs {
    };
    return statfs("/sys/fs/smackfs", &sfs) == 0 &&
           static_cast<unsigned long>(sfs.f_type) == 0x43415d53UL;
}

// Whatever the configuration line passes, the module does the same.
const std::vector<std::string> option_lines = {
    "",
    "debug",
    "label=Admin smackfs=/tmp use_first_pass",
    "-- close_session=fail 0",
};

TEST(SessionWithoutSmack, OpensAndClosesSilentlyWhateverTheOptions)
{
    if (smackEnabledHere())
        GTEST_SKIP() << "SMACK is enabled here; the test would relabel itself";
    for (const std::string &args : option_lines) {
        SCOPED_TRACE("options \"" + args + "\"");
        const PhaseResult opened = openSession(args);
        EXPECT_EQ(opened.stack_result, PAM_SUCCESS) << "open did not return PAM_SUCCESS";
        EXPECT_TRUE(opened.log.empty()) << describe(opened.log);

        const PhaseResult closed = closeSession(args);
        EXPECT_EQ(closed.stack_result, PAM_SUCCESS) << "close did not return PAM_IGNORE";
        EXPECT_TRUE(closed.log.empty()) << describe(closed.log);
    }
}

// The stacks above are only evidence if they fail for a module that returns
// something else, or for one libpam cannot load at all.
TEST(SessionWithoutSmack, StacksTellModuleResultsApart)
{
    EXPECT_EQ(openSessionWith(StandIn::probe).stack_result, PAM_SUCCESS);
    EXPECT_NE(closeSessionWith(StandIn::probe).stack_result, PAM_SUCCESS)
        << "a close returning PAM_SUCCESS passed as PAM_IGNORE";
    EXPECT_NE(openSessionWith(StandIn::missing).stack_result, PAM_SUCCESS);
    EXPECT_NE(closeSessionWith(StandIn::missing).stack_result, PAM_SUCCESS);
}

} // namespace
} // namespace userlabel_test

int main(int argc, char **argv)
{
    return userlabel_test::runWithServices(argc, argv, userlabel_test::option_lines);
}
