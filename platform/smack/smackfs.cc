#include "sys/smack.h"

#include <array>
#include <sys/vfs.h>

#define SMACK_EXPORT __attribute__((visibility("default")))

namespace
{

// A directory of that name alone proves nothing: only a mounted smackfs
// carries this magic.
constexpr unsigned long smackfs_magic = 0x43415d53;

const char *find_smackfs()
{
    // The current mount point first, then the one of older kernels.
    constexpr std::array<const char *, 2> candidates{"/sys/fs/smackfs", "/smack"};
    for (const char *path : candidates) {
        struct statfs sfs {
        };
        if (statfs(path, &sfs) == 0 && static_cast<unsigned long>(sfs.f_type) == smackfs_magic)
            return path;
    }
    return nullptr;
}

} // namespace

extern "C" SMACK_EXPORT const char *smack_smackfs_path(void)
{
    // SMACK is enabled at boot or not at all, so one look is enough.
    static const char *const path = find_smackfs();
    return path;
}
