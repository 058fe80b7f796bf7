// The application processes running now, found by their labels. The
// daemon's lists name each process's application but not its id, so `top`
// finds the ids itself and asks the daemon for their CPU times.
#ifndef KOVALDCTL_APP_PROCESSES_H
#define KOVALDCTL_APP_PROCESSES_H

#include <cstdint>
#include <string>
#include <vector>

namespace kovaldctl
{

struct AppProcess {
    int32_t pid;
    std::string name; // the label after "User::Pkg::", as the daemon reports it
};

std::vector<AppProcess> scan_app_processes(const std::string &proc = "/proc");

} // namespace kovaldctl

#endif
