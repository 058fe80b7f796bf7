// A private D-Bus connection pair in this process, for method calls to a
// plug-in's handlers as the bus would deliver them.
#ifndef KOVALD_TEST_PEER_BUS_H
#define KOVALD_TEST_PEER_BUS_H

#include <functional>
#include <gio/gio.h>

namespace kovald_test
{

// Connects the two ends; with serve, the methods the plug-in registers
// (then and later) are exported on the server end at its path, with
// introspection data made from their signatures, so that GDBus checks the
// callers' arguments. False when the connection cannot be made.
bool host_start_peer_bus(bool serve);
GDBusConnection *host_server_connection();
GDBusConnection *host_client_connection();

struct call_result {
    GVariant *reply = nullptr; // owned
    GError *error = nullptr;   // owned
    bool done = false;
    ~call_result();
};

// Calls a method on the plug-in's object over the peer connection,
// delivering queued events while waiting for the answer.
void host_call(const char *method, GVariant *args, call_result *result, bool deliver = true);
// Starts a call without waiting; run host_iterate_until to finish it.
void host_call_async(const char *method, GVariant *args, call_result *result);
bool host_iterate_until(const std::function<bool()> &cond, bool deliver, int timeout_ms = 20000);

} // namespace kovald_test

#endif
