// ProcMemoryUsage of one process with 20,000 mappings against a bare read
// of its smaps, and GetCpuList with 2,000 extra processes against a bare
// loop of the same system calls (the /proc listing, getpgid and the label
// read per pid). The kernel's work is the floor in both.
#include "proc-usage.h"

#include <benchmark/benchmark.h>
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
constexpr int extra_processes = 2000;

pid_t mapped_child = -1;
std::vector<pid_t> extra;

// A child with mapping_count one-page mappings; alternating protections
// keep the kernel from merging neighbours.
pid_t spawn_mapped_child()
{
    int ready[2];
    if (pipe(ready) < 0)
        abort();
    const pid_t pid = fork();
    if (pid == 0) {
        const long page = sysconf(_SC_PAGESIZE);
        char *base = static_cast<char *>(mmap(nullptr, size_t(page) * mapping_count, PROT_NONE,
                                              MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (base == MAP_FAILED)
            _exit(1);
        for (int i = 0; i < mapping_count; i++) {
            char *p = base + size_t(page) * i;
            mprotect(p, size_t(page), i % 2 ? PROT_READ : PROT_READ | PROT_WRITE);
            if (i % 2 == 0)
                *p = 1;
        }
        char c = 1;
        if (write(ready[1], &c, 1) != 1)
            _exit(1);
        for (;;)
            pause();
    }
    char c;
    close(ready[1]);
    if (read(ready[0], &c, 1) != 1)
        abort();
    close(ready[0]);
    return pid;
}

void BM_BareSmapsRead(benchmark::State &state)
{
    const std::string path = "/proc/" + std::to_string(mapped_child) + "/smaps";
    std::vector<char> buf(1 << 16);
    size_t bytes = 0;
    for (auto _ : state) {
        const int fd = open(path.c_str(), O_RDONLY);
        ssize_t n;
        bytes = 0;
        while ((n = read(fd, buf.data(), buf.size())) > 0)
            bytes += size_t(n);
        close(fd);
    }
    state.counters["smaps_bytes"] = double(bytes);
}
BENCHMARK(BM_BareSmapsRead)->Unit(benchmark::kMillisecond)->MinTime(3);

void BM_ProcMemoryUsage(benchmark::State &state)
{
    const gint32 id = mapped_child;
    GVariant *params = g_variant_ref_sink(g_variant_new(
        "(@ai)", g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, &id, 1, sizeof(id))));
    for (auto _ : state) {
        GVariant *reply = g_variant_ref_sink(proc_usage_process_get_memory_usages(params));
        benchmark::DoNotOptimize(reply);
        g_variant_unref(reply);
    }
    g_variant_unref(params);
}
BENCHMARK(BM_ProcMemoryUsage)->Unit(benchmark::kMillisecond)->MinTime(3);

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
    mapped_child = spawn_mapped_child();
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
    for (pid_t pid : extra)
        kill(pid, SIGKILL);
    while (wait(nullptr) > 0) {
    }
    return 0;
}
