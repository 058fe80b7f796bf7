// The plug-in opened by the host that stands in for libkovald-common
// (kovald/plugin-host), with its methods served on a peer connection and
// its init run once for every test of the executable.
#include "test-support.h"

#include <kovald/plugin-host/peer-bus.h>
#include <kovald/plugin-host/plugin-host.h>

#include <cstdio>
#include <gtest/gtest.h>
#include <sys/mount.h>

bool host_in_namespace = false;

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // As root, the plug-in's run directory lands on a /run of this test's own.
    host_in_namespace =
        enter_private_mount_namespace() && mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") == 0;
    if (!kovald_test::host_start_peer_bus(true))
        return 1;
    // Never closed, as the daemon never closes it.
    static const auto *plugin = new kovald_test::Plugin("KOVALD_PROC_USAGE");
    if (!plugin->loaded())
        return 1;
    if (!plugin->module()) {
        fprintf(stderr, "the plug-in added no module at load\n");
        return 1;
    }
    if (!host_in_namespace)
        fprintf(stderr, "not root: the tests of the run directory are skipped\n");
    // The methods, whatever the run directory's fate.
    plugin->module()->init();
    return RUN_ALL_TESTS();
}
