// kovald-daemon: loads the "libkovald-" plug-ins of /usr/lib, lets the
// common services join the bus and initialise the modules the plug-ins
// added, and runs the main loop until SIGTERM.
#include <kovald-common.h>
#include <kovald-log.h>

#include <glib-unix.h>
#include <glib.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace
{

constexpr const char *plugin_dir = "/usr/lib";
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
    return 0;
}

int base_load_library()
{
    DIR *dir = opendir(plugin_dir);
    if (!dir) {
        int err = errno;
        _E("Failed to open %s : %s", plugin_dir, strerror(err));
        return -err;
    }

    const size_t prefix_len = strlen(plugin_prefix);
    struct dirent *entry;
    while ((entry = readdir(dir)) != nullptr) {
        if (strncmp(entry->d_name, plugin_prefix, prefix_len) != 0)
            continue;
        // By bare name: the dynamic linker's search order finds the file,
        // and an object already loaded under that soname is shared.
        void *handle = dlopen(entry->d_name, RTLD_NOW);
        if (!handle) {
            _E("Failed to open %s : %s", entry->d_name, dlerror());
            closedir(dir);
            return -EIO;
        }
        base_library_list = g_slist_append(base_library_list, handle);
    }
    closedir(dir);
    return 0;
}

void base_mainloop_run()
{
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

void print_help()
{
    printf("Usage: kovald-daemon\n"
           "Resource daemon on the system bus (org.quarn.kovald): loads the %s* plug-ins\n"
           "of %s and serves until SIGTERM. It takes no options.\n\n"
           "Method calls wait in one queue, within bounds chosen for a device with little\n"
           "memory: %u KiB of call arguments per caller (three calls of 131072 ids), %u KiB\n"
           "from all callers, %u bytes more for each call. A call beyond them gets\n"
           "org.freedesktop.DBus.Error.LimitsExceeded at once; a caller with nothing\n"
           "waiting may always queue one call of up to %u bytes. Callers take turns, and\n"
           "the calls of a caller that leaves the bus are dropped unanswered.\n",
           plugin_prefix, plugin_dir, KOVALD_QUEUE_CALLER_SHARE / 1024,
           KOVALD_QUEUE_TOTAL_SHARE / 1024, KOVALD_QUEUE_CALL_OVERHEAD, KOVALD_QUEUE_FIRST_CALL);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        print_help();
        return 0;
    }
    int ret = base_mainloop_init();
    if (ret < 0) {
        _E("Failed to initialize mainloop (%d)", ret);
        goto stop;
    }

    ret = base_load_library();
    if (ret < 0) {
        _E("Failed to load library (%d)", ret);
        goto stop;
    }

    ret = dbus_init();
    if (ret < 0) {
        _E("Failed to initialize D-Bus (%d)", ret);
        goto stop;
    }

    ret = module_register();
    if (ret == 0) {
        _E("There is no initialized module");
        goto stop;
    }

    base_mainloop_run();

stop:
    _I("Start to terminate daemon");
    base_mainloop_exit();
    // A daemon that lost the bus ends with the cause, so that the service
    // manager counts the stop as a failure and starts it again.
    const int bus_failure = dbus_exit();
    if (bus_failure < 0)
        ret = bus_failure;
    module_unregister();
    base_unload_library();
    return ret;
}
