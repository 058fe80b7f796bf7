/*
 * Brings up a private bus, then the daemon on it, and opens the test's own connection only once
 * the daemon owns its name.
 */
#include "daemon-rig.h"

#include <gtest/gtest.h>

namespace kovald_test
{

std::function<void(const test_support::TempDir &)> config_file(const std::string &contents)
{
    return
        [contents](const test_support::TempDir &dir) { dir.write("proc-manager.conf", contents); };
}

DaemonRig::DaemonRig(RigOptions options)
{
    bus_ = std::make_unique<PrivateBus>(options.policy ? options.policy(policy_) : "");
    if (options.config) {
        options.config(config_);
        options.daemon.config_dir = config_.path();
    }
    modules_ = static_cast<int>(options.daemon.stage.size());
    daemon_ = std::make_unique<Daemon>(bus_.get(), options.daemon);
    if (daemon_->wait_for_name())
        conn_ = bus_->connect();
}

DaemonRig::~DaemonRig()
{
    // The destructor body runs before the members are destroyed, so the connection is released
    // before the daemon and the bus.
    if (conn_)
        g_object_unref(conn_);
}

void DaemonRig::stop()
{
    EXPECT_EQ(daemon_->stop(), modules_) << daemon_->log();
}

} // namespace kovald_test
