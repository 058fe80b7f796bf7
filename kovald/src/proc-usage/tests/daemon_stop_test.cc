// A stop in the middle of a long call: SIGTERM, or the bus going away, ends
// the real daemon within a second, whatever it is computing. The call is
// made long by processes of the test's own whose page tables are large, so
// that the kernel takes a while to sum each one's memory map.
#include "id-request.h"
#include "test-support.h"

#include <gtest/gtest.h>
#include <kovald/daemon-rig.h>
#include <kovald/process-call.h>
#include <kovald/test-env.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace
{

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start)
{
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// Each process read-faults this much of a region that holds no memory of
// its own (the zero page), a page table entry per page: 32 MiB of page
// tables each. A 32-bit process has no room for that: a gibibyte there,
// and its cost made up in mappings, which the kernel's report walks too.
constexpr bool wide = sizeof(void *) >= 8;
constexpr long fault_mib = wide ? 16 * 1024 : 1024;
constexpr long mappings = wide ? 0 : 30000;
constexpr size_t most_processes = wide ? 48 : 96;
// What one call over all of them is to take, and the stop's bound.
constexpr double call_seconds = 3.5;
constexpr double stop_seconds = 1.0;

enum class how_stopped { sigterm, bus_lost };

struct stop_case {
    const char *name;
    how_stopped how;
};

class StopDuringACall : public ::testing::TestWithParam<stop_case>
{
  protected:
    static void SetUpTestSuite()
    {
        if (!kovald_test::can_use_namespaces())
            return;
        // How many such processes make a call of call_seconds, from a bare
        // read of one: the daemon's read costs at least that.
        families_.push_back(start_heavy_processes(1, mappings, 0, fault_mib));
        if (families_.back().pids.empty())
            return;
        const std::string rollup =
            "/proc/" + std::to_string(families_.back().pids[0]) + "/smaps_rollup";
        const auto t0 = clock_type::now();
        read_file(rollup);
        const double one = seconds_since(t0);
        const size_t wanted = std::clamp(size_t(call_seconds / one) + 1, size_t(2), most_processes);
        families_.push_back(start_heavy_processes(wanted - 1, mappings, 0, fault_mib));
        fprintf(stderr, "%zu processes, a bare read of one %.3f s\n", wanted, one);
    }
    static void TearDownTestSuite() { families_.clear(); }

    void SetUp() override
    {
        if (!kovald_test::can_use_namespaces())
            GTEST_SKIP() << "needs root for the daemon's mount namespace";
        for (const auto &f : families_)
            ASSERT_FALSE(f.pids.empty()) << "processes of the test could not be started";
    }

    static std::vector<int32_t> all_pids()
    {
        std::vector<int32_t> all;
        for (const auto &f : families_)
            all.insert(all.end(), f.pids.begin(), f.pids.end());
        return all;
    }

    static inline std::vector<heavy_processes> families_;
};

TEST_P(StopDuringACall, EndsTheDaemonWithinASecond)
{
    const std::string plugin = kovald_test::env_path("KOVALD_PROC_USAGE");
    kovald_test::RigOptions options;
    options.daemon.stage.push_back({plugin.substr(plugin.rfind('/') + 1), plugin});
    kovald_test::DaemonRig rig(options);
    ASSERT_TRUE(rig.ready()) << rig.daemon().log();

    // The whole call through the daemon, timed to the end: one process's
    // call times their number misjudges it where a call's own cost is
    // large beside a read (an emulator), and a bare read timed while the
    // machine is busy misjudges it too, so a call found short grows the set
    // and is timed again.
    std::vector<int32_t> all;
    double whole = 0;
    for (int round = 0; round < 3; ++round) {
        all = all_pids();
        g_autoptr(GError) error = nullptr;
        const auto t0 = clock_type::now();
        g_autoptr(GVariant) timed = kovald_test::call_process_method(
            rig.conn(), "ProcMemoryUsage", ids(all), &error, 60000 * kovald_test::time_scale());
        ASSERT_NE(timed, nullptr) << error->message;
        whole = seconds_since(t0);
        const size_t wanted =
            std::min(size_t(double(all.size()) * call_seconds / whole) + 1, most_processes);
        if (whole >= 0.75 * call_seconds || wanted <= all.size())
            break;
        families_.push_back(start_heavy_processes(wanted - all.size(), mappings, 0, fault_mib));
        ASSERT_FALSE(families_.back().pids.empty())
            << "more processes of the test could not be started";
    }
    const double one = whole / double(all.size());
    // Two thirds of it are left when the stop comes: more than the bound.
    // A 32-bit process holds too little to make such a call of the
    // processes a machine can hold under an emulator: shown where it fits.
    if (!wide && whole <= 2 * stop_seconds)
        GTEST_SKIP() << "a call over " << all.size() << " processes takes " << whole
                     << " s here, too short to stop in its middle";
    ASSERT_GT(whole, 2 * stop_seconds) << "the call would be too short to stop in its middle";

    struct outcome {
        bool done = false;
        bool answered = false;
    } got;
    const auto call_start = clock_type::now();
    g_dbus_connection_call(
        rig.conn(), "org.quarn.kovald", "/Org/Quarn/KovalD/Process", "org.quarn.kovald.process",
        "ProcMemoryUsage", ids(all), nullptr, G_DBUS_CALL_FLAGS_NONE, G_MAXINT, nullptr,
        [](GObject *source, GAsyncResult *result, gpointer data) {
            auto *out = static_cast<outcome *>(data);
            GVariant *r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
            out->done = true;
            out->answered = r != nullptr;
            if (r)
                g_variant_unref(r);
        },
        &got);
    // In the middle of the call.
    while (seconds_since(call_start) < whole / 3)
        g_main_context_iteration(nullptr, FALSE);
    ASSERT_FALSE(got.done) << "answered before the stop";

    const int bound_ms = int(stop_seconds * 1000) * kovald_test::time_scale();
    const auto stop_start = clock_type::now();
    int status;
    int expected;
    if (GetParam().how == how_stopped::sigterm) {
        status = rig.daemon().stop(bound_ms + 5000);
        expected = rig.modules();
    } else {
        kill(rig.bus().pid(), SIGKILL);
        status = rig.daemon().wait_exit(bound_ms + 5000);
        expected = 256 - ECONNRESET;
    }
    const double took = seconds_since(stop_start);
    fprintf(stderr,
            "%s: one process %.3f s, the call of %zu would take %.1f s; stopped in %.3f s\n",
            GetParam().name, one, all.size(), whole, took);
    EXPECT_EQ(status, expected) << rig.daemon().log();
    EXPECT_LE(took, bound_ms / 1000.0) << rig.daemon().log();
    // The call comes back once, failed, never answered half-filled.
    while (!got.done && seconds_since(stop_start) < 10.0 * kovald_test::time_scale())
        g_main_context_iteration(nullptr, FALSE);
    EXPECT_TRUE(got.done);
    EXPECT_FALSE(got.answered);
}

INSTANTIATE_TEST_SUITE_P(Stops, StopDuringACall,
                         ::testing::Values(stop_case{"sigterm", how_stopped::sigterm},
                                           stop_case{"bus_lost", how_stopped::bus_lost}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
