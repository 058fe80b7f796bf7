/* Timed calls of the resource daemon's process object, each on a bus
 * connection of its own, for the board's checks of costly calls.
 *   usage-calls call METHOD [IDS]   one call; prints "sent" once it is on
 *                                   the bus, then "answered S ROWS" or
 *                                   "failed S MESSAGE" (S in seconds) and
 *                                   "at_us T", its end on the monotonic
 *                                   clock
 *   usage-calls least ROUNDS IDS_A IDS_B
 *                                   ProcMemoryUsage of each in turns;
 *                                   prints the least seconds of A, of B
 *   usage-calls term PID [METHOD]   SIGTERM to PID; prints "term_us T",
 *                                   then the seconds until it has exited
 *                                   (or "running S"); with METHOD, it
 *                                   connects, prints "ready" and waits
 *                                   for a line on its input, then makes
 *                                   one call of METHOD without ids (the
 *                                   lines of "call") and stops PID at
 *                                   once after its answer
 * IDS: comma-separated process ids. */
#include <gio/gio.h>

#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
#ifndef SYS_pidfd_send_signal
#define SYS_pidfd_send_signal 424
#endif

static GVariant *ids_of(const char *list)
{
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("ai"));
    for (const char *at = list; *at;) {
        char *end;
        const long id = strtol(at, &end, 10);
        if (end == at)
            break;
        g_variant_builder_add(&b, "i", (gint32)id);
        at = *end == ',' ? end + 1 : end;
    }
    return g_variant_new("(ai)", &b);
}

static GDBusConnection *connect_bus(void)
{
    GError *error = NULL;
    /* A connection of its own, not the shared one: each caller is a peer. */
    gchar *address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, NULL, &error);
    GDBusConnection *bus = address ? g_dbus_connection_new_for_address_sync(
                                         address,
                                         G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION,
                                         NULL, NULL, &error)
                                   : NULL;
    g_free(address);
    if (!bus) {
        fprintf(stderr, "usage-calls: %s\n", error->message);
        exit(1);
    }
    return bus;
}

static GDBusMessage *request(const char *method, const char *ids)
{
    GDBusMessage *m = g_dbus_message_new_method_call(
        "org.quarn.kovald", "/Org/Quarn/KovalD/Process", "org.quarn.kovald.process", method);
    if (ids)
        g_dbus_message_set_body(m, ids_of(ids));
    return m;
}

/* Rows of a reply of one array, or -1 for an error. */
static long rows_of(GDBusMessage *reply, GError **error)
{
    if (g_dbus_message_to_gerror(reply, error))
        return -1;
    GVariant *body = g_dbus_message_get_body(reply);
    if (!body || g_variant_n_children(body) < 1)
        return 0;
    GVariant *first = g_variant_get_child_value(body, 0);
    const long n = g_variant_is_container(first) ? (long)g_variant_n_children(first) : 1;
    g_variant_unref(first);
    return n;
}

static double seconds_since(gint64 t0)
{
    return (double)(g_get_monotonic_time() - t0) / 1e6;
}

struct pending {
    GDBusMessage *reply;
    GError *error;
    gboolean done;
};

static void on_reply(GObject *source, GAsyncResult *result, gpointer data)
{
    struct pending *p = data;
    p->reply = g_dbus_connection_send_message_with_reply_finish(G_DBUS_CONNECTION(source), result,
                                                                &p->error);
    p->done = TRUE;
}

static int one_call(GDBusConnection *bus, const char *method, const char *ids, gboolean quiet)
{
    GDBusMessage *m = request(method, ids);
    struct pending p = {NULL, NULL, FALSE};
    const gint64 t0 = g_get_monotonic_time();
    g_dbus_connection_send_message_with_reply(bus, m, G_DBUS_SEND_MESSAGE_FLAGS_NONE, G_MAXINT,
                                              NULL, NULL, on_reply, &p);
    /* Said once it is on the bus: a checker waits for it before its next
     * step. */
    if (g_dbus_connection_flush_sync(bus, NULL, NULL) && !quiet) {
        printf("sent\n");
        fflush(stdout);
    }
    while (!p.done)
        g_main_context_iteration(NULL, TRUE);
    const gint64 at = g_get_monotonic_time();
    const double took = (double)(at - t0) / 1e6;
    const long rows = p.reply ? rows_of(p.reply, &p.error) : -1;
    if (rows < 0)
        printf("failed %.3f %s\nat_us %" G_GINT64_FORMAT "\n", took, p.error->message, at);
    else
        printf("answered %.3f %ld\nat_us %" G_GINT64_FORMAT "\n", took, rows, at);
    fflush(stdout);
    if (p.reply)
        g_object_unref(p.reply);
    g_object_unref(m);
    return rows < 0;
}

/* One synchronous ProcMemoryUsage, in seconds; negative if it failed. */
static double timed_usage(GDBusConnection *bus, const char *ids, long *rows)
{
    GDBusMessage *m = request("ProcMemoryUsage", ids);
    GError *error = NULL;
    const gint64 t0 = g_get_monotonic_time();
    GDBusMessage *reply = g_dbus_connection_send_message_with_reply_sync(
        bus, m, G_DBUS_SEND_MESSAGE_FLAGS_NONE, G_MAXINT, NULL, NULL, &error);
    const double took = seconds_since(t0);
    g_object_unref(m);
    *rows = reply ? rows_of(reply, &error) : -1;
    if (reply)
        g_object_unref(reply);
    if (*rows < 0) {
        fprintf(stderr, "usage-calls: %s\n", error->message);
        g_error_free(error);
        return -1;
    }
    return took;
}

static long count_ids(const char *list)
{
    long n = *list ? 1 : 0;
    for (const char *at = list; *at; at++)
        n += *at == ',';
    return n;
}

static int least(long rounds, const char *a, const char *b)
{
    GDBusConnection *bus = connect_bus();
    double least_a = G_MAXDOUBLE, least_b = G_MAXDOUBLE;
    /* In turns: a busy moment of the board slows both alike. */
    for (long i = 0; i < rounds; i++) {
        long rows_a, rows_b;
        const double ta = timed_usage(bus, a, &rows_a), tb = timed_usage(bus, b, &rows_b);
        if (ta < 0 || tb < 0)
            return 1;
        if (rows_a != count_ids(a) || rows_b != count_ids(b)) {
            fprintf(stderr, "usage-calls: %ld and %ld rows for %ld and %ld ids\n", rows_a, rows_b,
                    count_ids(a), count_ids(b));
            return 1;
        }
        least_a = MIN(least_a, ta);
        least_b = MIN(least_b, tb);
    }
    printf("%.4f %.4f\n", least_a, least_b);
    return 0;
}

static int term(pid_t pid, const char *first)
{
    const int fd = (int)syscall(SYS_pidfd_open, pid, 0);
    if (fd < 0) {
        perror("usage-calls: pidfd_open");
        return 1;
    }
    /* Connected before the go, and the stop back to back with the call's
     * answer, so that the stop finds what the call found; it comes
     * whatever that answer. */
    if (first) {
        GDBusConnection *bus = connect_bus();
        char go[16];
        printf("ready\n");
        fflush(stdout);
        if (!fgets(go, sizeof go, stdin))
            return 1;
        one_call(bus, first, NULL, TRUE);
    }
    if (syscall(SYS_pidfd_send_signal, fd, SIGTERM, NULL, 0) != 0) {
        perror("usage-calls: pidfd");
        return 1;
    }
    const gint64 t0 = g_get_monotonic_time();
    printf("term_us %" G_GINT64_FORMAT "\n", t0);
    /* Readable once the process has exited, reaped or not. */
    struct pollfd pfd = {fd, POLLIN, 0};
    const int r = poll(&pfd, 1, 30000);
    const double took = seconds_since(t0);
    printf(r == 1 ? "%.3f\n" : "running %.3f\n", took);
    return r == 1 ? 0 : 1;
}

int main(int argc, char **argv)
{
    if (argc >= 3 && argc <= 4 && strcmp(argv[1], "call") == 0)
        return one_call(connect_bus(), argv[2], argc == 4 ? argv[3] : NULL, FALSE);
    if (argc == 5 && strcmp(argv[1], "least") == 0)
        return least(strtol(argv[2], NULL, 10), argv[3], argv[4]);
    if (argc >= 3 && argc <= 4 && strcmp(argv[1], "term") == 0)
        return term((pid_t)strtol(argv[2], NULL, 10), argc == 4 ? argv[3] : NULL);
    fprintf(
        stderr,
        "usage: usage-calls call METHOD [IDS] | least ROUNDS IDS_A IDS_B | term PID [METHOD]\n");
    return 2;
}
