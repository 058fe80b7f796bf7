// CPU use over an interval: the application processes' times read twice,
// as `top` and `metrics` both measure it.
#ifndef KOVALDCTL_CPU_SAMPLE_H
#define KOVALDCTL_CPU_SAMPLE_H

#include "daemon-client.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

namespace kovaldctl
{

struct CpuSample {
    std::chrono::steady_clock::time_point when;
    // pid -> application name and utime + stime in clock ticks
    std::map<int32_t, std::pair<std::string, int64_t>> ticks;
    // Of the scan of /proc: application processes found, and processes
    // whose label could not be read.
    size_t found = 0, denied = 0;
};

// The application processes found by their labels now, and their times
// from the daemon; false with *error when the call failed.
bool take_cpu_sample(DaemonClient &client, CpuSample *out, std::string *error);

struct AppCpu {
    size_t processes = 0; // in the later sample
    int64_t ticks = 0;    // used between the samples
};

// Per application. Only processes seen in both samples count: one that
// appeared in between would count its whole life, one that ended is gone.
std::map<std::string, AppCpu> cpu_between(const CpuSample &before, const CpuSample &after);

double seconds_between(const CpuSample &before, const CpuSample &after);

} // namespace kovaldctl

#endif
