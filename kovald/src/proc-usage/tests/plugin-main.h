// What the tests of the opened plug-in share beside the host.
#ifndef PROC_USAGE_TEST_PLUGIN_MAIN_H
#define PROC_USAGE_TEST_PLUGIN_MAIN_H

#include "id-request.h"

#include <kovald/plugin-host/log-capture.h>
#include <kovald/plugin-host/peer-bus.h>
#include <kovald/plugin-host/plugin-host.h>

// True when the test runs in a mount namespace of its own with a fresh /run.
extern bool host_in_namespace;

using kovald_test::call_result;
using kovald_test::host;
using kovald_test::host_call;
using kovald_test::host_call_async;
using kovald_test::host_deliver;
using kovald_test::host_iterate_until;
using kovald_test::host_real_statm;
using kovald_test::host_reset;
using kovald_test::LogCapture;

#endif
