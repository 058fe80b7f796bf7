// The subcommands of kovaldctl. Each returns the program's exit status.
#ifndef KOVALDCTL_COMMANDS_H
#define KOVALDCTL_COMMANDS_H

#include "applications.h"
#include "daemon-client.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kovaldctl
{

struct Options {
    bool json = false;
    bool bytes = false;
    SortKey sort = SortKey::memory;
    double interval_seconds = 1.0;
    uint32_t count = 0; // refreshes of `top`; 0 runs until interrupted
    std::vector<int32_t> pids;
    std::optional<std::string> output; // `metrics`: the file to replace
    std::optional<std::string> filter; // `apps`, `top`: a glob of application ids
    bool totals = false;
    bool processes = false; // `apps`: a row per process instead
};

// The layout of every --json object, its "version" member: raised when a
// key changes meaning or goes, not when one is added.
constexpr int json_version = 1;

int run_apps(DaemonClient &client, const Options &options);
int run_pids(DaemonClient &client, const Options &options);
int run_top(DaemonClient &client, const Options &options);
// Without a client (no bus), prints the daemon as down.
int run_metrics(DaemonClient *client, const Options &options);

// Prints "kovaldctl: MESSAGE" on standard error and returns 1.
int fail(const std::string &message);

} // namespace kovaldctl

#endif
