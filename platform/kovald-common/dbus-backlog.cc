// GDBus's worker thread reads every message from the socket as it comes
// and hands it to the main loop, which alone counts calls against their
// bounds. A caller that sends faster than the loop turns (a flood, or a
// device slow enough) would grow that hand-over without bound before the
// queue's bounds ever see it. So the worker counts what it has handed on
// and not yet seen taken, per sender, and answers a caller past its share
// at once, on its own thread.
#include "internal.h"

#include <kovald-common.h>

#include <gio/gio.h>

#include <mutex>
#include <string>
#include <unordered_map>

namespace kovald_common
{
namespace
{

struct backlog {
    std::mutex lock;
    std::unordered_map<std::string, uint64_t> by_sender;
    uint64_t total = 0;
    GMainContext *context = nullptr;
    guint filter_id = 0;
};

// Never destroyed: GDBus's worker may still run the filter while the
// process exits.
backlog &state()
{
    static backlog *b = new backlog;
    return *b;
}

struct handed_on {
    std::string sender;
    uint64_t size;
};

// Runs in the main loop just before the call it stands for is dispatched:
// sources of one priority run in the order they were attached, and this
// one was attached before GDBus schedules the call.
gboolean taken(gpointer data)
{
    auto *h = static_cast<handed_on *>(data);
    backlog &b = state();
    std::lock_guard<std::mutex> guard(b.lock);
    auto it = b.by_sender.find(h->sender);
    if (it != b.by_sender.end()) {
        it->second -= std::min(it->second, h->size);
        if (it->second == 0)
            b.by_sender.erase(it);
    }
    b.total -= std::min(b.total, h->size);
    return G_SOURCE_REMOVE;
}

void forget(gpointer data)
{
    delete static_cast<handed_on *>(data);
}

GDBusMessage *on_message(GDBusConnection *connection, GDBusMessage *message, gboolean incoming,
                         gpointer)
{
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
        return message;
    const char *sender = g_dbus_message_get_sender(message);
    GVariant *body = g_dbus_message_get_body(message);
    const uint64_t size = KOVALD_QUEUE_CALL_OVERHEAD + (body ? g_variant_get_size(body) : 0);
    backlog &b = state();
    uint64_t held = 0;
    handed_on *h = nullptr;
    {
        std::lock_guard<std::mutex> guard(b.lock);
        uint64_t &mine = b.by_sender[sender ? sender : ""];
        // A caller with nothing handed on always gets one call through, so
        // that the queue's own answer (a call too large, a user's share)
        // reaches it and root is never refused for others' calls.
        const bool room = mine == 0 || (mine + size <= KOVALD_QUEUE_CALLER_SHARE &&
                                        b.total + size <= KOVALD_QUEUE_TOTAL_SHARE);
        if (room) {
            mine += size;
            b.total += size;
            // Made under the lock that taken() reads it under: GLib's own
            // hand-over between the threads is not one a race detector sees.
            h = new handed_on{sender ? sender : "", size};
        } else {
            held = mine;
        }
    }
    if (held) {
        if (!(g_dbus_message_get_flags(message) & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED)) {
            GDBusMessage *reply = g_dbus_message_new_method_error(
                message, "org.freedesktop.DBus.Error.LimitsExceeded",
                "Too many calls waiting from this caller: %" G_GUINT64_FORMAT
                " KiB not yet read by the daemon, at most %u KiB per caller; try again once "
                "some are answered",
                held / 1024, KOVALD_QUEUE_CALLER_SHARE / 1024);
            g_dbus_connection_send_message(connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE,
                                           nullptr, nullptr);
            g_object_unref(reply);
        }
        g_object_unref(message);
        return nullptr;
    }
    GSource *source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, taken, h, forget);
    g_source_attach(source, b.context);
    g_source_unref(source);
    return message;
}

} // namespace

void backlog_watch(GDBusConnection *connection)
{
    backlog &b = state();
    {
        std::lock_guard<std::mutex> guard(b.lock);
        if (b.context)
            g_main_context_unref(b.context);
        b.context = g_main_context_ref_thread_default();
    }
    b.filter_id = g_dbus_connection_add_filter(connection, on_message, nullptr, nullptr);
}

void backlog_unwatch(GDBusConnection *connection)
{
    backlog &b = state();
    if (b.filter_id)
        g_dbus_connection_remove_filter(connection, b.filter_id);
    b.filter_id = 0;
}

} // namespace kovald_common
