// Test fixtures for kovald: a private system bus (a real dbus-daemon with
// the system policy and the policy shipped in kovald/data) and the real
// kovald-daemon run inside a private mount namespace, with a stage of
// plug-ins overlaid onto /usr/lib and a fresh /run.
#ifndef KOVALD_FIXTURE_H
#define KOVALD_FIXTURE_H

#include <gio/gio.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <utility>
#include <vector>

namespace kovald_test
{

// True when this process may make mount namespaces (root). Tests that need
// the namespace skip otherwise.
bool can_use_namespaces();

// How many times slower than a native build the daemon runs here
// (KOVALD_TIME_SCALE for sanitizer and emulated builds, thirty times more
// under valgrind): time bounds of tests scale by it.
int time_scale();

// Path of a build product handed to the test by meson through the
// environment (KOVALD_DAEMON, KOVALD_PROC_USAGE, KOVALD_PROC_MANAGER,
// KOVALD_COMMON, KOVALD_POLICY_DIR). Aborts the test when unset.
std::string env_path(const char *name);

// A fresh temporary directory, removed with its contents on destruction.
class TempDir
{
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    // Writes a file below the directory (creating parent directories).
    std::string write(const std::string &relative, const std::string &contents) const;

  private:
    std::string path_;
};

class PrivateBus
{
  public:
    // Starts dbus-daemon with a system-bus configuration that includes the
    // policy directory given (KOVALD_POLICY_DIR by default).
    explicit PrivateBus(const std::string &policy_dir = "");
    ~PrivateBus();
    PrivateBus(const PrivateBus &) = delete;
    PrivateBus &operator=(const PrivateBus &) = delete;

    const std::string &address() const { return address_; }
    // The dbus-daemon process, for tests that take the bus away.
    pid_t pid() const { return pid_; }
    // A new connection of this process to the bus (unref when done).
    GDBusConnection *connect() const;

  private:
    TempDir dir_;
    std::string address_;
    pid_t pid_ = -1;
};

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

    pid_t pid() const { return pid_; }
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
    TempDir stage_dir_;
    pid_t pid_ = -1;
    int err_fd_ = -1;
    int status_ = -2;
    // The daemon's standard error is read all the time by its own thread: a
    // full pipe would block the daemon in the middle of a log line.
    std::thread reader_;
    std::mutex log_lock_;
    std::condition_variable log_changed_;
    bool log_ended_ = false;
    std::string log_;
};

// Gives a process a label as the daemon's label reader sees it on a kernel
// without SMACK: a file below dir, bound over /proc/PID/attr/current inside
// the daemon's mount namespace only. False when the bind failed.
bool bind_label(const Daemon &daemon, pid_t pid, const std::string &label, const TempDir &dir);

// Emits one signal from a separate process that stays connected until
// this object is destroyed, so the receiver can still look the sender up.
// With as_nobody the sender runs as uid/gid 65534.
class SignalSender
{
  public:
    SignalSender(const PrivateBus &bus, const std::string &path, const std::string &interface,
                 const std::string &member, const std::string &gvariant_text,
                 bool as_nobody = false);
    ~SignalSender();
    SignalSender(const SignalSender &) = delete;
    SignalSender &operator=(const SignalSender &) = delete;
    // True once the signal has left the sender.
    bool sent() const { return sent_; }

  private:
    pid_t pid_ = -1;
    bool sent_ = false;
};

// Names of their own: kovald/log-lines.h has a parser of the same names,
// which a test may link beside this library.
inline namespace fixture_log
{

// Log lines of the daemon: "<N>KOVALD: FILE: FUNC(LINE) > MESSAGE".
struct LogLine {
    int marker = -1; // syslog priority: 7 debug, 6 info, 4 warning, 3 error
    std::string file, func, message;
};
std::vector<LogLine> parse_log(const std::string &log);
// Messages of one function, in order.
std::vector<std::string> messages_of(const std::string &log, const std::string &func);

} // namespace fixture_log

// Calls a method on the daemon's process object and returns the reply
// (or nullptr with *error set).
GVariant *call_process_method(GDBusConnection *conn, const char *method, GVariant *args,
                              GError **error, int timeout_ms = 20000);

} // namespace kovald_test

#endif
