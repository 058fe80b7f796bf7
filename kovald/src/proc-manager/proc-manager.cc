// The "proc-manager" module of kovald-daemon: its registration at load, and
// the list of applications whose OOM score adjustment is fixed by
// configuration.
#include "proc-manager-private.h"

#include <kovald-common.h>
#include <kovald-log.h>

#include <cstdlib>

GHashTable *proc_manager_predefined_osa_list;

namespace
{

constexpr const char *config_name = "proc-manager";
constexpr const char *predefined_app_section = "proc-manager.oom_score_predefined_app";
constexpr long osa_min = -1000;
constexpr long osa_max = 1000;

int proc_manager_init(void);
int proc_manager_exit(void);

module_desc proc_manager_module = {
    .name = "proc-manager",
    .priority = 1,
    .init = proc_manager_init,
    .exit = proc_manager_exit,
    .event_func = nullptr,
    .reserved = nullptr,
};

void proc_manager_make_predefined_osa_app_list(const char *name, const char *value)
{
    // The parser is another library: a missing name or value is its fault
    // and must not take the daemon down.
    if (!name || !value) {
        _E("Config entry without %s : NOT included", name ? "value" : "name");
        return;
    }

    // strtol, not a strict parse: blanks, a sign and trailing text are
    // accepted and text without digits counts as 0, as configurations in
    // the field have always been read.
    const long number = strtol(value, nullptr, 10);
    if (number < osa_min || number > osa_max) {
        // Printed as the long it is: a saturated or 64-bit value would be
        // garbled through an int conversion.
        _E("%s : NOT included (invalid value %ld)", name, number);
        return;
    }

    gchar *appid = g_strdup(name);
    gint32 *predefined_osa = g_new(gint32, 1);
    g_assert(appid && predefined_osa);
    *predefined_osa = static_cast<gint32>(number);

    // A repeated name replaces the earlier value; the table frees the old
    // value and this copy of the name.
    g_hash_table_insert(proc_manager_predefined_osa_list, appid, predefined_osa);
    _D("%s : included (%d)", name, *predefined_osa);
}

int proc_manager_read_config(void)
{
    const int ret = config_parser_open(config_name);
    if (ret < 0) {
        _E("Failed to open proc-manager config file (%d)", ret);
        return ret;
    }

    g_clear_pointer(&proc_manager_predefined_osa_list, g_hash_table_destroy);
    proc_manager_predefined_osa_list =
        g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);

    _D("========== Predefined oom_score_adj app list ==========");
    config_parser_foreach(config_name, predefined_app_section,
                          proc_manager_make_predefined_osa_app_list);
    _D("==========           Total %d app(s)           ==========",
       static_cast<int>(g_hash_table_size(proc_manager_predefined_osa_list)));
    return 0;
}

int proc_manager_init(void)
{
    int ret = proc_manager_read_config();
    if (ret < 0) {
        _E("Failed to read config file (%d)", ret);
        return ret;
    }

    ret = proc_manager_dbus_init();
    if (ret < 0) {
        _E("Failed to initialize proc-manager-dbus (%d)", ret);
        g_clear_pointer(&proc_manager_predefined_osa_list, g_hash_table_destroy);
        return ret;
    }
    return 0;
}

int proc_manager_exit(void)
{
    g_clear_pointer(&proc_manager_predefined_osa_list, g_hash_table_destroy);
    config_parser_close(config_name);
    return 0;
}

__attribute__((constructor)) void proc_manager_register(void)
{
    module_add(&proc_manager_module);
}

// The daemon closes its plug-ins at stop; whatever is still held is given
// back then instead of being left unreachable.
__attribute__((destructor)) void proc_manager_unload(void)
{
    g_clear_pointer(&proc_manager_predefined_osa_list, g_hash_table_destroy);
    proc_manager_dbus_release();
}

} // namespace
