// The resource daemon's usage methods, called on the system bus and their
// replies unpacked into plain records.
#ifndef KOVALDCTL_DAEMON_CLIENT_H
#define KOVALDCTL_DAEMON_CLIENT_H

#include <gio/gio.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kovaldctl
{

// One element of "GetMemoryList" or "GetCpuList": an application process's
// name and its figure (unshared resident KiB, or CPU clock ticks per second
// of the process's life).
struct AppFigure {
    std::string name;
    uint32_t value;
};

// One element of "ProcMemoryUsage": VSZ, Rss, Pss, Shared_Clean,
// Shared_Dirty, Private_Clean, Private_Dirty, all KiB, -1 where unknown.
using MemoryFigures = std::array<int32_t, 7>;
// One element of "ProcCpuUsage": utime and stime in clock ticks, -1 where
// unknown.
using CpuFigures = std::array<int32_t, 2>;

class DaemonClient
{
  public:
    // Connects to the system bus; on failure *error says why.
    static std::optional<DaemonClient> connect(std::string *error);
    DaemonClient(DaemonClient &&other) noexcept;
    DaemonClient &operator=(DaemonClient &&) = delete;
    DaemonClient(const DaemonClient &) = delete;
    ~DaemonClient();

    // Each returns nothing and sets *error when the call fails or the reply
    // does not line up with the request.
    std::optional<std::vector<AppFigure>> memory_list(std::string *error);
    std::optional<std::vector<AppFigure>> cpu_list(std::string *error);
    std::optional<std::vector<MemoryFigures>> memory_usage(const std::vector<int32_t> &pids,
                                                           std::string *error);
    std::optional<std::vector<CpuFigures>> cpu_usage(const std::vector<int32_t> &pids,
                                                     std::string *error);

    // Whether anyone owns the daemon's name now, from the bus itself;
    // nothing with *error when the bus did not answer.
    std::optional<bool> name_has_owner(std::string *error);

  private:
    explicit DaemonClient(GDBusConnection *conn) : conn_(conn) {}
    GVariant *call(const char *method, GVariant *args, const char *reply_type, std::string *error);
    std::optional<std::vector<AppFigure>> app_list(const char *method, std::string *error);
    GDBusConnection *conn_;
};

} // namespace kovaldctl

#endif
