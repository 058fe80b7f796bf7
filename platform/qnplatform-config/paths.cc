/*
 * Turns configured or default values into the two per-user paths. resolvePaths picks a value for
 * each key and passes it to expandPath, which joins "~/" values to the home directory that
 * realUserHome looks up. Each path resolves on its own, so one may be empty while the other is
 * set.
 */
#include "paths.h"

#include <cerrno>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace qnplatform
{

std::optional<std::string> expandPath(std::string_view value,
                                      const std::optional<std::string> &home)
{
    if (value.starts_with('/'))
        return std::string(value);
    if (!value.starts_with("~/") || !home)
        return std::nullopt;
    std::string path = *home;
    // Trailing slashes go first so that the join adds exactly one: "/home/owner/" gives
    // "/home/owner/apps_rw", and "/" gives "/apps_rw".
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    if (path != "/")
        path += '/';
    path += value.substr(2);
    return path;
}

Paths resolvePaths(const Config &config, const std::optional<std::string> &home)
{
    if (config.status == ConfigStatus::unusable)
        return {};
    const Overrides &o = config.overrides;
    return {
        expandPath(o.user_app_dir ? std::string_view(*o.user_app_dir) : default_user_app_dir, home),
        expandPath(o.user_content_dir ? std::string_view(*o.user_content_dir)
                                      : default_user_content_dir,
                   home),
    };
}

std::optional<std::string> realUserHome()
{
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 1024);
    for (;;) {
        struct passwd pw {
        };
        struct passwd *found = nullptr;
        const int rc = getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found);
        // ERANGE means the record did not fit; the buffer doubles until it reaches 1 MiB, then the
        // lookup gives up.
        if (rc == ERANGE && buf.size() < 1024 * 1024) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/')
            return std::nullopt;
        return std::string(found->pw_dir);
    }
}

} // namespace qnplatform
