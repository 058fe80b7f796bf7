#include "app-processes.h"

#include <base/unique-dir.h>
#include <base/unique-fd.h>
#include <glib.h>

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>

namespace kovaldctl
{

namespace
{

constexpr std::string_view app_prefix = "User::Pkg::";
// The daemon reads labels into 64 bytes; a longer label is cut there, and
// its name has to be cut alike to match the daemon's lists.
constexpr size_t label_max = 63;

bool read_label(const std::string &dir, std::string *label)
{
    for (const char *file : {"/attr/smack/current", "/attr/current"}) {
        const base::unique_fd fd(open((dir + file).c_str(), O_RDONLY | O_CLOEXEC));
        if (fd.get() < 0)
            continue;
        char buf[label_max + 1];
        ssize_t n;
        do
            n = read(fd.get(), buf, label_max);
        while (n < 0 && errno == EINTR);
        if (n < 0)
            continue;
        std::string_view text(buf, static_cast<size_t>(n));
        text = text.substr(0, text.find('\0'));
        while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
            text.remove_suffix(1);
        *label = text;
        return !text.empty();
    }
    return false;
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
