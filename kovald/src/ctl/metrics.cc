#include "metrics.h"

#include "applications.h"
#include "commands.h"
#include "cpu-sample.h"
#include "file-replace.h"

#include <glib.h>

#include <cstdio>
#include <unistd.h>

namespace kovaldctl
{

namespace
{

// The figures, or false with *error when a call failed.
bool collect(DaemonClient &client, double interval_seconds, std::map<std::string, AppMetrics> *apps,
             std::string *error)
{
    const long hz = sysconf(_SC_CLK_TCK);
    const auto memory = client.memory_list(error);
    const auto cpu = memory ? client.cpu_list(error) : std::nullopt;
    if (!memory || !cpu)
        return false;
    for (const auto &row : join_lists(*memory, *cpu, hz)) {
        auto &m = (*apps)[row.name];
        m.processes = row.processes;
        if (row.memory_kib)
            m.memory_bytes = *row.memory_kib * 1024;
    }
    // The lists carry no process ids: the CPU comes from the application
    // processes found by their labels, read twice as `top` reads them.
    CpuSample before, after;
    if (!take_cpu_sample(client, &before, error))
        return false;
    g_usleep(static_cast<gulong>(interval_seconds * G_USEC_PER_SEC));
    if (!take_cpu_sample(client, &after, error))
        return false;
    const double seconds = seconds_between(before, after);
    for (const auto &[name, c] : cpu_between(before, after))
        (*apps)[name].cpu_cores =
            static_cast<double>(c.ticks) / (static_cast<double>(hz) * seconds);
    return true;
}

} // namespace

int run_metrics(DaemonClient *client, const Options &options)
{
    std::map<std::string, AppMetrics> apps;
    DaemonState state = DaemonState::down;
    int status = 0;
    if (client) {
        std::string error;
        if (collect(*client, options.interval_seconds, &apps, &error)) {
            state = DaemonState::answered;
        } else {
            fprintf(stderr, "kovaldctl: %s\n", error.c_str());
            // Down only when the name has no owner now; a daemon that is
            // there but failed or did not answer in time is a failed run.
            std::string owner_error;
            const auto owned = client->name_has_owner(&owner_error);
            if (!owned)
                fprintf(stderr, "kovaldctl: %s\n", owner_error.c_str());
            if (!owned || *owned) {
                apps.clear();
                state = DaemonState::unanswered;
                status = 1;
            }
        }
    }
    // A daemon that is down is a figure too: kovald_up 0, and success, so
    // that the collector's file says so instead of going stale.
    const std::string text = metrics_text(state, apps);
    if (!options.output) {
        fputs(text.c_str(), stdout);
        return status;
    }
    std::string error;
    if (!replace_file(*options.output, text, &error))
        return fail(error);
    return status;
}

} // namespace kovaldctl
