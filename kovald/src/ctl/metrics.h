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
    // CPU of the application's processes over the sampling interval, in
    // cores: 1 is one core busy all the time.
    std::optional<double> cpu_cores;
};

enum class DaemonState {
    down,       // nobody owns its name
    unanswered, // its name is owned, but a call failed or timed out
    answered,
};

// A label value as the format wants it: backslash, double quote and newline
// escaped, and any byte sequence that is not UTF-8 replaced by U+FFFD.
std::string metric_label_value(const std::string &text);

// The exposition: the up and error gauges, then, when the daemon answered,
// the per-application families. Ids that come out the same once made
// valid UTF-8 are one series, summed.
std::string metrics_text(DaemonState state, const std::map<std::string, AppMetrics> &apps);

} // namespace kovaldctl

#endif
