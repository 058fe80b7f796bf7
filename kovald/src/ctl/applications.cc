#include "applications.h"

#include "format.h"

#include <algorithm>
#include <cstdio>

namespace kovaldctl
{

std::vector<AppRow> join_lists(const std::vector<AppFigure> &memory,
                               const std::vector<AppFigure> &cpu, long ticks_per_second)
{
    struct Sum {
        size_t memory_count = 0, cpu_count = 0;
        uint64_t memory = 0, cpu = 0;
    };
    std::map<std::string, Sum> sums;
    for (const auto &m : memory) {
        auto &s = sums[m.name];
        s.memory_count++;
        s.memory += m.value;
    }
    for (const auto &c : cpu) {
        auto &s = sums[c.name];
        s.cpu_count++;
        s.cpu += c.value;
    }
    std::vector<AppRow> rows;
    for (const auto &[name, s] : sums) {
        AppRow row;
        row.name = name;
        row.processes = std::max(s.memory_count, s.cpu_count);
        if (s.memory_count)
            row.memory_kib = s.memory;
        if (s.cpu_count) {
            row.cpu_ticks_per_second = s.cpu;
            row.cpu_percent = 100.0 * static_cast<double>(s.cpu) / ticks_per_second;
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

void sort_rows(std::vector<AppRow> &rows, SortKey key)
{
    // Unknown figures sort last; equal figures by name.
    auto memory = [](const AppRow &r) { return r.memory_kib ? int64_t(*r.memory_kib) : -1; };
    auto cpu = [](const AppRow &r) { return r.cpu_percent ? *r.cpu_percent : -1.0; };
    std::stable_sort(rows.begin(), rows.end(), [&](const AppRow &a, const AppRow &b) {
        if (key == SortKey::cpu && cpu(a) != cpu(b))
            return cpu(a) > cpu(b);
        if (memory(a) != memory(b))
            return memory(a) > memory(b);
        if (key == SortKey::memory && cpu(a) != cpu(b))
            return cpu(a) > cpu(b);
        return a.name < b.name;
    });
}

std::string apps_table(const std::vector<AppRow> &rows, bool bytes, const std::string &cpu_title)
{
    Table table({"APPLICATION", "PROCS", bytes ? "MEMORY(B)" : "MEMORY", cpu_title});
    for (const auto &r : rows)
        table.add({r.name, std::to_string(r.processes),
                   r.memory_kib ? size_text(*r.memory_kib, bytes) : "-",
                   r.cpu_percent ? percent_text(*r.cpu_percent) : "-"});
    return table.render();
}

std::string apps_json(const std::vector<AppRow> &rows)
{
    std::string out = "[";
    for (size_t i = 0; i < rows.size(); i++) {
        const auto &r = rows[i];
        char share[32] = "null";
        if (r.cpu_percent)
            snprintf(share, sizeof(share), "%.3f", *r.cpu_percent);
        out += (i ? ", " : "");
        out += "{\"name\": " + json_string(r.name) +
               ", \"processes\": " + std::to_string(r.processes) +
               ", \"memory_kib\": " + (r.memory_kib ? std::to_string(*r.memory_kib) : "null");
        if (r.cpu_ticks_per_second)
            out += ", \"cpu_ticks_per_second\": " + std::to_string(*r.cpu_ticks_per_second);
        out += std::string(", \"cpu_percent\": ") + share + "}";
    }
    return out + "]";
}

} // namespace kovaldctl
