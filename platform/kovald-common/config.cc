// Configuration parser: <config dir>/<name>.conf, an INI file read
// leniently (config-reader). Sections are groups; foreach hands over each
// key's value text in file order.
#include "config-reader.h"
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
std::map<std::string, kovald_common::config_groups> configs;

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
    gchar *text = nullptr;
    gsize size = 0;
    GError *error = nullptr;
    if (!g_file_get_contents(path, &text, &size, &error)) {
        int err = -EIO;
        if (g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOENT))
            err = -ENOENT;
        else if (g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_ACCES))
            err = -EACCES;
        KC_LOG(VESK_PRIO_ERROR, "Failed to load %s: %s", path, error->message);
        g_error_free(error);
        return err;
    }
    configs[name] = kovald_common::config_read(path, text, size);
    g_free(text);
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
    configs.erase(it);
    return 0;
}

extern "C" KC_EXPORT int config_parser_foreach(const char *name, const char *section,
                                               void (*cb)(const char *name, const char *value))
{
    if (!valid_name(name) || !section || !cb)
        return -EINVAL;
    // A copy: the callback may open or close configurations itself.
    std::vector<std::pair<std::string, std::string>> entries;
    {
        std::lock_guard<std::mutex> guard(configs_lock);
        auto it = configs.find(name);
        if (it == configs.end())
            return -ENOENT;
        auto group = it->second.find(section);
        if (group == it->second.end())
            return -ENOENT;
        entries = group->second;
    }
    for (const auto &[key, value] : entries)
        cb(key.c_str(), value.c_str());
    return static_cast<int>(entries.size());
}
