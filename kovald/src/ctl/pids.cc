/*
 * Prints the memory and CPU figures of the requested process ids, as one JSON object or as a
 * table. Both replies are fetched before anything is printed, so a failed call leaves standard
 * output empty. They are matched to the ids by position: entry i of each reply belongs to
 * options.pids[i]. A negative figure means unknown.
 */
#include "commands.h"
#include "format.h"

#include <cstdio>
#include <unistd.h>

namespace kovaldctl
{

namespace
{

// In the order of the figures in a memory reply: the JSON loop uses one index for both, so neither
// order can change alone.
const char *const memory_keys[] = {"vsz_kib",          "rss_kib",          "pss_kib",
                                   "shared_clean_kib", "shared_dirty_kib", "private_clean_kib",
                                   "private_dirty_kib"};

std::string json_number(int32_t value)
{
    // Only a negative figure is unknown; 0 is a real figure and stays "0".
    return value < 0 ? "null" : std::to_string(value);
}

} // namespace

int run_pids(DaemonClient &client, const Options &options)
{
    std::string error;
    const auto memory = client.memory_usage(options.pids, &error);
    if (!memory)
        return fail(error);
    const auto cpu = client.cpu_usage(options.pids, &error);
    if (!cpu)
        return fail(error);
    const long hz = sysconf(_SC_CLK_TCK);
    if (options.json) {
        std::string out = "{\"version\": " + std::to_string(json_version) +
                          ", \"clock_ticks_per_second\": " + std::to_string(hz) +
                          ", \"processes\": [";
        for (size_t i = 0; i < options.pids.size(); i++) {
            out += (i ? ", " : "");
            out += "{\"pid\": " + std::to_string(options.pids[i]);
            for (size_t k = 0; k < std::size(memory_keys); k++)
                out += std::string(", \"") + memory_keys[k] + "\": " + json_number((*memory)[i][k]);
            out += ", \"utime_ticks\": " + json_number((*cpu)[i][0]) +
                   ", \"stime_ticks\": " + json_number((*cpu)[i][1]) + "}";
        }
        printf("%s]}\n", out.c_str());
        return 0;
    }
    std::vector<std::string> header{"PID"};
    // The same order as memory_keys, since the rows below are filled straight from the reply.
    for (const char *title :
         {"VSZ", "RSS", "PSS", "SHR-CLEAN", "SHR-DIRTY", "PRIV-CLEAN", "PRIV-DIRTY"})
        header.push_back(std::string(title) + (options.bytes ? "(B)" : ""));
    header.insert(header.end(), {"USER(s)", "SYSTEM(s)"});
    Table table(std::move(header));
    for (size_t i = 0; i < options.pids.size(); i++) {
        std::vector<std::string> row{std::to_string(options.pids[i])};
        // The sign is tested before the cast: -1 as uint64_t would print as an enormous size.
        for (int32_t kib : (*memory)[i])
            row.push_back(kib < 0 ? "-" : size_text(static_cast<uint64_t>(kib), options.bytes));
        for (int32_t ticks : (*cpu)[i])
            row.push_back(ticks < 0 ? "-" : seconds_text(ticks, hz));
        table.add(std::move(row));
    }
    fputs(table.render().c_str(), stdout);
    return 0;
}

} // namespace kovaldctl
