// libFuzzer target: any report text, read from a file descriptor through
// the same line splitting and summing as a real /proc file, and every
// line summed from a copy of exactly its own length.
#include "proc-usage-smaps.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <sys/mman.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const int fd = memfd_create("smaps-fuzz", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, 0) < 0 || pwrite(fd, data, size, 0) != ssize_t(size) ||
        lseek(fd, 0, SEEK_SET) < 0)
        return 0;
    smaps_totals totals = {};
    proc_usage_smaps_sum(fd, &totals);

    // A heap copy without a NUL: a read past the line's length is caught.
    const char *text = reinterpret_cast<const char *>(data);
    for (size_t pos = 0; pos < size;) {
        const void *nl = memchr(text + pos, '\n', size - pos);
        size_t len = nl ? size_t(static_cast<const char *>(nl) - (text + pos)) + 1 : size - pos;
        if (len > SMAPS_PIECE_MAX)
            len = SMAPS_PIECE_MAX;
        std::unique_ptr<char[]> line(new char[len]);
        memcpy(line.get(), text + pos, len);
        smaps_totals one = {};
        proc_usage_smaps_add_line(line.get(), len, &one);
        pos += len;
    }
    return 0;
}
