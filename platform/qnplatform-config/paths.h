// The per-user paths, from the user's home and the configuration.
#ifndef QNPLATFORM_PATHS_H
#define QNPLATFORM_PATHS_H

#include "config-file.h"

#include <optional>
#include <string>
#include <string_view>

namespace qnplatform
{

// Where the directories are when the configuration does not say.
constexpr std::string_view default_user_app_dir = "~/apps_rw";
constexpr std::string_view default_user_content_dir = "~/content";

struct Paths {
    std::optional<std::string> user_app_dir;
    std::optional<std::string> user_content_dir;
};

// An absolute path is taken as it is; "~/..." is relative to HOME. Anything
// else, or "~/..." without a usable home, resolves to nothing.
std::optional<std::string> expandPath(std::string_view value,
                                      const std::optional<std::string> &home);

Paths resolvePaths(const Config &config, const std::optional<std::string> &home);

// The home directory of the calling process's real user, from the user
// database: the environment of a privileged caller is not to be trusted.
std::optional<std::string> realUserHome();

} // namespace qnplatform

#endif
