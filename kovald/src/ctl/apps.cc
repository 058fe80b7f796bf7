/*
 * Carries out the `apps` subcommand: fetches the daemon's two lists, joins them into rows, adds
 * memory figures for the processes found by their labels, then filters, sorts and prints. With the
 * processes option, print_processes takes over the scan and usage already read and prints a row
 * per process. A failed daemon call returns through fail before anything goes to standard output.
 */
#include "app-processes.h"
#include "commands.h"
#include "format.h"
#include "process-status.h"
#include "processes.h"

#include <cstdio>
#include <unistd.h>

namespace kovaldctl
{

int fail(const std::string &message)
{
    fprintf(stderr, "kovaldctl: %s\n", message.c_str());
    return 1;
}

namespace
{

int print_processes(DaemonClient &client, const Options &options, const AppScan &scan,
                    const std::vector<MemoryFigures> &usage, const std::vector<AppRow> &apps,
                    size_t daemon_listed)
{
    std::vector<int32_t> pids;
    for (const auto &p : scan.processes)
        pids.push_back(p.pid);
    std::vector<CpuFigures> cpu;
    // With no pids the daemon is not asked, and cpu stays empty.
    if (!pids.empty()) {
        std::string error;
        auto read = client.cpu_usage(pids, &error);
        if (!read)
            return fail(error);
        cpu = std::move(*read);
    }
    // Without labels there is no process to list: an empty table would
    // say the applications have none.
    if (const auto why = labels_unseen(scan.processes.size(), scan.denied, daemon_listed))
        fprintf(stderr, "kovaldctl: %s\n", why->c_str());
    auto rows = process_rows(scan.processes, usage, cpu);
    order_process_rows(rows, apps, options.sort);
    const long hz = sysconf(_SC_CLK_TCK);
    const TableShape shape{options.bytes, true, options.totals};
    if (options.json)
        printf("{\"version\": %d, \"clock_ticks_per_second\": %ld, \"processes\": %s}\n",
               json_version, hz, processes_json(rows, shape).c_str());
    else
        fputs(processes_table(rows, shape, hz).c_str(), stdout);
    return 0;
}

} // namespace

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
    // The lists carry no process ids: Rss, Pss, USS and swap come from the
    // processes found by their labels.
    const AppScan scan = scan_processes();
    const auto &processes = scan.processes;
    std::vector<int32_t> pids;
    std::vector<std::string> names;
    // Both vectors are filled in one pass, so an index means the same process in each;
    // add_label_memory relies on that.
    for (const auto &p : processes) {
        pids.push_back(p.pid);
        names.push_back(p.name);
    }
    std::vector<MemoryFigures> usage;
    if (!pids.empty()) {
        auto read = client.memory_usage(pids, &error);
        if (!read)
            return fail(error);
        usage = std::move(*read);
        // The daemon reports no swap: the status file, which any user may
        // read, does.
        std::vector<std::optional<uint64_t>> swap;
        for (const auto &p : processes) {
            const auto status = read_process_status("/proc", p.pid);
            // A status that cannot be read still adds an empty entry, since skipping it would
            // shift later processes' swap onto the wrong names.
            swap.push_back(status ? status->swap_kib : std::nullopt);
        }
        add_label_memory(rows, names, usage, swap);
    }
    // Filtering comes after add_label_memory, which creates a row for any name it does not find
    // and would bring removed applications back.
    if (options.filter)
        filter_rows(rows, *options.filter);
    sort_rows(rows, options.sort);
    const TableShape shape{options.bytes, true, options.totals};
    // memory holds one element per process, so its size is the daemon's process count, untouched
    // by the filter.
    if (options.processes)
        return print_processes(client, options, scan, usage, rows, memory->size());
    if (options.json)
        printf("{\"version\": %d, \"clock_ticks_per_second\": %ld, \"applications\": %s}\n",
               json_version, hz, apps_json(rows, shape).c_str());
    else
        fputs(apps_table(rows, shape, "CPU(AVG)").c_str(), stdout);
    return 0;
}

} // namespace kovaldctl
