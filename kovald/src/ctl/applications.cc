/*
 * Builds, extends, orders and prints the table with one row per application. join_lists makes the
 * rows from the daemon's two lists, add_label_memory adds figures read per process, and
 * filter_rows and sort_rows trim and order them before apps_table or apps_json renders the result.
 * A figure nobody supplied stays an empty optional throughout: it sorts below zero, is left out of
 * totals, and prints as "-" in the table. Totals are computed at rendering, so they cover just the
 * rows that are left by then.
 */
#include "applications.h"

#include "format.h"

#include <glib.h>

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
    // An application present in only one list still gets its entry here, and the map hands the
    // rows out in name order.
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
        // With three elements in the memory list and two in the CPU list, the row says 3
        // processes.
        row.processes = std::max(s.memory_count, s.cpu_count);
        // Tests the count and not the sum, so a known figure of 0 stays apart from an unknown one.
        if (s.memory_count)
            row.memory_kib = s.memory;
        if (s.cpu_count) {
            row.cpu_ticks_per_second = s.cpu;
            // At 100 ticks per second a sum of 25 gives 25.0 percent, and a sum of 150 gives
            // 150.0: several processes together can pass one core.
            row.cpu_percent = 100.0 * static_cast<double>(s.cpu) / ticks_per_second;
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

std::optional<SortKey> sort_key(const std::string &text)
{
    static const std::pair<const char *, SortKey> keys[] = {
        {"application", SortKey::name}, {"processes", SortKey::processes},
        {"memory", SortKey::memory},    {"cpu", SortKey::cpu},
        {"rss", SortKey::rss},          {"pss", SortKey::pss},
        {"uss", SortKey::uss},          {"swap", SortKey::swap}};
    for (const auto &[name, key] : keys)
        if (text == name)
            return key;
    return std::nullopt;
}

namespace
{

// A row's figure for a key, -1 where unknown.
double figure(const AppRow &r, SortKey key)
{
    // Real figures are never negative, so -1 places an unknown one after a known 0 in the
    // descending sort.
    auto kib = [](const std::optional<uint64_t> &v) { return v ? double(*v) : -1.0; };
    switch (key) {
    case SortKey::processes:
        return double(r.processes);
    case SortKey::cpu:
        return r.cpu_percent ? *r.cpu_percent : -1.0;
    case SortKey::rss:
        return kib(r.rss_kib);
    case SortKey::pss:
        return kib(r.pss_kib);
    case SortKey::uss:
        return kib(r.uss_kib);
    case SortKey::swap:
        return kib(r.swap_kib);
    case SortKey::name:
    // Memory leaves the switch for the return below. Name has no figure, and sort_rows handles it
    // before calling here.
    case SortKey::memory:
        break;
    }
    return kib(r.memory_kib);
}

std::string kib_json(const std::optional<uint64_t> &v)
{
    return v ? std::to_string(*v) : "null";
}

// The sum of a figure over rows, unknown when no row knows it.
template <typename T>
std::optional<T> total(const std::vector<AppRow> &rows, std::optional<T> AppRow::*m)
{
    // Stays empty until a row knows the figure: unknown, 5 and 0 add up to 5, while rows that are
    // all unknown give no total at all.
    std::optional<T> sum;
    for (const auto &r : rows)
        if (r.*m)
            sum = sum.value_or(T{}) + *(r.*m);
    return sum;
}

AppRow totals_row(const std::vector<AppRow> &rows)
{
    AppRow t;
    t.name = "TOTAL";
    for (const auto &r : rows)
        t.processes += r.processes;
    t.memory_kib = total(rows, &AppRow::memory_kib);
    t.cpu_ticks_per_second = total(rows, &AppRow::cpu_ticks_per_second);
    t.cpu_percent = total(rows, &AppRow::cpu_percent);
    t.rss_kib = total(rows, &AppRow::rss_kib);
    t.pss_kib = total(rows, &AppRow::pss_kib);
    t.uss_kib = total(rows, &AppRow::uss_kib);
    t.swap_kib = total(rows, &AppRow::swap_kib);
    return t;
}

// The totals have no name.
std::string row_json(const AppRow &r, const TableShape &shape, bool named = true)
{
    // Holds the JSON literal until a known share overwrites it, for example 12.3456 as 12.346.
    char share[32] = "null";
    if (r.cpu_percent)
        snprintf(share, sizeof(share), "%.3f", *r.cpu_percent);
    std::string out = (named ? "{\"name\": " + json_string(r.name) + ", " : "{") +
                      "\"processes\": " + std::to_string(r.processes) +
                      ", \"memory_kib\": " + kib_json(r.memory_kib);
    // This key is left out when unknown, where the other figures print null.
    if (r.cpu_ticks_per_second)
        out += ", \"cpu_ticks_per_second\": " + std::to_string(*r.cpu_ticks_per_second);
    out += std::string(", \"cpu_percent\": ") + share;
    if (shape.label_memory)
        out += ", \"rss_kib\": " + kib_json(r.rss_kib) + ", \"pss_kib\": " + kib_json(r.pss_kib) +
               ", \"uss_kib\": " + kib_json(r.uss_kib) + ", \"swap_kib\": " + kib_json(r.swap_kib);
    return out + "}";
}

} // namespace

void sort_rows(std::vector<AppRow> &rows, SortKey key)
{
    // Figures from the largest, unknown ones last; equal figures by memory
    // and CPU, then by name.
    std::stable_sort(rows.begin(), rows.end(), [&](const AppRow &a, const AppRow &b) {
        if (key == SortKey::name)
            return a.name < b.name;
        // Sorting by cpu, two rows both at 0.0 percent are ordered by memory, the larger first.
        // When key is itself memory or cpu, its second turn finds equal figures and changes
        // nothing.
        for (const SortKey k : {key, SortKey::memory, SortKey::cpu})
            if (figure(a, k) != figure(b, k))
                return figure(a, k) > figure(b, k);
        return a.name < b.name;
    });
}

void filter_rows(std::vector<AppRow> &rows, const std::string &glob)
{
    g_autoptr(GPatternSpec) pattern = g_pattern_spec_new(glob.c_str());
    std::erase_if(rows, [&](const AppRow &r) {
        // The glob has to cover the whole name: "org.*" keeps "org.a" but drops "com.org.a".
        return !g_pattern_spec_match_string(pattern, r.name.c_str());
    });
}

void add_label_memory(std::vector<AppRow> &rows, const std::vector<std::string> &names,
                      const std::vector<MemoryFigures> &usage,
                      const std::vector<std::optional<uint64_t>> &swap_kib)
{
    // The vectors are matched by position, entry i of each describing the same process.
    for (size_t i = 0; i < names.size() && i < usage.size(); i++) {
        const auto &u = usage[i];
        // A negative figure drops the process entirely, its swap included; cast to uint64_t, -1
        // would become a huge number and ruin the sum.
        if (u[1] < 0 || u[2] < 0 || u[5] < 0 || u[6] < 0)
            continue;
        auto row = std::find_if(rows.begin(), rows.end(),
                                [&](const AppRow &r) { return r.name == names[i]; });
        // A process found by its label may belong to an application in neither daemon list; its
        // new row keeps a process count of 0 and unknown memory and CPU.
        if (row == rows.end()) {
            rows.emplace_back().name = names[i];
            // emplace_back may move the vector's storage, so the iterator has to be taken afresh.
            row = rows.end() - 1;
        }
        // value_or(0) lets the first process turn an unknown sum into a known one, and later ones
        // add to it.
        row->rss_kib = row->rss_kib.value_or(0) + uint64_t(u[1]);
        row->pss_kib = row->pss_kib.value_or(0) + uint64_t(u[2]);
        // USS is the sum of two entries: 300 and 200 add 500.
        row->uss_kib = row->uss_kib.value_or(0) + uint64_t(u[5]) + uint64_t(u[6]);
        if (i < swap_kib.size() && swap_kib[i])
            row->swap_kib = row->swap_kib.value_or(0) + *swap_kib[i];
    }
}

std::string apps_table(const std::vector<AppRow> &rows, const TableShape &shape,
                       const std::string &cpu_title)
{
    const std::string unit = shape.bytes ? "(B)" : "";
    std::vector<std::string> header{"APPLICATION", "PROCS", "MEMORY" + unit, cpu_title};
    if (shape.label_memory)
        header.insert(header.end(), {"RSS" + unit, "PSS" + unit, "USS" + unit, "SWAP" + unit});
    Table table(std::move(header));
    auto size = [&](const std::optional<uint64_t> &kib) {
        return kib ? size_text(*kib, shape.bytes) : "-";
    };
    auto add = [&](const AppRow &r) {
        std::vector<std::string> cells{r.name, std::to_string(r.processes), size(r.memory_kib),
                                       r.cpu_percent ? percent_text(*r.cpu_percent) : "-"};
        // These cells must follow the order and the condition of the extra header columns above.
        if (shape.label_memory)
            cells.insert(cells.end(),
                         {size(r.rss_kib), size(r.pss_kib), size(r.uss_kib), size(r.swap_kib)});
        table.add(std::move(cells));
    };
    for (const auto &r : rows)
        add(r);
    if (shape.totals)
        add(totals_row(rows));
    return table.render();
}

// With totals the text is not a JSON value by itself: it reads [...], "totals": {...} and has to
// be placed as the last member's value inside an object the caller prints.
std::string apps_json(const std::vector<AppRow> &rows, const TableShape &shape)
{
    std::string out = "[";
    for (size_t i = 0; i < rows.size(); i++)
        out += (i ? ", " : "") + row_json(rows[i], shape);
    out += "]";
    if (shape.totals)
        out += ", \"totals\": " + row_json(totals_row(rows), shape, false);
    return out;
}

} // namespace kovaldctl
