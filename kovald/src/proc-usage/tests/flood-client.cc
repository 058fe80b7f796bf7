// A caller that floods the daemon: up to CALLS calls of IDS ids each, sent
// as fast as the bus takes them (at most 120 waiting for an answer, under
// the bus's 128 per connection), for SECONDS or until SIGTERM; then it
// leaves the bus
// without waiting for the calls still pending. Call k names the ids FIRST +
// k * IDS onwards, which the caller picks above pid_max so that no id is a
// process and each id's log lines tell which call was computed. Even calls
// are "ProcMemoryUsage", odd ones "ProcCpuUsage".
//
// Prints one line per call sent as it leaves: "K answered", "K refused"
// (LimitsExceeded), "K failed MESSAGE" or "K pending".
//
// usage: flood-client CALLS IDS SECONDS FIRST (bus: DBUS_SYSTEM_BUS_ADDRESS)
#include <gio/gio.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

enum class outcome { pending, answered, refused, failed };

volatile sig_atomic_t told_to_leave = 0;

void on_term(int)
{
    told_to_leave = 1;
}

struct call_state {
    outcome result = outcome::pending;
    std::string message;
    int *in_flight;
};

void on_reply(GObject *source, GAsyncResult *res, gpointer data)
{
    auto *call = static_cast<call_state *>(data);
    (*call->in_flight)--;
    g_autoptr(GError) error = nullptr;
    GVariant *reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
    if (reply) {
        call->result = outcome::answered;
        g_variant_unref(reply);
        return;
    }
    g_autofree char *remote = g_dbus_error_get_remote_error(error);
    call->result = remote && g_str_equal(remote, "org.freedesktop.DBus.Error.LimitsExceeded")
                       ? outcome::refused
                       : outcome::failed;
    call->message = error->message;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: %s CALLS IDS SECONDS FIRST\n", argv[0]);
        return 2;
    }
    const int calls = atoi(argv[1]);
    const int ids = atoi(argv[2]);
    const double seconds = atof(argv[3]);
    const long long first = atoll(argv[4]);
    g_autoptr(GError) error = nullptr;
    GDBusConnection *conn = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (!conn) {
        fprintf(stderr, "flood-client: %s\n", error->message);
        return 1;
    }

    std::vector<call_state> state(size_t(calls > 0 ? calls : 0));
    int in_flight = 0, sent = 0;
    std::vector<gint32> v(size_t(ids > 0 ? ids : 0));
    signal(SIGTERM, on_term);
    const gint64 end = g_get_monotonic_time() + gint64(seconds * G_USEC_PER_SEC);
    while (g_get_monotonic_time() < end && !told_to_leave) {
        while (sent < calls && in_flight < 120) {
            for (size_t i = 0; i < v.size(); i++)
                v[i] = gint32(first + (long long)sent * ids + (long long)i);
            GVariant *args =
                g_variant_new("(@ai)", g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, v.data(),
                                                                 v.size(), sizeof(gint32)));
            state[size_t(sent)].in_flight = &in_flight;
            g_dbus_connection_call(
                conn, "org.quarn.kovald", "/Org/Quarn/KovalD/Process", "org.quarn.kovald.process",
                sent % 2 ? "ProcCpuUsage" : "ProcMemoryUsage", args, nullptr,
                G_DBUS_CALL_FLAGS_NONE, G_MAXINT, nullptr, on_reply, &state[size_t(sent)]);
            sent++;
            in_flight++;
        }
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(1000);
    }

    for (int k = 0; k < sent; k++) {
        const call_state &c = state[size_t(k)];
        static const char *const words[] = {"pending", "answered", "refused", "failed"};
        printf("%d %s%s%s\n", k, words[int(c.result)], c.message.empty() ? "" : " ",
               c.message.c_str());
    }
    fflush(stdout);
    // Gone with its calls pending, as a caller that crashes would be.
    _exit(0);
}
