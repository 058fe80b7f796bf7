// The applications table shared by `apps` and `top`: one row per
// application, its processes' figures summed.
#ifndef KOVALDCTL_APPLICATIONS_H
#define KOVALDCTL_APPLICATIONS_H

#include "daemon-client.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kovaldctl
{

enum class SortKey { name, processes, memory, cpu, rss, pss, uss, swap };

// The key a --sort value names, or nothing.
std::optional<SortKey> sort_key(const std::string &text);

struct AppRow {
    std::string name;
    // Processes of the application in the longer of the two lists: the
    // daemon leaves a process younger than a second out of the CPU list.
    size_t processes = 0;
    std::optional<uint64_t> memory_kib;
    // The daemon's CPU figure summed: clock ticks per second of each
    // process's life.
    std::optional<uint64_t> cpu_ticks_per_second;
    // Share of one core in percent: on average since each process started
    // (`apps`) or over the last interval (`top`).
    std::optional<double> cpu_percent;
    // Sums of ProcMemoryUsage over the processes found by their labels:
    // Rss, Pss, and Private_Clean + Private_Dirty (USS).
    std::optional<uint64_t> rss_kib, pss_kib, uss_kib;
    // The sum of their VmSwap (/proc/PID/status).
    std::optional<uint64_t> swap_kib;
};

// What the table and JSON show beside the daemon's own figures.
struct TableShape {
    bool bytes = false;
    bool label_memory = false; // the RSS, PSS, USS and SWAP columns
    bool totals = false;       // a TOTAL row, or a "totals" member
};

// The daemon's lists carry no process ids, only one element per process:
// an application's processes can be summed by name but not told apart.
std::vector<AppRow> join_lists(const std::vector<AppFigure> &memory,
                               const std::vector<AppFigure> &cpu, long ticks_per_second);
void sort_rows(std::vector<AppRow> &rows, SortKey key);
// Only the rows whose name matches the glob (fnmatch-like: * and ?).
void filter_rows(std::vector<AppRow> &rows, const std::string &glob);
// Adds each application's Rss, Pss and USS from the usage of its
// processes (in the order of pids, as ProcMemoryUsage answers) and its swap
// from their VmSwap (in the same order, nothing where the status file could
// not be read); a process that ended before its usage was read (-1) counts
// for nothing.
void add_label_memory(std::vector<AppRow> &rows, const std::vector<std::string> &names,
                      const std::vector<MemoryFigures> &usage,
                      const std::vector<std::optional<uint64_t>> &swap_kib);
std::string apps_table(const std::vector<AppRow> &rows, const TableShape &shape,
                       const std::string &cpu_title);
// The rows as a JSON array, with the "totals" member's object after it
// when asked for.
std::string apps_json(const std::vector<AppRow> &rows, const TableShape &shape);

} // namespace kovaldctl

#endif
