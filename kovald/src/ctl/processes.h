// The processes of the applications, one row each: who runs it, its
// command name and state, and the daemon's figures for it.
#ifndef KOVALDCTL_PROCESSES_H
#define KOVALDCTL_PROCESSES_H

#include "app-processes.h"
#include "applications.h"
#include "daemon-client.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kovaldctl
{

struct ProcRow {
    std::string application;
    int32_t pid = 0;
    // From /proc/PID/status; unknown where it could not be read.
    std::optional<uint32_t> uid;
    std::string user, command;
    std::optional<char> state;
    std::optional<uint64_t> swap_kib;
    // From ProcMemoryUsage and ProcCpuUsage.
    std::optional<uint64_t> rss_kib, pss_kib, uss_kib;
    std::optional<uint64_t> utime_ticks, stime_ticks;
};

// One row per process found by its label, in the order of processes, as
// the daemon's replies answer; a process gone before anything of it was
// read is left out.
std::vector<ProcRow> process_rows(const std::vector<AppProcess> &processes,
                                  const std::vector<MemoryFigures> &memory,
                                  const std::vector<CpuFigures> &cpu,
                                  const std::string &proc = "/proc");

// Only the processes of the applications in apps, in their order, each
// one's by id; by the key's own figure where a process has it (cpu, rss,
// pss, uss, swap), from the largest.
void order_process_rows(std::vector<ProcRow> &rows, const std::vector<AppRow> &apps, SortKey key);

std::string processes_table(const std::vector<ProcRow> &rows, const TableShape &shape,
                            long ticks_per_second);
// The rows as a JSON array, with the "totals" member's object after it
// when asked for.
std::string processes_json(const std::vector<ProcRow> &rows, const TableShape &shape);

} // namespace kovaldctl

#endif
