// The daemon fixture leaves nothing on the host: the mounts of the daemon's
// namespace go with it, and so must the directory it lays /etc out from.
#include <kovald/daemon.h>
#include <support/temp-dir.h>

#include <gtest/gtest.h>

#include <dirent.h>

namespace
{

TEST(Fixture, DaemonWithAConfigurationLeavesNoDirectoryBehind)
{
    if (!kovald_test::can_use_namespaces())
        GTEST_SKIP() << "needs root for the daemon's mount namespace";
    test_support::TempDir tmp, config;
    config.write("proc-manager.conf", "[proc-manager.oom_score_predefined_app]\n");
    kovald_test::PrivateBus bus;
    kovald_test::DaemonOptions options;
    options.config_dir = config.path();
    options.env = {"TMPDIR=" + tmp.path()};
    {
        // With nothing staged the daemon stops at once, after the layout.
        kovald_test::Daemon daemon(&bus, options);
        EXPECT_EQ(daemon.wait_exit(), 0) << daemon.log();
    }
    std::vector<std::string> left;
    if (DIR *dir = opendir(tmp.path().c_str())) {
        while (const dirent *e = readdir(dir))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                left.push_back(e->d_name);
        closedir(dir);
    }
    EXPECT_EQ(left, std::vector<std::string>{});
}

} // namespace
