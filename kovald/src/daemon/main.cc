// kovald-daemon: loads the "libkovald-" plug-ins of its plug-in directory
// (KOVALD_PLUGIN_DIR, the build's plugin_dir), lets the
// common services join the bus and initialise the modules the plug-ins
// added, and runs the main loop until SIGTERM.
#include <kovald-common.h>
#include <kovald-log.h>

#include <base/unique-dir.h>

#include <glib-unix.h>
#include <glib.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

namespace
{

constexpr const char *plugin_dir = KOVALD_PLUGIN_DIR;
constexpr const char *plugin_prefix = "libkovald-";

GMainLoop *base_mainloop;
GSList *base_library_list;

// The SIGTERM handler only writes to this eventfd; the loop watches it and
// quits on the main thread.
int sigterm_fd = -1;

void base_sigterm_handler(int)
{
    const int saved = errno;
    const uint64_t one = 1;
    ssize_t r = write(sigterm_fd, &one, sizeof(one));
    (void)r;
    errno = saved;
}

// Start-up runs on the main thread before the loop that watches the
// eventfd, and a step there may block for good: a bus that accepts the
// connection and never answers, a plug-in whose init waits. The guard
// thread watches the eventfd meanwhile. Once SIGTERM has come, the step
// under way gets stop_grace_ms to return: if it does, main skips the rest
// of start-up and runs the stop sequence; if it does not, the step is left
// where it is, and the guard ends the process itself.
constexpr int stop_grace_ms = 3000;
// -EINTR: start-up was cut short by the signal.
constexpr int interrupted_status = -EINTR & 0xff;

// The step main is in, for the guard's message.
std::atomic<const char *> startup_step{"base_mainloop_init"};
// Set when SIGTERM came between two steps of start-up.
bool startup_stopped;
// Written by main once start-up is over (the loop runs, or main is about
// to return): the guard then has nothing left to do.
int guard_done_fd = -1;
pthread_t guard_thread;
bool guard_started;
// The guard's stack is the daemon's own, unmapped once the guard is
// joined: the C library would keep a stack of its own making, and the
// pages the guard touched, for the life of the process.
constexpr size_t guard_stack_size = 64 * 1024;
void *guard_stack = MAP_FAILED;

// Each step of start-up, stamped on the monotonic clock at its end, at
// debug level: where the time to the bus name goes, read against the time
// the process was started.
void startup_mark(const char *step)
{
    _D("Start-up step done: %s at %" G_GINT64_FORMAT " us", step, g_get_monotonic_time());
}

int marked(const char *step, int ret)
{
    startup_mark(step);
    return ret;
}

int poll_retry(struct pollfd *fds, nfds_t n, int timeout_ms)
{
    int r;
    do
        r = poll(fds, n, timeout_ms);
    while (r < 0 && errno == EINTR);
    return r;
}

void *base_startup_guard(void *)
{
    struct pollfd fds[2] = {{guard_done_fd, POLLIN, 0}, {sigterm_fd, POLLIN, 0}};
    // The eventfd is left unread: the loop, or main between two steps,
    // still has to see the request.
    if (poll_retry(fds, 2, -1) < 0 || fds[0].revents)
        return nullptr;
    if (poll_retry(fds, 1, stop_grace_ms) != 0)
        return nullptr;
    _E("%s did not return within %d ms of SIGTERM: exiting without the stop sequence (%d)",
       startup_step.load(), stop_grace_ms, -EINTR);
    _exit(interrupted_status);
}

int base_startup_guard_start()
{
    guard_done_fd = eventfd(0, EFD_CLOEXEC);
    if (guard_done_fd < 0)
        return -errno;
    guard_stack = mmap(nullptr, guard_stack_size, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    pthread_attr_t attr;
    int err = guard_stack == MAP_FAILED ? errno : pthread_attr_init(&attr);
    if (!err) {
        err = pthread_attr_setstack(&attr, guard_stack, guard_stack_size);
        // The guard takes no signal: each one reaches a thread that can act.
        sigset_t all, saved;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &saved);
        if (!err)
            err = pthread_create(&guard_thread, &attr, base_startup_guard, nullptr);
        if (err) {
            // A runtime that wants more stack than this (a sanitizer's)
            // gets a thread of the usual size instead.
            munmap(guard_stack, guard_stack_size);
            guard_stack = MAP_FAILED;
            err = pthread_create(&guard_thread, nullptr, base_startup_guard, nullptr);
        }
        pthread_sigmask(SIG_SETMASK, &saved, nullptr);
        pthread_attr_destroy(&attr);
    }
    if (err) {
        if (guard_stack != MAP_FAILED)
            munmap(guard_stack, guard_stack_size);
        guard_stack = MAP_FAILED;
        close(guard_done_fd);
        guard_done_fd = -1;
        return -err;
    }
    guard_started = true;
    return 0;
}

void base_startup_guard_stop()
{
    if (!guard_started)
        return;
    const uint64_t one = 1;
    ssize_t r = write(guard_done_fd, &one, sizeof(one));
    (void)r;
    pthread_join(guard_thread, nullptr);
    if (guard_stack != MAP_FAILED)
        munmap(guard_stack, guard_stack_size);
    guard_stack = MAP_FAILED;
    guard_started = false;
    close(guard_done_fd);
    guard_done_fd = -1;
}

// Between two steps of start-up: true when SIGTERM has come, and the
// steps still to run are to be skipped.
bool base_stop_requested(const char *next_step)
{
    struct pollfd fd = {sigterm_fd, POLLIN, 0};
    if (poll_retry(&fd, 1, 0) <= 0)
        return false;
    _I("SIGTERM during start-up: %s and what follows skipped", next_step);
    return true;
}

// Names the next step of start-up for the guard. False once SIGTERM has
// come, for that step and every later one: the rest of start-up is skipped.
bool base_step_may_run(const char *step)
{
    if (startup_stopped)
        return false;
    startup_step = step;
    startup_stopped = base_stop_requested(step);
    return !startup_stopped;
}

gboolean base_sigterm_dispatch(gint fd, GIOCondition, gpointer)
{
    uint64_t count;
    ssize_t r = read(fd, &count, sizeof(count));
    (void)r;
    if (base_mainloop)
        g_main_loop_quit(base_mainloop);
    return G_SOURCE_CONTINUE;
}

void base_mainloop_exit()
{
    if (!base_mainloop)
        return;
    g_main_loop_quit(base_mainloop);
    g_main_loop_unref(base_mainloop);
    base_mainloop = nullptr;
}

int base_mainloop_init()
{
    if (!base_mainloop) {
        base_mainloop = g_main_loop_new(nullptr, FALSE);
        if (!base_mainloop) {
            _E("Failed to create mainloop");
            base_mainloop_exit();
            return -ENOMEM;
        }
    }

    if (sigterm_fd < 0) {
        sigterm_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (sigterm_fd < 0) {
            int err = errno;
            _E("Failed to register SIGTERM handler : %s", strerror(err));
            base_mainloop_exit();
            return -err;
        }
        g_unix_fd_add(sigterm_fd, G_IO_IN, base_sigterm_dispatch, nullptr);
    }

    if (signal(SIGTERM, base_sigterm_handler) == SIG_ERR) {
        int err = errno;
        _E("Failed to register SIGTERM handler : %s", strerror(err));
        base_mainloop_exit();
        return -err;
    }

    if (!guard_started) {
        const int err = base_startup_guard_start();
        if (err < 0) {
            _E("Failed to register SIGTERM handler : %s", strerror(-err));
            base_mainloop_exit();
            return err;
        }
    }
    return 0;
}

// True when NAME is an object the process has already loaded: the
// daemon's own libkovald-common, or another name of a plug-in just opened.
bool base_library_loaded(const char *name)
{
    void *handle = dlopen(name, RTLD_NOW | RTLD_NOLOAD);
    if (!handle)
        return false;
    dlclose(handle);
    return true;
}

// "libkovald-proc-usage.so.0" -> "libkovald-proc-usage": the same name for
// a plug-in whichever of its file names the listing gave first.
void base_append_plugin_name(GString *names, const char *entry)
{
    const char *so = strstr(entry, ".so");
    if (names->len)
        g_string_append(names, ", ");
    g_string_append_len(names, entry, so ? so - entry : -1);
}

int base_load_library()
{
    const base::unique_dir dir(opendir(plugin_dir));
    if (!dir) {
        int err = errno;
        _E("Failed to open %s : %s", plugin_dir, strerror(err));
        return -err;
    }

    // What was loaded goes to the journal, so that a plug-in installed
    // where the daemon does not look shows as missing.
    g_autoptr(GString) names = g_string_new(nullptr);
    unsigned int loaded = 0;
    const size_t prefix_len = strlen(plugin_prefix);
    struct dirent *entry;
    while ((entry = readdir(dir.get())) != nullptr) {
        if (strncmp(entry->d_name, plugin_prefix, prefix_len) != 0)
            continue;
        const bool known = base_library_loaded(entry->d_name);
        // By bare name: the dynamic linker's search order finds the file,
        // and an object already loaded under that soname is shared.
        void *handle = dlopen(entry->d_name, RTLD_NOW);
        if (!handle) {
            _E("Failed to open %s : %s", entry->d_name, dlerror());
            return -EIO;
        }
        base_library_list = g_slist_append(base_library_list, handle);
        if (!known) {
            loaded++;
            base_append_plugin_name(names, entry->d_name);
        }
    }
    _I("Loaded %u plug-in%s from %s%s%s", loaded, loaded == 1 ? "" : "s", plugin_dir,
       loaded ? ": " : "", names->str);
    return 0;
}

void base_mainloop_run()
{
    // From here the loop sees SIGTERM itself.
    base_startup_guard_stop();
    _I("Start to run daemon");
    g_main_loop_run(base_mainloop);
}

void base_unload_library()
{
    for (GSList *l = base_library_list; l; l = l->next)
        dlclose(l->data);
    g_slist_free(base_library_list);
    base_library_list = nullptr;
}

// As coreutils' programs end: text that could not be written is a failure.
int close_stdout()
{
    const bool earlier = ferror(stdout) != 0;
    errno = 0;
    if (fclose(stdout) == 0 && !earlier)
        return 0;
    fprintf(stderr, "kovald-daemon: write error%s%s\n", errno ? ": " : "",
            errno ? strerror(errno) : "");
    return 1;
}

void print_help()
{
    printf(
        "Usage: kovald-daemon [--help | --version]\n"
        "Resource daemon on the system bus (org.quarn.kovald): loads the %s* plug-ins\n"
        "of %s and serves until SIGTERM. It takes no other options than --help and\n"
        "--version.\n\n"
        "Method calls wait in one queue, within bounds chosen for a device with little\n"
        "memory: %u KiB of call arguments per caller (three calls of 131072 ids), %u KiB\n"
        "per user, %u KiB from all users but root and %u KiB of root's own, %u bytes\n"
        "more for each call. A call beyond them gets\n"
        "org.freedesktop.DBus.Error.LimitsExceeded at once; a caller with nothing\n"
        "waiting may always queue one call of up to %u bytes. Users take turns by the\n"
        "time their calls take, the work of a call stops at its deadline of %u ms, and\n"
        "the calls of a caller that leaves the bus are dropped unanswered.\n",
        plugin_prefix, plugin_dir, KOVALD_QUEUE_CALLER_SHARE / 1024, KOVALD_QUEUE_USER_SHARE / 1024,
        (KOVALD_QUEUE_TOTAL_SHARE - KOVALD_QUEUE_ROOT_ROOM) / 1024, KOVALD_QUEUE_ROOT_ROOM / 1024,
        KOVALD_QUEUE_CALL_OVERHEAD, KOVALD_QUEUE_FIRST_CALL, KOVALD_CALL_DEADLINE_MS);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        print_help();
        return close_stdout();
    }
    if (argc > 1 && strcmp(argv[1], "--version") == 0) {
        puts("kovald-daemon " KOVALD_VERSION);
        return close_stdout();
    }
    // One allocator arena for all threads: each thread that allocates
    // would otherwise keep an arena of its own, with its pages, for the
    // life of the daemon, which is mostly idle and rarely allocates on two
    // threads at once.
    mallopt(M_ARENA_MAX, 1);
    startup_mark("main entered");
    // A step runs when the one before it succeeded and SIGTERM has not come.
    int ret = marked("base_mainloop_init", base_mainloop_init());
    if (ret < 0)
        _E("Failed to initialize mainloop (%d)", ret);
    else if (base_step_may_run("base_load_library") &&
             (ret = marked("base_load_library", base_load_library())) < 0)
        _E("Failed to load library (%d)", ret);
    else if (base_step_may_run("dbus_init") && (ret = marked("dbus_init", dbus_init())) < 0)
        _E("Failed to initialize D-Bus (%d)", ret);
    else if (base_step_may_run("module_register") &&
             (ret = marked("module_register", module_register())) == 0)
        _E("There is no initialized module");
    else if (base_step_may_run("base_mainloop_run"))
        base_mainloop_run();

    startup_step = "the stop sequence";
    _I("Start to terminate daemon");
    base_mainloop_exit();
    // A daemon that lost the bus ends with the cause, so that the service
    // manager counts the stop as a failure and starts it again.
    const int bus_failure = dbus_exit();
    if (bus_failure < 0)
        ret = bus_failure;
    module_unregister();
    base_unload_library();
    base_startup_guard_stop();
    return ret;
}
