// Readers of /proc records and the oom_score_adj writer.
#include "internal.h"
#include "kovald-common.h"
#include "proc-read.h"

#include <base/unique-fd.h>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

using proc_read::read_small_file;

// Turns single /proc records into plain values, and writes one back. The readers of numbers share
// one path: the arguments are checked, read_small_file fills a stack buffer, the text is parsed,
// and the caller's output is set only once the whole parse has succeeded. Failures come back as
// negative errno values: -EINVAL for bad arguments, -EIO for text that does not parse, otherwise
// the error of the file access. No state is kept between calls, so they may come in any order.
extern "C" KC_EXPORT int procfs_get_pid_max(int *pid_max)
{
    if (!pid_max)
        return -EINVAL;
    char buf[32];
    ssize_t n = read_small_file("/proc/sys/kernel/pid_max", buf, sizeof(buf));
    if (n < 0)
        return static_cast<int>(n);
    char *end = nullptr;
    errno = 0;
    long v = strtol(buf, &end, 10);
    // The newline that ends the record is accepted, since only an empty parse is refused. The
    // upper bound matters where long is 64 bits wide and strtol itself would not report the
    // overflow.
    if (errno || end == buf || v <= 0 || v > INT32_MAX)
        return -EIO;
    *pid_max = static_cast<int>(v);
    return 0;
}

extern "C" KC_EXPORT int procfs_get_pid_label(pid_t pid, size_t size, char *label)
{
    // A size of 0 must stop here, because the reader computes size - 1, which would wrap to a huge
    // bound.
    if (pid <= 0 || !label || size == 0)
        return -EINVAL;
    char dir[32];
    snprintf(dir, sizeof(dir), "/proc/%d", static_cast<int>(pid));
    return proc_read::read_label(dir, label, size);
}

extern "C" KC_EXPORT int procfs_get_pid_stat(pid_t pid, struct pid_stat *stat)
{
    if (pid <= 0 || !stat)
        return -EINVAL;
    char path[64];
    char buf[1024];
    snprintf(path, sizeof(path), "/proc/%d/stat", static_cast<int>(pid));
    ssize_t n = read_small_file(path, buf, sizeof(buf));
    if (n < 0)
        return static_cast<int>(n);
    // The command name may hold spaces and parentheses: the fields start
    // after the last ')'.
    const char *p = strrchr(buf, ')');
    if (!p)
        return -EIO;
    long long utime, stime, cutime, cstime;
    unsigned long long starttime, vsize;
    // Starred conversions are skipped and not counted, so 6 means that every field up to vsize was
    // there.
    int got = sscanf(p + 1,
                     " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u"
                     " %lld %lld %lld %lld %*d %*d %*d %*d %llu %llu",
                     &utime, &stime, &cutime, &cstime, &starttime, &vsize);
    if (got != 6)
        return -EIO;
    // Clock ticks are 32-bit on the target; a 64-bit kernel's values are
    // kept modulo 2^32 as the target would see them.
    stat->utime = static_cast<int32_t>(static_cast<uint32_t>(utime));
    stat->stime = static_cast<int32_t>(static_cast<uint32_t>(stime));
    stat->cutime = static_cast<int32_t>(static_cast<uint32_t>(cutime));
    stat->cstime = static_cast<int32_t>(static_cast<uint32_t>(cstime));
    stat->starttime = starttime;
    stat->vsize = vsize;
    return 0;
}

extern "C" KC_EXPORT int procfs_get_pid_statm(pid_t pid, struct pid_statm *statm)
{
    if (pid <= 0 || !statm)
        return -EINVAL;
    char path[64];
    char buf[256];
    snprintf(path, sizeof(path), "/proc/%d/statm", static_cast<int>(pid));
    ssize_t n = read_small_file(path, buf, sizeof(buf));
    if (n < 0)
        return static_cast<int>(n);
    unsigned long long size, resident, shared;
    if (sscanf(buf, "%llu %llu %llu", &size, &resident, &shared) != 3)
        return -EIO;
    statm->size = static_cast<uint32_t>(size);
    statm->resident = static_cast<uint32_t>(resident);
    statm->shared = static_cast<uint32_t>(shared);
    return 0;
}

extern "C" KC_EXPORT int procfs_get_uptime(uint32_t *uptime, uint32_t *idle)
{
    if (!uptime)
        return -EINVAL;
    char buf[128];
    ssize_t n = read_small_file("/proc/uptime", buf, sizeof(buf));
    if (n < 0)
        return static_cast<int>(n);
    unsigned long long up, id;
    // From "350.47 1200.90" this takes 350 and 1200: the fractions are dropped, not rounded. Both
    // numbers must be present even when the caller passes no idle.
    if (sscanf(buf, "%llu.%*u %llu", &up, &id) != 2)
        return -EIO;
    *uptime = static_cast<uint32_t>(up);
    if (idle)
        *idle = static_cast<uint32_t>(id);
    return 0;
}

extern "C" KC_EXPORT int procfs_set_oom_score_adj(pid_t pid, int value)
{
    if (pid <= 0 || value < -1000 || value > 1000)
        return -EINVAL;
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/oom_score_adj", static_cast<int>(pid));
    const base::unique_fd fd(open(path, O_WRONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return -errno;
    char buf[16];
    int len = snprintf(buf, sizeof(buf), "%d", value);
    ssize_t w;
    do {
        w = write(fd.get(), buf, static_cast<size_t>(len));
    } while (w < 0 && errno == EINTR);
    // The kernel reports a refused value through the write, so its result must reach the caller.
    return w < 0 ? -errno : 0;
}
