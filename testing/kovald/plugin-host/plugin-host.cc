/*
 * Supplies the kovald-common functions that a plug-in calls, and keeps what they record and answer
 * in the single PluginHost returned by host(). Plugin opens the shared object, whose constructor
 * calls module_add; init and exit then go to the module recorded there. Events move in two steps:
 * event_send queues them and host_deliver hands them to the module's handler. The configuration
 * functions share open_configs, which is used only while config_text is set; otherwise the
 * callback gets the entries as given.
 */
#include "plugin-host.h"

#include "config-reader.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <glib.h>

namespace kovald_test
{
namespace
{

void say_and_abort(const std::string &what)
{
    fprintf(stderr, "plugin host: %s\n", what.c_str());
    abort();
}

// The default does not return, but a replacement may, so the code after a host_failure call still
// has to leave a usable result.
failure_handler on_failure = say_and_abort;

// The configurations open from the text, by name.
std::map<std::string, kovald_common::config_groups> open_configs;

} // namespace

void set_failure_handler(failure_handler handler)
{
    on_failure = handler;
}

void host_failure(const std::string &what)
{
    on_failure(what);
}

void PrintTo(const Write &w, std::ostream *os)
{
    *os << "{pid " << w.pid << ", " << w.value << "}";
}

PluginHost &host()
{
    // Built at first use, so a plug-in linked into the executable can call module_add from its
    // constructor before main.
    static PluginHost h;
    return h;
}

void host_reset()
{
    // The cast limits the assignment to the answers, so the recorded modules, methods and
    // subscriptions survive. stat_reads belongs to the derived record and needs its own clear.
    static_cast<HostAnswers &>(host()) = {};
    host().stat_reads.clear();
}

int host_deliver()
{
    PluginHost &h = host();
    int n = 0;
    while (!h.events.empty()) {
        // Copied and removed before the handler runs, since the handler may queue more events;
        // this same loop delivers and counts those too.
        const QueuedEvent e = h.events.front();
        h.events.pop_front();
        const module_event event = {nullptr, e.type, e.data};
        if (h.module()->event_func(&event) != 1)
            host_failure("the event handler did not answer 1");
        // The payload has to come from GLib's allocator, and the handler must not keep a pointer
        // to it.
        g_free(e.data);
        n++;
    }
    return n;
}

// The first active subscription with the member wins; path and interface are not compared.
void (*host_signal_handler(const std::string &member))(GVariant *)
{
    for (const auto &sub : host().subscriptions) {
        if (!sub.active)
            continue;
        for (int i = 0; i < sub.count; i++)
            if (member == sub.entries[i].member)
                return sub.entries[i].handler;
    }
    return nullptr;
}

Plugin::Plugin(const char *env)
{
    const char *path = getenv(env);
    if (!path) {
        host_failure(std::string(env) + " is not set: run the test through meson");
        return;
    }
    // Taken before the open, so that a module added earlier is not mistaken for this one's.
    const size_t before = host().added.size();
    // RTLD_NOW binds every reference now, to this executable's functions.
    handle_ = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        host_failure(std::string("dlopen: ") + dlerror());
        return;
    }
    // The loader does not run the constructors of a library that is already open, so a second
    // Plugin on the same path reports a failure here and has no module.
    if (host().added.size() != before + 1)
        host_failure("the constructor adds the module once");
    if (host().added.size() > before)
        module_ = host().added.back();
}

Plugin::~Plugin()
{
    if (handle_)
        dlclose(handle_);
}

int Plugin::init()
{
    return module_ ? module_->init() : -1;
}

int Plugin::exit()
{
    return module_ ? module_->exit() : -1;
}

// Also returns false, after a host_failure, when params does not parse. The text alone decides the
// type: "(1, 'a')" becomes a tuple of type (is).
bool Plugin::signal(const char *member, const char *params)
{
    const auto handler = host_signal_handler(member);
    if (!handler)
        return false;
    GVariant *v = nullptr;
    if (params) {
        g_autoptr(GError) error = nullptr;
        v = g_variant_parse(nullptr, params, nullptr, nullptr, &error);
        if (!v) {
            host_failure(std::string(params) + ": " + error->message);
            return false;
        }
        g_variant_ref_sink(v);
    }
    handler(v);
    if (v)
        g_variant_unref(v);
    return true;
}

} // namespace kovald_test

using kovald_test::host;

// The functions of libkovald-common the plug-in binds to: exported from this
// executable, which is first in the global scope when the plug-in is opened.
extern "C" {

int module_add(struct module_desc *desc)
{
    // Only the pointer is kept, so the descriptor has to live as long as the host uses it.
    host().added.push_back(desc);
    return 0;
}

int dbus_register_methods(const char *path, const char *interface,
                          struct dbus_method_entry *methods, int count)
{
    auto &h = host();
    h.register_calls++;
    if (h.register_result < 0)
        return h.register_result;
    h.path = path;
    h.interface = interface;
    h.methods.assign(methods, methods + count);
    // Comes last, because register_object reads the path, interface and methods stored just above.
    // A later registration replaces all three.
    if (h.on_methods_registered)
        h.on_methods_registered();
    return 0;
}

int dbus_register_signals(const char *path, const char *interface,
                          struct dbus_signal_entry *signals, int count)
{
    auto &h = host();
    // The number of earlier calls picks the answer: with signal_results {0, -5} the first call
    // succeeds, the second fails and a third gets 0. Failed calls are recorded too, as inactive,
    // which keeps the index in step.
    const size_t call = h.subscriptions.size();
    const int result = call < h.signal_results.size() ? h.signal_results[call] : 0;
    h.subscriptions.push_back({path, interface, signals, count, result >= 0});
    return result;
}

int event_send(const char *module_name, uint32_t type, void *data)
{
    auto &h = host();
    if (h.event_send_result < 0)
        return h.event_send_result;
    // Nothing is queued without a module, which lets host_deliver use module() unchecked. The host
    // takes the payload over only when it answers 0.
    if (!h.module() || strcmp(module_name, h.module()->name) != 0)
        return -ENOENT;
    h.events.push_back({module_name, type, data});
    h.events_sent++;
    return 0;
}

int event_send_expected(const char *module_name, uint32_t type, void *data, uint64_t expected_us)
{
    // Recorded even when event_send then refuses, so this list can be longer than events_sent.
    host().expected_us.push_back(expected_us);
    return event_send(module_name, type, data);
}

int event_abandoned(void)
{
    return host().abandoned;
}

int config_parser_open(const char *name)
{
    auto &h = host();
    h.config_calls.push_back(std::string("open ") + name);
    if (h.open_result < 0)
        return h.open_result;
    // The text is parsed at open, so a later change to config_text shows only after another open.
    // Each name gets the same text.
    if (h.config_text)
        kovald_test::open_configs[name] =
            kovald_common::config_read("fuzz.conf", h.config_text->data(), h.config_text->size());
    return 0;
}

int config_parser_close(const char *name)
{
    auto &h = host();
    h.config_calls.push_back(std::string("close ") + name);
    // With a text set, closing a name that is not open gives -ENOENT; with plain entries any close
    // succeeds.
    if (h.config_text)
        return kovald_test::open_configs.erase(name) ? 0 : -ENOENT;
    return 0;
}

int config_parser_foreach(const char *name, const char *section,
                          void (*cb)(const char *name, const char *value))
{
    auto &h = host();
    h.config_calls.push_back(std::string("foreach ") + name + " " + section);
    if (!h.config_text) {
        for (const auto &e : h.entries)
            cb(e.name, e.value);
        return 0;
    }
    const auto config = kovald_test::open_configs.find(name);
    if (config == kovald_test::open_configs.end())
        return -ENOENT;
    const auto group = config->second.find(section);
    if (group == config->second.end())
        return -ENOENT;
    for (const auto &[key, value] : group->second)
        cb(key.c_str(), value.c_str());
    // The number of keys passed to the callback, so a section with two keys answers 2; plain
    // entries answer 0 however many there are.
    return static_cast<int>(group->second.size());
}

// GLib's clock, as GLib reads it, moved on as far as the caller asks: ages
// of a minute without waiting one.
gint64 g_get_monotonic_time(void)
{
    struct timespec ts {
    };
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // A clock at 12 s and 345678901 ns, advanced by 60000000, gives 72345678 microseconds.
    return static_cast<gint64>(ts.tv_sec) * G_USEC_PER_SEC + ts.tv_nsec / 1000 +
           host().clock_advance_us.us();
}
}
