// What /proc/PID/status tells of a process beside the daemon's figures:
// who runs it, its command name, its state and its swapped-out memory.
#ifndef KOVALDCTL_PROCESS_STATUS_H
#define KOVALDCTL_PROCESS_STATUS_H

#include <cstdint>
#include <optional>
#include <string>

namespace kovaldctl
{

struct ProcessStatus {
    std::string command; // "Name", as the kernel cuts it (15 bytes)
    char state = '?';    // the letter of "State"
    uint32_t uid = 0;    // the real user id
    // "VmSwap"; a kernel thread or a kernel without it has none.
    std::optional<uint64_t> swap_kib;
};

// Nothing when the file cannot be read (the process ended, no
// permission) or holds no Name, State and Uid.
std::optional<ProcessStatus> read_process_status(const std::string &proc, int32_t pid);
// Parses the text of such a file.
std::optional<ProcessStatus> parse_process_status(const std::string &text);

// The user's login name, or the id in decimal where it has none.
std::string user_name(uint32_t uid);

} // namespace kovaldctl

#endif
