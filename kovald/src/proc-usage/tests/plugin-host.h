// A host for the built plug-in: this test executable exports the common
// services' functions itself, so the plug-in, opened with dlopen, binds to
// them. Method calls travel over a real GDBus peer connection; events wait
// in a queue until the test delivers them; the /proc readers read the real
// /proc unless a test overrides a value (labels always come from the test:
// this kernel has no SMACK).
#ifndef PROC_USAGE_TEST_PLUGIN_HOST_H
#define PROC_USAGE_TEST_PLUGIN_HOST_H

#include <deque>
#include <functional>
#include <gio/gio.h>
#include <kovald-common.h>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

struct queued_event {
    std::string module;
    uint32_t type;
    void *data;
};

struct plugin_host {
    // What the plug-in handed over.
    struct module_desc *module = nullptr;
    int module_add_calls = 0;
    std::string path, interface;
    std::vector<dbus_method_entry> methods;
    int register_calls = 0;

    // Results the test imposes (0: behave normally).
    int register_result = 0;
    int event_send_result = 0;
    int pid_max_result = 0;
    int uptime_result = 0;
    std::optional<int> pid_max;
    std::optional<uint32_t> uptime;
    std::map<pid_t, std::string> labels;
    std::map<pid_t, pid_stat> stats;
    // How often the plug-in asked for a stat record, per pid.
    std::map<pid_t, int> stat_reads;
    std::map<pid_t, int> stat_results;
    std::map<pid_t, pid_statm> statms;
    std::map<pid_t, int> statm_results;

    std::deque<queued_event> events;
    int events_sent = 0;
};

plugin_host &host();
// True when the test runs in a mount namespace of its own with a fresh /run.
extern bool host_in_namespace;
// Back to the real /proc readers and no labels.
void host_reset();

// Delivers every queued event to the module's handler, as the library's
// queue would, and frees each payload afterwards. Returns how many.
int host_deliver();

struct call_result {
    GVariant *reply = nullptr; // owned
    GError *error = nullptr;   // owned
    bool done = false;
    ~call_result();
};

// Calls a method on the plug-in's object over the peer connection,
// delivering queued events while waiting for the answer.
void host_call(const char *method, GVariant *args, call_result *result, bool deliver = true);
// Starts a call without waiting; run host_iterate_until to finish it.
void host_call_async(const char *method, GVariant *args, call_result *result);
bool host_iterate_until(const std::function<bool()> &cond, bool deliver, int timeout_ms = 20000);

// The real value read by the test, for comparing with the plug-in.
bool host_real_statm(pid_t pid, pid_statm *out);

#endif
