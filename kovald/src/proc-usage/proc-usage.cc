#include "proc-usage.h"
#include "proc-usage-call-log.h"
#include "proc-usage-errno.h"

#include <cerrno>
#include <kovald-log.h>
#include <malloc.h>
#include <sys/stat.h>

namespace
{

struct module_desc proc_usage_module = {
    PROC_USAGE_MODULE_NAME, 0, proc_usage_init, proc_usage_exit, proc_usage_event_func, nullptr,
};

// The daemon looks up no symbol of the plug-in: loading it is what adds
// the module.
__attribute__((constructor)) void proc_usage_register(void)
{
    module_add(&proc_usage_module);
}

// Past this many ids a reply is large enough (from 64 KiB for CPU times)
// that the allocator would keep the pages of the request, the reply and
// its serialised copy.
constexpr gsize large_request_ids = 8192;

bool known_event(uint32_t type)
{
    return type >= PROC_USAGE_EVENT_PROC_MEMORY_USAGE && type <= PROC_USAGE_EVENT_GET_CPU_LIST;
}

// The reply of one call, or null. What the call logs about its ids is
// bounded, and counted before the reply goes.
GVariant *compute(uint32_t type, const proc_usage_request *request, gsize *ids)
{
    call_log lines;
    switch (type) {
    case PROC_USAGE_EVENT_PROC_MEMORY_USAGE:
        *ids = proc_usage_request_ids(request->parameters);
        return proc_usage_process_get_memory_usages(request->parameters);
    case PROC_USAGE_EVENT_PROC_CPU_USAGE:
        *ids = proc_usage_request_ids(request->parameters);
        return proc_usage_process_get_cpu_usages(request->parameters);
    case PROC_USAGE_EVENT_GET_MEMORY_LIST:
        return proc_usage_application_get_all_memory_usages();
    case PROC_USAGE_EVENT_GET_CPU_LIST:
        return proc_usage_application_get_all_cpu_usages();
    default:
        return nullptr;
    }
}

} // namespace

int proc_usage_init(void)
{
    // glibc raises its mmap threshold to the size of each large block freed,
    // after which the buffers of the next large request (its message, the
    // reply rows and their serialised copy) come from the heap and stay
    // there. Fixed at glibc's default, they are mapped and unmapped whole.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);

    const int ret = proc_usage_dbus_init();
    if (ret < 0) {
        _E("Failed to initialize proc-usage-dbus (%d)", ret);
        return ret;
    }

    const int made = mkdir(PROC_USAGE_RUN_DIR, 0750);
    if (made < 0 && errno != EEXIST) {
        const int err = errno;
        _E("Failed to create directory %s: %s", PROC_USAGE_RUN_DIR, errno_text(err).c_str());
        return made;
    }
    return 0;
}

int proc_usage_exit(void)
{
    return 0;
}

int proc_usage_event_func(const struct module_event *event)
{
    if (!event) {
        _E("Invalid parameter");
        return 1;
    }
    const auto *request = static_cast<const proc_usage_request *>(event->data);
    if (!request) {
        _E("Invalid parameter");
        return 1;
    }

    if (!known_event(event->type))
        return 1;
    gsize ids = 0;
    GVariant *result = compute(event->type, request, &ids);

    if (result) {
        if (ids >= large_request_ids)
            proc_usage_reply_large(request->invocation, result);
        else
            g_dbus_method_invocation_return_value(request->invocation, result);
        return 1;
    }
    const int abandoned = event_abandoned();
    if (abandoned == KOVALD_EVENT_DEADLINE) {
        // Never half a reply: the caller learns the call was too much.
        _W("Call abandoned at its deadline of %u ms", KOVALD_CALL_DEADLINE_MS);
        g_dbus_method_invocation_return_error(
            request->invocation, G_DBUS_ERROR, G_DBUS_ERROR_LIMITS_EXCEEDED,
            "Call abandoned: its work reached the deadline of %u ms; ask for fewer ids",
            KOVALD_CALL_DEADLINE_MS);
        return 1;
    }
    if (abandoned) {
        // Nobody reads it: the daemon is leaving the bus, or the caller has.
        _D("Call abandoned before its end");
        g_dbus_method_invocation_return_error_literal(
            request->invocation, G_DBUS_ERROR, G_DBUS_ERROR_FAILED,
            "Call abandoned: the daemon is stopping or the caller has left");
        return 1;
    }
    _E("Failed to get usage information");
    g_dbus_method_invocation_return_error_literal(request->invocation, G_DBUS_ERROR,
                                                  G_DBUS_ERROR_IO_ERROR,
                                                  "Failed to get usage information");
    return 1;
}
