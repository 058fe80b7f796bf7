// Shared between the parts of libkovald-common; not installed.
#ifndef KOVALD_COMMON_INTERNAL_H
#define KOVALD_COMMON_INTERNAL_H

#include "kovald-common.h"
// The library logs like the daemon does, on the system buffer with its tag.
#include "kovald-log.h"

#include <gio/gio.h>

#define KC_EXPORT __attribute__((visibility("default")))

namespace kovald_common
{

// Takes the daemon's well-known name once the modules are initialised, so a
// client that sees the name can call every method.
void dbus_own_name();

// The sender check of the signal subscriptions: started once connected,
// stopped before the connection is closed.
void senders_start(GDBusConnection *connection);
void senders_signal(const char *sender, dbus_signal_entry *entry, GVariant *parameters);
void senders_stop();

// Bounds, per sender, the calls GDBus's worker has read and the main loop
// not yet taken; what is past them is answered on the worker's thread.
void backlog_watch(GDBusConnection *connection);
void backlog_unwatch(GDBusConnection *connection);
// The uid the bus named for a unique name, when it is known: true, *uid
// set. Otherwise the bus is asked, and the answer goes to
// event_queue_caller_uid (UINT32_MAX when the bus could not say).
bool senders_caller_uid(const char *name, uint32_t *uid);

// The registered module named NAME that takes events, or null.
module_desc *find_event_module(const char *name);

// Starts and stops the event worker.
void event_queue_start();
void event_queue_stop();
// Called as the daemon leaves the bus: queued events are released without
// being delivered, and no new ones are taken.
void event_queue_leave_bus();
// When the oldest event being delivered began (g_get_monotonic_time), 0
// when no worker is delivering one.
gint64 event_queue_busy_since();
// Called when a unique name has left the bus: its waiting calls are
// released without being computed.
void event_queue_caller_left(const char *name);
// Called once the bus has named the uid of a caller whose calls wait for it.
void event_queue_caller_uid(const char *name, uint32_t uid);

// The service manager's watchdog, when it asks for one: notified from the
// main loop while no worker is stuck, from start until the stop.
void watchdog_start();
void watchdog_stop();

// The description of INTERFACE that a plug-in carries as the resource
// KOVALD_INTERFACE_RESOURCE_DIR INTERFACE.xml, when it describes exactly the
// table's methods; null when there is none, or it does not match (logged).
GDBusNodeInfo *described_interface(const char *interface, const dbus_method_entry *methods,
                                   int count);

// The pending call whose method handler is running on this thread, or null.
GDBusMethodInvocation *dbus_current_call();

} // namespace kovald_common

#endif
