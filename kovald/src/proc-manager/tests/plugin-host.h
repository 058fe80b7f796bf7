// A host for the built plug-in: this executable supplies the functions of
// libkovald-common that the plug-in calls, opens the plug-in with the
// dynamic loader as the daemon does, and records what the plug-in asked for.
#ifndef PROC_MANAGER_PLUGIN_HOST_H
#define PROC_MANAGER_PLUGIN_HOST_H

#include <kovald-common.h>

#include <functional>
#include <ostream>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace host
{

struct ConfigEntry {
    const char *name;  // may be null: a faulty parser
    const char *value; // may be null: a faulty parser
};

struct Subscription {
    std::string path;
    std::string interface;
    dbus_signal_entry *entries;
    int count;
    bool active; // false when the host made the subscription fail
};

struct Write {
    pid_t pid;
    int value;
    bool operator==(const Write &) const = default;
};
void PrintTo(const Write &w, std::ostream *os);

// What the host answers and what it saw. Reset before each load.
struct State {
    int open_result = 0;
    std::vector<ConfigEntry> entries;
    std::vector<int> register_results; // by call; 0 beyond the end
    int set_result = 0;
    // Added to the monotonic clock the plug-in reads through GLib.
    long long clock_advance_us = 0;

    std::vector<module_desc *> added;
    std::vector<std::string> config_calls;
    std::vector<Subscription> subscriptions;
    std::vector<Write> writes;
};
State &state();

// One log line of the plug-in, "<N>KOVALD: FILE: FUNC(LINE) > MESSAGE".
struct LogLine {
    int marker; // syslog priority: 7 debug, 3 error; -1 when the line is malformed
    std::string file;
    std::string func;
    std::string message;
    bool operator==(const LogLine &) const = default;
};
void PrintTo(const LogLine &l, std::ostream *os);

// Runs fn with standard error captured and returns the lines written.
std::vector<LogLine> capture_log(const std::function<void()> &fn);

// The plug-in, opened by the constructor and closed by the destructor, so
// every test starts from a freshly loaded library.
class Plugin
{
  public:
    Plugin();
    ~Plugin();
    Plugin(const Plugin &) = delete;
    Plugin &operator=(const Plugin &) = delete;

    bool loaded() const { return handle_ != nullptr; }
    module_desc *module() const { return module_; }
    int init();
    int exit();
    // Delivers a signal to the subscribed handler for member, as the
    // common library does; params is GVariant text, or null for none.
    // Returns false when nothing subscribed to member.
    bool signal(const char *member, const char *params);

  private:
    void *handle_ = nullptr;
    module_desc *module_ = nullptr;
};

} // namespace host

#endif
