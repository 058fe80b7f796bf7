// Which worker takes a call is decided by what it is expected to cost, not
// by the bytes of its arguments: two callers' calls that are small but
// slow to compute leave a third caller's cheap calls answered meanwhile.
// The calls are made slow by processes of the test's own whose page tables
// are large, so that the kernel takes a while to sum each one's memory map.
#include "id-request.h"
#include "test-support.h"

#include <gtest/gtest.h>
#include <kovald-common.h>
#include <kovald/daemon-rig.h>
#include <kovald/process-call.h>
#include <kovald/test-env.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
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

// As in the stop test: a region of zero pages read-faulted page by page on
// a 64-bit process, mappings on a 32-bit one that has no room for it.
constexpr bool wide = sizeof(void *) >= 8;
constexpr long fault_mib = wide ? 16 * 1024 : 1024;
constexpr long mappings = wide ? 0 : 30000;
constexpr size_t most_processes = wide ? 48 : 96;
// What one slow call is to take, about.
constexpr double call_seconds = 2.0;
// The ids of a call that the queue would count as small by its bytes:
// 767 ids and the call's own part fill KOVALD_QUEUE_FIRST_CALL.
constexpr size_t small_call_ids = (KOVALD_QUEUE_FIRST_CALL - KOVALD_QUEUE_CALL_OVERHEAD) / 4 - 1;

enum class slow_ids {
    // Thread ids of the slow processes, none read before: many ids.
    threads_never_read,
    // The slow processes' own pids, read once before: few ids.
    pids_read_before,
};

struct worker_case {
    const char *name;
    slow_ids ids;
};

struct pending {
    bool done = false;
    bool answered = false;
    double seconds = 0;
    clock_type::time_point start;
};

void call_async(GDBusConnection *conn, const std::vector<int32_t> &list, pending *out)
{
    out->start = clock_type::now();
    g_dbus_connection_call(
        conn, "org.quarn.kovald", "/Org/Quarn/KovalD/Process", "org.quarn.kovald.process",
        "ProcMemoryUsage", ids(list), nullptr, G_DBUS_CALL_FLAGS_NONE, G_MAXINT, nullptr,
        [](GObject *source, GAsyncResult *result, gpointer data) {
            auto *p = static_cast<pending *>(data);
            GVariant *r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
            p->done = true;
            p->answered = r != nullptr;
            p->seconds = seconds_since(p->start);
            if (r)
                g_variant_unref(r);
        },
        out);
}

GDBusConnection *connect_to(const std::string &address)
{
    return g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
}

class SlowSmallCalls : public ::testing::TestWithParam<worker_case>
{
  protected:
    static void SetUpTestSuite()
    {
        if (!kovald_test::can_use_namespaces())
            return;
        // How many processes make a call of call_seconds, from a bare read
        // of one: the daemon's read costs at least that.
        double one;
        {
            const auto probe = start_heavy_process(mappings, 0, fault_mib);
            if (!probe)
                return;
            const auto t0 = clock_type::now();
            read_file("/proc/" + std::to_string(probe->pid()) + "/smaps_rollup");
            one = seconds_since(t0);
        }
        const size_t wanted = std::clamp(size_t(call_seconds / one) + 1, size_t(2), most_processes);
        // Each with as many threads as the small call has room for.
        const long threads = long(small_call_ids / wanted) - 1;
        processes_ = start_heavy_processes(wanted, mappings, threads, fault_mib);
        fprintf(stderr, "%zu processes of %ld threads, a bare read of one %.3f s\n", wanted,
                threads + 1, one);
    }
    static void TearDownTestSuite() { processes_ = {}; }

    void SetUp() override
    {
        if (!kovald_test::can_use_namespaces())
            GTEST_SKIP() << "needs root for the daemon's mount namespace";
        ASSERT_FALSE(processes_.pids.empty()) << "the processes of the test could not be started";
    }

    static inline heavy_processes processes_;
};

TEST_P(SlowSmallCalls, LeaveCheapCallsOfAnotherCallerAnswered)
{
    const std::string plugin = kovald_test::env_path("KOVALD_PROC_USAGE");
    kovald_test::RigOptions options;
    options.daemon.stage.push_back({plugin.substr(plugin.rfind('/') + 1), plugin});
    kovald_test::DaemonRig rig(options);
    ASSERT_TRUE(rig.ready()) << rig.daemon().log();

    std::vector<int32_t> list;
    for (const int32_t pid : processes_.pids) {
        if (GetParam().ids == slow_ids::pids_read_before) {
            list.push_back(pid);
        } else {
            for (int32_t tid : thread_ids(pid))
                list.push_back(tid);
        }
    }
    list.resize(std::min(list.size(), small_call_ids));
    if (GetParam().ids == slow_ids::pids_read_before) {
        g_autoptr(GError) error = nullptr;
        g_autoptr(GVariant) r = kovald_test::call_process_method(
            rig.conn(), "ProcMemoryUsage", ids(list), &error, 60000 * kovald_test::time_scale());
        ASSERT_NE(r, nullptr) << error->message;
    }

    g_autoptr(GDBusConnection) first = connect_to(rig.bus().address());
    g_autoptr(GDBusConnection) second = connect_to(rig.bus().address());
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    pending a, b;
    call_async(first, list, &a);
    call_async(second, list, &b);
    // Both queued, and the first taken, before the cheap calls come: a
    // moment, not grown by an emulator's scale, whose slow calls are only
    // a second or two long and must still be running.
    const auto queued = clock_type::now();
    while (seconds_since(queued) < 0.2 * kovald_test::machine_scale())
        g_main_context_iteration(nullptr, FALSE);
    if (!wide && (a.done || b.done))
        GTEST_SKIP() << "a slow call ended within " << seconds_since(queued)
                     << " s: 32-bit processes make too short a call here to show anything";

    // Cheap calls of a third caller: the applications, and this process.
    const auto cheap_start = clock_type::now();
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) apps = kovald_test::call_process_method(
        rig.conn(), "GetMemoryList", nullptr, &error, 60000 * kovald_test::time_scale());
    ASSERT_NE(apps, nullptr) << error->message;
    g_autoptr(GVariant) own =
        kovald_test::call_process_method(rig.conn(), "ProcMemoryUsage", ids({int32_t(getpid())}),
                                         &error, 60000 * kovald_test::time_scale());
    ASSERT_NE(own, nullptr) << error->message;
    const double cheap = seconds_since(cheap_start);
    const bool slow_done_first = a.done || b.done;

    while ((!a.done || !b.done) && seconds_since(queued) < 120.0 * kovald_test::time_scale())
        g_main_context_iteration(nullptr, TRUE);
    ASSERT_TRUE(a.done && b.done) << "the slow calls were not answered";
    EXPECT_TRUE(a.answered);
    EXPECT_TRUE(b.answered);
    const double slow = std::min(a.seconds, b.seconds);
    fprintf(stderr, "%s: two calls of %zu ids, %.3f and %.3f s; the cheap calls meanwhile %.3f s\n",
            GetParam().name, list.size(), a.seconds, b.seconds, cheap);
    // The cheap calls came while both slow ones were being computed or
    // waiting, and were answered long before either ended.
    ASSERT_GT(slow, 1.0) << "the slow calls were too short to show anything";
    EXPECT_FALSE(slow_done_first);
    EXPECT_LT(cheap, slow / 2);
}

INSTANTIATE_TEST_SUITE_P(
    Ids, SlowSmallCalls,
    ::testing::Values(worker_case{"threads_never_read", slow_ids::threads_never_read},
                      worker_case{"pids_read_before", slow_ids::pids_read_before}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
