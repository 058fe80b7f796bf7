// Emits one D-Bus signal on the system bus and stays connected until it is
// told to stop (SIGTERM) or a timeout passes, so that the receiver can
// still look up who sent it.
//   signal-sender PATH INTERFACE MEMBER GVARIANT-TEXT [SECONDS]
#include <gio/gio.h>
#include <glib-unix.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
    if (argc < 5) {
        fprintf(stderr, "usage: %s PATH INTERFACE MEMBER GVARIANT [SECONDS]\n", argv[0]);
        return 2;
    }
    GError *error = nullptr;
    GDBusConnection *conn = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (!conn) {
        fprintf(stderr, "signal-sender: %s\n", error->message);
        return 1;
    }
    GVariant *params = g_variant_parse(nullptr, argv[4], nullptr, nullptr, &error);
    if (!params) {
        fprintf(stderr, "signal-sender: %s\n", error->message);
        return 2;
    }
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE_TUPLE))
        params = g_variant_new_tuple(&params, 1);
    if (!g_dbus_connection_emit_signal(conn, nullptr, argv[1], argv[2], argv[3], params, &error) ||
        !g_dbus_connection_flush_sync(conn, nullptr, &error)) {
        fprintf(stderr, "signal-sender: %s\n", error->message);
        return 1;
    }
    puts("sent");
    fflush(stdout);
    GMainLoop *loop = g_main_loop_new(nullptr, FALSE);
    g_unix_signal_add(
        SIGTERM,
        [](gpointer l) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop *>(l));
            return G_SOURCE_REMOVE;
        },
        loop);
    unsigned seconds = argc > 5 ? static_cast<unsigned>(atoi(argv[5])) : 10;
    g_timeout_add_seconds(
        seconds,
        [](gpointer l) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop *>(l));
            return G_SOURCE_REMOVE;
        },
        loop);
    g_main_loop_run(loop);
    g_object_unref(conn);
    return 0;
}
