#include "metrics.h"

#include "app-processes.h"
#include "applications.h"
#include "commands.h"

#include <glib.h>

#include <cstdio>
#include <unistd.h>

namespace kovaldctl
{

namespace
{

// The figures, or nothing when the daemon did not answer.
std::optional<std::map<std::string, AppMetrics>> collect(DaemonClient &client, long hz)
{
    std::string error;
    const auto memory = client.memory_list(&error);
    const auto cpu = memory ? client.cpu_list(&error) : std::nullopt;
    if (!memory || !cpu) {
        fprintf(stderr, "kovaldctl: %s\n", error.c_str());
        return std::nullopt;
    }
    std::map<std::string, AppMetrics> apps;
    for (const auto &row : join_lists(*memory, *cpu, hz)) {
        auto &m = apps[row.name];
        m.processes = row.processes;
        if (row.memory_kib)
            m.memory_bytes = *row.memory_kib * 1024;
    }
    // The lists carry no process ids: the CPU times come from the
    // application processes found by their labels, as `top` finds them.
    const auto processes = scan_app_processes();
    std::vector<int32_t> pids;
    for (const auto &p : processes)
        pids.push_back(p.pid);
    const auto times = client.cpu_usage(pids, &error);
    if (!times) {
        fprintf(stderr, "kovaldctl: %s\n", error.c_str());
        return std::nullopt;
    }
    for (size_t i = 0; i < processes.size(); i++) {
        // A process that ended before the daemon read it has -1.
        const auto &t = (*times)[i];
        if (t[0] < 0 || t[1] < 0)
            continue;
        auto &m = apps[processes[i].name];
        m.cpu_ticks = m.cpu_ticks.value_or(0) + uint64_t(t[0]) + uint64_t(t[1]);
    }
    return apps;
}

} // namespace

int run_metrics(DaemonClient *client)
{
    const long hz = sysconf(_SC_CLK_TCK);
    std::optional<std::map<std::string, AppMetrics>> apps;
    if (client)
        apps = collect(*client, hz);
    // A daemon that is down is a figure too: kovald_up 0, and success, so
    // that the collector's file says so instead of going stale.
    fputs(metrics_text(apps.has_value(), apps.value_or(std::map<std::string, AppMetrics>{}), hz)
              .c_str(),
          stdout);
    return fflush(stdout) == 0 ? 0 : fail("cannot write the metrics");
}

} // namespace kovaldctl
