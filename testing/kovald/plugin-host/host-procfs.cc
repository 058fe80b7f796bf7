// The /proc readers and the oom_score_adj writer of libkovald-common, as a
// plug-in in a test sees them: an imposed result or record where the test
// set one, else the real /proc; labels only as the test gives them.
#include "plugin-host.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <glib.h>
#include <string>
#include <vector>

using kovald_test::host;

namespace
{

// Reads up to the first thing that is not a number: "12 7 x 3" gives 12 and 7. A file without a
// leading number counts as failed.
bool read_numbers(const std::string &path, std::vector<unsigned long long> *out)
{
    std::ifstream in(path);
    if (!in)
        return false;
    for (unsigned long long v; in >> v;)
        out->push_back(v);
    return !out->empty();
}

// Fields 14 to 17, 22 and 23 of /proc/PID/stat, after the command.
bool read_real_stat(pid_t pid, pid_stat *stat)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(in, text))
        return false;
    // The command may itself contain spaces and parentheses, as in "12 (a) b) S", so the fields
    // are counted from the last one.
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return false;
    long long utime, stime, cutime, cstime;
    unsigned long long starttime, vsize;
    // Starred conversions skip a field and are not counted: eleven of them cover fields 3 to 13,
    // four more cover 18 to 21. The six stored values make the expected result.
    if (sscanf(text.c_str() + close + 1,
               " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lld %lld %lld %lld %*d %*d %*d %*d "
               "%llu %llu",
               &utime, &stime, &cutime, &cstime, &starttime, &vsize) != 6)
        return false;
    stat->utime = int32_t(utime);
    stat->stime = int32_t(stime);
    stat->cutime = int32_t(cutime);
    stat->cstime = int32_t(cstime);
    stat->starttime = starttime;
    stat->vsize = vsize;
    return true;
}

bool read_real_statm(pid_t pid, pid_statm *out)
{
    std::vector<unsigned long long> v;
    if (!read_numbers("/proc/" + std::to_string(pid) + "/statm", &v) || v.size() < 3)
        return false;
    out->size = uint32_t(v[0]);
    out->resident = uint32_t(v[1]);
    out->shared = uint32_t(v[2]);
    return true;
}

} // namespace

namespace kovald_test
{

// Gives the real record even when the test has imposed another one for this pid.
bool host_real_statm(pid_t pid, pid_statm *out)
{
    return read_real_statm(pid, out);
}

} // namespace kovald_test

extern "C" {

int procfs_get_pid_max(int *pid_max)
{
    auto &h = host();
    // An imposed error comes before an imposed value, and both before the real file.
    if (h.pid_max_result < 0)
        return h.pid_max_result;
    if (h.pid_max) {
        *pid_max = *h.pid_max;
        return 0;
    }
    std::vector<unsigned long long> v;
    if (!read_numbers("/proc/sys/kernel/pid_max", &v))
        return -EIO;
    *pid_max = int(v[0]);
    return 0;
}

int procfs_get_pid_label(pid_t pid, size_t size, char *label)
{
    const auto it = host().labels.find(pid);
    if (it == host().labels.end())
        return -EINVAL; // what a kernel without SMACK answers
    // Cuts a long label to size - 1 characters and terminates it.
    g_strlcpy(label, it->second.c_str(), size);
    return 0;
}

int procfs_get_pid_stat(pid_t pid, struct pid_stat *stat)
{
    auto &h = host();
    // Counted before the answer is chosen, so reads that fail are included.
    h.stat_reads[pid]++;
    // Any entry ends the call, even one of 0, and then leaves *stat untouched.
    if (const auto r = h.stat_results.find(pid); r != h.stat_results.end())
        return r->second;
    if (const auto s = h.stats.find(pid); s != h.stats.end()) {
        *stat = s->second;
        return 0;
    }
    // Whatever went wrong with the real file, the plug-in sees -ENOENT, as for a process that has
    // gone.
    return read_real_stat(pid, stat) ? 0 : -ENOENT;
}

int procfs_get_pid_statm(pid_t pid, struct pid_statm *statm)
{
    auto &h = host();
    if (const auto r = h.statm_results.find(pid); r != h.statm_results.end())
        return r->second;
    if (const auto s = h.statms.find(pid); s != h.statms.end()) {
        *statm = s->second;
        return 0;
    }
    return read_real_statm(pid, statm) ? 0 : -ENOENT;
}

int procfs_get_uptime(uint32_t *uptime, uint32_t *idle)
{
    auto &h = host();
    if (h.uptime_result < 0)
        return h.uptime_result;
    // idle may be null. It is reported as 0, not read from the file.
    if (idle)
        *idle = 0;
    if (h.uptime) {
        *uptime = *h.uptime;
        return 0;
    }
    std::ifstream in("/proc/uptime");
    double up = 0;
    // The first number is the uptime in seconds; its fraction is dropped below, so 12.99 becomes
    // 12.
    if (!(in >> up))
        return -EIO;
    *uptime = uint32_t(up);
    return 0;
}

int procfs_set_oom_score_adj(pid_t pid, int value)
{
    // The plug-in only ever writes a score in the kernel's range.
    if (value < -1000 || value > 1000)
        kovald_test::host_failure("oom_score_adj " + std::to_string(value) + " is out of range");
    // Only recorded; no real process is changed. The entry is made even when set_result reports an
    // error.
    host().writes.push_back({pid, value});
    return host().set_result;
}
}
