// What the kovaldctl suites share: running a program against a bus, a
// demonstration application process, and the daemon's lists summed by name.
#pragma once

#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kovaldctl_test
{

struct Result {
    int status = -1;
    std::string out, err;
};

// Runs argv to its end with DBUS_SYSTEM_BUS_ADDRESS set to bus_address.
Result run(const std::vector<std::string> &argv, const std::string &bus_address);

// A demonstration application process (KOVALD_DEMO_APP) holding mib MiB and
// burning burn_ms of CPU at percent of a core, ended on destruction.
class DemoApp
{
  public:
    DemoApp(int mib, int burn_ms, int percent);
    ~DemoApp() { end(); }
    DemoApp(const DemoApp &) = delete;
    DemoApp &operator=(const DemoApp &) = delete;
    int32_t pid() const { return pid_; }
    void end();

  private:
    GPid pid_ = 0;
};

// A GetMemoryList or GetCpuList reply as name -> (processes, sum of figures).
std::map<std::string, std::pair<size_t, uint64_t>> sum_by_name(GVariant *list);

// A field of /proc/PID/status, after its colon and blanks; empty where the
// file or the field is missing.
std::string status_field(int32_t pid, const std::string &key);
// VmSwap of /proc/PID/status in KiB (0 where missing).
uint64_t status_swap_kib(int32_t pid);

} // namespace kovaldctl_test
