// CPU cost of the sender check per launch-like signal, on a private system
// bus: a fresh sender emits N signals and the process's CPU time until the
// last handler call is measured. A constant cost per signal over N shows
// that nothing in the path grows with the number of signals.
#include <kovald-common.h>
#include <kovald/private-bus.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <ctime>
#include <unistd.h>

namespace
{

int received;

void on_signal(GVariant *)
{
    received++;
}

dbus_signal_entry bench_signals[] = {{"AppLaunch", on_signal, nullptr}};

double process_cpu_seconds()
{
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

kovald_test::PrivateBus *bus;

void root_signals(benchmark::State &state)
{
    if (geteuid() != 0) {
        state.SkipWithError("signals only count from root");
        return;
    }
    const int n = static_cast<int>(state.range(0));
    double total = 0;
    for (auto _ : state) {
        // A new connection each round: one uid lookup per round, as for a
        // launcher that has just connected.
        GDBusConnection *client = bus->connect();
        received = 0;
        const double start = process_cpu_seconds();
        for (int i = 0; i < n; i++)
            g_dbus_connection_emit_signal(
                client, nullptr, "/Org/Quarn/Lumo/AppStatus", "org.quarn.lumo.AppStatus",
                "AppLaunch",
                g_variant_new("(isss)", 4242, "org.example.bench", "org.example.bench", "tpk"),
                nullptr);
        while (received < n)
            g_main_context_iteration(nullptr, TRUE);
        const double spent = process_cpu_seconds() - start;
        state.SetIterationTime(spent);
        total += spent;
        g_object_unref(client);
    }
    state.counters["cpu_us_per_signal"] =
        total * 1e6 / (static_cast<double>(n) * static_cast<double>(state.iterations()));
}

BENCHMARK(root_signals)
    ->Arg(2500)
    ->Arg(5000)
    ->Arg(10000)
    ->Arg(20000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    kovald_test::PrivateBus private_bus;
    bus = &private_bus;
    setenv("DBUS_SYSTEM_BUS_ADDRESS", private_bus.address().c_str(), 1);
    if (dbus_init() < 0 || dbus_register_signals("/Org/Quarn/Lumo/AppStatus",
                                                 "org.quarn.lumo.AppStatus", bench_signals, 1) < 0)
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    dbus_exit();
    benchmark::Shutdown();
    return 0;
}
