// Waits, within a bound, until a message handed to GDBus has left for the
// bus. GDBus keeps a reference to each message it sends until the last
// byte is written (or the connection fails), so the message's end is the
// sign; waiting for it never blocks on a peer that stops reading, as
// g_dbus_connection_flush_sync does.
#ifndef KOVALD_COMMON_MESSAGE_SENT_H
#define KOVALD_COMMON_MESSAGE_SENT_H

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace kovald_common
{

class message_sent
{
  public:
    // Watches MESSAGE from now on; it must not have been sent yet.
    explicit message_sent(GDBusMessage *message) : state_(std::make_shared<state>())
    {
        g_object_weak_ref(G_OBJECT(message), on_gone, new std::shared_ptr<state>(state_));
    }

    // True once the message is written or dropped. False when TIMEOUT has
    // passed first, or GIVE_UP, asked every SLICE, said to stop waiting.
    // The caller drops its own references to the message first.
    bool wait(std::chrono::milliseconds timeout, const std::function<bool()> &give_up = {},
              std::chrono::milliseconds slice = std::chrono::milliseconds(20)) const
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::unique_lock<std::mutex> guard(state_->lock);
        while (!state_->gone) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline)
                return false;
            if (give_up) {
                guard.unlock();
                const bool stop = give_up();
                guard.lock();
                if (stop && !state_->gone)
                    return false;
            }
            state_->changed.wait_until(guard, std::min(deadline, now + slice));
        }
        return true;
    }

  private:
    struct state {
        std::mutex lock;
        std::condition_variable changed;
        bool gone = false;
    };

    // On whichever thread drops the last reference: GDBus's own, once the
    // message is written. The state outlives a watcher that gave up.
    static void on_gone(gpointer data, GObject *)
    {
        std::unique_ptr<std::shared_ptr<state>> held(static_cast<std::shared_ptr<state> *>(data));
        std::lock_guard<std::mutex> guard((*held)->lock);
        (*held)->gone = true;
        (*held)->changed.notify_all();
    }

    std::shared_ptr<state> state_;
};

} // namespace kovald_common

#endif
