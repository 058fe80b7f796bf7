// Waits, within a bound, until a message handed to GDBus has left for the
// bus. GDBus keeps a reference to each message it sends until the last
// byte is written (or the connection fails), so the message's end is the
// sign; waiting for it never blocks on a peer that stops reading, as
// g_dbus_connection_flush_sync does.
#ifndef KOVALD_COMMON_MESSAGE_SENT_H
#define KOVALD_COMMON_MESSAGE_SENT_H

#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

namespace kovald_common
{

class message_sent
{
  public:
    // Watches MESSAGE from now on; it must not have been sent yet. The
    // message holds the only reference to a token that GLib's own
    // g_object_unref drops with it: no code of the watcher's runs when the
    // message goes, which may be after a plug-in that gave up waiting has
    // been unloaded.
    explicit message_sent(GDBusMessage *message)
    {
        GObject *token = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
        g_weak_ref_init(&token_, token);
        g_object_set_data_full(G_OBJECT(message), "kovald-message-sent", token, g_object_unref);
    }
    ~message_sent() { g_weak_ref_clear(&token_); }
    message_sent(const message_sent &) = delete;
    message_sent &operator=(const message_sent &) = delete;

    // True once the message is written or dropped.
    bool gone() const
    {
        GObject *token = static_cast<GObject *>(g_weak_ref_get(&token_));
        if (!token)
            return true;
        g_object_unref(token);
        return false;
    }

    // True once gone. False when TIMEOUT has passed first, or GIVE_UP,
    // asked every SLICE, said to stop waiting. The caller drops its own
    // references to the message first.
    bool wait(std::chrono::milliseconds timeout, const std::function<bool()> &give_up = {},
              std::chrono::milliseconds slice = std::chrono::milliseconds(5)) const
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (gone())
                return true;
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline || (give_up && give_up()))
                return gone();
            std::this_thread::sleep_for(
                std::min<std::chrono::steady_clock::duration>(slice, deadline - now));
        }
    }

  private:
    mutable GWeakRef token_;
};

} // namespace kovald_common

#endif
