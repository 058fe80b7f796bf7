#include "app-processes.h"
#include "commands.h"
#include "format.h"

#include <cstdio>
#include <unistd.h>

namespace kovaldctl
{

int fail(const std::string &message)
{
    fprintf(stderr, "kovaldctl: %s\n", message.c_str());
    return 1;
}

int run_apps(DaemonClient &client, const Options &options)
{
    std::string error;
    const auto memory = client.memory_list(&error);
    if (!memory)
        return fail(error);
    const auto cpu = client.cpu_list(&error);
    if (!cpu)
        return fail(error);
    const long hz = sysconf(_SC_CLK_TCK);
    auto rows = join_lists(*memory, *cpu, hz);
    // The lists carry no process ids: Rss, Pss and USS come from the
    // processes found by their labels.
    const auto processes = scan_app_processes();
    std::vector<int32_t> pids;
    std::vector<std::string> names;
    for (const auto &p : processes) {
        pids.push_back(p.pid);
        names.push_back(p.name);
    }
    if (!pids.empty()) {
        const auto usage = client.memory_usage(pids, &error);
        if (!usage)
            return fail(error);
        add_label_memory(rows, names, *usage);
    }
    if (options.filter)
        filter_rows(rows, *options.filter);
    sort_rows(rows, options.sort);
    const TableShape shape{options.bytes, true, options.totals};
    if (options.json)
        printf("{\"version\": %d, \"clock_ticks_per_second\": %ld, \"applications\": %s}\n",
               json_version, hz, apps_json(rows, shape).c_str());
    else
        fputs(apps_table(rows, shape, "CPU(AVG)").c_str(), stdout);
    return 0;
}

} // namespace kovaldctl
