/*
 * Starts and ends the processes the tests measure, and works out from /proc what the plug-in ought
 * to report for them. The expected side parses stat and the smaps text with code of its own, then
 * repeats the measured call until the readings around it agree. Other helpers give the test a
 * mount namespace, build ids that collide in a hash table, run bus clients in parallel and launch
 * processes with many mappings or threads. Failure mostly shows in the result, as false, null, an
 * empty list or a row of -1, so callers have to check it.
 */
#include "test-support.h"

#include <algorithm>
#include <atomic>
#include <base/unique-dir.h>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <gio/gio.h>
#include <kovald/test-env.h>
#include <sched.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

Child Child::paused()
{
    const pid_t pid = fork();
    // The child must not leave this loop, or it would go on running the test program as a second
    // copy. pause() returns after a handled signal, hence the loop.
    if (pid == 0) {
        for (;;)
            pause();
    }
    return Child(pid);
}

Child Child::exec(const std::vector<std::string> &argv)
{
    return Child(std::make_unique<test_support::ChildProcess>(argv));
}

// Ends either kind of child and can be called again: program_ is then null and pid_ is -1, so
// nothing happens.
void Child::end()
{
    if (program_) {
        // Killed and reaped as it goes.
        program_.reset();
        pid_ = -1;
        return;
    }
    // A failed fork leaves -1 here, and kill() with -1 would signal every process the caller may
    // reach.
    if (pid_ <= 0)
        return;
    kill(pid_, SIGKILL);
    // Until it is reaped the child stays a zombie with a /proc entry, and callers that expect
    // ENOENT would still find it.
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

bool enter_private_mount_namespace()
{
    if (geteuid() != 0)
        return false;
    if (unshare(CLONE_NEWNS) < 0)
        return false;
    // A new namespace keeps the propagation of the mounts it copied, so with a shared root the
    // tests' tmpfs mounts would spread to the rest of the system.
    return mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

bool read_kernel_stat(pid_t pid, kernel_stat *out)
{
    const std::string text = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The command name stands in parentheses and may itself hold spaces or a ')', so fields are
    // counted from the last one.
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return false;
    std::istringstream in(text.substr(close + 1));
    std::vector<std::string> f;
    for (std::string w; in >> w;)
        f.push_back(w);
    // f[0] is field 3 of the kernel's list.
    if (f.size() < 21)
        return false;
    out->state = f[0][0];
    // An index is the kernel's field number less 3: utime is field 14, so f[11], and vsize is
    // field 23, so f[20], the highest one needed.
    out->utime = std::stoll(f[11]);
    out->stime = std::stoll(f[12]);
    out->cutime = std::stoll(f[13]);
    out->cstime = std::stoll(f[14]);
    out->starttime = std::stoull(f[19]);
    out->vsize = std::stoull(f[20]);
    return true;
}

// Polls up to 2000 times, 5 ms apart, so for at least ten seconds before giving up. The name check
// matters after a fork, when the child carries its parent's name until exec. An empty comm accepts
// any name; the kernel cuts names to 15 characters, so a longer one never matches.
bool wait_sleeping(pid_t pid, const std::string &comm)
{
    const std::string dir = "/proc/" + std::to_string(pid);
    for (int i = 0; i < 2000; i++) {
        kernel_stat st;
        std::string c = read_file(dir + "/comm");
        if (!c.empty() && c.back() == '\n')
            c.pop_back();
        if (read_kernel_stat(pid, &st) && st.state == 'S' && (comm.empty() || c == comm))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

smaps_reference sum_smaps_text(const std::string &text)
{
    smaps_reference r;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        // The whole key is compared, so Pss_Dirty does not count as Pss. Mapping header lines can
        // hold a colon too, as in "fe:00", but what precedes it equals no key.
        const std::string key = line.substr(0, colon);
        const long long v = atoll(line.c_str() + colon + 1);
        if (key == "Rss")
            r.rss += v;
        else if (key == "Pss")
            r.pss += v;
        else if (key == "Shared_Clean")
            r.shared_clean += v;
        else if (key == "Shared_Dirty")
            r.shared_dirty += v;
        else if (key == "Private_Clean")
            r.private_clean += v;
        else if (key == "Private_Dirty")
            r.private_dirty += v;
    }
    return r;
}

// Columns are virtual size, Rss, Pss, Shared_Clean, Shared_Dirty, Private_Clean and Private_Dirty,
// in kB. vsize comes in bytes, so 8192 becomes 8; larger values are cut to 32 bits.
mem_row expected_memory(pid_t pid)
{
    kernel_stat st;
    if (!read_kernel_stat(pid, &st))
        return {-1, -1, -1, -1, -1, -1, -1};
    const std::string dir = "/proc/" + std::to_string(pid);
    // The report the plug-in reads: the rollup where the kernel has one.
    std::string report = read_file(dir + "/smaps_rollup");
    if (report.empty())
        report = read_file(dir + "/smaps");
    const smaps_reference s = sum_smaps_text(report);
    return {int32_t(uint32_t(st.vsize >> 10)), int32_t(s.rss),          int32_t(s.pss),
            int32_t(s.shared_clean),           int32_t(s.shared_dirty), int32_t(s.private_clean),
            int32_t(s.private_dirty)};
}

// Runs the call between two readings and accepts it only if both are equal and matches() agrees.
// The call may run up to 100 times, so it must bear repeating. rows holds the last attempt's first
// reading even when the result is false.
bool with_settled_memory(const std::vector<pid_t> &pids, const std::function<void()> &call,
                         std::vector<mem_row> *rows,
                         const std::function<bool(const std::vector<mem_row> &)> &matches)
{
    auto read_all = [&] {
        std::vector<mem_row> out;
        for (pid_t pid : pids)
            out.push_back(expected_memory(pid));
        return out;
    };
    for (int attempt = 0; attempt < 100; attempt++) {
        const std::vector<mem_row> before = read_all();
        call();
        const std::vector<mem_row> after = read_all();
        *rows = before;
        if (before == after && matches(before))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

int32_t pid_max()
{
    std::ifstream in("/proc/sys/kernel/pid_max");
    int32_t v = 0;
    in >> v;
    return v;
}

// Picks ids whose product with the multiplier, masked to the table size, falls on a few
// neighbouring slots. For n = 100 the size is 256 and the first slot 12345 & 255 = 57, so three
// classes use slots 57 to 59. classes must be at least 1 when n is not 0, since only added ids end
// the loop.
std::vector<int32_t> clustering_ids(size_t n, unsigned classes)
{
    uint32_t size = 16;
    while (size < 2 * n)
        size *= 2;
    const uint32_t mask = size - 1;
    // The inverse of the odd multiplier modulo 2^32 (Newton's iteration)
    // gives the residue whose home slot is a chosen one.
    constexpr uint32_t multiplier = 2654435769u;
    // An odd number is its own inverse modulo 8, so the start has 3 correct bits. Each round
    // doubles them, and the fourth already passes 32.
    uint32_t inverse = multiplier;
    for (int i = 0; i < 5; i++)
        inverse *= 2 - multiplier * inverse;
    const uint32_t first_slot = 12345 & mask;
    std::vector<uint32_t> residues;
    for (unsigned k = 0; k < classes; k++)
        residues.push_back(((first_slot + k) * inverse) & mask);
    // Multiples of the table size above pid_max, so no id names a process.
    const uint64_t base = uint64_t(pid_max()) / size + 1;
    // Adding a multiple of the table size leaves the masked slot unchanged, so each residue yields
    // many ids for one slot.
    std::vector<int32_t> ids;
    ids.reserve(n);
    for (uint64_t m = base; ids.size() < n; m++)
        for (unsigned k = 0; k < classes && ids.size() < n; k++) {
            const uint64_t id = m * size + residues[k];
            // All or nothing: when the ids run out of the int32_t range the caller gets an empty
            // list, not a short one.
            if (id > uint64_t(INT32_MAX))
                return {};
            ids.push_back(int32_t(id));
        }
    return ids;
}

std::vector<std::string> run_flooders(const std::string &bus_address, int count, int calls, int ids,
                                      int seconds, int32_t first,
                                      const std::function<bool()> &meanwhile)
{
    g_autoptr(GSubprocessLauncher) launcher =
        g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDOUT_PIPE);
    g_subprocess_launcher_setenv(launcher, "DBUS_SYSTEM_BUS_ADDRESS", bus_address.c_str(), TRUE);
    std::vector<GSubprocess *> procs;
    const std::string n = std::to_string(calls), width = std::to_string(ids),
                      time = std::to_string(seconds);
    for (int c = 0; c < count; c++) {
        // Start values lie calls * ids apart: with first 1000, 10 calls and 5 ids they are 1000,
        // 1050, 1100. The 64-bit sum keeps large counts from overflowing.
        const std::string base = std::to_string(int64_t(first) + int64_t(c) * calls * ids);
        procs.push_back(g_subprocess_launcher_spawn(
            launcher, nullptr, "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
            FLOOD_CLIENT, n.c_str(), width.c_str(), time.c_str(), base.c_str(), nullptr));
    }
    // Their first calls are in before the other caller asks.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::atomic<bool> flooding{true};
    std::thread asker([&] {
        while (flooding) {
            if (!meanwhile()) {
                for (GSubprocess *p : procs)
                    if (p)
                        g_subprocess_send_signal(p, SIGTERM);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    // Reading each one's output to its end waits for it to leave.
    std::vector<std::string> outputs;
    for (GSubprocess *p : procs) {
        g_autofree char *out = nullptr;
        bool ok = p && g_subprocess_communicate_utf8(p, nullptr, nullptr, &out, nullptr, nullptr);
        if (p) {
            g_subprocess_wait(p, nullptr, nullptr);
            ok = ok && g_subprocess_get_if_exited(p) && g_subprocess_get_exit_status(p) == 0;
            g_object_unref(p);
        }
        // One entry per client, in start order; a client that failed to start, was killed or
        // exited with an error leaves an empty string.
        outputs.push_back(ok && out ? out : "");
    }
    flooding = false;
    asker.join();
    return outputs;
}

namespace
{

std::unique_ptr<test_support::ChildProcess> launch_heavy_process(long mappings, long threads,
                                                                 long fault_mib, size_t copies = 1)
{
    test_support::ChildOptions options;
    // Standard output has to be captured, because the "ready" line and the pids after it are read
    // from there.
    options.capture = test_support::ChildOptions::Capture::out;
    return std::make_unique<test_support::ChildProcess>(
        std::vector<std::string>{HEAVY_PROCESS, std::to_string(mappings), std::to_string(threads),
                                 std::to_string(fault_mib), std::to_string(copies)},
        options);
}

// Faulting a large region page by page takes a while.
bool heavy_process_ready(test_support::ChildProcess &child)
{
    return child.wait_for("ready", 120000 * kovald_test::time_scale());
}

} // namespace

std::unique_ptr<test_support::ChildProcess> start_heavy_process(long mappings, long threads,
                                                                long fault_mib)
{
    auto child = launch_heavy_process(mappings, threads, fault_mib);
    return heavy_process_ready(*child) ? std::move(child) : nullptr;
}

// Launches one program that is told to make count copies, and takes their pids from its output. If
// it does not get ready, first is set but pids stays empty.
heavy_processes start_heavy_processes(size_t count, long mappings, long threads, long fault_mib)
{
    heavy_processes out;
    if (count == 0)
        return out;
    out.first = launch_heavy_process(mappings, threads, fault_mib, count);
    if (!heavy_process_ready(*out.first))
        return out;
    for (const auto &line : out.first->lines()) {
        if (line.rfind("ready", 0) != 0)
            continue;
        // Skips the five letters of "ready", so "ready 101 102" gives 101 and 102.
        std::istringstream in(line.substr(5));
        for (int32_t pid; in >> pid;)
            out.pids.push_back(pid);
    }
    // A partial list is dropped, so pids holds either count entries or none.
    if (out.pids.size() != count)
        out.pids.clear();
    return out;
}

std::vector<int32_t> thread_ids(pid_t pid)
{
    std::vector<int32_t> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    const base::unique_dir tasks(opendir(dir.c_str()));
    if (!tasks)
        return out;
    while (const dirent *entry = readdir(tasks.get()))
        if (entry->d_name[0] != '.')
            out.push_back(int32_t(atoi(entry->d_name)));
    // readdir() promises no order, so sorting makes lists comparable.
    std::sort(out.begin(), out.end());
    return out;
}
