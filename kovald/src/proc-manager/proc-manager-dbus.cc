// The launch signals of the "proc-manager" module: ProcPrelaunch announces an
// application with its launch flags, AppLaunch names its new process, which
// then gets its OOM score adjustment.
#include "peer-text.h"
#include "proc-manager-private.h"

#include <kovald-common.h>
#include <kovald-log.h>

namespace
{

// Prelaunch flag that asks for a process the OOM killer should spare.
constexpr gint32 prelaunch_flag_oom_protected = 0x20;
constexpr int default_osa = 100;
constexpr int protected_osa = 0;

// An announcement that no launch follows must not stay for the daemon's
// life: the table keeps the newest ones, and each announcement drops those
// made more than a minute before it, far longer than any launch takes.
constexpr guint prelaunch_max_entries = 256;
constexpr gint64 prelaunch_max_age_us = 60 * G_USEC_PER_SEC;

struct Prelaunch {
    gint32 flags;
    gint64 when; // monotonic, microseconds
    GList *link; // in proc_manager_dbus_prelaunch_order
};

// Application ids of the table's entries, oldest announcement first; the
// table owns the strings.
GQueue proc_manager_dbus_prelaunch_order = G_QUEUE_INIT;

void prelaunch_free(gpointer data)
{
    auto *entry = static_cast<Prelaunch *>(data);
    g_queue_delete_link(&proc_manager_dbus_prelaunch_order, entry->link);
    g_free(entry);
}

// Application id -> heap Prelaunch holding the flags of its last
// ProcPrelaunch, consumed by its AppLaunch.
GHashTable *proc_manager_dbus_prelaunch_flag_storage;

void proc_manager_dbus_app_launch(GVariant *parameters);
void proc_manager_dbus_app_prelaunch(GVariant *parameters);

dbus_signal_entry proc_manager_dbus_app_status_signals[] = {
    {.member = "AppLaunch", .handler = proc_manager_dbus_app_launch, .reserved = nullptr},
};

dbus_signal_entry proc_manager_dbus_process_signals[] = {
    {.member = "ProcPrelaunch", .handler = proc_manager_dbus_app_prelaunch, .reserved = nullptr},
};

// Drops what was announced more than a minute before now, then the oldest
// entries until there is room for one more.
void proc_manager_dbus_prelaunch_prune(gint64 now)
{
    GHashTable *table = proc_manager_dbus_prelaunch_flag_storage;
    while (GList *oldest = proc_manager_dbus_prelaunch_order.head) {
        const auto *appid = static_cast<const char *>(oldest->data);
        const auto *entry = static_cast<const Prelaunch *>(g_hash_table_lookup(table, appid));
        if (now - entry->when > prelaunch_max_age_us)
            _D("Drop prelaunch flags of appid(%s) : not launched in %d s", PeerText(appid).c_str(),
               static_cast<int>(prelaunch_max_age_us / G_USEC_PER_SEC));
        else if (g_hash_table_size(table) >= prelaunch_max_entries)
            _D("Drop prelaunch flags of appid(%s) : over %u apps announced",
               PeerText(appid).c_str(), prelaunch_max_entries);
        else
            break;
        g_hash_table_remove(table, appid);
    }
}

bool parameters_are(GVariant *parameters, const char *type)
{
    return parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE(type));
}

void proc_manager_dbus_app_prelaunch(GVariant *parameters)
{
    const char *appid = nullptr;
    const char *pkgid = nullptr;
    gint32 flags = -1;
    gint32 categories = -1;

    if (parameters_are(parameters, "(ssii)"))
        g_variant_get(parameters, "(&s&sii)", &appid, &pkgid, &flags, &categories);

    if (!appid || !pkgid || flags < 0 || categories < 0) {
        _D("Receive invalid D-Bus message. Ignore it");
        return;
    }

    _D("App prelaunched : appid(%s), pkgid(%s), flags(0x%x), categories(0x%x)",
       PeerText(appid).c_str(), PeerText(pkgid).c_str(), static_cast<unsigned>(flags),
       static_cast<unsigned>(categories));

    // Only reachable once the subscription exists, and the table is made
    // right after it; still, a missing table must not crash the daemon.
    if (!proc_manager_dbus_prelaunch_flag_storage)
        return;

    // A repeated announcement counts from now: the entry goes, then comes
    // back as the newest.
    g_hash_table_remove(proc_manager_dbus_prelaunch_flag_storage, appid);
    const gint64 now = g_get_monotonic_time();
    proc_manager_dbus_prelaunch_prune(now);

    gchar *key = g_strdup(appid);
    auto *value = g_new(Prelaunch, 1);
    g_assert(key && value);
    g_queue_push_tail(&proc_manager_dbus_prelaunch_order, key);
    *value = {flags, now, proc_manager_dbus_prelaunch_order.tail};
    g_hash_table_insert(proc_manager_dbus_prelaunch_flag_storage, key, value);
}

void proc_manager_dbus_app_launch(GVariant *parameters)
{
    gint32 pid = 0;
    const char *appid = nullptr;
    const char *pkgid = nullptr;
    const char *pkgtype = nullptr;

    if (parameters_are(parameters, "(isss)"))
        g_variant_get(parameters, "(i&s&s&s)", &pid, &appid, &pkgid, &pkgtype);

    if (pid == 0 || !appid || !pkgid || !pkgtype) {
        _D("Receive invalid D-Bus message. Ignore it");
        return;
    }

    _D("App launched : pid(%u), appid(%s), pkgid(%s), pkgtype(%s)", static_cast<unsigned>(pid),
       PeerText(appid).c_str(), PeerText(pkgid).c_str(), PeerText(pkgtype).c_str());

    int osa = default_osa;

    // The announcement is consumed by the launch it announced.
    if (proc_manager_dbus_prelaunch_flag_storage) {
        auto *announced = static_cast<const Prelaunch *>(
            g_hash_table_lookup(proc_manager_dbus_prelaunch_flag_storage, appid));
        if (announced) {
            if (announced->flags & prelaunch_flag_oom_protected)
                osa = protected_osa;
            g_hash_table_remove(proc_manager_dbus_prelaunch_flag_storage, appid);
        }
    }

    if (proc_manager_predefined_osa_list) {
        auto *predefined = static_cast<const gint32 *>(
            g_hash_table_lookup(proc_manager_predefined_osa_list, appid));
        if (predefined) {
            osa = *predefined;
            _D("%s is oom_score_adj predefined app. Set to %d", PeerText(appid).c_str(), osa);
        }
    }

    const int ret = procfs_set_oom_score_adj(pid, osa);
    if (ret < 0)
        _E("Failed to set oom_score_adj for PID %u (%d)", static_cast<unsigned>(pid), ret);
}

} // namespace

int proc_manager_dbus_init(void)
{
    int ret = dbus_register_signals("/Org/Quarn/Lumo/AppStatus", "org.quarn.lumo.AppStatus",
                                    proc_manager_dbus_app_status_signals, 1);
    if (ret < 0) {
        _E("Failed to register proc-manager PRAX D-Bus signals (%d)", ret);
        return ret;
    }

    ret = dbus_register_signals("/Org/Quarn/KovalD/Process", "org.quarn.kovald.process",
                                proc_manager_dbus_process_signals, 1);
    if (ret < 0) {
        _E("Failed to register proc-manager Kovald D-Bus signals (%d)", ret);
        return ret;
    }

    // Announcements made before a repeated init stay valid.
    if (!proc_manager_dbus_prelaunch_flag_storage)
        proc_manager_dbus_prelaunch_flag_storage =
            g_hash_table_new_full(g_str_hash, g_str_equal, g_free, prelaunch_free);
    g_assert(proc_manager_dbus_prelaunch_flag_storage);
    return 0;
}

void proc_manager_dbus_release(void)
{
    g_clear_pointer(&proc_manager_dbus_prelaunch_flag_storage, g_hash_table_destroy);
}
