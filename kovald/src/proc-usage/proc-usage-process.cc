#include "proc-usage-smaps.h"
#include "proc-usage.h"

#include <cerrno>
#include <kovald-log.h>

namespace
{

// The ids of an "(ai)" request, or false for anything else.
bool request_ids(GVariant *parameters, GVariant **array, const gint32 **ids, gsize *count)
{
    if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ai)")))
        return false;
    *array = g_variant_get_child_value(parameters, 0);
    *ids = static_cast<const gint32 *>(g_variant_get_fixed_array(*array, count, sizeof(gint32)));
    return true;
}

} // namespace

int proc_usage_process_get_virtual_memory_size(int32_t pid, uint32_t *vsz)
{
    if (pid <= 0 || !vsz) {
        _E("Invalid parameter");
        return -EINVAL;
    }
    struct pid_stat st = {};
    const int ret = procfs_get_pid_stat(pid, &st);
    if (ret < 0) {
        _E("Failed to get the stat of pid %d (%d)", pid, ret);
        return ret;
    }
    *vsz = static_cast<uint32_t>(st.vsize >> 10);
    return 0;
}

int proc_usage_process_get_cpu_usage(int32_t pid, int32_t *utime, int32_t *stime)
{
    if (pid <= 0 || !utime || !stime) {
        _E("Invalid parameter");
        return -EINVAL;
    }
    struct pid_stat st = {};
    const int ret = procfs_get_pid_stat(pid, &st);
    if (ret < 0) {
        _E("Failed to get the stat of pid %d (%d)", pid, ret);
        return ret;
    }
    *utime = st.utime;
    *stime = st.stime;
    return 0;
}

GVariant *proc_usage_process_get_memory_usages(GVariant *parameters)
{
    g_autoptr(GVariant) array = nullptr;
    const gint32 *ids = nullptr;
    gsize count = 0;
    if (!request_ids(parameters, &array, &ids, &count)) {
        _E("Invalid parameter");
        return nullptr;
    }

    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiiiiii)"));
    for (gsize i = 0; i < count; i++) {
        const int32_t pid = ids[i];

        int32_t vsz = -1;
        uint32_t kib = 0;
        if (proc_usage_process_get_virtual_memory_size(pid, &kib) < 0)
            _E("Write the VSZ of pid %d to %d", pid, -1);
        else
            vsz = static_cast<int32_t>(kib);

        struct smaps_totals totals = {};
        if (proc_usage_smaps_get_total(pid, &totals) < 0) {
            _E("Write the memory usage (except VSZ) of pid %d to %d", pid, -1);
            totals.rss = totals.pss = totals.shared_clean = totals.shared_dirty =
                totals.private_clean = totals.private_dirty = -1;
        }

        g_variant_builder_add(&builder, "(iiiiiii)", vsz, totals.rss, totals.pss,
                              totals.shared_clean, totals.shared_dirty, totals.private_clean,
                              totals.private_dirty);
    }
    return g_variant_new("(a(iiiiiii))", &builder);
}

GVariant *proc_usage_process_get_cpu_usages(GVariant *parameters)
{
    g_autoptr(GVariant) array = nullptr;
    const gint32 *ids = nullptr;
    gsize count = 0;
    if (!request_ids(parameters, &array, &ids, &count)) {
        _E("Invalid parameter");
        return nullptr;
    }

    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(ii)"));
    for (gsize i = 0; i < count; i++) {
        const int32_t pid = ids[i];
        int32_t utime = -1;
        int32_t stime = -1;
        if (proc_usage_process_get_cpu_usage(pid, &utime, &stime) < 0) {
            _E("Write the CPU time of pid %d to %d", pid, -1);
            utime = stime = -1;
        }
        g_variant_builder_add(&builder, "(ii)", utime, stime);
    }
    return g_variant_new("(a(ii))", &builder);
}
