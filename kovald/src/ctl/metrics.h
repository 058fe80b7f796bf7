// kovaldctl metrics: the daemon's figures in the Prometheus text exposition
// format (version 0.0.4), for the node exporter's textfile collector.
#ifndef KOVALDCTL_METRICS_H
#define KOVALDCTL_METRICS_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace kovaldctl
{

struct AppMetrics {
    std::optional<uint64_t> processes;
    std::optional<uint64_t> memory_bytes;
    // utime + stime of the application's running processes.
    std::optional<uint64_t> cpu_ticks;
};

// A label value as the format wants it: backslash, double quote and newline
// escaped, and any byte sequence that is not UTF-8 replaced by U+FFFD.
std::string metric_label_value(const std::string &text);

// The exposition: the up gauge, then the per-application families. Ids that
// come out the same once made valid UTF-8 are one series, summed.
std::string metrics_text(bool up, const std::map<std::string, AppMetrics> &apps,
                         long ticks_per_second);

} // namespace kovaldctl

#endif
