#include "metrics.h"

#include <glib.h>

#include <charconv>

namespace kovaldctl
{

std::string metric_label_value(const std::string &text)
{
    g_autofree char *valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    std::string out;
    // g_utf8_make_valid keeps NUL bytes; the format has no escape for them.
    for (const char *p = valid; *p; p++) {
        switch (*p) {
        case '\\':
            out += "\\\\";
            break;
        case '"':
            out += "\\\"";
            break;
        case '\n':
            out += "\\n";
            break;
        default:
            out += *p;
        }
    }
    return out;
}

namespace
{

std::string seconds_text(uint64_t ticks, long ticks_per_second)
{
    const double seconds = static_cast<double>(ticks) / static_cast<double>(ticks_per_second);
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof(buf), seconds);
    return std::string(buf, r.ptr);
}

void family(std::string &out, const char *name, const char *type, const char *help)
{
    out += std::string("# HELP ") + name + " " + help + "\n";
    out += std::string("# TYPE ") + name + " " + type + "\n";
}

} // namespace

std::string metrics_text(bool up, const std::map<std::string, AppMetrics> &apps,
                         long ticks_per_second)
{
    // Keyed by the escaped value: two ids that only differ in bytes that
    // are not UTF-8 would otherwise be two series with one label set.
    std::map<std::string, AppMetrics> merged;
    for (const auto &[id, figures] : apps) {
        auto &m = merged[metric_label_value(id)];
        auto add = [](std::optional<uint64_t> &to, const std::optional<uint64_t> &v) {
            if (v)
                to = to.value_or(0) + *v;
        };
        add(m.processes, figures.processes);
        add(m.memory_bytes, figures.memory_bytes);
        add(m.cpu_ticks, figures.cpu_ticks);
    }

    std::string out;
    family(out, "kovald_up", "gauge",
           "Whether the resource daemon answered on the system bus (1) or not (0).");
    out += up ? "kovald_up 1\n" : "kovald_up 0\n";
    if (!up)
        return out;
    family(out, "kovald_app_processes", "gauge",
           "Processes of the application, from the resource daemon's lists.");
    for (const auto &[label, m] : merged)
        if (m.processes)
            out += "kovald_app_processes{app=\"" + label + "\"} " + std::to_string(*m.processes) +
                   "\n";
    family(out, "kovald_app_memory_bytes", "gauge",
           "Memory the application's processes hold, resident and not shared, in bytes.");
    for (const auto &[label, m] : merged)
        if (m.memory_bytes)
            out += "kovald_app_memory_bytes{app=\"" + label + "\"} " +
                   std::to_string(*m.memory_bytes) + "\n";
    family(out, "kovald_app_cpu_seconds_total", "counter",
           "User and system CPU time of the application's running processes, in seconds; "
           "it drops when one of them ends.");
    for (const auto &[label, m] : merged)
        if (m.cpu_ticks)
            out += "kovald_app_cpu_seconds_total{app=\"" + label + "\"} " +
                   seconds_text(*m.cpu_ticks, ticks_per_second) + "\n";
    return out;
}

} // namespace kovaldctl
