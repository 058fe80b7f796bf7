/*
 * Wraps synchronous D-Bus calls to the resource daemon and copies the replies into vectors.
 * connect() obtains the bus connection, the list and usage methods go through call(), which picks
 * the error text, and name_has_owner() asks the bus itself instead of the daemon. Each failure
 * comes back as an empty optional with *error set, so callers must test the result before using
 * it.
 */
#include "daemon-client.h"

#include <utility>

namespace kovaldctl
{

namespace
{

constexpr const char *bus_name = "org.quarn.kovald";
constexpr const char *object_path = "/Org/Quarn/KovalD/Process";
constexpr const char *interface_name = "org.quarn.kovald.process";
// A /proc walk of a busy device takes well under a second; a daemon that
// takes this long is stuck, and a console client should say so.
constexpr int call_timeout_ms = 10000;

// Returns a floating variant, which the D-Bus call it is passed to takes over, so nobody unrefs it
// here. g_variant_new also uses up the builder. With the element type fixed as "ai", an empty pid
// list still makes a valid empty array.
GVariant *pid_array(const std::vector<int32_t> &pids)
{
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("ai"));
    for (int32_t pid : pids)
        g_variant_builder_add(&b, "i", pid);
    return g_variant_new("(ai)", &b);
}

} // namespace

std::optional<DaemonClient> DaemonClient::connect(std::string *error)
{
    g_autoptr(GError) err = nullptr;
    // The reference returned here passes to the DaemonClient, whose destructor drops it. Success
    // says only that the bus is reachable, not that the daemon is on it.
    GDBusConnection *conn = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &err);
    if (!conn) {
        *error = std::string("cannot connect to the system bus: ") + err->message;
        return std::nullopt;
    }
    return DaemonClient(conn);
}

// Empties the source, so that the one reference is dropped once, by the object that ends up
// holding it.
DaemonClient::DaemonClient(DaemonClient &&other) noexcept
    : conn_(std::exchange(other.conn_, nullptr))
{
}

DaemonClient::~DaemonClient()
{
    if (conn_)
        g_object_unref(conn_);
}

GVariant *DaemonClient::call(const char *method, GVariant *args, const char *reply_type,
                             std::string *error)
{
    g_autoptr(GError) err = nullptr;
    // GIO checks the reply against reply_type and fails the call on a mismatch, which lets the
    // callers unpack with fixed formats. NO_AUTO_START keeps a mere query from launching the
    // daemon. The caller owns the returned reply.
    GVariant *reply = g_dbus_connection_call_sync(
        conn_, bus_name, object_path, interface_name, method, args, G_VARIANT_TYPE(reply_type),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, call_timeout_ms, nullptr, &err);
    if (reply)
        return reply;
    if (g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
        g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)) {
        *error = std::string("the resource daemon is not on the system bus (no owner of ") +
                 bus_name + ")";
    } else {
        // Cuts the "GDBus.Error:" prefix with the remote error name, leaving the readable message.
        g_dbus_error_strip_remote_error(err);
        *error = std::string(method) + " failed: " + err->message;
    }
    return nullptr;
}

std::optional<bool> DaemonClient::name_has_owner(std::string *error)
{
    g_autoptr(GError) err = nullptr;
    // The bus answers this one, so it works even while the daemon is stuck. An empty result means
    // no answer, while false means that the name has no owner.
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", bus_name), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, call_timeout_ms, nullptr, &err);
    if (!reply) {
        *error = std::string("cannot ask the bus who owns ") + bus_name + ": " + err->message;
        return std::nullopt;
    }
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    return owned != FALSE;
}

std::optional<std::vector<AppFigure>> DaemonClient::app_list(const char *method, std::string *error)
{
    g_autoptr(GVariant) reply = call(method, nullptr, "(a(su))", error);
    if (!reply)
        return std::nullopt;
    std::vector<AppFigure> out;
    g_autoptr(GVariantIter) it = nullptr;
    g_variant_get(reply, "(a(su))", &it);
    const char *name = nullptr;
    uint32_t value = 0;
    // "&s" lends a pointer into the reply instead of a copy; AppFigure's std::string copies it
    // while the reply is still alive.
    while (g_variant_iter_next(it, "(&su)", &name, &value))
        out.push_back({name, value});
    return out;
}

std::optional<std::vector<AppFigure>> DaemonClient::memory_list(std::string *error)
{
    return app_list("GetMemoryList", error);
}

std::optional<std::vector<AppFigure>> DaemonClient::cpu_list(std::string *error)
{
    return app_list("GetCpuList", error);
}

std::optional<std::vector<MemoryFigures>>
DaemonClient::memory_usage(const std::vector<int32_t> &pids, std::string *error)
{
    g_autoptr(GVariant) reply = call("ProcMemoryUsage", pid_array(pids), "(a(iiiiiii))", error);
    if (!reply)
        return std::nullopt;
    std::vector<MemoryFigures> out;
    g_autoptr(GVariantIter) it = nullptr;
    g_variant_get(reply, "(a(iiiiiii))", &it);
    MemoryFigures m{};
    // The format, the reply type and the size of MemoryFigures must change together: seven "i"
    // fill m[0] to m[6] on every round.
    while (g_variant_iter_next(it, "(iiiiiii)", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5], &m[6]))
        out.push_back(m);
    // The elements carry no pid and are matched to the request by position, so three answers for
    // four pids could not be assigned and all are refused.
    if (out.size() != pids.size()) {
        *error = "ProcMemoryUsage answered " + std::to_string(out.size()) + " elements for " +
                 std::to_string(pids.size()) + " process ids";
        return std::nullopt;
    }
    return out;
}

std::optional<std::vector<CpuFigures>> DaemonClient::cpu_usage(const std::vector<int32_t> &pids,
                                                               std::string *error)
{
    g_autoptr(GVariant) reply = call("ProcCpuUsage", pid_array(pids), "(a(ii))", error);
    if (!reply)
        return std::nullopt;
    std::vector<CpuFigures> out;
    g_autoptr(GVariantIter) it = nullptr;
    g_variant_get(reply, "(a(ii))", &it);
    CpuFigures c{};
    while (g_variant_iter_next(it, "(ii)", &c[0], &c[1]))
        out.push_back(c);
    // take_cpu_sample indexes this result by its own process list and relies on the equal length.
    if (out.size() != pids.size()) {
        *error = "ProcCpuUsage answered " + std::to_string(out.size()) + " elements for " +
                 std::to_string(pids.size()) + " process ids";
        return std::nullopt;
    }
    return out;
}

} // namespace kovaldctl
