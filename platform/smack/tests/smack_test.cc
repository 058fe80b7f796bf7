/*
 * Exercises both libsmack calls on systems with or without SMACK, and never relabels the test
 * process.
 */
#include <sys/smack.h>

#include <cerrno>
#include <gtest/gtest.h>
#include <string>
#include <sys/vfs.h>

namespace
{

TEST(SmackfsPath, NullOrAMountedSmackfs)
{
    const char *path = smack_smackfs_path();
    EXPECT_EQ(path, smack_smackfs_path());
    if (path == nullptr)
        return;
    struct statfs sfs {
    };
    ASSERT_EQ(statfs(path, &sfs), 0) << path;
    EXPECT_EQ(static_cast<unsigned long>(sfs.f_type), 0x43415d53UL) << path;
}

TEST(SetLabelForSelf, RefusesMalformedLabelsBeforeTheKernel)
{
    // One character over the limit of 255.
    const std::string too_long(256, 'a');
    const char *const cases[] = {
        nullptr, "",       "-User",  "User App", "User/App",       "Us\"er",
        "Us'er", "Us\\er", "Us\ner", "\x7fUser", too_long.c_str(),
    };
    for (const char *label : cases) {
        // Cleared each time so that EINVAL left by the previous label cannot pass for this one's.
        errno = 0;
        EXPECT_EQ(smack_set_label_for_self(label), -1) << (label ? label : "(null)");
        EXPECT_EQ(errno, EINVAL) << (label ? label : "(null)");
    }
}

TEST(SetLabelForSelf, FailsWithoutSmack)
{
    if (smack_smackfs_path() != nullptr)
        GTEST_SKIP() << "SMACK is enabled here; relabelling the test process is not wanted";
    // This label passes the format check, so the failure comes from the attribute file; its errno
    // depends on the kernel.
    EXPECT_EQ(smack_set_label_for_self("User"), -1);
    EXPECT_NE(errno, 0);
}

} // namespace
