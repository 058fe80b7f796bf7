// ProcMemoryUsage of one process with 20,000 mappings against a bare read
// of its smaps, of one with 1,000 against a bare read of its smaps_rollup,
// and GetCpuList with 2,000 extra processes against a bare
// loop of the same system calls (the /proc listing, getpgid and the label
// read per pid). The kernel's work is the floor in both.
#include "mapped-child.h"
#include "proc-usage.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

constexpr int mapping_count = 20000;
constexpr int small_mapping_count = 1000;
constexpr int extra_processes = 2000;

pid_t mapped_child = -1;
pid_t small_mapped_child = -1;
std::vector<pid_t> extra;

void BM_BareSmapsRead(benchmark::State &state)
{
    const std::string path = "/proc/" + std::to_string(mapped_child) + "/smaps";
    size_t bytes = 0;
    for (auto _ : state)
        bytes = bare_read(path);
    state.counters["smaps_bytes"] = double(bytes);
}
BENCHMARK(BM_BareSmapsRead)->Unit(benchmark::kMillisecond)->MinTime(3);

void BM_BareRollupRead(benchmark::State &state)
{
    const std::string path = "/proc/" + std::to_string(mapped_child) + "/smaps_rollup";
    for (auto _ : state)
        benchmark::DoNotOptimize(bare_read(path));
}
BENCHMARK(BM_BareRollupRead)->Unit(benchmark::kMillisecond)->MinTime(3);

GVariant *one_id(pid_t pid)
{
    const gint32 id = pid;
    return g_variant_ref_sink(g_variant_new(
        "(@ai)", g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, &id, 1, sizeof(id))));
}

void BM_ProcMemoryUsage(benchmark::State &state)
{
    GVariant *params = one_id(mapped_child);
    for (auto _ : state) {
        GVariant *reply = g_variant_ref_sink(proc_usage_process_get_memory_usages(params));
        benchmark::DoNotOptimize(reply);
        g_variant_unref(reply);
    }
    g_variant_unref(params);
}
BENCHMARK(BM_ProcMemoryUsage)->Unit(benchmark::kMillisecond)->MinTime(3);

// ProcMemoryUsage of a process of 1,000 mappings, in-process, against a
// bare read of its smaps_rollup, the two interleaved so that both see the
// same machine: the kernel's walk of the mappings is the floor.
void BM_SmallProcessAgainstBareRollup(benchmark::State &state)
{
    using clock_type = std::chrono::steady_clock;
    const std::string rollup = "/proc/" + std::to_string(small_mapped_child) + "/smaps_rollup";
    GVariant *params = one_id(small_mapped_child);
    clock_type::duration bare{}, usage{};
    for (auto _ : state) {
        const auto t0 = clock_type::now();
        benchmark::DoNotOptimize(bare_read(rollup));
        const auto t1 = clock_type::now();
        GVariant *reply = g_variant_ref_sink(proc_usage_process_get_memory_usages(params));
        const auto t2 = clock_type::now();
        benchmark::DoNotOptimize(reply);
        g_variant_unref(reply);
        bare += t1 - t0;
        usage += t2 - t1;
    }
    g_variant_unref(params);
    const double n = double(state.iterations());
    state.counters["bare_rollup_us"] = std::chrono::duration<double, std::micro>(bare).count() / n;
    state.counters["usage_us"] = std::chrono::duration<double, std::micro>(usage).count() / n;
    state.counters["ratio_to_rollup"] = double(usage.count()) / double(bare.count());
}
BENCHMARK(BM_SmallProcessAgainstBareRollup)->Unit(benchmark::kMicrosecond)->MinTime(3);

// 100,000 copies of one live pid: one read, then the copies' figures and
// log lines; and the GDBus serialisation of that reply, which the daemon
// pays on top.
void BM_HundredThousandCopies(benchmark::State &state)
{
    std::vector<gint32> ids(100000, gint32(getppid()));
    GVariant *params = g_variant_ref_sink(g_variant_new(
        "(@ai)", g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, ids.data(), ids.size(), 4)));
    for (auto _ : state) {
        GVariant *reply = g_variant_ref_sink(proc_usage_process_get_memory_usages(params));
        if (state.range(0)) {
            GDBusMessage *m = g_dbus_message_new_method_call(nullptr, "/a", "a.b", "C");
            g_dbus_message_set_serial(m, 1);
            g_dbus_message_set_body(m, reply);
            gsize size = 0;
            guchar *blob = g_dbus_message_to_blob(m, &size, G_DBUS_CAPABILITY_FLAGS_NONE, nullptr);
            benchmark::DoNotOptimize(blob);
            g_free(blob);
            g_object_unref(m);
        }
        g_variant_unref(reply);
    }
    g_variant_unref(params);
}
BENCHMARK(BM_HundredThousandCopies)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_BareProcLoop(benchmark::State &state)
{
    for (auto _ : state) {
        DIR *dir = opendir("/proc");
        int seen = 0;
        while (const dirent *e = readdir(dir)) {
            if (e->d_type != DT_DIR)
                continue;
            const int pid = atoi(e->d_name);
            if (pid <= 0 || getpgid(pid) == 0)
                continue;
            char label[64];
            benchmark::DoNotOptimize(procfs_get_pid_label(pid, sizeof(label), label));
            seen++;
        }
        closedir(dir);
        state.counters["processes"] = seen;
    }
}
BENCHMARK(BM_BareProcLoop)->Unit(benchmark::kMillisecond)->MinTime(3);

void BM_GetCpuList(benchmark::State &state)
{
    for (auto _ : state) {
        GVariant *reply = g_variant_ref_sink(proc_usage_application_get_all_cpu_usages());
        benchmark::DoNotOptimize(reply);
        g_variant_unref(reply);
    }
}
BENCHMARK(BM_GetCpuList)->Unit(benchmark::kMillisecond)->MinTime(3);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    mapped_child = spawn_mapped_child(mapping_count);
    small_mapped_child = spawn_mapped_child(small_mapping_count);
    for (int i = 0; i < extra_processes; i++) {
        const pid_t pid = fork();
        if (pid == 0) {
            for (;;)
                pause();
        }
        if (pid > 0)
            extra.push_back(pid);
    }
    // The plug-in's debug line per call is part of its cost, not of the output.
    const int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, STDERR_FILENO);
    benchmark::RunSpecifiedBenchmarks();
    kill(mapped_child, SIGKILL);
    kill(small_mapped_child, SIGKILL);
    for (pid_t pid : extra)
        kill(pid, SIGKILL);
    while (wait(nullptr) > 0) {
    }
    return 0;
}
