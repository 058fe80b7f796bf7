#include "process-status.h"

#include <proc-read.h>

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <sstream>
#include <vector>

namespace kovaldctl
{

std::optional<ProcessStatus> parse_process_status(const std::string &text)
{
    ProcessStatus s;
    bool name = false, state = false, uid = false;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const auto colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        const std::string key = line.substr(0, colon);
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        if (key == "Name") {
            // The only field the process chooses itself (prctl): taken as
            // it is, tables escape it.
            s.command = value;
            name = true;
        } else if (key == "State" && !value.empty()) {
            s.state = value[0];
            state = true;
        } else if (key == "Uid") {
            // unsigned long is 32 bits on the device: a larger number
            // would come back clamped, not refused.
            char *end = nullptr;
            errno = 0;
            const unsigned long long v = strtoull(value.c_str(), &end, 10);
            if (end != value.c_str() && errno == 0 && v <= UINT32_MAX) {
                s.uid = static_cast<uint32_t>(v);
                uid = true;
            }
        } else if (key == "VmSwap") {
            char *end = nullptr;
            const unsigned long long v = strtoull(value.c_str(), &end, 10);
            if (end != value.c_str())
                s.swap_kib = v;
        }
    }
    if (!name || !state || !uid)
        return std::nullopt;
    return s;
}

std::optional<ProcessStatus> read_process_status(const std::string &proc, int32_t pid)
{
    // Some 1.5 KiB on today's kernels; a larger file is cut, and what
    // matters here is at its start.
    std::vector<char> buf(16384);
    const std::string path = proc + "/" + std::to_string(pid) + "/status";
    const ssize_t n = proc_read::read_small_file(path.c_str(), buf.data(), buf.size());
    if (n < 0)
        return std::nullopt;
    return parse_process_status(std::string(buf.data(), static_cast<size_t>(n)));
}

std::string user_name(uint32_t uid)
{
    passwd pw{}, *found = nullptr;
    std::vector<char> buf(16384);
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found)
        return found->pw_name;
    return std::to_string(uid);
}

} // namespace kovaldctl
