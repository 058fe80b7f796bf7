// Emits D-Bus signals on the system bus and stays connected until it is
// told to stop (SIGTERM) or a time passes, so that the receiver can still
// look up who sent them.
//   signal-sender PATH INTERFACE MEMBER GVARIANT-TEXT [PATH ...] [SECONDS]
// Prints "sent" once the bus has routed every signal.
#include <gio/gio.h>
#include <glib-unix.h>

#include <cstdio>
#include <cstdlib>

namespace
{

gboolean quit(gpointer loop)
{
    g_main_loop_quit(static_cast<GMainLoop *>(loop));
    return G_SOURCE_REMOVE;
}

int fail(const GError *error)
{
    fprintf(stderr, "signal-sender: %s\n", error->message);
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    const int words = argc - 1;
    if (words < 4 || words % 4 > 1) {
        fprintf(stderr, "usage: %s PATH INTERFACE MEMBER GVARIANT [PATH ...] [SECONDS]\n", argv[0]);
        return 2;
    }
    g_autoptr(GError) error = nullptr;
    g_autoptr(GDBusConnection) conn = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (!conn)
        return fail(error);
    for (int i = 1; i + 3 < argc; i += 4) {
        GVariant *params = g_variant_parse(nullptr, argv[i + 3], nullptr, nullptr, &error);
        if (!params) {
            fail(error);
            return 2;
        }
        if (!g_variant_is_of_type(params, G_VARIANT_TYPE_TUPLE))
            params = g_variant_new_tuple(&params, 1);
        if (!g_dbus_connection_emit_signal(conn, nullptr, argv[i], argv[i + 1], argv[i + 2], params,
                                           &error))
            return fail(error);
    }
    // A reply from the bus means it has routed everything sent before.
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
        nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (!reply)
        return fail(error);
    puts("sent");
    fflush(stdout);

    g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
    g_unix_signal_add(SIGTERM, quit, loop);
    const unsigned seconds = words % 4 ? static_cast<unsigned>(atoi(argv[argc - 1])) : 10;
    g_timeout_add_seconds(seconds, quit, loop);
    g_main_loop_run(loop);
    return 0;
}
