// Internals of the process-usage plug-in shared between its sources.
#ifndef PROC_USAGE_H
#define PROC_USAGE_H

#include <cstdint>
#include <gio/gio.h>
#include <kovald-common.h>

#define PROC_USAGE_MODULE_NAME "proc-usage"
#define PROC_USAGE_RUN_DIR "/run/kovald"

// The module's own event space.
enum : uint32_t {
    PROC_USAGE_EVENT_PROC_MEMORY_USAGE = 0x10000,
    PROC_USAGE_EVENT_PROC_CPU_USAGE = 0x10001,
    PROC_USAGE_EVENT_GET_MEMORY_LIST = 0x10002,
    PROC_USAGE_EVENT_GET_CPU_LIST = 0x10003,
};

// The payload of one queued call. The parameters are borrowed from the
// invocation, which keeps them alive until it is answered.
struct proc_usage_request {
    GDBusMethodInvocation *invocation;
    GVariant *parameters;
};

// One application process.
struct proc_usage_app {
    char name[256];
    int32_t pid;
};

int proc_usage_init(void);
int proc_usage_exit(void);
int proc_usage_event_func(const struct module_event *event);

int proc_usage_dbus_init(void);
// Answers a call with a large RESULT (consuming the invocation), then
// hands the freed memory back to the system once the reply has left: the
// daemon runs for months on a device with little memory. The wait for the
// reply is bounded, and ends when the call is abandoned.
void proc_usage_reply_large(GDBusMethodInvocation *invocation, GVariant *result);
void proc_usage_dbus_push_event(uint32_t type, GDBusMethodInvocation *invocation,
                                GVariant *parameters);

int proc_usage_application_get_list(GSList **list);
GVariant *proc_usage_application_get_all_memory_usages(void);
GVariant *proc_usage_application_get_all_cpu_usages(void);

// How many ids an "(ai)" request names; 0 for anything else.
gsize proc_usage_request_ids(GVariant *parameters);
GVariant *proc_usage_process_get_memory_usages(GVariant *parameters);
// The thread group (process) of a thread or process id, from its status
// report: every thread of a group shares its memory map. A negative errno
// value when the id names nothing.
int32_t proc_usage_thread_group(int32_t id);
GVariant *proc_usage_process_get_cpu_usages(GVariant *parameters);

// What computing a call of this event type is expected to take
// (microseconds), for event_send_expected; counted only as far as needed
// to tell it exceeds KOVALD_QUEUE_CHEAP_CALL_US.
uint64_t proc_usage_cost_expected(uint32_t type, GVariant *parameters);
// What reading the figures of ID (of thread group GROUP) took: a slow read
// is remembered for later calls naming ID, a fast one forgets it.
void proc_usage_cost_note(int32_t id, int32_t group, gint64 spent_us);

// The most ids one "ProcMemoryUsage" or "ProcCpuUsage" call may name; a
// longer call is refused before it is queued. The memory reply of this
// many ids (28 bytes each, 3.5 MiB) stays well inside a bus message (32 MiB
// on a default system bus), and the work is bounded by the distinct ids.
#define PROC_USAGE_MAX_IDS 131072u

// The stat of one pid as the first of its copies in a request read it.
// Later copies are answered from it, and log what the first one logged,
// instead of reading /proc again. known false: read, then fill it in.
struct proc_usage_stat_memo {
    bool known;
    int ret;
    struct pid_stat stat;
};

int proc_usage_process_get_virtual_memory_size(int32_t pid, uint32_t *vsz,
                                               struct proc_usage_stat_memo *memo = nullptr);
int proc_usage_process_get_cpu_usage(int32_t pid, int32_t *utime, int32_t *stime,
                                     struct proc_usage_stat_memo *memo = nullptr);

#endif
