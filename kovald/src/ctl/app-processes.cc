/*
 * Finds application processes by walking a proc directory and reading each process's label, and
 * explains an empty result. scan_processes collects the matches and counts the labels it was
 * refused; a caller passes both counts, with the daemon's own, to labels_unseen for a message.
 */
#include "app-processes.h"

#include <base/unique-dir.h>
#include <glib.h>
#include <proc-read.h>

#include <cerrno>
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
int read_label(const std::string &dir, std::string *label)
{
    char buf[proc_read::label_size];
    const int r = proc_read::read_label(dir.c_str(), buf, sizeof(buf));
    if (r == 0)
        *label = buf;
    return r;
}

} // namespace

AppScan scan_processes(const std::string &proc)
{
    AppScan scan;
    auto &out = scan.processes;
    const base::unique_dir dir(opendir(proc.c_str()));
    if (!dir)
        return scan;
    while (const dirent *e = readdir(dir.get())) {
        char *end = nullptr;
        const long pid = strtol(e->d_name, &end, 10);
        // Skips entries that are not wholly a number, such as "self" or "12a"; the upper bound
        // keeps the cast to int32_t below lossless.
        if (*end || pid <= 0 || pid > INT32_MAX)
            continue;
        std::string label;
        const int r = read_label(proc + "/" + e->d_name, &label);
        // Counted before the label is known, so denied may include processes that are not
        // applications.
        if (r == -EACCES || r == -EPERM)
            scan.denied++;
        if (r < 0 || label.compare(0, app_prefix.size(), app_prefix) != 0)
            continue;
        // Labels are raw bytes, so invalid UTF-8 is replaced before the name reaches tables or
        // JSON.
        g_autofree char *name = g_utf8_make_valid(label.c_str() + app_prefix.size(), -1);
        out.push_back({static_cast<int32_t>(pid), name});
    }
    return scan;
}

std::vector<AppProcess> scan_app_processes(const std::string &proc)
{
    return scan_processes(proc).processes;
}

std::optional<std::string> labels_unseen(size_t found, size_t denied, size_t daemon_listed)
{
    // One process found is enough to stay silent, even if others were denied.
    if (found || daemon_listed == 0)
        return std::nullopt;
    if (denied)
        return "the labels of " + std::to_string(denied) +
               " processes cannot be read (no permission): their applications' figures from "
               "labels are shown as \"-\"";
    return "the daemon lists " + std::to_string(daemon_listed) +
           " application processes, none of which is labelled in this /proc (another mount "
           "namespace?): their applications' figures from labels are shown as \"-\"";
}

} // namespace kovaldctl
