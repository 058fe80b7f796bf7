// A stand-in for libkovald-common, for the plug-ins' tests and fuzz
// targets: the executable supplies the library's functions itself, so a
// plug-in opened with the dynamic loader (or built into the executable)
// binds to them. It records what the plug-in hands over and answers as the
// caller sets it up: calls to methods travel over a real GDBus peer
// connection (peer-bus.h), events wait in a queue until the caller
// delivers them, configuration comes from entries as given or from text
// read by the real INI reader, and the /proc readers read the real /proc
// unless a value is imposed (host-procfs.cc; labels always come from the
// caller: the test kernel has no SMACK).
#ifndef KOVALD_TEST_PLUGIN_HOST_H
#define KOVALD_TEST_PLUGIN_HOST_H

#include <kovald-common.h>

#include <atomic>
#include <deque>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kovald_test
{

// What the host does when the plug-in breaks a rule of the library's API:
// by default it says so and aborts, as a fuzz target must; a test records a
// failure instead (gtest-failures.cc).
using failure_handler = void (*)(const std::string &what);
void set_failure_handler(failure_handler handler);
void host_failure(const std::string &what);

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

struct QueuedEvent {
    std::string module;
    uint32_t type;
    void *data;
};

// What the host answers (nothing set: behave as the library would).
// GLib reads its monotonic clock on its D-Bus thread too, while a test
// resets or moves it: atomic, yet reset with the rest of the answers.
class ClockAdvance
{
  public:
    ClockAdvance() = default;
    ClockAdvance(const ClockAdvance &o) : us_(o.us_.load()) {}
    ClockAdvance &operator=(const ClockAdvance &o)
    {
        us_.store(o.us_.load());
        return *this;
    }
    ClockAdvance &operator+=(long long d)
    {
        us_ += d;
        return *this;
    }
    long long us() const { return us_.load(); }

  private:
    std::atomic<long long> us_{0};
};

struct HostAnswers {
    int register_result = 0;         // of dbus_register_methods
    std::vector<int> signal_results; // of dbus_register_signals, by call; 0 beyond the end
    int event_send_result = 0;
    // What event_abandoned answers: a call whose work is to be given up.
    int abandoned = 0;
    int open_result = 0; // of config_parser_open
    // The section's entries, whatever the section; or, when set, the text
    // the real INI reader reads as every configuration.
    std::vector<ConfigEntry> entries;
    std::optional<std::string> config_text;
    int pid_max_result = 0;
    int uptime_result = 0;
    std::optional<int> pid_max;
    std::optional<uint32_t> uptime;
    std::map<pid_t, std::string> labels;
    std::map<pid_t, pid_stat> stats;
    std::map<pid_t, int> stat_results;
    std::map<pid_t, pid_statm> statms;
    std::map<pid_t, int> statm_results;
    int set_result = 0; // of procfs_set_oom_score_adj
    // Added to the monotonic clock the plug-in reads through GLib.
    ClockAdvance clock_advance_us;
};

// ...and what it saw.
struct PluginHost : HostAnswers {
    std::vector<module_desc *> added;
    // The module last added.
    module_desc *module() const { return added.empty() ? nullptr : added.back(); }

    std::string path, interface;
    std::vector<dbus_method_entry> methods;
    int register_calls = 0;
    std::vector<Subscription> subscriptions;
    std::deque<QueuedEvent> events;
    int events_sent = 0;
    // What each event_send_expected call said its call would cost.
    std::vector<uint64_t> expected_us;
    std::vector<std::string> config_calls;
    // How often the plug-in asked for a stat record, per pid.
    std::map<pid_t, int> stat_reads;
    std::vector<Write> writes;

    // Called once the methods are registered (the peer bus serves them).
    void (*on_methods_registered)() = nullptr;
};

PluginHost &host();
// Back to the answers of the library itself (real /proc, no labels), and
// no stat reads counted; what was added and registered stays.
void host_reset();

// Delivers every queued event to the module's handler, as the library's
// queue would, and frees each payload afterwards. Returns how many.
int host_deliver();

// The real value of /proc/PID/statm as the host reads it, for comparing
// with the plug-in.
bool host_real_statm(pid_t pid, pid_statm *out);

// The handler subscribed to a signal member, or null.
void (*host_signal_handler(const std::string &member))(GVariant *);

// The plug-in named by an environment variable, opened by the constructor
// as the daemon opens it and closed by the destructor.
class Plugin
{
  public:
    explicit Plugin(const char *env = "KOVALD_PROC_MANAGER");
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

} // namespace kovald_test

#endif
