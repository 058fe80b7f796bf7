// A call of a method on the daemon's process object, as its clients make
// it.
#ifndef KOVALD_TEST_PROCESS_CALL_H
#define KOVALD_TEST_PROCESS_CALL_H

#include <gio/gio.h>

namespace kovald_test
{

// Calls a method on the daemon's process object and returns the reply
// (or nullptr with *error set).
GVariant *call_process_method(GDBusConnection *conn, const char *method, GVariant *args,
                              GError **error, int timeout_ms = 20000);

} // namespace kovald_test

#endif
