// pam_userlabel where SMACK is present: runs with the test libsmack first on
// the library path, which reports SMACK as the test asks and accepts or
// refuses the label change.

#include "log-format.h"
#include "pam-harness.h"

#include <support/temp-dir.h>

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <security/pam_appl.h>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <vector>

namespace userlabel_test
{
namespace
{

// One row of the table: how the fake library is steered, the options on the module's line, and
// what the open must leave behind.
struct SmackCase {
    const char *name;
    bool smack_present;
    bool refuse;
    std::string args;
    // Set: exactly one line, at warning priority. Unset: the log must be empty.
    bool expect_warning;
    // When unset, the attribute file must not exist at all; an empty one would fail too.
    bool expect_label;
};

const SmackCase cases[] = {
    {"accepted", true, false, "", false, true},
    {"accepted, with options", true, false, "debug label=Admin", false, true},
    {"refused", true, true, "", true, false},
    {"refused, with options", true, true, "quiet -- 0", true, false},
    {"no SMACK: label left alone", false, false, "", false, false},
    {"no SMACK, with options", false, false, "label=User debug", false, false},
};

bool exists(const std::string &path)
{
    struct stat st {
    };
    return stat(path.c_str(), &st) == 0;
}

std::string readFile(const std::string &path)
{
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The fake library reads the environment again on each call, so this takes effect at the next
// session. Both switches are set or cleared every time, or a refusal from one row would carry into
// the next. The attribute path is set even for rows that expect no label, so that an unexpected
// label change leaves a file to find.
void steer(const SmackCase &c, const std::string &attr)
{
    if (c.smack_present)
        setenv("FAKE_SMACK_FS", "/sys/fs/smackfs", 1);
    else
        unsetenv("FAKE_SMACK_FS");
    if (c.refuse)
        setenv("FAKE_SMACK_REFUSE", "1", 1);
    else
        unsetenv("FAKE_SMACK_REFUSE");
    setenv("FAKE_SMACK_ATTR", attr.c_str(), 1);
}

TEST(SessionWithSmack, LabelsTheSessionOrWarnsOnce)
{
    const test_support::TempDir scratch("userlabel-smack");
    int n = 0;
    for (const SmackCase &c : cases) {
        SCOPED_TRACE(c.name);
        // A new name for each row, attr-1, attr-2 and so on, keeps a label accepted earlier from
        // passing as this row's.
        const std::string attr = scratch.path() + "/attr-" + std::to_string(++n);
        steer(c, attr);

        const PhaseResult opened = openSession(c.args);
        EXPECT_EQ(opened.stack_result, PAM_SUCCESS) << "open did not return PAM_SUCCESS";
        if (c.expect_warning) {
            // This has to be an ASSERT: the lines below index log[0], which an empty log doesn't
            // have.
            ASSERT_EQ(opened.log.size(), 1U) << describe(opened.log);
            EXPECT_EQ(opened.log[0].priority, LOG_WARNING);
            const std::string &text = opened.log[0].text;
            EXPECT_NE(text.find("pam_userlabel"), std::string::npos) << text;
            // Only the module name and the end of the line are checked, which leaves the rest of
            // the prefix added by pam_syslog free to vary.
            const std::string message = ": couldn't set label";
            EXPECT_TRUE(text.size() > message.size() &&
                        text.compare(text.size() - message.size(), message.size(), message) == 0)
                << text;
        } else {
            EXPECT_TRUE(opened.log.empty()) << describe(opened.log);
        }
        if (c.expect_label)
            EXPECT_EQ(readFile(attr), "User");
        else
            EXPECT_FALSE(exists(attr)) << "a label was set: " << readFile(attr);

        // Closing changes nothing, whatever the open did.
        const std::string label_before = exists(attr) ? readFile(attr) : "";
        const PhaseResult closed = closeSession(c.args);
        EXPECT_EQ(closed.stack_result, PAM_SUCCESS) << "close did not return PAM_IGNORE";
        EXPECT_TRUE(closed.log.empty()) << describe(closed.log);
        EXPECT_EQ(exists(attr) ? readFile(attr) : "", label_before);
    }
}

// Taken from the table itself, so a new row's options get their stacks without a second list to
// maintain. The empty string occurs more than once, which is harmless because the lookup stops at
// the first match.
std::vector<std::string> allArgs()
{
    std::vector<std::string> out;
    for (const SmackCase &c : cases)
        out.push_back(c.args);
    return out;
}

} // namespace
} // namespace userlabel_test

int main(int argc, char **argv)
{
    return userlabel_test::runWithServices(argc, argv, userlabel_test::allArgs());
}
