// The real kovald-daemon under test, run inside a private mount namespace
// with a stage of plug-ins overlaid onto /usr/lib and a fresh /run.
#ifndef KOVALD_TEST_DAEMON_H
#define KOVALD_TEST_DAEMON_H

#include "private-bus.h"
#include "test-env.h"

#include <support/child-process.h>
#include <support/temp-dir.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace kovald_test
{

struct StageEntry {
    std::string name;   // entry name in the staged /usr/lib
    std::string target; // what it points to (a symlink); empty makes a directory
};

struct DaemonOptions {
    // Entries of the stage overlaid onto /usr/lib, in the order they are
    // created (the directory listing order is the filesystem's).
    std::vector<StageEntry> stage;
    // When set, bound over the configuration directory (/etc/kovald).
    std::string config_dir;
    // Extra environment for the daemon ("NAME=value").
    std::vector<std::string> env;
    // Bus address given to the daemon; empty means the fixture's bus.
    std::string bus_address_override;
    // A command the daemon is run under inside its namespace, after the
    // layout is made (for instance setpriv dropping capabilities).
    std::vector<std::string> wrapper;
};

// The usual stage: each built plug-in under its file name.
std::vector<StageEntry> default_stage();

class Daemon
{
  public:
    Daemon(const PrivateBus *bus, DaemonOptions options);
    ~Daemon(); // kills the daemon if still running
    Daemon(const Daemon &) = delete;
    Daemon &operator=(const Daemon &) = delete;

    pid_t pid() const { return process_ ? process_->pid() : -1; }
    // Waits until the daemon owns "org.quarn.kovald" on the bus.
    bool wait_for_name(int timeout_ms = 20000);
    // Waits for a line containing text in the daemon's standard error.
    bool wait_for_log(const std::string &text, int timeout_ms = 20000);
    // Sends SIGTERM and waits; returns the exit status (0..255), or -1
    // when it died of a signal or did not end within the timeout.
    int stop(int timeout_ms = 20000);
    // Waits for the daemon to end on its own; same result as stop().
    int wait_exit(int timeout_ms = 20000);
    // Everything the daemon wrote to standard error so far.
    std::string log();
    bool running();

  private:
    // Waits up to timeout_ms for more output (or its end).
    void drain(int timeout_ms);
    void read_output();
    void wait_log_end();
    const PrivateBus *bus_;
    test_support::TempDir stage_dir_{"kovald-stage"};
    std::unique_ptr<test_support::ChildProcess> process_;
    // The daemon's standard error is read all the time by its own thread: a
    // full pipe would block the daemon in the middle of a log line.
    std::thread reader_;
    std::mutex log_lock_;
    std::condition_variable log_changed_;
    bool log_ended_ = false;
    std::string log_;
};

} // namespace kovald_test

#endif
