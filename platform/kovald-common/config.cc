// Configuration parser: <config dir>/<name>.conf, an INI file. Sections
// are groups; foreach hands over each key's raw value text in file order.
#include "internal.h"
#include "kovald-common.h"

#include <glib.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#ifndef KOVALD_CONFIG_DIR
#error "KOVALD_CONFIG_DIR must be set by the build"
#endif

namespace
{

std::mutex configs_lock;
std::map<std::string, GKeyFile *> configs;

// A configuration name is one path component: no directory can be named.
bool valid_name(const char *name)
{
    if (!name || !*name || strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        return false;
    return strchr(name, '/') == nullptr;
}

} // namespace

extern "C" KC_EXPORT int config_parser_open(const char *name)
{
    if (!valid_name(name))
        return -EINVAL;
    std::lock_guard<std::mutex> guard(configs_lock);
    if (configs.count(name))
        return 0;
    g_autofree gchar *file = g_strdup_printf("%s.conf", name);
    g_autofree gchar *path = g_build_filename(KOVALD_CONFIG_DIR, file, nullptr);
    GKeyFile *keyfile = g_key_file_new();
    GError *error = nullptr;
    if (!g_key_file_load_from_file(keyfile, path, G_KEY_FILE_NONE, &error)) {
        int err = -EIO;
        if (g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOENT))
            err = -ENOENT;
        else if (g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_ACCES))
            err = -EACCES;
        else if (error->domain == G_KEY_FILE_ERROR)
            err = -EBADMSG;
        KC_LOG(VESK_PRIO_ERROR, "Failed to load %s: %s", path, error->message);
        g_error_free(error);
        g_key_file_free(keyfile);
        return err;
    }
    configs[name] = keyfile;
    return 0;
}

extern "C" KC_EXPORT int config_parser_close(const char *name)
{
    if (!valid_name(name))
        return -EINVAL;
    std::lock_guard<std::mutex> guard(configs_lock);
    auto it = configs.find(name);
    if (it == configs.end())
        return -ENOENT;
    g_key_file_free(it->second);
    configs.erase(it);
    return 0;
}

extern "C" KC_EXPORT int config_parser_foreach(const char *name, const char *section,
                                               void (*cb)(const char *name, const char *value))
{
    if (!valid_name(name) || !section || !cb)
        return -EINVAL;
    GKeyFile *keyfile;
    {
        std::lock_guard<std::mutex> guard(configs_lock);
        auto it = configs.find(name);
        if (it == configs.end())
            return -ENOENT;
        keyfile = it->second;
    }
    gsize count = 0;
    gchar **keys = g_key_file_get_keys(keyfile, section, &count, nullptr);
    if (!keys)
        return -ENOENT;
    for (gsize i = 0; i < count; i++) {
        gchar *value = g_key_file_get_value(keyfile, section, keys[i], nullptr);
        if (value)
            cb(keys[i], value);
        g_free(value);
    }
    g_strfreev(keys);
    return static_cast<int>(count);
}
