// The daemon's D-Bus service on the system bus: method objects built from
// the plug-ins' tables, signal subscriptions that only root may trigger,
// and the well-known name.
#include "internal.h"
#include "kovald-common.h"

#include <gio/gio.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

namespace
{

constexpr const char *bus_name = "org.quarn.kovald";

GDBusConnection *connection;
guint name_owner_id;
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

void on_name_acquired(GDBusConnection *, const gchar *name, gpointer)
{
    name_acquired = true;
    _I("Acquired the bus name %s", name);
}

void on_name_lost(GDBusConnection *conn, const gchar *name, gpointer)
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

} // namespace

namespace kovald_common
{

GDBusMethodInvocation *dbus_current_call()
{
    return current_call;
}

void dbus_own_name()
{
    if (!connection || name_owner_id)
        return;
    // Not queued behind another owner: a second daemon on the bus ends
    // instead of waiting to score every launch a second time.
    name_owner_id =
        g_bus_own_name_on_connection(connection, bus_name, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                     on_name_acquired, on_name_lost, nullptr, nullptr);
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
    return 0;
}

extern "C" KC_EXPORT int dbus_exit(void)
{
    // Whatever is queued can no longer be answered.
    kovald_common::event_queue_leave_bus();
    if (!connection)
        return 0;
    leaving = true;
    g_signal_handler_disconnect(connection, closed_handler_id);
    closed_handler_id = 0;
    if (name_owner_id) {
        g_bus_unown_name(name_owner_id);
        name_owner_id = 0;
    }
    for (guint id : signal_ids)
        g_dbus_connection_signal_unsubscribe(connection, id);
    signal_ids.clear();
    for (guint id : object_ids)
        g_dbus_connection_unregister_object(connection, id);
    object_ids.clear();
    kovald_common::senders_stop();
    g_dbus_connection_flush_sync(connection, nullptr, nullptr);
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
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
