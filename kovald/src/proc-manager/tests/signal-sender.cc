// Emits launch signals on the system bus and stays connected until its
// standard input closes, so the receiver can still look up who sent them.
// Usage: proc-manager-signal-sender PATH INTERFACE MEMBER PARAMS [PATH ...]
// (PARAMS in GVariant text). Prints "sent" once the bus has taken them all.
#include <gio/gio.h>

#include <cstdio>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 5 || (argc - 1) % 4 != 0) {
        fprintf(stderr, "usage: %s PATH INTERFACE MEMBER PARAMS [...]\n", argv[0]);
        return 2;
    }
    GError *error = nullptr;
    GDBusConnection *conn = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (!conn) {
        fprintf(stderr, "connect: %s\n", error->message);
        return 1;
    }
    for (int i = 1; i + 3 < argc; i += 4) {
        GVariant *params = g_variant_parse(nullptr, argv[i + 3], nullptr, nullptr, &error);
        if (!params) {
            fprintf(stderr, "%s: %s\n", argv[i + 3], error->message);
            return 2;
        }
        if (!g_dbus_connection_emit_signal(conn, nullptr, argv[i], argv[i + 1], argv[i + 2], params,
                                           &error)) {
            fprintf(stderr, "emit: %s\n", error->message);
            return 1;
        }
    }
    // A reply from the bus means it has routed everything sent before.
    GVariant *reply = g_dbus_connection_call_sync(
        conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
        nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (!reply) {
        fprintf(stderr, "GetId: %s\n", error->message);
        return 1;
    }
    g_variant_unref(reply);
    printf("sent\n");
    fflush(stdout);

    char buf[64];
    while (read(STDIN_FILENO, buf, sizeof(buf)) > 0) {
    }
    g_object_unref(conn);
    return 0;
}
