#include "proc-usage.h"

#include <kovald-log.h>

#define PROC_USAGE_DBUS_PATH "/Org/Quarn/KovalD/Process"
#define PROC_USAGE_DBUS_INTERFACE "org.quarn.kovald.process"

namespace
{

// A call of more ids than the cap is answered at once, before anything is
// queued: its reply might not fit in a bus message, and computing it would
// hold up every other caller.
bool proc_usage_dbus_refuse_oversized(GDBusMethodInvocation *invocation, GVariant *parameters)
{
    const gsize count = proc_usage_request_ids(parameters);
    if (count <= PROC_USAGE_MAX_IDS)
        return false;
    _W("Refuse a request of %" G_GSIZE_FORMAT " ids (at most %u per call)", count,
       PROC_USAGE_MAX_IDS);
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_LIMITS_EXCEEDED,
                                          "Too many process ids: %" G_GSIZE_FORMAT
                                          " given, at most %u per call",
                                          count, PROC_USAGE_MAX_IDS);
    return true;
}

// The handlers only queue the call: the /proc work runs on the event
// queue's thread, and the reply is sent from there.
int proc_usage_dbus_proc_memory_usage(GDBusMethodInvocation *invocation, GVariant *parameters)
{
    if (proc_usage_dbus_refuse_oversized(invocation, parameters))
        return 0;
    proc_usage_dbus_push_event(PROC_USAGE_EVENT_PROC_MEMORY_USAGE, invocation, parameters);
    return 0;
}

int proc_usage_dbus_proc_cpu_usage(GDBusMethodInvocation *invocation, GVariant *parameters)
{
    if (proc_usage_dbus_refuse_oversized(invocation, parameters))
        return 0;
    proc_usage_dbus_push_event(PROC_USAGE_EVENT_PROC_CPU_USAGE, invocation, parameters);
    return 0;
}

int proc_usage_dbus_get_memory_list(GDBusMethodInvocation *invocation, GVariant *)
{
    proc_usage_dbus_push_event(PROC_USAGE_EVENT_GET_MEMORY_LIST, invocation, nullptr);
    return 0;
}

int proc_usage_dbus_get_cpu_list(GDBusMethodInvocation *invocation, GVariant *)
{
    proc_usage_dbus_push_event(PROC_USAGE_EVENT_GET_CPU_LIST, invocation, nullptr);
    return 0;
}

struct dbus_method_entry proc_usage_dbus_methods[] = {
    {"ProcMemoryUsage", "ai", "a(iiiiiii)", proc_usage_dbus_proc_memory_usage},
    {"ProcCpuUsage", "ai", "a(ii)", proc_usage_dbus_proc_cpu_usage},
    {"GetMemoryList", nullptr, "a(su)", proc_usage_dbus_get_memory_list},
    {"GetCpuList", nullptr, "a(su)", proc_usage_dbus_get_cpu_list},
};

} // namespace

void proc_usage_dbus_push_event(uint32_t type, GDBusMethodInvocation *invocation,
                                GVariant *parameters)
{
    auto *request = static_cast<proc_usage_request *>(g_try_malloc0(sizeof(proc_usage_request)));
    if (!request) {
        _E("Not enough memory!");
    } else {
        request->invocation = invocation;
        request->parameters = parameters;
        // From here on the queue owns the request and frees it with g_free.
        const int ret = event_send_expected(PROC_USAGE_MODULE_NAME, type, request,
                                            proc_usage_cost_expected(type, parameters));
        if (ret >= 0)
            return;
        _E("Failed to push event (%d)", ret);
        g_free(request);
    }
    g_dbus_method_invocation_return_error_literal(invocation, G_DBUS_ERROR, G_DBUS_ERROR_NO_MEMORY,
                                                  "Failed to push request");
}

int proc_usage_dbus_init(void)
{
    const int ret =
        dbus_register_methods(PROC_USAGE_DBUS_PATH, PROC_USAGE_DBUS_INTERFACE,
                              proc_usage_dbus_methods, G_N_ELEMENTS(proc_usage_dbus_methods));
    if (ret < 0) {
        _E("Failed to register proc-usage D-Bus methods (%d)", ret);
        return ret;
    }
    return 0;
}
