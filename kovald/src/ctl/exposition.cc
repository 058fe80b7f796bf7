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

std::string number_text(double value)
{
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof(buf), value);
    return std::string(buf, r.ptr);
}

void family(std::string &out, const char *name, const char *type, const char *help)
{
    out += std::string("# HELP ") + name + " " + help + "\n";
    out += std::string("# TYPE ") + name + " " + type + "\n";
}

} // namespace

std::string metrics_text(DaemonState state, const std::map<std::string, AppMetrics> &apps)
{
    // Keyed by the escaped value: two ids that only differ in bytes that
    // are not UTF-8 would otherwise be two series with one label set.
    std::map<std::string, AppMetrics> merged;
    for (const auto &[id, figures] : apps) {
        auto &m = merged[metric_label_value(id)];
        auto add = [](auto &to, const auto &v) {
            if (v)
                to = to.value_or(0) + *v;
        };
        add(m.processes, figures.processes);
        add(m.memory_bytes, figures.memory_bytes);
        add(m.cpu_cores, figures.cpu_cores);
    }

    std::string out;
    family(out, "kovald_up", "gauge",
           "Whether the resource daemon's name has an owner on the system bus (1) or not (0).");
    out += state == DaemonState::down ? "kovald_up 0\n" : "kovald_up 1\n";
    if (state == DaemonState::down)
        return out;
    // A daemon that is up but did not answer is not down: a slow one
    // under load still serves others.
    family(out, "kovald_collect_error", "gauge",
           "Whether a call to the resource daemon failed or timed out in this run (1), its "
           "figures then left out, or not (0).");
    out +=
        state == DaemonState::unanswered ? "kovald_collect_error 1\n" : "kovald_collect_error 0\n";
    if (state == DaemonState::unanswered)
        return out;
    family(out, "kovald_app_processes", "gauge",
           "Processes of the application, from the resource daemon's lists.");
    for (const auto &[label, m] : merged)
        if (m.processes)
            out += "kovald_app_processes{app=\"" + label + "\"} " + std::to_string(*m.processes) +
                   "\n";
    family(out, "kovald_app_memory_bytes", "gauge",
           "Resident memory of the application's processes less their file-backed and shared "
           "memory pages (statm's resident minus shared), in bytes.");
    for (const auto &[label, m] : merged)
        if (m.memory_bytes)
            out += "kovald_app_memory_bytes{app=\"" + label + "\"} " +
                   std::to_string(*m.memory_bytes) + "\n";
    // A gauge, not a counter of CPU seconds: the application's total falls
    // whenever one of its processes ends, and rate() would read each fall
    // as a reset and add the survivors' whole total.
    family(out, "kovald_app_cpu_cores", "gauge",
           "CPU the application's processes used over the sampling interval, in cores "
           "(1 = one core busy).");
    for (const auto &[label, m] : merged)
        if (m.cpu_cores)
            out +=
                "kovald_app_cpu_cores{app=\"" + label + "\"} " + number_text(*m.cpu_cores) + "\n";
    return out;
}

} // namespace kovaldctl
