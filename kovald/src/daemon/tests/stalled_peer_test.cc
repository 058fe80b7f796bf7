// The real daemon against peers that stop reading their sockets: a bus
// that no longer reads the daemon (a forwarder between them stops
// reading), and a caller that no longer reads its replies. Neither may
// wedge a worker or the stop.
#include <kovald/daemon.h>
#include <kovald/log-lines.h>
#include <kovald/stalling-proxy.h>

#include <support/file-text.h>
#include <support/temp-dir.h>
#include <support/wait.h>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>
#include <unistd.h>
#include <vector>

using namespace kovald_test;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
using test_support::wait_until;

namespace
{

// Large calls (from 8192 ids) get their memory back after the reply; this
// many rows (900 KiB) are far more than a socket's buffer holds.
constexpr int large_ids = 32768;
constexpr auto reply_timeout = 5s;
constexpr auto stop_bound = 1s;

std::chrono::milliseconds scaled(std::chrono::milliseconds d)
{
    return d * time_scale();
}

// The test's own pid, named COUNT times: read once, a row for each.
GVariant *own_ids(int count)
{
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("ai"));
    for (int i = 0; i < count; i++)
        g_variant_builder_add(&b, "i", int32_t(getpid()));
    return g_variant_new("(ai)", &b);
}

// One call in flight on the test's main context, and how it came back.
struct Pending {
    bool done = false;
    GVariant *reply = nullptr;
    GError *error = nullptr;
    ~Pending()
    {
        if (reply)
            g_variant_unref(reply);
        if (error)
            g_error_free(error);
    }
    // Rows of the reply, -1 when it failed.
    long rows() const
    {
        if (!reply)
            return -1;
        g_autoptr(GVariant) array = g_variant_get_child_value(reply, 0);
        return long(g_variant_n_children(array));
    }
};

void call(GDBusConnection *conn, const char *method, GVariant *args, Pending *p)
{
    g_dbus_connection_call(
        conn, "org.quarn.kovald", "/Org/Quarn/KovalD/Process", "org.quarn.kovald.process", method,
        args, nullptr, G_DBUS_CALL_FLAGS_NONE, G_MAXINT, nullptr,
        [](GObject *source, GAsyncResult *result, gpointer data) {
            auto *p = static_cast<Pending *>(data);
            p->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &p->error);
            p->done = true;
        },
        p);
}

bool iterate_until(const std::function<bool()> &done, std::chrono::milliseconds timeout)
{
    return wait_until(
        [&] {
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            return done();
        },
        timeout, 5ms);
}

size_t count_in(const std::string &log, const std::string &text)
{
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
        n++;
    return n;
}

class StalledPeer : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (!can_use_namespaces())
            GTEST_SKIP() << "needs root for the daemon's mount namespace";
        bus_ = std::make_unique<PrivateBus>();
        conn_ = bus_->connect();
        ASSERT_NE(conn_, nullptr);
    }
    void TearDown() override
    {
        if (conn_)
            g_object_unref(conn_);
    }

    // The daemon with both plug-ins, on the bus or on the address given.
    void start_daemon(const std::string &address = "")
    {
        DaemonOptions o;
        o.stage = default_stage();
        o.bus_address_override = address;
        o.config_dir = config_.path();
        config_.write("proc-manager.conf", test_support::read_file(PROC_MANAGER_SAMPLE_CONFIG));
        daemon_ = std::make_unique<Daemon>(bus_.get(), o);
        ASSERT_TRUE(daemon_->wait_for_name()) << daemon_->log();
    }

    // SIGTERM; the exit status, and the time it took.
    int stop(std::chrono::milliseconds *took)
    {
        const auto start = clock_type::now();
        kill(daemon_->pid(), SIGTERM);
        const int status = daemon_->wait_exit(static_cast<int>(scaled(20s).count()));
        *took = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - start);
        return status;
    }

    test_support::TempDir config_{"kovald-config"};
    std::unique_ptr<PrivateBus> bus_;
    GDBusConnection *conn_ = nullptr;
    std::unique_ptr<Daemon> daemon_;
};

const char *const not_written = "was not written within";

// The bus stops reading the daemon: each large reply costs its worker the
// reply timeout, and the worker goes on to the next call; once the bus
// reads again every reply arrives whole, or SIGTERM ends the daemon within
// a second though the bus still reads nothing.
struct StallCase {
    const char *name;
    bool resume; // else SIGTERM while the bus still does not read
};

// GoogleTest would print the bytes of the record, padding and all, which
// valgrind rightly calls uninitialised.
void PrintTo(const StallCase &c, std::ostream *os)
{
    *os << c.name;
}

class StalledBus : public StalledPeer, public ::testing::WithParamInterface<StallCase>
{
};

TEST_P(StalledBus, TheWorkerGoesOnAndTheStopIsNotHeld)
{
    StallingProxy proxy(bus_->address());
    start_daemon(proxy.address());
    GDBusConnection *other = bus_->connect();
    ASSERT_NE(other, nullptr);
    // The daemon asks the bus who each caller is before it queues the
    // caller's calls: asked while the bus still reads, so that the calls
    // below reach a worker though it then reads nothing.
    for (GDBusConnection *c : {conn_, other}) {
        Pending known;
        call(c, "ProcCpuUsage", own_ids(1), &known);
        ASSERT_TRUE(iterate_until([&] { return known.done; }, scaled(30s)));
        ASSERT_EQ(known.rows(), 1) << (known.error ? known.error->message : "");
    }

    proxy.stall_peers(true);
    Pending first, second, small;
    call(conn_, "ProcMemoryUsage", own_ids(large_ids), &first);
    const auto sent = clock_type::now();
    ASSERT_TRUE(wait_until([&] { return count_in(daemon_->log(), not_written) == 1; }, scaled(30s)))
        << daemon_->log();
    // The worker waited for the reply, but no longer than its timeout.
    EXPECT_GE(clock_type::now() - sent, reply_timeout);
    // ...and serves the next large call.
    call(other, "ProcMemoryUsage", own_ids(large_ids), &second);
    call(other, "GetMemoryList", nullptr, &small);
    EXPECT_TRUE(wait_until([&] { return count_in(daemon_->log(), not_written) == 2; }, scaled(30s)))
        << daemon_->log();
    // Nothing has come back while the bus does not read.
    iterate_until([] { return false; }, 100ms);
    EXPECT_FALSE(first.done || second.done || small.done);

    if (GetParam().resume) {
        proxy.stall_peers(false);
        ASSERT_TRUE(
            iterate_until([&] { return first.done && second.done && small.done; }, scaled(30s)));
        EXPECT_EQ(first.rows(), large_ids) << (first.error ? first.error->message : "");
        EXPECT_EQ(second.rows(), large_ids) << (second.error ? second.error->message : "");
        EXPECT_GE(small.rows(), 0) << (small.error ? small.error->message : "");
        std::chrono::milliseconds took;
        EXPECT_EQ(stop(&took), 2) << daemon_->log();
    } else {
        std::chrono::milliseconds took;
        EXPECT_EQ(stop(&took), 2) << daemon_->log();
        fprintf(stderr, "SIGTERM with the bus not reading: exit after %lld ms\n",
                static_cast<long long>(took.count()));
        EXPECT_LE(took, scaled(stop_bound)) << daemon_->log();
        EXPECT_NE(daemon_->log().find("The bus did not take the last messages"), std::string::npos)
            << daemon_->log();
        // The daemon gone, the bus answers each call for it.
        EXPECT_TRUE(
            iterate_until([&] { return first.done && second.done && small.done; }, scaled(30s)));
    }
    g_object_unref(other);
}

INSTANTIATE_TEST_SUITE_P(StalledPeer, StalledBus,
                         ::testing::Values(StallCase{"bus_reads_again", true},
                                           StallCase{"sigterm_while_stalled", false}),
                         [](const auto &info) { return std::string(info.param.name); });

// A caller that stops reading its socket: the bus holds its replies, and
// every other caller is answered, large calls too; once it reads again it
// gets every reply whole.
TEST_F(StalledPeer, ACallerThatStopsReadingHoldsUpNoOne)
{
    start_daemon();
    StallingProxy proxy(bus_->address());
    g_autoptr(GError) error = nullptr;
    GDBusConnection *stuck = g_dbus_connection_new_for_address_sync(
        proxy.address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    ASSERT_NE(stuck, nullptr) << error->message;
    proxy.stall_bus(true);
    const long long read_before = proxy.from_bus();
    // 28 MiB of replies that it never reads.
    std::vector<std::unique_ptr<Pending>> stuck_calls;
    for (int i = 0; i < 8; i++) {
        stuck_calls.push_back(std::make_unique<Pending>());
        call(stuck, "ProcMemoryUsage", own_ids(large_ids), stuck_calls.back().get());
    }

    Pending small, cpu, large;
    call(conn_, "GetMemoryList", nullptr, &small);
    call(conn_, "ProcCpuUsage", own_ids(4), &cpu);
    call(conn_, "ProcMemoryUsage", own_ids(large_ids), &large);
    ASSERT_TRUE(iterate_until([&] { return small.done && cpu.done && large.done; }, scaled(60s)))
        << daemon_->log();
    EXPECT_GE(small.rows(), 0) << (small.error ? small.error->message : "");
    EXPECT_EQ(cpu.rows(), 4) << (cpu.error ? cpu.error->message : "");
    EXPECT_EQ(large.rows(), large_ids) << (large.error ? large.error->message : "");
    EXPECT_EQ(proxy.from_bus(), read_before) << "the stalled caller read something";

    // Reading again, it gets every reply the bus held for it.
    proxy.stall_bus(false);
    EXPECT_TRUE(iterate_until(
        [&] {
            for (const auto &p : stuck_calls)
                if (!p->done)
                    return false;
            return true;
        },
        scaled(30s)));
    for (const auto &p : stuck_calls)
        EXPECT_EQ(p->rows(), large_ids) << (p->error ? p->error->message : "not answered");
    std::chrono::milliseconds took;
    EXPECT_EQ(stop(&took), 2) << daemon_->log();
    EXPECT_LE(took, scaled(stop_bound));
    g_object_unref(stuck);
}

} // namespace
