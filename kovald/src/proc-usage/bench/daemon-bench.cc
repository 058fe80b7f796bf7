// The real kovald-daemon on a private bus, measured from a client:
// - "ProcMemoryUsage" of one process with 20,000 mappings, half of them
//   dirty, end to end, against bare reads of its smaps and smaps_rollup,
//   the three interleaved;
// - calls per second of "ProcCpuUsage" of one pid against a minimal GDBus
//   echo service on the same bus, through the same connection, the calls
//   of the two interleaved so that both see the same machine;
// - peak and retained memory of the daemon for a 100,000-id
//   "ProcMemoryUsage" (distinct ids, and copies of one live pid);
// - the time of a 131,072-id "ProcCpuUsage" of ids spread out and of ids
//   that crowd one region of a hash table keyed on the pid;
// - under four unprivileged callers flooding the queue for 4 s (up to 130
//   calls of 131,072 ids each, then leaving with their calls pending): the
//   daemon's peak resident growth and how long another caller's
//   "GetMemoryList" waited.
// Needs root (the daemon runs in a mount namespace); run with
// `meson test --benchmark --suite bench`.
#include "mapped-child.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <kovald/daemon.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <test-support.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

using clock_type = std::chrono::steady_clock;

constexpr char echo_name[] = "org.quarn.bench.Echo";

kovald_test::PrivateBus *bus;
kovald_test::Daemon *daemon_process;
GDBusConnection *conn;
pid_t echo_pid = -1;
pid_t sleeper = -1;
pid_t mapped_child = -1;

std::string policy_dir(const test_support::TempDir &dir)
{
    const std::string kovald = kovald_test::env_path("KOVALD_POLICY_DIR");
    if (symlink((kovald + "/org.quarn.kovald.conf").c_str(),
                (dir.path() + "/org.quarn.kovald.conf").c_str()) != 0) {
        perror("daemon-bench: linking the daemon's bus policy");
        abort();
    }
    dir.write("echo.conf", "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus "
                           "Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><policy context=\"default\">"
                           "<allow own=\"org.quarn.bench.Echo\"/>"
                           "<allow send_destination=\"org.quarn.bench.Echo\"/>"
                           "</policy></busconfig>\n");
    return dir.path();
}

pid_t start_echo(const std::string &address)
{
    int out[2];
    if (pipe(out) < 0)
        return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
        execl(ECHO_SERVICE, ECHO_SERVICE, echo_name, nullptr);
        _exit(127);
    }
    close(out[1]);
    char buf[16] = {};
    struct pollfd pfd = {out[0], POLLIN, 0};
    const bool ready = poll(&pfd, 1, 20000) > 0 && read(out[0], buf, sizeof(buf) - 1) > 0 &&
                       strncmp(buf, "ready", 5) == 0;
    close(out[0]);
    return ready ? pid : -1;
}

GVariant *ids(const std::vector<int32_t> &v)
{
    return g_variant_new("(@ai)", g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, v.data(),
                                                            v.size(), sizeof(int32_t)));
}

bool call(const char *dest, const char *path, const char *iface, const char *method, GVariant *args,
          int timeout_ms = 120000)
{
    g_autoptr(GError) error = nullptr;
    GVariant *r = g_dbus_connection_call_sync(conn, dest, path, iface, method, args, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &error);
    if (!r) {
        fprintf(stderr, "%s: %s\n", method, error->message);
        return false;
    }
    g_variant_unref(r);
    return true;
}

// A field of /proc/PID/status or smaps_rollup, in kB.
long field_kb(const std::string &file, const std::string &key)
{
    std::ifstream in("/proc/" + std::to_string(daemon_process->pid()) + "/" + file);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key + ":", 0) == 0)
            return atol(line.c_str() + key.size() + 1);
    return -1;
}

// CPU time the daemon has used, all threads, in ms.
double daemon_cpu_ms()
{
    std::ifstream in("/proc/" + std::to_string(daemon_process->pid()) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string f;
    long ticks = 0;
    for (int i = 3; fields >> f && i <= 15; i++)
        if (i == 14 || i == 15)
            ticks += atol(f.c_str());
    return 1000.0 * double(ticks) / double(sysconf(_SC_CLK_TCK));
}

void BM_CpuUsageAgainstEcho(benchmark::State &state)
{
    const std::vector<int32_t> one = {sleeper};
    clock_type::duration echo_time{}, cpu_time{};
    int64_t calls = 0;
    for (auto _ : state) {
        auto t0 = clock_type::now();
        if (!call(echo_name, "/Echo", echo_name, "Echo", ids(one)))
            state.SkipWithError("echo call failed");
        auto t1 = clock_type::now();
        if (!call("org.quarn.kovald", "/Org/Quarn/KovalD/Process", "org.quarn.kovald.process",
                  "ProcCpuUsage", ids(one)))
            state.SkipWithError("ProcCpuUsage failed");
        auto t2 = clock_type::now();
        echo_time += t1 - t0;
        cpu_time += t2 - t1;
        calls++;
    }
    const double echo_rate = double(calls) / std::chrono::duration<double>(echo_time).count();
    const double cpu_rate = double(calls) / std::chrono::duration<double>(cpu_time).count();
    state.counters["echo_calls_per_s"] = echo_rate;
    state.counters["cpu_calls_per_s"] = cpu_rate;
    state.counters["ratio"] = cpu_rate / echo_rate;
}
BENCHMARK(BM_CpuUsageAgainstEcho)->MinTime(5)->Unit(benchmark::kMicrosecond);

// A process that reads the rollup each time it is woken through a pipe,
// as the daemon's thread is woken by a call: it does the kernel's walk on
// whichever CPU it wakes on, with what that CPU's caches hold.
pid_t woken_reader = -1;
int reader_in = -1, reader_out = -1;

bool start_woken_reader(const std::string &path)
{
    int in[2], out[2];
    if (pipe(in) < 0 || pipe(out) < 0)
        return false;
    woken_reader = fork();
    if (woken_reader == 0) {
        close(in[1]);
        close(out[0]);
        char c;
        while (read(in[0], &c, 1) == 1) {
            benchmark::DoNotOptimize(bare_read(path));
            if (write(out[1], &c, 1) != 1)
                break;
        }
        _exit(0);
    }
    close(in[0]);
    close(out[1]);
    reader_in = in[1];
    reader_out = out[0];
    return woken_reader > 0;
}

bool woken_read()
{
    char c = 1;
    return write(reader_in, &c, 1) == 1 && read(reader_out, &c, 1) == 1;
}

// The daemon's reply holds the kernel's walk of the mappings (the bare
// rollup read) and the bus round trip; the bare smaps read is what summing
// the per-mapping report would have cost at the least. The walk costs more
// on a CPU whose caches hold none of the mappings (the daemon's, woken by
// the call) than on this thread's, which has just walked them: the woken
// reader's rollup read shows the walk as the daemon meets it.
void BM_MemoryUsageAgainstBareReads(benchmark::State &state)
{
    const std::string dir = "/proc/" + std::to_string(mapped_child);
    const std::vector<int32_t> one = {mapped_child};
    clock_type::duration smaps{}, rollup{}, woken{}, usage{};
    for (auto _ : state) {
        const auto t0 = clock_type::now();
        benchmark::DoNotOptimize(bare_read(dir + "/smaps"));
        const auto t1 = clock_type::now();
        if (!call("org.quarn.kovald", "/Org/Quarn/KovalD/Process", "org.quarn.kovald.process",
                  "ProcMemoryUsage", ids(one)))
            state.SkipWithError("ProcMemoryUsage failed");
        const auto t2 = clock_type::now();
        benchmark::DoNotOptimize(bare_read(dir + "/smaps_rollup"));
        const auto t3 = clock_type::now();
        if (!woken_read())
            state.SkipWithError("the woken reader is gone");
        const auto t4 = clock_type::now();
        smaps += t1 - t0;
        usage += t2 - t1;
        rollup += t3 - t2;
        woken += t4 - t3;
    }
    const double n = double(state.iterations());
    auto ms = [n](clock_type::duration d) {
        return std::chrono::duration<double, std::milli>(d).count() / n;
    };
    state.counters["bare_smaps_ms"] = ms(smaps);
    state.counters["bare_rollup_ms"] = ms(rollup);
    state.counters["woken_rollup_ms"] = ms(woken);
    state.counters["usage_ms"] = ms(usage);
    state.counters["ratio_to_smaps"] = double(usage.count()) / double(smaps.count());
    state.counters["ratio_to_rollup"] = double(usage.count()) / double(rollup.count());
    state.counters["ratio_to_woken_rollup"] = double(usage.count()) / double(woken.count());
}
BENCHMARK(BM_MemoryUsageAgainstBareReads)->MinTime(5)->Unit(benchmark::kMillisecond);

// Arg 0: ids 1..100000 (mostly ended, each logging); 1: copies of one pid.
void BM_LargeMemoryRequest(benchmark::State &state)
{
    std::vector<int32_t> v(100000);
    for (size_t i = 0; i < v.size(); i++)
        v[i] = state.range(0) ? sleeper : int32_t(i + 1);
    const std::string clear = "/proc/" + std::to_string(daemon_process->pid()) + "/clear_refs";
    long peak = 0, before = 0, after = 0;
    double cpu = 0;
    for (auto _ : state) {
        const double cpu_before = daemon_cpu_ms();
        before = field_kb("smaps_rollup", "Private_Dirty");
        const long rss = field_kb("status", "VmRSS");
        // Resets the high-water mark of the daemon's resident set.
        std::ofstream(clear) << "5";
        const auto t0 = clock_type::now();
        if (!call("org.quarn.kovald", "/Org/Quarn/KovalD/Process", "org.quarn.kovald.process",
                  "ProcMemoryUsage", ids(v)))
            state.SkipWithError("ProcMemoryUsage failed");
        state.SetIterationTime(std::chrono::duration<double>(clock_type::now() - t0).count());
        peak = std::max(peak, field_kb("status", "VmHWM") - rss);
        cpu += daemon_cpu_ms() - cpu_before;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        after = field_kb("smaps_rollup", "Private_Dirty");
    }
    state.counters["daemon_cpu_ms"] = cpu / double(state.iterations());
    state.counters["peak_growth_kB"] = double(peak);
    state.counters["private_dirty_before_kB"] = double(before);
    state.counters["private_dirty_after_kB"] = double(after);
}
BENCHMARK(BM_LargeMemoryRequest)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Arg 0: ids above pid_max, one after another; 1: as many that would
// share home slots in a multiplicative hash table. Neither names a process.
void BM_IdSetCost(benchmark::State &state)
{
    constexpr size_t n = 131072;
    std::vector<int32_t> v = clustering_ids(n);
    if (state.range(0) == 0)
        for (size_t i = 0; i < n; i++)
            v[i] = pid_max() + 1 + int32_t(i);
    if (v.size() != n)
        state.SkipWithError("pid_max leaves no room for the ids");
    for (auto _ : state) {
        const auto t0 = clock_type::now();
        if (!call("org.quarn.kovald", "/Org/Quarn/KovalD/Process", "org.quarn.kovald.process",
                  "ProcCpuUsage", ids(v)))
            state.SkipWithError("ProcCpuUsage failed");
        state.SetIterationTime(std::chrono::duration<double>(clock_type::now() - t0).count());
    }
}
BENCHMARK(BM_IdSetCost)
    ->ArgName("clustering")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_FloodingCallers(benchmark::State &state)
{
    constexpr int flooders = 4, calls = 130, ids = 131072;
    const std::string clear = "/proc/" + std::to_string(daemon_process->pid()) + "/clear_refs";
    double longest = 0, total = 0;
    long peak = 0;
    int64_t lists = 0;
    for (auto _ : state) {
        const long rss = field_kb("status", "VmRSS");
        std::ofstream(clear) << "5";
        const auto t0 = clock_type::now();
        const auto outputs =
            run_flooders(bus->address(), flooders, calls, ids, 4, pid_max() + 1, [&] {
                const auto a = clock_type::now();
                if (!call("org.quarn.kovald", "/Org/Quarn/KovalD/Process",
                          "org.quarn.kovald.process", "GetMemoryList", nullptr, 10000))
                    state.SkipWithError("GetMemoryList failed");
                const double waited = std::chrono::duration<double>(clock_type::now() - a).count();
                longest = std::max(longest, waited);
                total += waited;
                lists++;
                return true;
            });
        state.SetIterationTime(std::chrono::duration<double>(clock_type::now() - t0).count());
        for (const std::string &out : outputs)
            if (out.empty())
                state.SkipWithError("a flooding caller failed");
        peak = std::max(peak, field_kb("status", "VmHWM") - rss);
        // What they left is released; the next round starts from idle.
        std::this_thread::sleep_for(std::chrono::seconds(2));
    }
    state.counters["peak_growth_kB"] = double(peak);
    state.counters["list_wait_max_ms"] = 1000 * longest;
    state.counters["list_wait_mean_ms"] = lists ? 1000 * total / double(lists) : 0;
}
BENCHMARK(BM_FloodingCallers)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (!kovald_test::can_use_namespaces()) {
        fprintf(stderr, "needs root for the daemon's mount namespace\n");
        return 77;
    }
    test_support::TempDir policy;
    bus = new kovald_test::PrivateBus(policy_dir(policy));
    kovald_test::DaemonOptions options;
    const std::string plugin = kovald_test::env_path("KOVALD_PROC_USAGE");
    options.stage.push_back({plugin.substr(plugin.rfind('/') + 1), plugin});
    daemon_process = new kovald_test::Daemon(bus, options);
    echo_pid = start_echo(bus->address());
    if (!daemon_process->wait_for_name() || echo_pid < 0) {
        fprintf(stderr, "daemon or echo service did not start\n%s", daemon_process->log().c_str());
        return 1;
    }
    conn = bus->connect();
    sleeper = fork();
    if (sleeper == 0) {
        for (;;)
            pause();
    }
    mapped_child = spawn_mapped_child(20000);
    if (!start_woken_reader("/proc/" + std::to_string(mapped_child) + "/smaps_rollup")) {
        fprintf(stderr, "no reader process\n");
        return 1;
    }
    // Warm both sides up, so the first measured calls are not the first.
    for (int i = 0; i < 100; i++) {
        call(echo_name, "/Echo", echo_name, "Echo", ids({sleeper}));
        call("org.quarn.kovald", "/Org/Quarn/KovalD/Process", "org.quarn.kovald.process",
             "ProcCpuUsage", ids({sleeper}));
        call("org.quarn.kovald", "/Org/Quarn/KovalD/Process", "org.quarn.kovald.process",
             "ProcMemoryUsage", ids({sleeper}));
    }
    benchmark::RunSpecifiedBenchmarks();
    kill(sleeper, SIGKILL);
    kill(mapped_child, SIGKILL);
    close(reader_in);
    waitpid(woken_reader, nullptr, 0);
    kill(echo_pid, SIGTERM);
    waitpid(sleeper, nullptr, 0);
    waitpid(mapped_child, nullptr, 0);
    waitpid(echo_pid, nullptr, 0);
    g_object_unref(conn);
    delete daemon_process;
    delete bus;
    return 0;
}
