// Who may trigger the plug-ins' signal handlers: only senders the bus names
// as uid 0. The bus policy already keeps other users out; this check is the
// second line, and must neither lose a root signal nor cost more per signal
// as more arrive.
//
// A unique name is never reused on a bus, so its uid is asked once and kept
// until the bus says the name is gone. Signals wait in one queue in arrival
// order while the uid of their sender (or of an earlier signal's sender) is
// being asked, so a launch never overtakes its announcement, whichever
// connections they came from. The lookups carry no timeout: the bus answers
// each one, or the connection closes and fails them all.
#include "internal.h"
#include "kovald-common.h"

#include <gio/gio.h>

#include <deque>
#include <memory>
#include <string>
#include <unordered_map>

namespace
{

// The bus allows a connection a bounded number of pending calls (128 on a
// system bus); lookups beyond this wait their turn.
constexpr unsigned max_lookups_in_flight = 32;

enum class verdict { pending, accepted, refused };

struct sender {
    std::string name;
    verdict state = verdict::pending;
    // Once the bus has answered; UINT32_MAX when it could not say.
    bool uid_known = false;
    uint32_t uid = UINT32_MAX;
    // Its method calls wait for the answer.
    bool calls_wait = false;
};

struct held_signal {
    dbus_signal_entry *entry;
    GVariant *parameters;
    std::shared_ptr<sender> from;
};

GDBusConnection *connection;
GCancellable *lookups_cancel;
guint owner_changed_id;
unsigned lookups_in_flight;
std::unordered_map<std::string, std::shared_ptr<sender>> senders;
std::deque<std::shared_ptr<sender>> lookup_backlog;
std::deque<held_signal> held;

void deliver(held_signal &s)
{
    if (s.from->state == verdict::accepted)
        s.entry->handler(s.parameters);
    else
        _D("Drop %s from %s (uid %u): sender is not root", s.entry->member, s.from->name.c_str(),
           s.from->uid);
    g_variant_unref(s.parameters);
}

// Delivers the signals at the head of the queue whose senders are decided.
void release_decided()
{
    while (!held.empty() && held.front().from->state != verdict::pending) {
        held_signal s = std::move(held.front());
        held.pop_front();
        deliver(s);
    }
}

void start_lookup(const std::shared_ptr<sender> &s);

void decided(sender &s, uint32_t uid)
{
    s.uid_known = true;
    s.uid = uid;
    if (s.calls_wait) {
        s.calls_wait = false;
        kovald_common::event_queue_caller_uid(s.name.c_str(), uid);
    }
}

void on_uid(GObject *source, GAsyncResult *result, gpointer user_data)
{
    // The lookup owns one reference to its sender.
    std::shared_ptr<sender> s(std::move(*static_cast<std::shared_ptr<sender> *>(user_data)));
    delete static_cast<std::shared_ptr<sender> *>(user_data);
    lookups_in_flight--;

    g_autoptr(GError) error = nullptr;
    GVariant *reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply) {
        guint32 uid = G_MAXUINT32;
        g_variant_get(reply, "(u)", &uid);
        g_variant_unref(reply);
        s->state = uid == 0 ? verdict::accepted : verdict::refused;
        decided(*s, uid);
    } else if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) ||
               g_dbus_connection_is_closed(connection)) {
        // Leaving the bus, or off it: what is held is dropped at the stop.
        return;
    } else if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)) {
        // The bus delivered its signals, so the policy let them through; a
        // sender may leave as soon as it has sent (a launcher does).
        _D("Sender %s left before its uid could be asked: accepted", s->name.c_str());
        s->state = verdict::accepted;
        // Its calls, if any, are released as it leaves; they are not root's.
        decided(*s, UINT32_MAX);
    } else {
        _W("Cannot tell the uid of sender %s (%s): its signals are dropped", s->name.c_str(),
           error->message);
        s->state = verdict::refused;
        decided(*s, UINT32_MAX);
        // Asked again at its next signal.
        auto it = senders.find(s->name);
        if (it != senders.end() && it->second == s)
            senders.erase(it);
    }

    while (lookups_in_flight < max_lookups_in_flight && !lookup_backlog.empty()) {
        std::shared_ptr<sender> next = std::move(lookup_backlog.front());
        lookup_backlog.pop_front();
        start_lookup(next);
    }
    release_decided();
}

void start_lookup(const std::shared_ptr<sender> &s)
{
    if (lookups_in_flight >= max_lookups_in_flight) {
        lookup_backlog.push_back(s);
        return;
    }
    lookups_in_flight++;
    g_dbus_connection_call(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetConnectionUnixUser", g_variant_new("(s)", s->name.c_str()), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, G_MAXINT, lookups_cancel, on_uid, new std::shared_ptr<sender>(s));
}

// A unique name that has gone is never seen again: forget it. Signals still
// held keep their sender's record until they are delivered.
void on_name_owner_changed(GDBusConnection *, const gchar *, const gchar *, const gchar *,
                           const gchar *, GVariant *parameters, gpointer)
{
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)")))
        return;
    const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    g_variant_get(parameters, "(&s&s&s)", &name, &old_owner, &new_owner);
    if (name[0] != ':' || new_owner[0] != '\0')
        return;
    senders.erase(name);
    // Nobody is left to read the replies of its calls.
    kovald_common::event_queue_caller_left(name);
}

} // namespace

namespace kovald_common
{

void senders_start(GDBusConnection *conn)
{
    if (connection)
        return;
    connection = G_DBUS_CONNECTION(g_object_ref(conn));
    lookups_cancel = g_cancellable_new();
    owner_changed_id = g_dbus_connection_signal_subscribe(
        connection, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
        "/org/freedesktop/DBus", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_name_owner_changed, nullptr,
        nullptr);
}

void senders_signal(const char *sender_name, dbus_signal_entry *entry, GVariant *parameters)
{
    if (!connection)
        return;
    std::shared_ptr<sender> &s = senders[sender_name];
    if (!s) {
        s = std::make_shared<sender>();
        s->name = sender_name;
        start_lookup(s);
    }
    held.push_back({entry, g_variant_ref(parameters), s});
    release_decided();
}

bool senders_caller_uid(const char *name, uint32_t *uid)
{
    if (!connection) {
        *uid = UINT32_MAX;
        return true;
    }
    std::shared_ptr<sender> &s = senders[name];
    if (!s) {
        s = std::make_shared<sender>();
        s->name = name;
        start_lookup(s);
    }
    if (s->uid_known) {
        *uid = s->uid;
        return true;
    }
    s->calls_wait = true;
    return false;
}

void senders_stop()
{
    if (!connection)
        return;
    g_dbus_connection_signal_unsubscribe(connection, owner_changed_id);
    owner_changed_id = 0;
    g_cancellable_cancel(lookups_cancel);
    // A cancelled call still completes, from the main context: wait for
    // each, so every lookup's record is freed once.
    while (lookups_in_flight > 0)
        g_main_context_iteration(nullptr, TRUE);
    for (auto &s : held)
        g_variant_unref(s.parameters);
    held.clear();
    lookup_backlog.clear();
    senders.clear();
    g_clear_object(&lookups_cancel);
    g_clear_object(&connection);
}

} // namespace kovald_common
