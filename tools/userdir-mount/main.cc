// Makes the user's application and content directories visible at their
// fixed system paths by two bind mounts. Needs the privilege to mount.

#include "bind-source.h"
#include "qnplatform-config.h"

#include <base/unique-fd.h>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace
{

// The kernel refuses an unprivileged mount before it looks the source up.
// The walk comes first here, so the privilege is asked first: a caller who
// may not even read the path still gets EPERM, as from mount(2). So does a
// caller whose privilege cannot be told.
int checkMayMount()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0)
        return -EPERM;
    if ((data[CAP_TO_INDEX(CAP_SYS_ADMIN)].effective & CAP_TO_MASK(CAP_SYS_ADMIN)) == 0)
        return -EPERM;
    return 0;
}

// Mounting from and onto these names binds what the descriptors hold, not
// what a path names by then. open_tree(2) would do the same without /proc,
// but not under every kernel and emulator the tool runs on.
struct FdPath {
    explicit FdPath(int fd) { std::snprintf(text, sizeof(text), "/proc/self/fd/%d", fd); }
    char text[32];
};

// Only MS_BIND: mounts below a source are not carried along. Errors come
// in the kernel's order for mount(2): the target, the privilege, the source.
// 0, or a negative errno value.
int bindUserDir(int variable, const char *target)
{
    const base::unique_fd target_fd(open(target, O_PATH | O_CLOEXEC));
    if (target_fd.get() < 0)
        return -errno;
    if (const int rc = checkMayMount(); rc < 0)
        return rc;
    // A path the library cannot resolve (null) is refused like any other.
    const base::unique_fd source(userdir::openBindSource(qnplatform_getenv(variable), getuid()));
    if (source.get() < 0)
        return source.get();
    if (mount(FdPath(source.get()).text, FdPath(target_fd.get()).text, nullptr, MS_BIND, nullptr) !=
        0)
        return -errno;
    return 0;
}

// Either failure ends the tool with this status.
constexpr int exit_failed = 255;

} // namespace

int main()
{
    if (const int rc = bindUserDir(QNPLATFORM_USER_APP_DIR, "/opt/usr/apps"); rc < 0) {
        std::fprintf(stderr, "user app bind mount failed - %d\n", -rc);
        return exit_failed;
    }
    // A failure here leaves the first mount in place.
    if (const int rc = bindUserDir(QNPLATFORM_USER_CONTENT_DIR, "/opt/usr/media"); rc < 0) {
        std::fprintf(stderr, "user content bind mount failed - %d\n", -rc);
        return exit_failed;
    }
    return 0;
}
