// The daemon's D-Bus service on the system bus: method objects built from
// the plug-ins' tables, signal subscriptions that only root may trigger,
// and the well-known name.
#include "internal.h"
#include "kovald-common.h"

#include <message-sent.h>

#include <gio/gio.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace
{

constexpr const char *bus_name = "org.quarn.kovald";

GDBusConnection *connection;
// The name was asked for, and the bus's NameLost watched.
bool name_requested;
guint name_lost_id;
std::vector<guint> object_ids;
std::vector<guint> signal_ids;

struct method_table {
    dbus_method_entry *entries;
    int count;
    GDBusNodeInfo *node;
};

void free_method_table(gpointer data)
{
    auto *table = static_cast<method_table *>(data);
    g_dbus_node_info_unref(table->node);
    delete table;
}

// Appends one <arg> per complete type of a signature written without its
// outer parentheses; false when the signature is not valid.
bool append_args(std::string &xml, const char *signature, const char *direction)
{
    if (!signature)
        return true;
    const char *p = signature;
    while (*p) {
        const char *end = nullptr;
        if (!g_variant_type_string_scan(p, nullptr, &end))
            return false;
        std::string type(p, static_cast<size_t>(end - p));
        if (!g_variant_type_string_is_valid(type.c_str()) ||
            type.find_first_of("m*?r") != std::string::npos)
            return false;
        xml += "<arg type='" + type + "' direction='" + direction + "'/>";
        p = end;
    }
    return true;
}

bool valid_member(const char *member)
{
    if (!member || !*member || g_ascii_isdigit(member[0]))
        return false;
    for (const char *p = member; *p; p++)
        if (!g_ascii_isalnum(*p) && *p != '_')
            return false;
    return strlen(member) <= 255;
}

// Set while a method handler runs, so an event it sends is known to carry
// its call.
thread_local GDBusMethodInvocation *current_call;

void handle_method_call(GDBusConnection *, const gchar *, const gchar *, const gchar *,
                        const gchar *method, GVariant *parameters,
                        GDBusMethodInvocation *invocation, gpointer user_data)
{
    auto *table = static_cast<method_table *>(user_data);
    for (int i = 0; i < table->count; i++) {
        dbus_method_entry &entry = table->entries[i];
        if (strcmp(entry.member, method) == 0 && entry.handler) {
            current_call = invocation;
            entry.handler(invocation, parameters);
            current_call = nullptr;
            return;
        }
    }
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                          "No such method: %s", method);
}

const GDBusInterfaceVTable method_vtable = {handle_method_call, nullptr, nullptr, {}};

void handle_signal(GDBusConnection *, const gchar *sender, const gchar *, const gchar *,
                   const gchar *, GVariant *parameters, gpointer user_data)
{
    auto *entry = static_cast<dbus_signal_entry *>(user_data);
    if (!sender || !entry->handler)
        return;
    // The launcher runs as root; nobody else may steer OOM scores.
    kovald_common::senders_signal(sender, entry, parameters);
}

// Why the daemon is off the bus against its will; 0 while it is not.
int bus_failure;
bool leaving;
bool name_acquired;
gulong closed_handler_id;

// A daemon off the bus serves nothing: it stops through the daemon's
// SIGTERM path, as GDBus's own exit-on-close does, so the stop sequence
// runs in full and the service manager can start a new one.
void bus_lost(int code)
{
    if (leaving || bus_failure)
        return;
    bus_failure = code;
    raise(SIGTERM);
}

void on_closed(GDBusConnection *, gboolean, GError *error, gpointer)
{
    if (leaving || bus_failure)
        return;
    _E("Lost the connection to the system bus: %s", error ? error->message : "closed");
    bus_lost(-ECONNRESET);
}

void on_name_acquired(const char *name)
{
    name_acquired = true;
    _I("Acquired the bus name %s", name);
    _D("Start-up step done: name request at %" G_GINT64_FORMAT " us", g_get_monotonic_time());
}

void on_name_lost(GDBusConnection *conn, const char *name)
{
    if (leaving || bus_failure)
        return;
    // A closed connection takes the name with it: the connection is the
    // cause, whichever of the two callbacks comes first.
    if (!conn || g_dbus_connection_is_closed(conn)) {
        _E("Lost the connection to the system bus: closed");
        bus_lost(-ECONNRESET);
        return;
    }
    if (name_acquired)
        _E("Lost the bus name %s", name);
    else
        _E("Could not own the bus name %s", name);
    bus_lost(-EADDRINUSE);
}

void on_name_lost_signal(GDBusConnection *conn, const gchar *, const gchar *, const gchar *,
                         const gchar *, GVariant *, gpointer)
{
    on_name_lost(conn, bus_name);
}

// The bus's answers to RequestName.
constexpr guint32 primary_owner = 1, already_owner = 4;

void on_request_name_reply(GObject *source, GAsyncResult *result, gpointer)
{
    auto *conn = G_DBUS_CONNECTION(source);
    g_autoptr(GVariant) reply = g_dbus_connection_call_finish(conn, result, nullptr);
    if (leaving || bus_failure || conn != connection)
        return;
    guint32 answer = 0;
    if (reply)
        g_variant_get(reply, "(u)", &answer);
    if (answer == primary_owner || answer == already_owner)
        on_name_acquired(bus_name);
    else
        on_name_lost(conn, bus_name);
}

// What the stop may spend writing to the bus, all told: a bus that does
// not read gets the daemon's last messages only if it reads them in time,
// and the daemon ends within a second of SIGTERM all the same.
constexpr std::chrono::milliseconds stop_write_bound{300};

// Tells the bus the name is free, without waiting for its answer; the
// result tells when the request has left.
std::unique_ptr<kovald_common::message_sent> release_name()
{
    GDBusMessage *release = g_dbus_message_new_method_call(
        "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName");
    g_dbus_message_set_body(release, g_variant_new("(s)", bus_name));
    g_dbus_message_set_flags(release, G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
    auto sent = std::make_unique<kovald_common::message_sent>(release);
    g_dbus_connection_send_message(connection, release, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                   nullptr);
    g_object_unref(release);
    return sent;
}

// Closes the connection, waiting within the bound on a context of its own:
// the main loop has stopped.
bool close_within(std::chrono::milliseconds bound)
{
    if (bound.count() <= 0)
        return false;
    GMainContext *context = g_main_context_new();
    g_main_context_push_thread_default(context);
    bool closed = false;
    g_dbus_connection_close(
        connection, nullptr,
        [](GObject *source, GAsyncResult *result, gpointer data) {
            g_dbus_connection_close_finish(G_DBUS_CONNECTION(source), result, nullptr);
            *static_cast<bool *>(data) = true;
        },
        &closed);
    const auto deadline = std::chrono::steady_clock::now() + bound;
    bool timed_out = false;
    GSource *timeout = g_timeout_source_new(static_cast<guint>(bound.count()));
    g_source_set_callback(
        timeout,
        [](gpointer data) {
            *static_cast<bool *>(data) = true;
            return G_SOURCE_REMOVE;
        },
        &timed_out, nullptr);
    g_source_attach(timeout, context);
    while (!closed && !timed_out && std::chrono::steady_clock::now() < deadline)
        g_main_context_iteration(context, TRUE);
    g_source_destroy(timeout);
    g_source_unref(timeout);
    g_main_context_pop_thread_default(context);
    // A close still under way keeps its callback source here; its flag
    // lives on this stack, so the context is not dispatched again.
    g_main_context_unref(context);
    return closed;
}

} // namespace

namespace kovald_common
{

GDBusMethodInvocation *dbus_current_call()
{
    return current_call;
}

void dbus_own_name()
{
    if (!connection || name_requested)
        return;
    name_requested = true;
    // Watched before the request: the bus may take the name back at once.
    name_lost_id = g_dbus_connection_signal_subscribe(
        connection, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameLost",
        "/org/freedesktop/DBus", bus_name, G_DBUS_SIGNAL_FLAGS_NONE, on_name_lost_signal, nullptr,
        nullptr);
    // Not queued behind another owner: a second daemon on the bus ends
    // instead of waiting to score every launch a second time. Asked for by
    // hand, not through g_bus_own_name, whose release at the stop waits up
    // to 25 s for the bus's answer.
    constexpr guint32 do_not_queue = 4;
    g_dbus_connection_call(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "RequestName",
                           g_variant_new("(su)", bus_name, do_not_queue), G_VARIANT_TYPE("(u)"),
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_request_name_reply, nullptr);
}

} // namespace kovald_common

extern "C" KC_EXPORT int dbus_init(void)
{
    if (connection)
        return 0;
    g_autoptr(GError) error = nullptr;
    gchar *address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (address) {
        connection = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        g_free(address);
    }
    if (!connection) {
        _E("Failed to connect to the system bus: %s", error->message);
        return -ECONNREFUSED;
    }
    // The daemon stops through its own stop sequence, not GDBus's exit.
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    leaving = false;
    bus_failure = 0;
    name_acquired = false;
    closed_handler_id = g_signal_connect(connection, "closed", G_CALLBACK(on_closed), nullptr);
    kovald_common::senders_start(connection);
    kovald_common::backlog_watch(connection);
    return 0;
}

extern "C" KC_EXPORT int dbus_exit(void)
{
    // The loop has stopped turning: from here the stop's own bounds hold.
    kovald_common::watchdog_stop();
    // Whatever is queued can no longer be answered.
    kovald_common::event_queue_leave_bus();
    if (!connection)
        return 0;
    leaving = true;
    g_signal_handler_disconnect(connection, closed_handler_id);
    closed_handler_id = 0;
    const auto start = std::chrono::steady_clock::now();
    if (name_lost_id) {
        g_dbus_connection_signal_unsubscribe(connection, name_lost_id);
        name_lost_id = 0;
    }
    // First, so that no call reaches the name while its objects go away.
    std::unique_ptr<kovald_common::message_sent> released;
    if (name_requested)
        released = release_name();
    name_requested = false;
    for (guint id : signal_ids)
        g_dbus_connection_signal_unsubscribe(connection, id);
    signal_ids.clear();
    for (guint id : object_ids)
        g_dbus_connection_unregister_object(connection, id);
    object_ids.clear();
    kovald_common::senders_stop();
    kovald_common::backlog_unwatch(connection);
    // The replies sent before the release have left once it has.
    const auto spent = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
    };
    if ((released && !released->wait(stop_write_bound - spent())) ||
        !close_within(stop_write_bound - spent()))
        _W("The bus did not take the last messages within %lld ms: leaving it without them",
           static_cast<long long>(stop_write_bound.count()));
    g_clear_object(&connection);
    // The daemon's exit status when the bus went away under it.
    const int failure = bus_failure;
    bus_failure = 0;
    return failure;
}

extern "C" KC_EXPORT int dbus_register_methods(const char *path, const char *interface,
                                               struct dbus_method_entry *methods, int count)
{
    if (!path || !interface || !methods || count <= 0 || !g_variant_is_object_path(path) ||
        !g_dbus_is_interface_name(interface))
        return -EINVAL;
    if (!connection)
        return -ENOTCONN;

    std::string xml = "<node><interface name='" + std::string(interface) + "'>";
    for (int i = 0; i < count; i++) {
        if (!valid_member(methods[i].member))
            return -EINVAL;
        xml += "<method name='" + std::string(methods[i].member) + "'>";
        if (!append_args(xml, methods[i].in_signature, "in") ||
            !append_args(xml, methods[i].out_signature, "out"))
            return -EINVAL;
        xml += "</method>";
    }
    xml += "</interface></node>";

    g_autoptr(GError) error = nullptr;
    GDBusNodeInfo *node = g_dbus_node_info_new_for_xml(xml.c_str(), &error);
    if (!node) {
        _E("Invalid method table for %s: %s", interface, error->message);
        return -EINVAL;
    }
    GDBusNodeInfo *described = kovald_common::described_interface(interface, methods, count);
    if (described) {
        g_dbus_node_info_unref(node);
        node = described;
    }
    auto *table = new method_table{methods, count, node};
    guint id = g_dbus_connection_register_object(connection, path,
                                                 g_dbus_node_info_lookup_interface(node, interface),
                                                 &method_vtable, table, free_method_table, &error);
    if (!id) {
        _E("Failed to register %s on %s: %s", interface, path, error->message);
        free_method_table(table);
        return -EEXIST;
    }
    object_ids.push_back(id);
    return 0;
}

extern "C" KC_EXPORT int dbus_register_signals(const char *path, const char *interface,
                                               struct dbus_signal_entry *signals, int count)
{
    if (!path || !interface || !signals || count <= 0 || !g_variant_is_object_path(path) ||
        !g_dbus_is_interface_name(interface))
        return -EINVAL;
    for (int i = 0; i < count; i++)
        if (!valid_member(signals[i].member) || !signals[i].handler)
            return -EINVAL;
    if (!connection)
        return -ENOTCONN;
    for (int i = 0; i < count; i++)
        signal_ids.push_back(g_dbus_connection_signal_subscribe(
            connection, nullptr, interface, signals[i].member, path, nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, handle_signal, &signals[i], nullptr));
    return 0;
}
