// The watchdog through the real daemon: WATCHDOG=1 datagrams reach a
// notify socket of the test's own while the daemon is idle, stop while its
// main loop is held, and stop once a worker has been stuck past the call
// deadline (30 s) though the loop still turns.
#include <kovald/daemon.h>
#include <kovald/log-lines.h>
#include <support/temp-dir.h>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using namespace kovald_test;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

namespace
{

constexpr auto stuck_after = 30s;
// The interval asked for: a ping every 200 ms.
constexpr auto watchdog_interval = 400ms;

// The service manager's end of NOTIFY_SOCKET.
class NotifySocket
{
  public:
    NotifySocket()
    {
        path_ = dir_ / "notify";
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) < 0)
            ADD_FAILURE() << "notify socket: " << strerror(errno);
    }
    ~NotifySocket()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    const std::string &path() const { return path_; }

    // The next datagram within the timeout, or "" when none came.
    std::string next(std::chrono::milliseconds timeout)
    {
        pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0)
            return "";
        char buf[256];
        const ssize_t n = recv(fd_, buf, sizeof(buf), 0);
        return n > 0 ? std::string(buf, size_t(n)) : "";
    }
    // How many pings come within the span.
    int pings_for(std::chrono::milliseconds span)
    {
        int n = 0;
        const auto end = clock_type::now() + span;
        while (clock_type::now() < end) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - clock_type::now());
            const std::string m = next(std::max(left, 1ms));
            if (m == "WATCHDOG=1")
                n++;
            else if (!m.empty())
                ADD_FAILURE() << "unexpected notification: " << m;
        }
        return n;
    }
    void drain()
    {
        while (!next(0ms).empty()) {
        }
    }

  private:
    test_support::TempDir dir_{"kovald-notify"};
    std::string path_;
    int fd_ = -1;
};

std::chrono::milliseconds scaled(std::chrono::milliseconds d)
{
    return d * time_scale();
}

class Watchdog : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (!can_use_namespaces())
            GTEST_SKIP() << "needs root for a mount namespace";
        bus_ = std::make_unique<PrivateBus>();
        const std::string plugin = env_path("KOVALD_TEST_PLUGIN_A");
        DaemonOptions o;
        o.stage = {{plugin.substr(plugin.rfind('/') + 1), plugin}};
        o.env = {"NOTIFY_SOCKET=" + notify_.path(),
                 "WATCHDOG_USEC=" +
                     std::to_string(std::chrono::microseconds(watchdog_interval).count())};
        daemon_ = std::make_unique<Daemon>(bus_.get(), o);
        ASSERT_TRUE(daemon_->wait_for_name()) << daemon_->log();
    }

    NotifySocket notify_;
    std::unique_ptr<PrivateBus> bus_;
    std::unique_ptr<Daemon> daemon_;
};

TEST_F(Watchdog, NotifiedWhileTheLoopTurnsAndNoWorkerIsStuck)
{
    // Idle: about five pings a second.
    EXPECT_GE(notify_.pings_for(scaled(2s)), 5) << daemon_->log();

    // The main loop held: nothing; let go: the pings come back.
    ASSERT_EQ(kill(daemon_->pid(), SIGSTOP), 0);
    notify_.drain();
    EXPECT_EQ(notify_.pings_for(1s), 0);
    ASSERT_EQ(kill(daemon_->pid(), SIGCONT), 0);
    EXPECT_GE(notify_.pings_for(scaled(2s)), 3);

    // A worker that never comes back, while the loop still turns.
    GDBusConnection *conn = bus_->connect();
    ASSERT_NE(conn, nullptr);
    ASSERT_TRUE(g_dbus_connection_emit_signal(conn, nullptr, "/Org/Quarn/KovalD/Test",
                                              "org.quarn.kovald.test", "Hang",
                                              g_variant_new("(s)", "test-a"), nullptr));
    ASSERT_TRUE(daemon_->wait_for_log("test-plugin hang test-a", scaled(10s).count()))
        << daemon_->log();
    const auto hung = clock_type::now();
    // A worker busy for less than a call may take is no fault.
    EXPECT_GE(notify_.pings_for(2s), 5);
    // The last ping comes before the deadline passes, or at most one
    // interval after it; then silence.
    auto last = hung;
    while (clock_type::now() - hung < stuck_after + scaled(5s)) {
        if (notify_.next(1s) == "WATCHDOG=1")
            last = clock_type::now();
        else if (clock_type::now() - last > 3s)
            break;
    }
    const double last_s = std::chrono::duration<double>(last - hung).count();
    fprintf(stderr, "last ping %.2f s after the worker hung\n", last_s);
    EXPECT_GE(last - hung, stuck_after - watchdog_interval);
    EXPECT_LE(last - hung, stuck_after + watchdog_interval + scaled(1s));
    EXPECT_EQ(notify_.pings_for(2s), 0);
    EXPECT_TRUE(daemon_->wait_for_log("the watchdog is no longer notified", 1000))
        << daemon_->log();

    // The loop still answers: it is the worker that stopped the pings.
    g_autoptr(GError) error = nullptr;
    GVariant *r = g_dbus_connection_call_sync(
        conn, "org.quarn.kovald", "/", "org.freedesktop.DBus.Introspectable", "Introspect", nullptr,
        nullptr, G_DBUS_CALL_FLAGS_NONE, static_cast<int>(scaled(10s).count()), nullptr, &error);
    EXPECT_TRUE(r) << (error ? error->message : "");
    if (r)
        g_variant_unref(r);
    g_object_unref(conn);
    // Nothing ends a worker that never returns but the process's end: the
    // service manager's, after the watchdog's silence.
    kill(daemon_->pid(), SIGKILL);
    daemon_->wait_exit(static_cast<int>(scaled(10s).count()));
}

} // namespace
