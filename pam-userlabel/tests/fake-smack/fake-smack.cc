// Stands in for libsmack where no SMACK filesystem can be mounted: the test
// decides through the environment whether SMACK is present and whether a
// label change is accepted, and reads the accepted label from a file that
// takes the place of the process's attribute file.
//   FAKE_SMACK_FS      mount point to report; unset: no SMACK
//   FAKE_SMACK_REFUSE  set: every label change fails with EPERM
//   FAKE_SMACK_ATTR    file the accepted label is written to

#include <sys/smack.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#define FAKE_EXPORT __attribute__((visibility("default")))

extern "C" FAKE_EXPORT const char *smack_smackfs_path(void)
{
    return std::getenv("FAKE_SMACK_FS");
}

extern "C" FAKE_EXPORT int smack_set_label_for_self(const char *label)
{
    const char *attr = std::getenv("FAKE_SMACK_ATTR");
    if (std::getenv("FAKE_SMACK_REFUSE") != nullptr || attr == nullptr || label == nullptr) {
        errno = EPERM;
        return -1;
    }
    FILE *f = std::fopen(attr, "we");
    if (f == nullptr)
        return -1;
    const bool written = std::fputs(label, f) >= 0;
    return std::fclose(f) == 0 && written ? 0 : -1;
}
