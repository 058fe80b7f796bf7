// Makes the user's application and content directories visible at their
// fixed system paths by two bind mounts. Needs the privilege to mount.

#include "qnplatform-config.h"

#include <cerrno>
#include <cstdio>
#include <sys/mount.h>

namespace
{

// Only MS_BIND: mounts below a source are not carried along.
int bindUserDir(int variable, const char *target)
{
    // The path goes to the kernel as it is; one the library cannot resolve
    // (null) is refused there and reported like any other failure.
    return mount(qnplatform_getenv(variable), target, nullptr, MS_BIND, nullptr);
}

} // namespace

int main()
{
    if (bindUserDir(QNPLATFORM_USER_APP_DIR, "/opt/usr/apps") < 0) {
        const int err = errno;
        std::fprintf(stderr, "user app bind mount failed - %d\n", err);
        return -1;
    }
    // A failure here leaves the first mount in place.
    if (bindUserDir(QNPLATFORM_USER_CONTENT_DIR, "/opt/usr/media") < 0) {
        const int err = errno;
        std::fprintf(stderr, "user content bind mount failed - %d\n", err);
        return -1;
    }
    return 0;
}
