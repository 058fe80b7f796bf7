// The real kovald-daemon with its real plug-ins under faults: a stop with a
// full request queue, the bus going away (idle and under load), a second
// daemon on the same bus, and SIGTERM in the middle of a load.
#include <kovald/daemon-rig.h>
#include <kovald/log-lines.h>
#include <kovald/process-call.h>

#include <support/child-process.h>
#include <support/file-text.h>
#include <support/wait.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

using namespace kovald_test;
using namespace std::chrono_literals;

namespace
{

// Under valgrind the same faults are shown with less work: a tenth of the
// ids per request, a quarter of the clients.
bool under_valgrind()
{
    return getenv("KOVALD_VALGRIND") != nullptr;
}

std::chrono::milliseconds scaled(std::chrono::milliseconds base)
{
    return base * time_scale();
}

using test_support::read_file;

// Both plug-ins, the sample configuration, a bus of its own.
RigOptions rig_options()
{
    RigOptions options;
    options.daemon.stage = default_stage();
    options.config = config_file(read_file(PROC_MANAGER_SAMPLE_CONFIG));
    return options;
}

// The largest pid of this machine: ids above it name no process.
int32_t pid_max()
{
    return int32_t(atol(read_file("/proc/sys/kernel/pid_max").c_str()));
}

// The processes the test started, then ids known to name nothing, count in
// all: every id the daemon reads is the test's own.
GVariant *id_list(const std::vector<pid_t> &own, int count)
{
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("ai"));
    const int32_t free_from = pid_max() + 1;
    for (int i = 0; i < count; i++)
        g_variant_builder_add(&b, "i",
                              size_t(i) < own.size() ? int32_t(own[size_t(i)])
                                                     : free_from + int32_t(i - int(own.size())));
    return g_variant_new("(ai)", &b);
}

// One client connection with its own context on its own thread, keeping up
// to `depth` calls in flight (under the bus's 128 per connection) until it
// has made `total` calls or the connection fails. Every call must come
// back once, answered or failed.
class Client
{
  public:
    Client(const PrivateBus &bus, int total, int depth, pid_t live, pid_t ended)
        : total_(total), depth_(depth), live_(live), ended_(ended)
    {
        ctx_ = g_main_context_new();
        g_main_context_push_thread_default(ctx_);
        conn_ = bus.connect();
        g_main_context_pop_thread_default(ctx_);
        thread_ = std::thread([this] { run(); });
    }
    ~Client()
    {
        stop_ = true;
        g_main_context_wakeup(ctx_);
        thread_.join();
        if (conn_)
            g_object_unref(conn_);
        g_main_context_unref(ctx_);
    }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    // True once every call sent has come back and no more will be sent.
    bool settled() const { return done_; }
    int sent() const { return sent_; }
    int answered() const { return answered_; }
    int failed() const { return failed_; }
    int malformed() const { return malformed_; }

  private:
    struct Call {
        Client *self;
        int kind;
    };

    void send_one()
    {
        static const char *methods[] = {"ProcMemoryUsage", "ProcCpuUsage", "GetMemoryList",
                                        "GetCpuList"};
        const int kind = sent_ % 4;
        GVariant *args = nullptr;
        if (kind < 2) {
            GVariantBuilder b;
            g_variant_builder_init(&b, G_VARIANT_TYPE("ai"));
            for (int32_t id : {static_cast<int32_t>(live_), static_cast<int32_t>(ended_), 0, -7})
                g_variant_builder_add(&b, "i", id);
            args = g_variant_new("(ai)", &b);
        }
        sent_++;
        in_flight_++;
        g_dbus_connection_call(conn_, "org.quarn.kovald", "/Org/Quarn/KovalD/Process",
                               "org.quarn.kovald.process", methods[kind], args, nullptr,
                               G_DBUS_CALL_FLAGS_NONE, 120000, nullptr, on_reply,
                               new Call{this, kind});
    }

    static void on_reply(GObject *source, GAsyncResult *result, gpointer data)
    {
        std::unique_ptr<Call> call(static_cast<Call *>(data));
        Client *self = call->self;
        self->in_flight_--;
        g_autoptr(GError) error = nullptr;
        GVariant *reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (reply) {
            static const char *types[] = {"(a(iiiiiii))", "(a(ii))", "(a(su))", "(a(su))"};
            if (!g_variant_is_of_type(reply, G_VARIANT_TYPE(types[call->kind])))
                self->malformed_++;
            else
                self->answered_++;
            g_variant_unref(reply);
        } else {
            self->failed_++;
            // Once the daemon or the bus is gone nothing more is sent.
            self->broken_ = true;
        }
    }

    void run()
    {
        g_main_context_push_thread_default(ctx_);
        while (!conn_ || in_flight_ > 0 || (!stop_ && !broken_ && sent_ < total_)) {
            while (conn_ && !stop_ && !broken_ && sent_ < total_ && in_flight_ < depth_)
                send_one();
            if (!conn_)
                break;
            g_main_context_iteration(ctx_, TRUE);
        }
        g_main_context_pop_thread_default(ctx_);
        done_ = true;
    }

    const int total_, depth_;
    const pid_t live_, ended_;
    GMainContext *ctx_ = nullptr;
    GDBusConnection *conn_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_{false}, done_{false};
    bool broken_ = false;
    int in_flight_ = 0;
    std::atomic<int> sent_{0}, answered_{0}, failed_{0}, malformed_{0};
};

// A pid that certainly names no process: one that has just been reaped.
pid_t ended_pid()
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

using test_support::wait_until;

class Faults : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (!can_use_namespaces())
            GTEST_SKIP() << "needs root for the daemon's mount namespace";
        rig_ = std::make_unique<DaemonRig>(rig_options());
        ASSERT_TRUE(rig_->ready()) << rig_->daemon().log();
    }
    std::unique_ptr<DaemonRig> rig_;
};

// Twenty requests of 100,000 ids (the test's own processes, then free ids)
// take seconds apiece to compute; once the daemon has left the bus nobody
// can receive their replies, so a stop releases them instead of computing
// them, and each pending call once.
TEST_F(Faults, StopReleasesQueuedRequests)
{
    GDBusConnection *conn = rig_->bus().connect();
    ASSERT_TRUE(conn);
    const int request_ids = under_valgrind() ? 10000 : 100000;
    std::vector<std::unique_ptr<test_support::ChildProcess>> children;
    std::vector<pid_t> own;
    for (int i = 0; i < 8; i++) {
        children.push_back(
            std::make_unique<test_support::ChildProcess>(std::vector<std::string>{"sleep", "600"}));
        own.push_back(children.back()->pid());
    }
    // The call being computed when the stop comes may finish: time one.
    const auto one_start = std::chrono::steady_clock::now();
    GVariant *one = g_dbus_connection_call_sync(
        conn, "org.quarn.kovald", "/Org/Quarn/KovalD/Process", "org.quarn.kovald.process",
        "ProcMemoryUsage", id_list(own, request_ids), nullptr, G_DBUS_CALL_FLAGS_NONE, G_MAXINT,
        nullptr, nullptr);
    ASSERT_TRUE(one);
    g_variant_unref(one);
    const auto one_call = std::chrono::steady_clock::now() - one_start;

    int returned = 0;
    for (int i = 0; i < 20; i++)
        g_dbus_connection_call(
            conn, "org.quarn.kovald", "/Org/Quarn/KovalD/Process", "org.quarn.kovald.process",
            "ProcMemoryUsage", id_list(own, request_ids), nullptr, G_DBUS_CALL_FLAGS_NONE, G_MAXINT,
            nullptr,
            [](GObject *source, GAsyncResult *result, gpointer data) {
                GVariant *r =
                    g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
                if (r)
                    g_variant_unref(r);
                ++*static_cast<int *>(data);
            },
            &returned);
    // The daemon dispatches a connection's calls in order: once this one is
    // answered, all twenty have been queued.
    g_autoptr(GError) error = nullptr;
    GVariant *r = g_dbus_connection_call_sync(conn, "org.quarn.kovald", "/Org/Quarn/KovalD/Process",
                                              "org.freedesktop.DBus.Introspectable", "Introspect",
                                              nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                              scaled(60s).count(), nullptr, &error);
    ASSERT_TRUE(r) << error->message;
    g_variant_unref(r);

    const auto start = std::chrono::steady_clock::now();
    const int status = rig_->daemon().stop(static_cast<int>(scaled(60s).count()));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(status, rig_->modules()) << rig_->daemon().log();
    const auto ms = [](auto d) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    };
    // The call being computed may run slower than the one timed, on a
    // machine that runs other tests beside; computing all twenty would take
    // twenty times as long.
    EXPECT_LT(took, 2 * one_call + scaled(2s))
        << "stop took " << ms(took) << " ms, one call " << ms(one_call) << " ms";
    fprintf(stderr, "stop with a full queue: %lld ms; one call of %d ids: %lld ms\n",
            static_cast<long long>(ms(took)), request_ids, static_cast<long long>(ms(one_call)));
    // Each call comes back once: at most one answered, the rest failed as
    // the daemon left.
    EXPECT_TRUE(wait_until(
        [&] {
            g_main_context_iteration(nullptr, FALSE);
            return returned == 20;
        },
        scaled(20s)));
    g_object_unref(conn);
}

TEST_F(Faults, LosingTheBusStopsTheDaemonWithAnError)
{
    kill(rig_->bus().pid(), SIGKILL);
    EXPECT_EQ(rig_->daemon().wait_exit(scaled(10s).count()), 256 - ECONNRESET);
    const std::string log = rig_->daemon().log();
    EXPECT_NE(log.find("Lost the connection to the system bus"), std::string::npos) << log;
    // The normal stop sequence.
    EXPECT_EQ(messages_of(log, "main"), std::vector<std::string>{"Start to terminate daemon"})
        << log;
}

TEST_F(Faults, ASecondDaemonOnTheSameBusEnds)
{
    DaemonOptions options;
    options.stage = default_stage();
    options.config_dir = rig_->config().path();
    Daemon second(&rig_->bus(), options);
    EXPECT_EQ(second.wait_exit(scaled(20s).count()), 256 - EADDRINUSE) << second.log();
    EXPECT_NE(second.log().find("Could not own the bus name org.quarn.kovald"), std::string::npos)
        << second.log();
    EXPECT_EQ(messages_of(second.log(), "main"),
              std::vector<std::string>{"Start to terminate daemon"});
    // The first keeps its name and serves on.
    EXPECT_TRUE(rig_->daemon().wait_for_name(1000));
    GDBusConnection *conn = rig_->bus().connect();
    g_autoptr(GError) error = nullptr;
    GVariant *r = call_process_method(conn, "GetCpuList", nullptr, &error);
    EXPECT_TRUE(r) << error->message;
    if (r)
        g_variant_unref(r);
    g_object_unref(conn);
    EXPECT_EQ(rig_->daemon().stop(), rig_->modules());
}

// Clients keep calling while the fault strikes; the daemon ends as it
// should and every client gets each of its calls back once.
struct LoadCase {
    const char *what;
    bool kill_bus;       // else SIGTERM
    int expected_status; // < 0: the module count
};

void PrintTo(const LoadCase &c, std::ostream *os)
{
    *os << c.what;
}

class FaultsUnderLoad : public Faults, public ::testing::WithParamInterface<LoadCase>
{
};

TEST_P(FaultsUnderLoad, DaemonEndsAndEveryCallComesBack)
{
    const LoadCase &c = GetParam();
    const pid_t ended = ended_pid();
    // Launches keep arriving too, for a process of the test's own.
    pid_t app = fork();
    if (app == 0) {
        pause();
        _exit(0);
    }
    std::atomic<bool> launching{true};
    std::thread launcher([&] {
        GDBusConnection *conn = rig_->bus().connect();
        while (conn && launching && !g_dbus_connection_is_closed(conn)) {
            g_dbus_connection_emit_signal(
                conn, nullptr, "/Org/Quarn/Lumo/AppStatus", "org.quarn.lumo.AppStatus", "AppLaunch",
                g_variant_new("(isss)", app, "e2e.load", "e2e.load", "tpk"), nullptr);
            std::this_thread::sleep_for(2ms);
        }
        if (conn)
            g_object_unref(conn);
    });
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < (under_valgrind() ? 4 : 16); i++)
        clients.push_back(std::make_unique<Client>(rig_->bus(), 100000, 32, getpid(), ended));
    // The load is on before the fault.
    ASSERT_TRUE(wait_until(
        [&] {
            int n = 0;
            for (auto &cl : clients)
                n += cl->answered();
            return n >= 200;
        },
        scaled(30s)));
    EXPECT_TRUE(wait_until(
        [&] {
            return rig_->daemon().log().find("App launched : pid(" + std::to_string(app) + ")") !=
                   std::string::npos;
        },
        scaled(30s)));

    if (c.kill_bus)
        kill(rig_->bus().pid(), SIGKILL);
    else
        kill(rig_->daemon().pid(), SIGTERM);
    const int expected = c.expected_status < 0 ? rig_->modules() : c.expected_status;
    EXPECT_EQ(rig_->daemon().wait_exit(scaled(10s).count()), expected) << rig_->daemon().log();

    EXPECT_TRUE(wait_until(
        [&] {
            for (auto &cl : clients)
                if (!cl->settled())
                    return false;
            return true;
        },
        scaled(30s)))
        << "a call never came back";
    for (auto &cl : clients) {
        EXPECT_EQ(cl->malformed(), 0);
        EXPECT_EQ(cl->answered() + cl->failed(), cl->sent());
    }
    launching = false;
    launcher.join();
    kill(app, SIGKILL);
    waitpid(app, nullptr, 0);
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultsUnderLoad,
                         ::testing::Values(LoadCase{"sigterm", false, -1},
                                           LoadCase{"bus_killed", true, 256 - ECONNRESET}),
                         [](const auto &info) { return std::string(info.param.what); });

} // namespace
