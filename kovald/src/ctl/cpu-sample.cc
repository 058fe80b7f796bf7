/*
 * Takes a snapshot of the application processes' CPU ticks and turns two snapshots into use per
 * application. take_cpu_sample gets the pids from a scan and their times from the daemon;
 * cpu_between and seconds_between then compare two samples without calling anything else.
 */
#include "cpu-sample.h"

#include "app-processes.h"

#include <vector>

namespace kovaldctl
{

bool take_cpu_sample(DaemonClient &client, CpuSample *out, std::string *error)
{
    const AppScan scan = scan_processes();
    const auto &processes = scan.processes;
    std::vector<int32_t> pids;
    for (const auto &p : processes)
        pids.push_back(p.pid);
    const auto cpu = client.cpu_usage(pids, error);
    // *out is still untouched here, so a failed call leaves an earlier sample whole.
    if (!cpu)
        return false;
    out->when = std::chrono::steady_clock::now();
    out->ticks.clear();
    out->found = processes.size();
    out->denied = scan.denied;
    // cpu_usage answers one element per pid in the order asked, so i is the same process in both
    // lists.
    for (size_t i = 0; i < processes.size(); i++) {
        // A process that ended before the daemon read it has -1.
        if ((*cpu)[i][0] >= 0 && (*cpu)[i][1] >= 0)
            out->ticks[processes[i].pid] = {processes[i].name,
                                            int64_t((*cpu)[i][0]) + (*cpu)[i][1]};
    }
    return true;
}

std::map<std::string, AppCpu> cpu_between(const CpuSample &before, const CpuSample &after)
{
    std::map<std::string, AppCpu> apps;
    for (const auto &[pid, entry] : after.ticks) {
        auto &c = apps[entry.first];
        c.processes++;
        // The same id under another name, or with fewer ticks, is another
        // process that reused it.
        const auto b = before.ticks.find(pid);
        // A pid going from 100 to 130 ticks adds 30; one without a match adds no ticks but is
        // still counted in processes.
        if (b != before.ticks.end() && b->second.first == entry.first &&
            entry.second >= b->second.second)
            c.ticks += entry.second - b->second.second;
    }
    return apps;
}

double seconds_between(const CpuSample &before, const CpuSample &after)
{
    return std::chrono::duration<double>(after.when - before.when).count();
}

} // namespace kovaldctl
