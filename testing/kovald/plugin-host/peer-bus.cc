/*
 * Joins two GDBus connections over a socketpair inside one process, so that a call made on the
 * client end is marshalled as real D-Bus traffic before it reaches the handlers recorded in
 * host(). host_start_peer_bus has to run first, since it sets the connection pointers the calls
 * depend on; with serve it also exports the methods through register_object. A call goes from
 * host_call_async to method_call, and its answer returns through call_done into the caller's
 * call_result. These callbacks are dispatched by the main context, so a call makes progress only
 * while the caller iterates it, as host_iterate_until does.
 */
#include "peer-bus.h"

#include "plugin-host.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <sys/socket.h>

namespace kovald_test
{
namespace
{

GDBusConnection *server_conn = nullptr;
GDBusConnection *client_conn = nullptr;
GDBusNodeInfo *node_info = nullptr;
// Zero means that nothing is exported; GDBus hands out ids above zero.
guint registration = 0;

// Looks the member up in the list as it stands at the time of the call. The handler takes over the
// invocation and has to answer it; an unknown name is answered here, as the caller would otherwise
// wait for its timeout.
void method_call(GDBusConnection *, const char *, const char *, const char *, const char *method,
                 GVariant *parameters, GDBusMethodInvocation *invocation, gpointer)
{
    for (const auto &m : host().methods) {
        if (strcmp(m.member, method) == 0) {
            m.handler(invocation, parameters);
            return;
        }
    }
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                          "no method %s", method);
}

const GDBusInterfaceVTable vtable = {method_call, nullptr, nullptr, {}};

// One argument per complete type of the signature.
std::string args_xml(const char *signature, const char *direction)
{
    // The signature "(is)u" gives two arguments, of types (is) and u; a null signature gives none.
    std::string out;
    for (const char *p = signature ? signature : ""; *p;) {
        const char *end = nullptr;
        if (!g_variant_type_string_scan(p, nullptr, &end))
            break;
        out += "<arg type='" + std::string(p, end) + "' direction='" + direction + "'/>";
        p = end;
    }
    return out;
}

void register_object()
{
    const PluginHost &h = host();
    // The old export goes first, because GDBus refuses a second one of the same interface at the
    // same path.
    if (registration)
        g_dbus_connection_unregister_object(server_conn, registration);
    registration = 0;
    if (node_info)
        g_dbus_node_info_unref(node_info);
    std::string xml = "<node><interface name='" + h.interface + "'>";
    for (const auto &m : h.methods)
        xml += std::string("<method name='") + m.member + "'>" + args_xml(m.in_signature, "in") +
               args_xml(m.out_signature, "out") + "</method>";
    xml += "</interface></node>";
    g_autoptr(GError) error = nullptr;
    // A failed parse leaves null here, so the next call does not release the old description
    // twice.
    node_info = g_dbus_node_info_new_for_xml(xml.c_str(), &error);
    if (!node_info) {
        host_failure(error->message);
        return;
    }
    registration = g_dbus_connection_register_object(
        server_conn, h.path.c_str(), node_info->interfaces[0], &vtable, nullptr, nullptr, &error);
    if (!registration)
        host_failure(error->message);
}

void server_ready(GObject *, GAsyncResult *res, gpointer)
{
    g_autoptr(GError) error = nullptr;
    server_conn = g_dbus_connection_new_finish(res, &error);
    if (!server_conn)
        fprintf(stderr, "peer server: %s\n", error->message);
}

void call_done(GObject *source, GAsyncResult *res, gpointer data)
{
    // The caller's call_result has to live until done is set. Either reply or error is filled, and
    // its destructor frees whichever it was.
    auto *r = static_cast<call_result *>(data);
    r->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &r->error);
    r->done = true;
}

} // namespace

bool host_start_peer_bus(bool serve)
{
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) < 0)
        return false;
    GSocket *ss = g_socket_new_from_fd(fds[0], nullptr);
    GSocket *cs = g_socket_new_from_fd(fds[1], nullptr);
    GSocketConnection *sconn = g_socket_connection_factory_create_connection(ss);
    GSocketConnection *cconn = g_socket_connection_factory_create_connection(cs);
    g_autofree char *guid = g_dbus_generate_guid();
    // Started asynchronously, because the authentication handshake needs both ends: waiting here
    // would block before the client end exists.
    g_dbus_connection_new(G_IO_STREAM(sconn), guid, G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_SERVER,
                          nullptr, nullptr, server_ready, nullptr);
    g_autoptr(GError) error = nullptr;
    client_conn = g_dbus_connection_new_sync(G_IO_STREAM(cconn), nullptr,
                                             G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT, nullptr,
                                             nullptr, &error);
    if (!client_conn) {
        fprintf(stderr, "peer client: %s\n", error->message);
        return false;
    }
    while (!server_conn)
        g_main_context_iteration(nullptr, TRUE);
    // The connections hold their own references to the streams, and the streams to the sockets, so
    // only this function's references are dropped.
    g_object_unref(ss);
    g_object_unref(cs);
    g_object_unref(sconn);
    g_object_unref(cconn);
    if (serve) {
        // The hook serves registrations still to come; methods already recorded do not trigger it
        // and need the direct call.
        host().on_methods_registered = register_object;
        if (!host().methods.empty())
            register_object();
    }
    return true;
}

GDBusConnection *host_server_connection()
{
    return server_conn;
}

GDBusConnection *host_client_connection()
{
    return client_conn;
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
    // A peer connection has no bus daemon and therefore no bus names, hence the null destination.
    g_dbus_connection_call(client_conn, nullptr, host().path.c_str(), host().interface.c_str(),
                           method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, call_done,
                           result);
}

bool host_iterate_until(const std::function<bool()> &cond, bool deliver, int timeout_ms)
{
    // Milliseconds become microseconds: 20000 gives 20000000. The clock includes clock_advance_us,
    // so moving it forward during the wait uses up the time allowed.
    const gint64 end = g_get_monotonic_time() + gint64(timeout_ms) * 1000;
    while (!cond()) {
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
    host_call_async(method, args, result);
    host_iterate_until([result] { return result->done; }, deliver);
}

} // namespace kovald_test
