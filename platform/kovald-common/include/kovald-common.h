/* libkovald-common: module registry, D-Bus service, event queue, /proc
 * readers and configuration parser shared by kovald-daemon and its
 * plug-ins. Every int result is 0 (or a count) on success and a negative
 * errno value on failure. */
#ifndef KOVALD_COMMON_H
#define KOVALD_COMMON_H

#include <gio/gio.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

struct module_event;

/* A module, as a plug-in hands it to module_add from its load-time
 * constructor. The record is static data of the plug-in; the library keeps
 * the pointer and never frees it. */
struct module_desc {
    const char *name;
    int32_t priority; /* not read by the library */
    int (*init)(void);
    int (*exit)(void);
    int (*event_func)(const struct module_event *event); /* or NULL */
    void *reserved;
};

/* One D-Bus method. Signatures leave out the outer parentheses; a NULL
 * input signature means the method takes no arguments. The handler answers
 * through the invocation, at once or later; its result is not used. */
struct dbus_method_entry {
    const char *member;
    const char *in_signature;
    const char *out_signature;
    int (*handler)(GDBusMethodInvocation *invocation, GVariant *parameters);
};

/* One D-Bus signal subscription. The handler reads the parameters
 * synchronously; they are not valid after it returns. */
struct dbus_signal_entry {
    const char *member;
    void (*handler)(GVariant *parameters);
    void *reserved;
};

/* One queued event, as the module's event handler sees it. The queue frees
 * data with g_free after the handler has returned. */
struct module_event {
    void *reserved;
    uint32_t type;
    void *data;
};

struct pid_stat {
    int32_t utime;      /* clock ticks */
    int32_t stime;      /* clock ticks */
    int32_t cutime;     /* clock ticks */
    int32_t cstime;     /* clock ticks */
    uint64_t starttime; /* clock ticks since boot */
    uint64_t vsize;     /* bytes */
};

struct pid_statm {
    uint32_t size;     /* pages */
    uint32_t resident; /* pages */
    uint32_t shared;   /* pages */
};

/* Module registry. */
int module_add(struct module_desc *desc);
/* Initialises the added modules in the order they were added, then takes
 * the daemon's bus name. Returns how many modules were initialised. */
int module_register(void);
/* Stops the event queue (waiting for the events being delivered; dbus_exit
 * has released the ones still queued, and a queue without dbus_exit
 * delivers them all), then calls the exits
 * of the initialised modules, last initialised first. Harmless without a
 * registration. */
int module_unregister(void);

/* Message bus: the system bus. When the connection closes or the daemon's
 * name cannot be owned or is lost, the cause is logged and the process gets
 * SIGTERM, so the daemon runs its stop sequence; dbus_exit then returns the
 * cause (-ECONNRESET for the connection, -EADDRINUSE for the name), else 0. */
int dbus_init(void);
int dbus_exit(void);
/* The introspection data name the arguments arg_0, arg_1, ... unless the
 * process holds a GResource KOVALD_INTERFACE_RESOURCE_DIR INTERFACE.xml (a
 * plug-in links it in) that describes exactly the table's methods with the
 * same signatures: that description, with its argument names, annotations
 * and signals, is then the interface's introspection data. One that does
 * not match is warned about and not used. */
#define KOVALD_INTERFACE_RESOURCE_DIR "/org/quarn/kovald/interfaces/"
int dbus_register_methods(const char *path, const char *interface,
                          struct dbus_method_entry *methods, int count);
/* The handlers get the signals in the order they arrived, except those of
 * senders seen not to be root. The guard is the installed bus policy, which
 * lets only root send the daemon's signals: this check only refuses senders
 * whose uid the bus names and is not 0. It cannot learn the uid of a sender
 * that has already left the bus, and accepts such a sender, so that a
 * launch from root that emits and exits is never lost; without the policy,
 * anyone who sends and leaves at once gets through. */
int dbus_register_signals(const char *path, const char *interface,
                          struct dbus_signal_entry *signals, int count);

/* Event queue: delivered on the library's worker threads. -ENOENT when no
 * added module of that name takes events, -ESHUTDOWN once the daemon has
 * left the bus.
 * An event sent from a method handler carries that handler's pending call,
 * which the event's handler answers. Such events wait per caller (unique
 * bus name) and are delivered one at a time per caller, in its order, and
 * one at a time per user other than root (uid, as the bus names it);
 * users take turns by the time their calls took to compute, so a user with
 * nothing waiting is next. Calls expected to be cheap to compute (at most
 * KOVALD_QUEUE_CHEAP_CALL_US, as event_send_expected tells; for a call sent
 * with event_send, once its user's calls have been measured that cheap)
 * may also be delivered by a second worker while another is computed, so
 * a module's event handler may run on two threads at once. Other events
 * are delivered in order, one at a time, ahead of calls.
 * What calls may hold while they wait is bounded, counted as the size of
 * their arguments plus KOVALD_QUEUE_CALL_OVERHEAD each: per caller
 * KOVALD_QUEUE_CALLER_SHARE, per user KOVALD_QUEUE_USER_SHARE (root:
 * KOVALD_QUEUE_ROOT_ROOM, its own, which no other user's calls take), for
 * all users but root KOVALD_QUEUE_TOTAL_SHARE less root's room; a caller
 * with nothing waiting may always queue one call of up to
 * KOVALD_QUEUE_FIRST_CALL. A call beyond the bounds is answered here with
 * org.freedesktop.DBus.Error.LimitsExceeded and its payload freed with
 * g_free; the result is then 1, and the call must not be touched again.
 * The calls of a caller whose uid the bus has not named yet wait for it
 * before they are counted (or refused), the payload then freed likewise.
 * Events are released without being delivered (the payload with g_free
 * and the pending call with g_object_unref, once each) when their caller
 * leaves the bus, and all still queued once dbus_exit has run. The events
 * being delivered at that moment run until they next ask event_abandoned. */
#define KOVALD_QUEUE_CALL_OVERHEAD 1024u
#define KOVALD_QUEUE_CALLER_SHARE (2u * 1024u * 1024u)
#define KOVALD_QUEUE_USER_SHARE (4u * 1024u * 1024u)
#define KOVALD_QUEUE_ROOT_ROOM (2u * 1024u * 1024u)
#define KOVALD_QUEUE_TOTAL_SHARE (8u * 1024u * 1024u)
#define KOVALD_QUEUE_FIRST_CALL 4096u
/* How long the work of one call may take, from the moment a worker takes
 * it: past it event_abandoned says KOVALD_EVENT_DEADLINE. The reply
 * timeout D-Bus callers use by default: a reply later than that is read by
 * nobody, and a largest call on a slow device still fits. */
#define KOVALD_CALL_DEADLINE_MS 25000u
int event_send(const char *module_name, uint32_t type, void *data);
/* As event_send, with what the module expects computing the call to take,
 * in microseconds: a call expected to take longer than
 * KOVALD_QUEUE_CHEAP_CALL_US is left to the main worker, so that it never
 * holds up cheap calls, however few bytes its arguments are. */
#define KOVALD_QUEUE_CHEAP_CALL_US 50000u
int event_send_expected(const char *module_name, uint32_t type, void *data, uint64_t expected_us);
/* Nonzero while a worker delivers a call whose work is to stop: the handler
 * asks between its pieces, gives up at once and answers with an error.
 * KOVALD_EVENT_UNREAD: nobody will read the answer, as the daemon has left
 * the bus (it is stopping, or the bus went away) or the caller has; a stop
 * never waits on work. KOVALD_EVENT_DEADLINE: the call has been computed
 * for KOVALD_CALL_DEADLINE_MS. 0 for any other event and outside a
 * handler. */
#define KOVALD_EVENT_UNREAD 1
#define KOVALD_EVENT_DEADLINE 2
int event_abandoned(void);

/* /proc readers and writer. */
int procfs_get_pid_max(int *pid_max);
int procfs_get_pid_label(pid_t pid, size_t size, char *label);
int procfs_get_pid_stat(pid_t pid, struct pid_stat *stat);
int procfs_get_pid_statm(pid_t pid, struct pid_statm *statm);
int procfs_get_uptime(uint32_t *uptime, uint32_t *idle); /* idle may be NULL */
int procfs_set_oom_score_adj(pid_t pid, int value);

/* Configuration: <config dir>/<name>.conf, an INI file read leniently: a
 * line that is not a [group], a comment (# or ;), a blank or key=value
 * inside a group is logged as a warning with its line number and skipped;
 * text after a group's ']' and blanks around its name are warned about and
 * dropped; a line may end in LF, CR LF or a lone CR.
 * -ENOENT when the file does not exist. Anything else at that path that
 * cannot be read as a configuration (not a regular file, unreadable, over
 * 1 MiB) is logged as a warning with the path and the reason and opens as
 * a configuration without entries. Opening never blocks on what the path
 * names. */
int config_parser_open(const char *name);
int config_parser_close(const char *name);
/* Calls cb once per key of the section, in file order, with the raw value
 * text, before it returns. */
int config_parser_foreach(const char *name, const char *section,
                          void (*cb)(const char *name, const char *value));

#ifdef __cplusplus
}
#endif

#endif
