#include "commands.h"
#include "format.h"

#include <cstdio>
#include <unistd.h>

namespace kovaldctl
{

int fail(const std::string &message)
{
    fprintf(stderr, "kovaldctl: %s\n", message.c_str());
    return 1;
}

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
    sort_rows(rows, options.sort);
    if (options.json)
        printf("{\"clock_ticks_per_second\": %ld, \"applications\": %s}\n", hz,
               apps_json(rows).c_str());
    else
        fputs(apps_table(rows, options.bytes, "CPU(AVG)").c_str(), stdout);
    return 0;
}

} // namespace kovaldctl
