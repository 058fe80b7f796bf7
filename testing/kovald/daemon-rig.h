// A private bus with the daemon on it and a connection of the test's own:
// what most end-to-end tests start with.
#ifndef KOVALD_TEST_DAEMON_RIG_H
#define KOVALD_TEST_DAEMON_RIG_H

#include "daemon.h"
#include "private-bus.h"

#include <support/temp-dir.h>

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <string>

namespace kovald_test
{

struct RigOptions {
    // What the daemon is started with; config_dir is the rig's own when
    // config is given.
    DaemonOptions daemon;
    // Lays out the configuration directory bound over /etc/kovald; none
    // is bound without it.
    std::function<void(const test_support::TempDir &)> config;
    // Lays out a policy directory for the bus and returns its path; the
    // shipped policy (KOVALD_POLICY_DIR) without it.
    std::function<std::string(const test_support::TempDir &)> policy;
};

// Writes proc-manager.conf with these contents, for RigOptions::config.
std::function<void(const test_support::TempDir &)> config_file(const std::string &contents);

class DaemonRig
{
  public:
    // Starts the bus and the daemon, and waits for the daemon's name.
    explicit DaemonRig(RigOptions options);
    ~DaemonRig();
    DaemonRig(const DaemonRig &) = delete;
    DaemonRig &operator=(const DaemonRig &) = delete;

    PrivateBus &bus() { return *bus_; }
    Daemon &daemon() { return *daemon_; }
    // Connected once the daemon owns its name, null otherwise.
    GDBusConnection *conn() const { return conn_; }
    // The daemon owns its name and the test is connected.
    bool ready() const { return conn_ != nullptr; }
    const test_support::TempDir &config() const { return config_; }
    // How many modules were staged: a normal stop exits with that.
    int modules() const { return modules_; }
    // Stops the daemon and expects the normal stop's status.
    void stop();

  private:
    test_support::TempDir policy_{"kovald-policy"};
    test_support::TempDir config_{"kovald-config"};
    std::unique_ptr<PrivateBus> bus_;
    std::unique_ptr<Daemon> daemon_;
    GDBusConnection *conn_ = nullptr;
    int modules_ = 0;
};

} // namespace kovald_test

#endif
