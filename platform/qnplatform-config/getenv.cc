#include "qnplatform-config.h"

#include "config-file.h"
#include "paths.h"

#ifndef QNPLATFORM_CONFIG_FILE
#error "QNPLATFORM_CONFIG_FILE must name the configuration file"
#endif

namespace
{

const char *c_str(const std::optional<std::string> &s)
{
    return s ? s->c_str() : nullptr;
}

// Resolved once: callers keep the returned strings, so they must never
// change or move while the process lives.
const qnplatform::Paths &paths()
{
    static const qnplatform::Paths resolved = qnplatform::resolvePaths(
        qnplatform::loadConfig(QNPLATFORM_CONFIG_FILE), qnplatform::realUserHome());
    return resolved;
}

} // namespace

extern "C" __attribute__((visibility("default"))) const char *qnplatform_getenv(int id)
{
    switch (id) {
    case QNPLATFORM_USER_APP_DIR:
        return c_str(paths().user_app_dir);
    case QNPLATFORM_USER_CONTENT_DIR:
        return c_str(paths().user_content_dir);
    default:
        return nullptr;
    }
}
