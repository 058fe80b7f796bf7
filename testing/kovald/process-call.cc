/*
 * Makes a blocking method call to the daemon; GDBus consumes a floating args, and the caller owns
 * the returned reply or the error.
 */
#include "process-call.h"

namespace kovald_test
{

GVariant *call_process_method(GDBusConnection *conn, const char *method, GVariant *args,
                              GError **error, int timeout_ms)
{
    return g_dbus_connection_call_sync(conn, "org.quarn.kovald", "/Org/Quarn/KovalD/Process",
                                       "org.quarn.kovald.process", method, args, nullptr,
                                       G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, error);
}

} // namespace kovald_test
