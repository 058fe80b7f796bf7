/* The smallest GDBus service: owns a name on the system bus and exports one
 * method, the yardstick for the daemon's start and memory on the board. */
#include <gio/gio.h>

/* The main loop drives it all: main parses this XML and asks for the name, on_bus exports the
   interface once connected, and on_call answers each Ping. */
static const char introspection[] = "<node><interface name='org.quarn.BoardBench'>"
                                    "<method name='Ping'><arg type='s' direction='out'/></method>"
                                    "</interface></node>";

/* The method name needs no check, as GDBus itself refuses methods the XML does not declare. */
static void on_call(GDBusConnection *connection, const gchar *sender, const gchar *path,
                    const gchar *interface, const gchar *method, GVariant *parameters,
                    GDBusMethodInvocation *invocation, gpointer data)
{
    (void)connection, (void)sender, (void)path, (void)interface, (void)method, (void)parameters;
    (void)data;
    /* The value must be a tuple matching the declared out arguments, here (s); the call also takes
       over the invocation. */
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", "pong"));
}

static const GDBusInterfaceVTable vtable = {on_call, NULL, NULL, {0}};

static void on_bus(GDBusConnection *connection, const gchar *name, gpointer node)
{
    (void)name;
    GDBusInterfaceInfo *info = ((GDBusNodeInfo *)node)->interfaces[0];
    g_dbus_connection_register_object(connection, "/org/quarn/BoardBench", info, &vtable, NULL,
                                      NULL, NULL);
}

int main(void)
{
    GDBusNodeInfo *node = g_dbus_node_info_new_for_xml(introspection, NULL);
    GMainLoop *loop = g_main_loop_new(NULL, FALSE);
    /* on_bus is the bus-acquired handler, run before the name is requested, so whoever sees the
       name owned finds the object already registered. */
    g_bus_own_name(G_BUS_TYPE_SYSTEM, "org.quarn.BoardBench", G_BUS_NAME_OWNER_FLAGS_NONE, on_bus,
                   NULL, NULL, node, NULL);
    g_main_loop_run(loop);
    return 0;
}
