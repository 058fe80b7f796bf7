// The application processes running now, found by their labels. The
// daemon's lists name each process's application but not its id, so `top`
// finds the ids itself and asks the daemon for their CPU times.
#ifndef KOVALDCTL_APP_PROCESSES_H
#define KOVALDCTL_APP_PROCESSES_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kovaldctl
{

struct AppProcess {
    int32_t pid;
    std::string name; // the label after "User::Pkg::", as the daemon reports it
};

struct AppScan {
    std::vector<AppProcess> processes;
    // Processes whose label this process may not read (EACCES, EPERM).
    size_t denied = 0;
};

AppScan scan_processes(const std::string &proc = "/proc");
std::vector<AppProcess> scan_app_processes(const std::string &proc = "/proc");

// Why the processes the daemon lists were not found by their labels here,
// or nothing when they were: no permission, or another mount namespace's
// /proc. daemon_listed is the number of application processes the daemon
// lists.
std::optional<std::string> labels_unseen(size_t found, size_t denied, size_t daemon_listed);

} // namespace kovaldctl

#endif
