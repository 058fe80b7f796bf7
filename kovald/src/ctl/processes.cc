/*
 * Joins the applications' processes with the daemon's figures and /proc/PID/status into rows, then
 * orders and prints them. process_rows builds the rows, order_process_rows filters and sorts them
 * by a list of applications that is already in its final order, and the two printing functions
 * take the rows as they stand, so any ordering has to come first. A figure that could not be had
 * stays an empty optional all the way: it sorts last, adds nothing to a total and is shown as "-"
 * or null.
 */
#include "processes.h"

#include "format.h"
#include "process-status.h"

#include <algorithm>
#include <map>

namespace kovaldctl
{

std::vector<ProcRow> process_rows(const std::vector<AppProcess> &processes,
                                  const std::vector<MemoryFigures> &memory,
                                  const std::vector<CpuFigures> &cpu, const std::string &proc)
{
    std::vector<ProcRow> rows;
    // Keeps each user's name for the length of the call, so that many processes of one user cost
    // one lookup.
    std::map<uint32_t, std::string> users;
    for (size_t i = 0; i < processes.size(); i++) {
        ProcRow r;
        r.application = processes[i].name;
        r.pid = processes[i].pid;
        // Replies are matched to processes by index; where a reply is shorter, the remaining rows
        // keep their figures unknown.
        if (i < memory.size()) {
            const auto &m = memory[i];
            if (m[1] >= 0)
                r.rss_kib = uint64_t(m[1]);
            if (m[2] >= 0)
                r.pss_kib = uint64_t(m[2]);
            // USS is private clean plus private dirty, known only when both are: 100 and 300 give
            // 400, -1 and 300 give nothing. Widening each before the addition keeps two large
            // int32_t values from overflowing.
            if (m[5] >= 0 && m[6] >= 0)
                r.uss_kib = uint64_t(m[5]) + uint64_t(m[6]);
        }
        if (i < cpu.size()) {
            if (cpu[i][0] >= 0)
                r.utime_ticks = uint64_t(cpu[i][0]);
            if (cpu[i][1] >= 0)
                r.stime_ticks = uint64_t(cpu[i][1]);
        }
        // The process may have ended since the daemon answered, so a row can have figures but no
        // status. Uid, user, command and state are set together here; the printing functions rely
        // on that and test uid or state alone.
        if (const auto s = read_process_status(proc, r.pid)) {
            r.uid = s->uid;
            auto user = users.find(s->uid);
            if (user == users.end())
                user = users.emplace(s->uid, user_name(s->uid)).first;
            r.user = user->second;
            r.command = s->command;
            r.state = s->state;
            r.swap_kib = s->swap_kib;
        }
        // One field for each source: memory, CPU and status. A row goes only when all three are
        // missing, so a process whose status was read stays even if both replies hold -1 for it.
        if (!r.rss_kib && !r.utime_ticks && !r.uid)
            continue;
        rows.push_back(std::move(r));
    }
    return rows;
}

namespace
{

// The figure a process is sorted by; nothing when it is unknown or when the key belongs to the
// application as a whole.
std::optional<uint64_t> key_figure(const ProcRow &r, SortKey key)
{
    switch (key) {
    case SortKey::cpu:
        if (r.utime_ticks && r.stime_ticks)
            return *r.utime_ticks + *r.stime_ticks;
        return std::nullopt;
    case SortKey::rss:
        return r.rss_kib;
    case SortKey::pss:
        return r.pss_kib;
    case SortKey::uss:
        return r.uss_kib;
    case SortKey::swap:
        return r.swap_kib;
    case SortKey::name:
    case SortKey::processes:
    case SortKey::memory:
        break;
    }
    return std::nullopt;
}

// Has to name the same keys as the cases of key_figure that return a figure. A key missing here
// would leave its figure unused, and the rows would follow their applications' order.
bool by_own_figure(SortKey key)
{
    return key == SortKey::cpu || key == SortKey::rss || key == SortKey::pss ||
           key == SortKey::uss || key == SortKey::swap;
}

// Sums one member over the rows, skipping unknowns. The sum stays empty until a known value is
// met: unknown, 5 and 0 give 5, while unknowns alone give unknown and not 0.
template <typename T>
std::optional<T> total(const std::vector<ProcRow> &rows, std::optional<T> ProcRow::*m)
{
    std::optional<T> sum;
    for (const auto &r : rows)
        if (r.*m)
            sum = sum.value_or(T{}) + *(r.*m);
    return sum;
}

std::string number_json(const std::optional<uint64_t> &v)
{
    return v ? std::to_string(*v) : "null";
}

// The figures a row and the totals share.
std::string figures_json(const ProcRow &r)
{
    // Ends with the closing brace of an object the caller has opened, so nothing can be added
    // after it.
    return "\"rss_kib\": " + number_json(r.rss_kib) + ", \"pss_kib\": " + number_json(r.pss_kib) +
           ", \"uss_kib\": " + number_json(r.uss_kib) +
           ", \"swap_kib\": " + number_json(r.swap_kib) +
           ", \"utime_ticks\": " + number_json(r.utime_ticks) +
           ", \"stime_ticks\": " + number_json(r.stime_ticks) + "}";
}

// Each column is summed by itself: a row without PSS still counts in the RSS total.
ProcRow totals_row(const std::vector<ProcRow> &rows)
{
    ProcRow t;
    t.rss_kib = total(rows, &ProcRow::rss_kib);
    t.pss_kib = total(rows, &ProcRow::pss_kib);
    t.uss_kib = total(rows, &ProcRow::uss_kib);
    t.swap_kib = total(rows, &ProcRow::swap_kib);
    t.utime_ticks = total(rows, &ProcRow::utime_ticks);
    t.stime_ticks = total(rows, &ProcRow::stime_ticks);
    return t;
}

} // namespace

void order_process_rows(std::vector<ProcRow> &rows, const std::vector<AppRow> &apps, SortKey key)
{
    // Position of each application in apps; for a name listed twice, emplace keeps the first.
    std::map<std::string, size_t> rank;
    for (size_t i = 0; i < apps.size(); i++)
        rank.emplace(apps[i].name, i);
    // Must come before the sort: the comparison looks names up with rank[], which would insert a
    // missing one as 0 and place it level with the first application.
    std::erase_if(rows, [&](const ProcRow &r) { return !rank.count(r.application); });
    std::stable_sort(rows.begin(), rows.end(), [&](const ProcRow &a, const ProcRow &b) {
        if (by_own_figure(key)) {
            // Unknown figures last.
            const auto fa = key_figure(a, key), fb = key_figure(b, key);
            // Rows that are both unknown or both equal fall through to the application's rank and
            // then the pid. By RSS, the figures 500, unknown and 900 come out as 900, 500,
            // unknown.
            if (fa.has_value() != fb.has_value())
                return fa.has_value();
            if (fa && *fa != *fb)
                return *fa > *fb;
        }
        if (rank[a.application] != rank[b.application])
            return rank[a.application] < rank[b.application];
        return a.pid < b.pid;
    });
}

std::string processes_table(const std::vector<ProcRow> &rows, const TableShape &shape,
                            long ticks_per_second)
{
    const std::string unit = shape.bytes ? "(B)" : "";
    Table table({"APPLICATION", "PID", "USER", "COMMAND", "S", "RSS" + unit, "PSS" + unit,
                 "USS" + unit, "SWAP" + unit, "TIME(s)"});
    auto size = [&](const std::optional<uint64_t> &kib) {
        return kib ? size_text(*kib, shape.bytes) : "-";
    };
    auto time = [&](const ProcRow &r) {
        return r.utime_ticks && r.stime_ticks
                   ? seconds_text(int64_t(*r.utime_ticks + *r.stime_ticks), ticks_per_second)
                   : "-";
    };
    for (const auto &r : rows)
        table.add({r.application, std::to_string(r.pid), r.uid ? r.user : "-",
                   r.uid ? r.command : "-", r.state ? std::string(1, *r.state) : "-",
                   size(r.rss_kib), size(r.pss_kib), size(r.uss_kib), size(r.swap_kib), time(r)});
    if (shape.totals) {
        // The process id column counts the processes.
        const ProcRow t = totals_row(rows);
        table.add({"TOTAL", std::to_string(rows.size()), "-", "-", "-", size(t.rss_kib),
                   size(t.pss_kib), size(t.uss_kib), size(t.swap_kib), time(t)});
    }
    return table.render();
}

std::string processes_json(const std::vector<ProcRow> &rows, const TableShape &shape)
{
    std::string out = "[";
    for (size_t i = 0; i < rows.size(); i++) {
        const auto &r = rows[i];
        out += (i ? ", " : "");
        out += "{\"application\": " + json_string(r.application) +
               ", \"pid\": " + std::to_string(r.pid);
        if (r.uid)
            out += ", \"uid\": " + std::to_string(*r.uid) + ", \"user\": " + json_string(r.user) +
                   ", \"command\": " + json_string(r.command) +
                   ", \"state\": " + json_string(std::string(1, *r.state)) + ", ";
        else
            out += ", \"uid\": null, \"user\": null, \"command\": null, \"state\": null, ";
        out += figures_json(r);
    }
    // With totals the result is an array followed by a further member, not one JSON value, so the
    // caller has to place it inside an object, after a member name.
    out += "]";
    if (shape.totals)
        out += ", \"totals\": {\"processes\": " + std::to_string(rows.size()) + ", " +
               figures_json(totals_row(rows));
    return out;
}

} // namespace kovaldctl
