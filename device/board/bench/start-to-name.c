/* Starts a service and times it from the exec to its bus name owned: the
 * bus's NameOwnerChanged, watched before the fork, ends the time. Prints
 * "exec_us=T owned_us=T pid=PID" (T on the monotonic clock, as the
 * daemon's own start-up stamps) and leaves the service running.
 * usage: start-to-name NAME COMMAND [ARGS...] */
#include <gio/gio.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static gint64 owned_us;

static void on_owner(GDBusConnection *connection, const gchar *sender, const gchar *path,
                     const gchar *interface, const gchar *signal, GVariant *parameters,
                     gpointer loop)
{
    (void)connection, (void)sender, (void)path, (void)interface, (void)signal;
    const gchar *name, *old_owner, *new_owner;
    g_variant_get(parameters, "(&s&s&s)", &name, &old_owner, &new_owner);
    if (!*new_owner)
        return;
    owned_us = g_get_monotonic_time();
    g_main_loop_quit(loop);
}

static gboolean on_timeout(gpointer loop)
{
    g_main_loop_quit(loop);
    return G_SOURCE_REMOVE;
}

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: start-to-name NAME COMMAND [ARGS...]\n");
        return 2;
    }
    GError *error = NULL;
    GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, NULL, &error);
    if (!bus) {
        fprintf(stderr, "start-to-name: %s\n", error->message);
        return 1;
    }
    GMainLoop *loop = g_main_loop_new(NULL, FALSE);
    g_dbus_connection_signal_subscribe(bus, "org.freedesktop.DBus", "org.freedesktop.DBus",
                                       "NameOwnerChanged", "/org/freedesktop/DBus", argv[1],
                                       G_DBUS_SIGNAL_FLAGS_NONE, on_owner, loop, NULL);
    /* The match is in place once the bus has answered a later call. */
    GVariant *id = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                               "org.freedesktop.DBus", "GetId", NULL, NULL,
                                               G_DBUS_CALL_FLAGS_NONE, -1, NULL, NULL);
    if (id)
        g_variant_unref(id);
    fflush(stdout);
    const gint64 exec_us = g_get_monotonic_time();
    const pid_t pid = fork();
    if (pid < 0) {
        perror("start-to-name: fork");
        return 1;
    }
    if (pid == 0) {
        execvp(argv[2], argv + 2);
        perror("start-to-name: exec");
        _exit(127);
    }
    g_timeout_add_seconds(30, on_timeout, loop);
    g_main_loop_run(loop);
    if (!owned_us) {
        fprintf(stderr, "start-to-name: %s not owned within 30 s\n", argv[1]);
        return 1;
    }
    printf("exec_us=%" G_GINT64_FORMAT " owned_us=%" G_GINT64_FORMAT " pid=%d\n", exec_us,
           owned_us, (int)pid);
    return 0;
}
