// The least GDBus service there is: one method that answers with its own
// arguments, dispatched on the main loop. The daemon benchmark measures
// the process-usage calls against it on the same bus.
//   echo-service NAME   (prints "ready" once NAME is owned)
#include <gio/gio.h>

#include <cstdio>

namespace
{

const char introspection[] = "<node><interface name='org.quarn.bench.Echo'>"
                             "<method name='Echo'><arg type='ai' direction='in'/>"
                             "<arg type='ai' direction='out'/></method>"
                             "</interface></node>";

void echo(GDBusConnection *, const char *, const char *, const char *, const char *,
          GVariant *parameters, GDBusMethodInvocation *invocation, gpointer)
{
    g_dbus_method_invocation_return_value(invocation, g_variant_ref(parameters));
}

const GDBusInterfaceVTable vtable = {echo, nullptr, nullptr, {}};

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s NAME\n", argv[0]);
        return 2;
    }
    GError *error = nullptr;
    GDBusConnection *conn = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (!conn) {
        fprintf(stderr, "echo-service: %s\n", error->message);
        return 1;
    }
    GDBusNodeInfo *node = g_dbus_node_info_new_for_xml(introspection, nullptr);
    if (!g_dbus_connection_register_object(conn, "/Echo", node->interfaces[0], &vtable, nullptr,
                                           nullptr, &error)) {
        fprintf(stderr, "echo-service: %s\n", error->message);
        return 1;
    }
    GVariant *r = g_dbus_connection_call_sync(
        conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", argv[1], 4u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    guint32 answer = 0;
    if (r)
        g_variant_get(r, "(u)", &answer);
    if (answer != 1) {
        fprintf(stderr, "echo-service: cannot own %s%s%s\n", argv[1], error ? ": " : "",
                error ? error->message : "");
        return 1;
    }
    g_variant_unref(r);
    puts("ready");
    fflush(stdout);
    GMainLoop *loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop);
    return 0;
}
