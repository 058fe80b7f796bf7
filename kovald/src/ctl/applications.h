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

enum class SortKey { memory, cpu };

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
};

// The daemon's lists carry no process ids, only one element per process:
// an application's processes can be summed by name but not told apart.
std::vector<AppRow> join_lists(const std::vector<AppFigure> &memory,
                               const std::vector<AppFigure> &cpu, long ticks_per_second);
void sort_rows(std::vector<AppRow> &rows, SortKey key);
std::string apps_table(const std::vector<AppRow> &rows, bool bytes, const std::string &cpu_title);
// The rows as a JSON array.
std::string apps_json(const std::vector<AppRow> &rows);

} // namespace kovaldctl

#endif
