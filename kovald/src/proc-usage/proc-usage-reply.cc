// Answers a large call, and gives the memory of the reply back to the
// system once the reply has left for the bus. The wait is bounded: a bus
// that stops reading costs the caller a late reply, never the worker its
// turn nor the daemon its stop.
#include "proc-usage.h"

#include <message-sent.h>

#include <kovald-log.h>
#include <malloc.h>

#include <chrono>

namespace
{

// How long a worker waits for one reply to be written. A healthy bus
// takes the largest reply (3.5 MiB) in a fraction of that, even on the
// device.
constexpr std::chrono::milliseconds reply_write_timeout{5000};

} // namespace

void proc_usage_reply_large(GDBusMethodInvocation *invocation, GVariant *result)
{
    GDBusMessage *call = g_dbus_method_invocation_get_message(invocation);
    if (g_dbus_message_get_flags(call) & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED) {
        g_dbus_method_invocation_return_value(invocation, result);
        return;
    }
    // Sent by hand rather than through the invocation, so that the reply
    // itself can be watched.
    GDBusMessage *reply = g_dbus_message_new_method_reply(call);
    // Taken now: once written, the reply and its body are gone.
    const gsize size = g_variant_get_size(result);
    g_dbus_message_set_body(reply, result);
    const kovald_common::message_sent sent(reply);
    g_autoptr(GError) error = nullptr;
    const bool queued =
        g_dbus_connection_send_message(g_dbus_method_invocation_get_connection(invocation), reply,
                                       G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, &error);
    g_object_unref(reply);
    // Answered: the invocation, and with it the call's arguments, go.
    g_object_unref(invocation);
    if (!queued) {
        _D("Reply not sent: %s", error->message);
        return;
    }
    if (sent.wait(reply_write_timeout, [] { return event_abandoned() != 0; })) {
        malloc_trim(0);
        return;
    }
    if (!event_abandoned())
        _W("A reply of %" G_GSIZE_FORMAT " bytes was not written within %lld ms: the bus is "
           "not reading; the worker goes on",
           size, static_cast<long long>(reply_write_timeout.count()));
}
