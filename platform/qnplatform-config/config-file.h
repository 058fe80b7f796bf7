// The configuration file that can override the per-user paths.
#ifndef QNPLATFORM_CONFIG_FILE_H
#define QNPLATFORM_CONFIG_FILE_H

#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>

namespace qnplatform
{

// Values as written in the file; an empty optional keeps the default.
struct Overrides {
    std::optional<std::string> user_app_dir;
    std::optional<std::string> user_content_dir;
};

enum class ConfigStatus {
    absent,   // no file: the defaults apply
    unusable, // a file that cannot be trusted or read: nothing resolves
    loaded,
};

struct Config {
    ConfigStatus status = ConfigStatus::absent;
    Overrides overrides;
};

// "key = value" lines; blank lines and lines starting with '#' are skipped;
// unknown keys are ignored so that newer files still load. Returns nothing
// for text that is malformed, so that a broken file is never half applied.
std::optional<Overrides> parseConfig(std::string_view text);

// The paths it names are bind-mounted by root: only root may be able to
// change the file.
bool configTrusted(const struct stat &st);

Config loadConfig(const char *path);

} // namespace qnplatform

#endif
