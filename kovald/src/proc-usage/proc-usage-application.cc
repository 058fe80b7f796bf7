/*
 * Walks /proc for processes whose label carries the application prefix and turns them into an
 * "(a(su))" reply with one name and figure for each process that could be read. Both reply
 * builders start from the same list function, take over its nodes in an owning handle, then read
 * one further /proc report per pid. A process that exits between the walk and that read is logged
 * and left out, so the reply can be shorter than the list. Failure to build the list, or an
 * abandoned event, gives nullptr instead of a partial reply.
 */
#include "proc-usage-errno.h"
#include "proc-usage.h"

#include <base/unique-dir.h>
#include <base/unique-handle.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <kovald-log.h>
#include <proc-read.h>
#include <unistd.h>

namespace
{

constexpr char app_label_prefix[] = "User::Pkg::";
// sizeof counts the terminating NUL, so 12 - 1 = 11 characters are compared and skipped.
constexpr size_t app_label_prefix_len = sizeof(app_label_prefix) - 1;

using dir_ptr = base::unique_dir;

void free_app_list(GSList *list)
{
    g_slist_free_full(list, g_free);
}
using app_list_ptr = base::unique_handle<GSList, free_app_list>;

// Leading decimal digits of a /proc entry name; anything else reads as 0.
int32_t entry_pid(const char *name)
{
    // strtol reports overflow only through errno, so a stale value would reject a good name.
    errno = 0;
    const long v = strtol(name, nullptr, 10);
    if (errno != 0 || v <= 0 || v > INT32_MAX)
        return 0;
    return static_cast<int32_t>(v);
}

// The reply carries names as D-Bus strings, which must be UTF-8; the label
// reader is not trusted to hand over only that.
void add_entry(GVariantBuilder *builder, const char *name, uint32_t figure)
{
    if (g_utf8_validate(name, -1, nullptr)) {
        g_variant_builder_add(builder, "(su)", name, figure);
        return;
    }
    g_autofree char *valid = g_utf8_make_valid(name, -1);
    g_variant_builder_add(builder, "(su)", valid, figure);
}

} // namespace

// Returns the number of entries, or a negative errno value with *list left null. On success the
// caller owns the nodes and their data, both freed through g_free; no match gives 0 and a null
// list.
int proc_usage_application_get_list(GSList **list)
{
    if (!list) {
        _E("Invalid parameter");
        return -EINVAL;
    }
    *list = nullptr;

    int pid_max = 0;
    int ret = procfs_get_pid_max(&pid_max);
    if (ret < 0) {
        _E("Failed to get the maximum value of PID");
        return ret;
    }

    dir_ptr dir(opendir("/proc"));
    if (!dir) {
        // Saved first, since logging may change errno.
        const int err = errno;
        _E("Failed to open /proc : %s", errno_text(err).c_str());
        return -err;
    }

    app_list_ptr apps;
    int count = 0;
    while (const struct dirent *entry = readdir(dir.get())) {
        if (event_abandoned())
            return -ECANCELED;
        if (entry->d_type != DT_DIR)
            continue;
        const int32_t pid = entry_pid(entry->d_name);
        if (pid <= 0)
            continue;
        if (pid > pid_max) {
            _W("PID %u is bigger than PID_MAX(%u). Ignore it", static_cast<unsigned>(pid),
               static_cast<unsigned>(pid_max));
            continue;
        }
        // Kernel threads sit in process group 0.
        if (getpgid(pid) == 0)
            continue;

        char label[proc_read::label_size] = {};
        if (procfs_get_pid_label(pid, sizeof(label), label) < 0)
            continue;
        // Guarantees an end to the string for the prefix comparison and the copy below, however
        // much the reader filled.
        label[sizeof(label) - 1] = '\0';
        if (strncmp(label, app_label_prefix, app_label_prefix_len) != 0)
            continue;

        auto *app = static_cast<proc_usage_app *>(g_try_malloc0(sizeof(proc_usage_app)));
        if (!app) {
            _E("Not enough memory");
            return -ENOMEM;
        }
        g_strlcpy(app->name, label + app_label_prefix_len, sizeof(app->name));
        app->pid = pid;
        // The old head is released before the reset, which would otherwise free nodes still linked
        // behind the new one. Prepending leaves the list in reverse order of the walk.
        apps.reset(g_slist_prepend(apps.release(), app));
        count++;
    }

    *list = apps.release();
    return count;
}

GVariant *proc_usage_application_get_all_memory_usages(void)
{
    GSList *raw = nullptr;
    const int ret = proc_usage_application_get_list(&raw);
    // An abandoned event is no failure, so it is not logged.
    if (ret == -ECANCELED)
        return nullptr;
    if (ret < 0) {
        _E("Failed to get applist (%d)", ret);
        return nullptr;
    }
    app_list_ptr apps(raw);

    GVariantBuilder builder;
    // The type is given up front so that an empty list still ends as a valid empty array.
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(su)"));
    for (const GSList *l = apps.get(); l; l = l->next) {
        const auto *app = static_cast<const proc_usage_app *>(l->data);
        // Listed pids are already positive, so this drops only pid 1.
        if (app->pid <= 1) {
            _E("Invalid pid %u. Ignore it", static_cast<unsigned>(app->pid));
            continue;
        }
        struct pid_statm statm = {};
        const int r = procfs_get_pid_statm(app->pid, &statm);
        if (r < 0) {
            _E("Failed to get the stat of %s (%d)", app->name, r);
            continue;
        }
        // Pages to KiB with a fixed 4 KiB page, whatever the system's page size.
        const uint32_t figure = (statm.resident - statm.shared) * 4u;
        // With 500 resident pages, 200 of them shared, the figure is 300 * 4 = 1200.
        add_entry(&builder, app->name, figure);
    }
    apps.reset();
    return g_variant_new("(a(su))", &builder);
}

GVariant *proc_usage_application_get_all_cpu_usages(void)
{
    // sysconf can return -1 without setting errno, and an older error would then be logged.
    errno = 0;
    const long hz = sysconf(_SC_CLK_TCK);
    if (hz <= 0) {
        const int err = errno;
        _E("Failed to get Hertz : %s", errno_text(err).c_str());
        return nullptr;
    }

    // Read before the walk, so a process started later can have a start time at or past it and is
    // then skipped.
    uint32_t uptime = 0;
    if (procfs_get_uptime(&uptime, nullptr) < 0) {
        _E("Failed to get uptime");
        return nullptr;
    }

    GSList *raw = nullptr;
    const int ret = proc_usage_application_get_list(&raw);
    if (ret == -ECANCELED)
        return nullptr;
    if (ret < 0) {
        _E("Failed to get applist (%d)", ret);
        return nullptr;
    }
    app_list_ptr apps(raw);

    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(su)"));
    for (const GSList *l = apps.get(); l; l = l->next) {
        const auto *app = static_cast<const proc_usage_app *>(l->data);
        if (app->pid <= 1) {
            _E("Invalid pid %u. Ignore it", static_cast<unsigned>(app->pid));
            continue;
        }
        struct pid_stat st = {};
        const int r = procfs_get_pid_stat(app->pid, &st);
        if (r < 0) {
            _E("Failed to get the stat of %s (%d)", app->name, r);
            continue;
        }
        const uint64_t start = st.starttime / static_cast<uint64_t>(hz);
        // Requiring start below uptime keeps the lifetime at 1 second or more, so the division
        // cannot be by zero.
        if (st.cutime < 0 || st.cstime < 0 || start >= uptime) {
            _E("Get the invalid value of %s", app->name);
            continue;
        }
        // Wrapping 32-bit sums, as the figures are defined.
        const uint32_t ticks = static_cast<uint32_t>(st.utime) + static_cast<uint32_t>(st.stime) +
                               static_cast<uint32_t>(st.cutime) + static_cast<uint32_t>(st.cstime);
        const uint32_t lifetime = uptime - static_cast<uint32_t>(start);
        // Average ticks per second of life, rounded down: at 100 Hz, a start time of 5000 ticks is
        // second 50; with uptime 250 the lifetime is 200, and 700 ticks give 3.
        add_entry(&builder, app->name, ticks / lifetime);
    }
    apps.reset();
    return g_variant_new("(a(su))", &builder);
}
