// Real processes and /proc readings the process-usage tests compare with.
#ifndef PROC_USAGE_TEST_SUPPORT_H
#define PROC_USAGE_TEST_SUPPORT_H

#include <support/child-process.h>
#include <support/file-text.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

// A child process, killed and reaped on destruction.
class Child
{
  public:
    // A fork of the test that only waits to be killed.
    static Child paused();
    // A program run with these arguments, e.g. {"sleep", "600"}.
    static Child exec(const std::vector<std::string> &argv);
    Child(Child &&other) noexcept : pid_(other.pid_), program_(std::move(other.program_))
    {
        other.pid_ = -1;
    }
    Child &operator=(Child &&) = delete;
    ~Child() { end(); }

    pid_t pid() const { return pid_; }
    // Kills and reaps the child: its pid names no process afterwards.
    void end();

  private:
    explicit Child(pid_t pid) : pid_(pid) {}
    explicit Child(std::unique_ptr<test_support::ChildProcess> program)
        : pid_(program->pid()), program_(std::move(program))
    {
    }
    pid_t pid_;
    // What exec() started; paused() forks without one.
    std::unique_ptr<test_support::ChildProcess> program_;
};

// Moves this process into a mount namespace of its own whose mounts do not
// propagate back. False (and nothing changed) without the privilege.
bool enter_private_mount_namespace();

using test_support::read_file;

// Fields of /proc/PID/stat as the kernel prints them (after the command).
struct kernel_stat {
    char state = '?';
    int64_t utime = 0, stime = 0, cutime = 0, cstime = 0;
    uint64_t starttime = 0, vsize = 0;
};
bool read_kernel_stat(pid_t pid, kernel_stat *out);

// Waits until the process has settled into sleep (after exec, if any,
// when comm is given), so that its figures stay still while compared.
bool wait_sleeping(pid_t pid, const std::string &comm = "");

// The six sums of a memory map report the replies carry, made independently
// of the plug-in from the key names: Rss, Pss, Shared_Clean, Shared_Dirty,
// Private_Clean, Private_Dirty.
struct smaps_reference {
    int64_t rss = 0, pss = 0, shared_clean = 0, shared_dirty = 0, private_clean = 0,
            private_dirty = 0;
};
smaps_reference sum_smaps_text(const std::string &text);

// What a ProcMemoryUsage element of pid should hold, from its own stat
// and smaps_rollup (smaps where there is none): VSZ (KiB, as a 32-bit value), Rss, Pss,
// Shared_Clean, Shared_Dirty, Private_Clean, Private_Dirty.
using mem_row = std::array<int32_t, 7>;
mem_row expected_memory(pid_t pid);

// Pss and the clean/dirty split move whenever another process maps or
// drops the same pages, as parallel tests do, if only for a moment. Runs
// call until the expected rows of every pid read the same before and after
// it and matches(rows) holds, and hands those rows over; false when that
// never happened.
bool with_settled_memory(const std::vector<pid_t> &pids, const std::function<void()> &call,
                         std::vector<mem_row> *rows,
                         const std::function<bool(const std::vector<mem_row> &)> &matches);

// The largest pid of this system: ids above it name no process.
int32_t pid_max();

// n distinct ids above pid_max(), none naming a process, that crowd into
// adjacent slots of an open-addressing table indexed by the low bits of
// pid * 2654435769 (Fibonacci hashing), sized to the smallest power of two
// of at least 2n slots: ids equal modulo the table size share a home slot,
// so such a table probes about n * n / 2 times for them. They fall in
// `classes` residue classes whose home slots follow one another. Empty
// when pid_max leaves no room for them below 2^31.
std::vector<int32_t> clustering_ids(size_t n, unsigned classes = 32);

// Runs `count` flooding callers as uid 65534 on the bus at this address
// (flood-client.cc: each sends up to `calls` calls of `ids` ids for
// `seconds`, caller c's call k naming the ids first + (c * calls + k) * ids
// onwards, then leaves with its calls pending). Calls meanwhile() every
// 100 ms on a thread of its own, from half a second after the start until
// they have all left, or until it returns false: then they are told to
// leave (SIGTERM) as if their time were up. Returns each one's output,
// empty for one that could not be started or failed.
// A process of heavy-process.cc, started and ready: `mappings` mappings,
// `threads` threads besides the main one, and `fault_mib` MiB read-faulted
// page by page. Killed and reaped with the returned object; null when it
// could not be started.
std::unique_ptr<test_support::ChildProcess> start_heavy_process(long mappings, long threads,
                                                                long fault_mib);
// count such processes, the first started and the others forked from it
// (cheaper than faulting the same again); they all end with `first`.
// pids is empty when they could not be started.
struct heavy_processes {
    std::unique_ptr<test_support::ChildProcess> first;
    std::vector<int32_t> pids;
};
heavy_processes start_heavy_processes(size_t count, long mappings, long threads, long fault_mib);

// The ids of the threads of a process, its own pid among them.
std::vector<int32_t> thread_ids(pid_t pid);

std::vector<std::string> run_flooders(const std::string &bus_address, int count, int calls, int ids,
                                      int seconds, int32_t first,
                                      const std::function<bool()> &meanwhile);

#endif
