// Configuration parser: <config dir>/<name>.conf, an INI file read
// leniently (config-reader). Sections are groups; foreach hands over each
// key's value text in file order.
#include "config-reader.h"
#include "internal.h"
#include "kovald-common.h"

#include <base/unique-fd.h>
#include <glib.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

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

// A configuration is a few lines; more than this is not one, and reading
// it would only cost the daemon's start.
constexpr off_t max_size = 1024 * 1024;

// Why a file that is there cannot be a configuration: warned about, and it
// then counts as one without entries, so nothing at that path can keep the
// daemon from starting.
void unusable(const char *path, const std::string &why)
{
    _W("%s: %s; no entries read from it", path, why.c_str());
}

// A missing file is the caller's to judge (a module may need its
// configuration), reported in the words it always was.
int missing(const char *path)
{
    _E("Failed to load %s: Failed to open file \u201c%s\u201d: %s", path, path, g_strerror(ENOENT));
    return -ENOENT;
}

int too_large(const char *path)
{
    unusable(path, "larger than " + std::to_string(max_size) + " bytes");
    return 0;
}

const char *not_regular(mode_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFDIR:
        return "a directory, not a regular file";
    case S_IFIFO:
        return "a FIFO, not a regular file";
    case S_IFCHR:
        return "a character device, not a regular file";
    case S_IFBLK:
        return "a block device, not a regular file";
    case S_IFSOCK:
        return "a socket, not a regular file";
    default:
        return "not a regular file";
    }
}

// Reads the file at path into text. Whatever stands there is looked at
// before it is opened, so a device node is never opened (opening some has
// effects of its own), and opened without blocking, so a FIFO put there
// after the look cannot hang the reader either. 0 with the text, 0 with no
// text after a warning, or -ENOENT when nothing is there.
int read_file(const char *path, std::string &text)
{
    struct stat st;
    if (stat(path, &st) < 0) {
        const int err = errno;
        if (err == ENOENT)
            return missing(path);
        unusable(path, std::string("cannot be looked at: ") + g_strerror(err));
        return 0;
    }
    if (!S_ISREG(st.st_mode)) {
        unusable(path, not_regular(st.st_mode));
        return 0;
    }
    const base::unique_fd fd(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) {
        const int err = errno;
        if (err == ENOENT)
            return missing(path);
        unusable(path, std::string("cannot be read: ") + g_strerror(err));
        return 0;
    }
    if (fstat(fd.get(), &st) < 0) {
        unusable(path, std::string("cannot be looked at: ") + g_strerror(errno));
        return 0;
    }
    if (!S_ISREG(st.st_mode)) {
        unusable(path, not_regular(st.st_mode));
        return 0;
    }
    if (st.st_size > max_size)
        return too_large(path);
    // The size may change while it is read (or be 0 for a generated file):
    // the cap holds for what is read, not for what stat said.
    std::string data;
    char chunk[16384];
    for (;;) {
        const ssize_t n = read(fd.get(), chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            unusable(path, std::string("cannot be read: ") + g_strerror(errno));
            return 0;
        }
        if (n == 0)
            break;
        if (data.size() + static_cast<size_t>(n) > static_cast<size_t>(max_size))
            return too_large(path);
        data.append(chunk, static_cast<size_t>(n));
    }
    text = std::move(data);
    return 0;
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
    const gint64 begun = g_get_monotonic_time();
    std::string text;
    const int ret = read_file(path, text);
    if (ret < 0)
        return ret;
    configs[name] = kovald_common::config_read(path, text.data(), text.size());
    _D("Config %s read in %" G_GINT64_FORMAT " us", path, g_get_monotonic_time() - begun);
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
