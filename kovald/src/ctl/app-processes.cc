#include "app-processes.h"

#include <base/unique-dir.h>
#include <glib.h>
#include <proc-read.h>

#include <cstdlib>
#include <dirent.h>
#include <string_view>

namespace kovaldctl
{

namespace
{

constexpr std::string_view app_prefix = "User::Pkg::";

// By the daemon's rule, so that a long label is cut where the daemon's
// lists cut it and the names match.
bool read_label(const std::string &dir, std::string *label)
{
    char buf[proc_read::label_size];
    if (proc_read::read_label(dir.c_str(), buf, sizeof(buf)) < 0)
        return false;
    *label = buf;
    return true;
}

} // namespace

std::vector<AppProcess> scan_app_processes(const std::string &proc)
{
    std::vector<AppProcess> out;
    const base::unique_dir dir(opendir(proc.c_str()));
    if (!dir)
        return out;
    while (const dirent *e = readdir(dir.get())) {
        char *end = nullptr;
        const long pid = strtol(e->d_name, &end, 10);
        if (*end || pid <= 0 || pid > INT32_MAX)
            continue;
        std::string label;
        if (!read_label(proc + "/" + e->d_name, &label) ||
            label.compare(0, app_prefix.size(), app_prefix) != 0)
            continue;
        g_autofree char *name = g_utf8_make_valid(label.c_str() + app_prefix.size(), -1);
        out.push_back({static_cast<int32_t>(pid), name});
    }
    return out;
}

} // namespace kovaldctl
