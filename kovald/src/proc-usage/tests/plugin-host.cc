/*
 * Hosts a plug-in inside the test executable and plays both sides around it. main opens a peer
 * connection, loads the plug-in with dlopen and calls its init; the plug-in reaches back through
 * the exported functions, which record its module, methods and events in the_host. A test's call
 * leaves on client_conn, arrives at method_call from server_conn and goes to the handler of that
 * name, while host_iterate_until turns the main context and can deliver queued events. The
 * exported readers prefer results imposed in the_host to real ones. The connection must exist
 * before init, since registering methods uses server_conn.
 */
#include "plugin-host.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include "test-support.h"

namespace
{

// Shared by the exported functions and the tests until exit. host_reset clears only the imposed
// results and stat_reads, so the module, the methods, queued events and the other counters carry
// over from one test to the next.
plugin_host the_host;
GDBusConnection *server_conn = nullptr;
GDBusConnection *client_conn = nullptr;
GDBusNodeInfo *node_info = nullptr;
// GDBus ids are above zero, so 0 means that no object is registered.
guint registration = 0;

#define HOST_EXPORT extern "C" __attribute__((visibility("default")))

void method_call(GDBusConnection *, const char *, const char *, const char *, const char *method,
                 GVariant *parameters, GDBusMethodInvocation *invocation, gpointer)
{
    // The handler answers the invocation itself. The introspection data is built from this same
    // list, so the names GDBus lets through are the ones found here.
    for (const auto &m : the_host.methods) {
        if (strcmp(m.member, method) == 0) {
            m.handler(invocation, parameters);
            return;
        }
    }
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                          "no method %s", method);
}

const GDBusInterfaceVTable vtable = {method_call, nullptr, nullptr, {}};

// Introspection data from the entries' signatures, one argument per
// complete type, so that GDBus checks the callers' arguments.
std::string args_xml(const char *signature, const char *direction)
{
    std::string out;
    // A null signature counts as empty and yields no arguments. Otherwise each turn cuts one
    // complete type off the front: "a(ii)s" gives an argument of type a(ii), then one of type s.
    for (const char *p = signature ? signature : ""; *p;) {
        const char *end = nullptr;
        // Text that starts no valid type ends the scan; the arguments found so far are still
        // returned.
        if (!g_variant_type_string_scan(p, nullptr, &end))
            break;
        out += "<arg type='" + std::string(p, end) + "' direction='" + direction + "'/>";
        p = end;
    }
    return out;
}

void register_object()
{
    // An interface can be registered only once at a path, so a repeated registration first takes
    // the earlier object off server_conn.
    if (registration)
        g_dbus_connection_unregister_object(server_conn, registration);
    registration = 0;
    if (node_info)
        g_dbus_node_info_unref(node_info);
    std::string xml = "<node><interface name='" + the_host.interface + "'>";
    for (const auto &m : the_host.methods)
        xml += std::string("<method name='") + m.member + "'>" + args_xml(m.in_signature, "in") +
               args_xml(m.out_signature, "out") + "</method>";
    xml += "</interface></node>";
    GError *error = nullptr;
    node_info = g_dbus_node_info_new_for_xml(xml.c_str(), &error);
    if (!node_info) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
        return;
    }
    registration = g_dbus_connection_register_object(server_conn, the_host.path.c_str(),
                                                     node_info->interfaces[0], &vtable, nullptr,
                                                     nullptr, &error);
    if (!registration) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
    }
}

bool read_numbers(const std::string &path, std::vector<unsigned long long> *out)
{
    std::ifstream in(path);
    if (!in)
        return false;
    // Reading stops at the first thing that is no unsigned number. A file without any gives false,
    // so after true the callers may use element 0.
    for (unsigned long long v; in >> v;)
        out->push_back(v);
    return !out->empty();
}

void server_ready(GObject *, GAsyncResult *res, gpointer)
{
    GError *error = nullptr;
    server_conn = g_dbus_connection_new_finish(res, &error);
    if (!server_conn) {
        fprintf(stderr, "peer server: %s\n", error->message);
        g_error_free(error);
    }
}

bool start_peer_bus()
{
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) < 0)
        return false;
    GSocket *ss = g_socket_new_from_fd(fds[0], nullptr);
    GSocket *cs = g_socket_new_from_fd(fds[1], nullptr);
    GSocketConnection *sconn = g_socket_connection_factory_create_connection(ss);
    GSocketConnection *cconn = g_socket_connection_factory_create_connection(cs);
    g_autofree char *guid = g_dbus_generate_guid();
    // The server side starts asynchronously because the two ends must authenticate to each other:
    // the blocking client call below needs a server that is already answering.
    g_dbus_connection_new(G_IO_STREAM(sconn), guid, G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_SERVER,
                          nullptr, nullptr, server_ready, nullptr);
    GError *error = nullptr;
    client_conn = g_dbus_connection_new_sync(G_IO_STREAM(cconn), nullptr,
                                             G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT, nullptr,
                                             nullptr, &error);
    if (!client_conn) {
        fprintf(stderr, "peer client: %s\n", error->message);
        g_error_free(error);
        return false;
    }
    while (!server_conn)
        g_main_context_iteration(nullptr, TRUE);
    // The socket connections hold their sockets and the GDBus connections hold their streams, so
    // the local references can go.
    g_object_unref(ss);
    g_object_unref(cs);
    g_object_unref(sconn);
    g_object_unref(cconn);
    return true;
}

void call_done(GObject *source, GAsyncResult *res, gpointer data)
{
    // data is the call_result given to host_call_async, so it must still exist when the answer
    // comes. It ends up owning either a reply or an error.
    auto *r = static_cast<call_result *>(data);
    r->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &r->error);
    r->done = true;
}

} // namespace

plugin_host &host()
{
    return the_host;
}

void host_reset()
{
    the_host.register_result = 0;
    the_host.event_send_result = 0;
    the_host.pid_max_result = 0;
    the_host.uptime_result = 0;
    the_host.pid_max.reset();
    the_host.uptime.reset();
    the_host.labels.clear();
    the_host.stats.clear();
    // The count of reads starts again from nothing, which lets a test count the reads of a single
    // call.
    the_host.stat_reads.clear();
    the_host.stat_results.clear();
    the_host.statms.clear();
    the_host.statm_results.clear();
}

int host_deliver()
{
    int n = 0;
    while (!the_host.events.empty()) {
        queued_event e = the_host.events.front();
        // The event leaves the queue before its handler runs. If a handler sends another event,
        // that one joins the same queue and this loop delivers it too.
        the_host.events.pop_front();
        const module_event event = {nullptr, e.type, e.data};
        EXPECT_EQ(the_host.module->event_func(&event), 1);
        // The payload became the host's when event_send accepted it. g_free means that it must
        // come from GLib's allocator.
        g_free(e.data);
        n++;
    }
    return n;
}

call_result::~call_result()
{
    if (reply)
        g_variant_unref(reply);
    if (error)
        g_error_free(error);
}

void host_call_async(const char *method, GVariant *args, call_result *result)
{
    // A peer connection has no bus names, hence the null destination. The call takes over args if
    // it is floating, and without an answer it ends with an error after 20 seconds.
    g_dbus_connection_call(client_conn, nullptr, the_host.path.c_str(), the_host.interface.c_str(),
                           method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, call_done,
                           result);
}

bool host_iterate_until(const std::function<bool()> &cond, bool deliver, int timeout_ms)
{
    // The monotonic clock counts microseconds, so 20000 ms become 20000000. The cast comes before
    // the multiplication, which keeps a long timeout from overflowing an int.
    const gint64 end = g_get_monotonic_time() + gint64(timeout_ms) * 1000;
    // A condition that already holds returns true at once, with no event delivered and no
    // iteration.
    while (!cond()) {
        // Without deliver, sent events stay in the queue, where a test can look at them while its
        // call is still open.
        if (deliver)
            host_deliver();
        if (g_get_monotonic_time() > end)
            return false;
        // A short poll, so that the deadline is checked between events.
        if (!g_main_context_iteration(nullptr, FALSE))
            g_usleep(1000);
    }
    return true;
}

void host_call(const char *method, GVariant *args, call_result *result, bool deliver)
{
    // Caller and plug-in share the main context: iterating it runs method_call for the request and
    // later call_done for the answer.
    host_call_async(method, args, result);
    host_iterate_until([result] { return result->done; }, deliver);
}

bool host_real_statm(pid_t pid, pid_statm *out)
{
    std::vector<unsigned long long> v;
    // Three numbers are the least that the fields below need. They are counts of pages, cut to 32
    // bits.
    if (!read_numbers("/proc/" + std::to_string(pid) + "/statm", &v) || v.size() < 3)
        return false;
    out->size = uint32_t(v[0]);
    out->resident = uint32_t(v[1]);
    out->shared = uint32_t(v[2]);
    return true;
}

// The common services, as the plug-in sees them.

HOST_EXPORT int module_add(struct module_desc *desc)
{
    // Only the pointer is kept, so the descriptor must stay valid as long as the host uses it.
    the_host.module = desc;
    the_host.module_add_calls++;
    return 0;
}

HOST_EXPORT int dbus_register_methods(const char *path, const char *interface,
                                      struct dbus_method_entry *methods, int count)
{
    the_host.register_calls++;
    if (the_host.register_result < 0)
        return the_host.register_result;
    // register_object reads these three fields, so they are set first. assign copies the entries,
    // but the strings they point to remain the plug-in's.
    the_host.path = path;
    the_host.interface = interface;
    the_host.methods.assign(methods, methods + count);
    register_object();
    return 0;
}

HOST_EXPORT int event_send(const char *module_name, uint32_t type, void *data)
{
    // After a refusal, imposed here or given below for a foreign module name, nothing is queued
    // and data stays with the caller.
    if (the_host.event_send_result < 0)
        return the_host.event_send_result;
    if (!the_host.module || strcmp(module_name, the_host.module->name) != 0)
        return -ENOENT;
    the_host.events.push_back({module_name, type, data});
    the_host.events_sent++;
    return 0;
}

HOST_EXPORT int procfs_get_pid_max(int *pid_max)
{
    // An imposed error wins over an imposed value, and that over /proc. Only a negative result
    // counts as an error.
    if (the_host.pid_max_result < 0)
        return the_host.pid_max_result;
    if (the_host.pid_max) {
        *pid_max = *the_host.pid_max;
        return 0;
    }
    std::vector<unsigned long long> v;
    if (!read_numbers("/proc/sys/kernel/pid_max", &v))
        return -EIO;
    *pid_max = int(v[0]);
    return 0;
}

HOST_EXPORT int procfs_get_pid_label(pid_t pid, size_t size, char *label)
{
    const auto it = the_host.labels.find(pid);
    if (it == the_host.labels.end())
        return -EINVAL; // what a kernel without SMACK answers
    // A label too long for the buffer is cut to size - 1 bytes and still ends with a null; the
    // result is 0 all the same.
    g_strlcpy(label, it->second.c_str(), size);
    return 0;
}

HOST_EXPORT int procfs_get_pid_stat(pid_t pid, struct pid_stat *stat)
{
    // Counted before the outcome is known, so failed and imposed reads count as well.
    the_host.stat_reads[pid]++;
    // A result imposed for a pid hides a record imposed for the same pid.
    if (const auto r = the_host.stat_results.find(pid); r != the_host.stat_results.end())
        return r->second;
    if (const auto s = the_host.stats.find(pid); s != the_host.stats.end()) {
        *stat = s->second;
        return 0;
    }
    kernel_stat k;
    if (!read_kernel_stat(pid, &k))
        return -ENOENT;
    stat->utime = int32_t(k.utime);
    stat->stime = int32_t(k.stime);
    stat->cutime = int32_t(k.cutime);
    stat->cstime = int32_t(k.cstime);
    stat->starttime = k.starttime;
    stat->vsize = k.vsize;
    return 0;
}

HOST_EXPORT int procfs_get_pid_statm(pid_t pid, struct pid_statm *statm)
{
    if (const auto r = the_host.statm_results.find(pid); r != the_host.statm_results.end())
        return r->second;
    if (const auto s = the_host.statms.find(pid); s != the_host.statms.end()) {
        *statm = s->second;
        return 0;
    }
    return host_real_statm(pid, statm) ? 0 : -ENOENT;
}

HOST_EXPORT int procfs_get_uptime(uint32_t *uptime, uint32_t *idle)
{
    if (the_host.uptime_result < 0)
        return the_host.uptime_result;
    // A caller may pass null for idle; the others get 0, whatever /proc says.
    if (idle)
        *idle = 0;
    if (the_host.uptime) {
        *uptime = *the_host.uptime;
        return 0;
    }
    std::ifstream in("/proc/uptime");
    double up = 0;
    // The file gives seconds with a fraction, which the conversion below drops: 75.93 becomes 75.
    if (!(in >> up))
        return -EIO;
    *uptime = uint32_t(up);
    return 0;
}

// main tries the mount only once the private namespace is entered; otherwise it would cover the
// system's own /run.
bool host_in_namespace = false;

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // As root, the plug-in's run directory lands on a /run of this test's own.
    host_in_namespace =
        enter_private_mount_namespace() && mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") == 0;
    if (!start_peer_bus())
        return 1;
    const char *plugin = getenv("KOVALD_PROC_USAGE");
    if (!plugin) {
        fprintf(stderr, "KOVALD_PROC_USAGE is not set: run the test through meson\n");
        return 1;
    }
    // RTLD_NOW binds every reference now, to this executable's functions.
    if (!dlopen(plugin, RTLD_NOW)) {
        fprintf(stderr, "dlopen %s: %s\n", plugin, dlerror());
        return 1;
    }
    // The plug-in has to call module_add while dlopen runs its initialisers, so the descriptor
    // must be here already.
    if (!the_host.module) {
        fprintf(stderr, "the plug-in added no module at load\n");
        return 1;
    }
    if (!host_in_namespace)
        fprintf(stderr, "not root: the tests of the run directory are skipped\n");
    // The methods, whatever the run directory's fate.
    the_host.module->init();
    return RUN_ALL_TESTS();
}
