// The real daemon, with both plug-ins, under what a device sees: labelled
// application processes, processes that end while they are read, and many
// clients at once while launch signals arrive.
#include "test-support.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <kovald/daemon-suite.h>
#include <kovald/label.h>
#include <kovald/process-call.h>
#include <mutex>
#include <set>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{

constexpr char app_prefix[] = "User::Pkg::";

class DaemonUnderLoad : public kovald_test::DaemonSuite<DaemonUnderLoad>
{
  public:
    static kovald_test::RigOptions rig_options()
    {
        kovald_test::RigOptions options;
        options.daemon.stage = kovald_test::default_stage();
        options.config = kovald_test::config_file(
            "[proc-manager.oom_score_predefined_app]\norg.example.fixed=300\n");
        return options;
    }

  protected:
    // The daemon's real label reader sees it.
    static bool label(pid_t pid, const std::string &text)
    {
        return kovald_test::bind_label(daemon(), pid, text, labels_);
    }

    // The daemon's Private_Dirty. Under qemu-user (the armhf run) the
    // process is the emulator: only the emulated 32-bit address space, the
    // lowest 4 GiB, is the daemon's own; the emulator's translation cache and
    // heap above it grow with the code it has run.
    static long private_dirty_kb()
    {
        const std::string dir = "/proc/" + std::to_string(daemon().pid());
        char exe[PATH_MAX] = {};
        const bool emulated = readlink((dir + "/exe").c_str(), exe, sizeof(exe) - 1) > 0 &&
                              strstr(exe, "qemu-") != nullptr;
        std::ifstream in(dir + (emulated ? "/smaps" : "/smaps_rollup"));
        long total = 0;
        bool counted = true;
        for (std::string line; std::getline(in, line);) {
            unsigned long long start = 0, end = 0;
            if (sscanf(line.c_str(), "%llx-%llx ", &start, &end) == 2)
                counted = !emulated || end <= (1ull << 32);
            else if (counted && line.rfind("Private_Dirty:", 0) == 0)
                total += atol(line.c_str() + 14);
        }
        return total;
    }

    static bool daemon_has_sanitizer()
    {
        const std::string maps = read_file("/proc/" + std::to_string(daemon().pid()) + "/maps");
        return maps.find("libasan") != std::string::npos ||
               maps.find("libtsan") != std::string::npos;
    }

    static test_support::TempDir labels_;
};

test_support::TempDir DaemonUnderLoad::labels_;

using list_entry = std::pair<std::string, uint32_t>;

std::vector<list_entry> list(GDBusConnection *conn, const char *method)
{
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) r = kovald_test::call_process_method(conn, method, nullptr, &error);
    std::vector<list_entry> out;
    if (!r) {
        ADD_FAILURE() << method << ": " << error->message;
        return out;
    }
    EXPECT_STREQ(g_variant_get_type_string(r), "(a(su))");
    g_autoptr(GVariantIter) it = nullptr;
    g_variant_get(r, "(a(su))", &it);
    const char *name;
    guint32 figure;
    while (g_variant_iter_next(it, "(&su)", &name, &figure))
        out.emplace_back(name, figure);
    return out;
}

uint32_t memory_figure(pid_t pid)
{
    unsigned long size = 0, resident = 0, shared = 0;
    std::ifstream in("/proc/" + std::to_string(pid) + "/statm");
    in >> size >> resident >> shared;
    return uint32_t(resident - shared) * 4u;
}

uint32_t uptime_seconds()
{
    std::ifstream in("/proc/uptime");
    double up = 0;
    in >> up;
    return uint32_t(up);
}

// The CPU figure as the daemon computes it, from the process's stat.
uint32_t cpu_figure(pid_t pid)
{
    kernel_stat st;
    if (!read_kernel_stat(pid, &st))
        return 0;
    const uint64_t hz = uint64_t(sysconf(_SC_CLK_TCK));
    const uint32_t start = uint32_t(st.starttime / hz);
    const uint32_t ticks = uint32_t(st.utime + st.stime + st.cutime + st.cstime);
    return ticks / (uptime_seconds() - start);
}

TEST_F(DaemonUnderLoad, LabelledProcessesAreListedByBothMethods)
{
    // A busy start gives the CPU figure something to count.
    const std::vector<std::string> busy = {
        "sh", "-c", "i=0; while [ $i -lt 20000 ]; do i=$((i+1)); done; exec sleep 600"};
    std::vector<Child> children;
    for (int i = 0; i < 4; i++)
        children.push_back(Child::exec(busy));
    for (const Child &c : children)
        ASSERT_TRUE(wait_sleeping(c.pid(), "sleep"));
    // Two processes of one application, one with an empty name, one more.
    const std::vector<std::string> names = {"org.example.one", "org.example.one", "",
                                            "org.example.two"};
    for (size_t i = 0; i < children.size(); i++)
        ASSERT_TRUE(label(children[i].pid(), app_prefix + names[i]))
            << "cannot bind a label in the daemon's namespace";
    // A label of another kind is not an application.
    Child other = Child::exec({"sleep", "600"});
    ASSERT_TRUE(wait_sleeping(other.pid(), "sleep"));
    ASSERT_TRUE(label(other.pid(), "User"));

    // Newest pid first: the reverse of the order /proc lists them in.
    std::vector<size_t> order = {0, 1, 2, 3};
    std::sort(order.begin(), order.end(),
              [&](size_t a, size_t b) { return children[a].pid() > children[b].pid(); });

    // A figure may move while the call runs (memory reclaimed or mapped
    // again, a second passing): take a reply that readings before and after
    // it agree on, with those readings.
    auto list_between_readings = [&](const char *method, auto figure) {
        std::vector<list_entry> got, before, after;
        for (int attempt = 0; attempt < 10; attempt++) {
            before.clear();
            after.clear();
            for (size_t i : order)
                before.emplace_back(names[i], figure(children[i].pid()));
            got = list(conn(), method);
            for (size_t i : order)
                after.emplace_back(names[i], figure(children[i].pid()));
            if (before == after)
                break;
        }
        return std::make_pair(got, before);
    };
    const auto [listed, want] = list_between_readings("GetMemoryList", memory_figure);
    EXPECT_EQ(listed, want);

    // Started in an earlier second than now, so that none is left out.
    for (const Child &c : children) {
        kernel_stat st;
        ASSERT_TRUE(read_kernel_stat(c.pid(), &st));
        const uint32_t start = uint32_t(st.starttime / uint64_t(sysconf(_SC_CLK_TCK)));
        while (uptime_seconds() <= start)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const auto [got, before] = list_between_readings("GetCpuList", cpu_figure);
    EXPECT_EQ(got, before);
    bool counted = false;
    for (const auto &e : got)
        counted = counted || e.second > 0;
    EXPECT_TRUE(counted) << "the busy start should show in some figure";
}

// Request ids: live pids, a pid above the largest pid (never a process),
// 0 and negative ids.
struct id_set {
    std::vector<int32_t> ids;
    std::vector<bool> live;
};

struct pending_call {
    int method;
    id_set request;
    int answers = 0;
    bool well_formed = false;
    std::string problem;
};

const char *const method_names[] = {"ProcMemoryUsage", "ProcCpuUsage", "GetMemoryList",
                                    "GetCpuList"};

void check_reply(pending_call *call, GVariant *reply)
{
    const char *types[] = {"(a(iiiiiii))", "(a(ii))", "(a(su))", "(a(su))"};
    if (strcmp(g_variant_get_type_string(reply), types[call->method]) != 0) {
        call->problem = std::string("reply type ") + g_variant_get_type_string(reply);
        return;
    }
    if (call->method >= 2) {
        call->well_formed = true;
        return;
    }
    g_autoptr(GVariant) array = g_variant_get_child_value(reply, 0);
    const size_t width = call->method == 0 ? 7 : 2;
    gsize n = 0;
    const auto *v =
        static_cast<const int32_t *>(g_variant_get_fixed_array(array, &n, width * sizeof(int32_t)));
    if (n != call->request.ids.size()) {
        call->problem = "element count " + std::to_string(n);
        return;
    }
    for (size_t i = 0; i < n; i++) {
        const int32_t *row = v + i * width;
        const int32_t id = call->request.ids[i];
        // A live process may still end at any moment; an id that names no
        // process is -1 throughout.
        if (!call->request.live[i]) {
            for (size_t k = 0; k < width; k++)
                if (row[k] != -1) {
                    call->problem = "figures for id " + std::to_string(id);
                    return;
                }
        }
    }
    call->well_formed = true;
}

void call_answered(GObject *source, GAsyncResult *res, gpointer data)
{
    auto *call = static_cast<pending_call *>(data);
    g_autoptr(GError) error = nullptr;
    GVariant *reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
    call->answers++;
    if (reply) {
        check_reply(call, reply);
        g_variant_unref(reply);
    } else {
        call->problem = error->message;
    }
}

// Clients that keep at most `window` calls each in flight, well under the
// bus's 128 pending replies per connection, until each has made `calls`.
class Clients
{
  public:
    Clients(const kovald_test::PrivateBus &bus, int count, int window)
        : window_(window), conns_(count), next_(count, 0)
    {
        for (auto &c : conns_)
            c = bus.connect();
    }
    ~Clients()
    {
        for (auto *c : conns_)
            if (c)
                g_object_unref(c);
    }

    // Makes the calls (make_request picks method and ids for call k of
    // client c), iterating the main context meanwhile; tick runs between
    // iterations. False when some call was not answered within the time.
    bool run(int calls, const std::function<pending_call(int, int)> &make_request,
             const std::function<void()> &tick, int timeout_s)
    {
        calls_.clear();
        calls_.resize(conns_.size());
        for (auto &per : calls_)
            per.reserve(size_t(calls));
        std::fill(next_.begin(), next_.end(), 0);
        const gint64 end = g_get_monotonic_time() + gint64(timeout_s) * G_USEC_PER_SEC;
        for (;;) {
            bool all_done = true;
            for (size_t c = 0; c < conns_.size(); c++) {
                int in_flight = 0;
                for (const auto &p : calls_[c])
                    in_flight += p.answers == 0;
                while (next_[c] < calls && in_flight < window_) {
                    calls_[c].push_back(make_request(int(c), next_[c]++));
                    pending_call &p = calls_[c].back();
                    GVariant *args = nullptr;
                    if (p.method < 2)
                        args = g_variant_new(
                            "(@ai)",
                            g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, p.request.ids.data(),
                                                      p.request.ids.size(), sizeof(int32_t)));
                    g_dbus_connection_call(
                        conns_[c], "org.quarn.kovald", "/Org/Quarn/KovalD/Process",
                        "org.quarn.kovald.process", method_names[p.method], args, nullptr,
                        G_DBUS_CALL_FLAGS_NONE, 300000, nullptr, call_answered, &p);
                    in_flight++;
                }
                all_done = all_done && next_[c] == calls && in_flight == 0;
            }
            if (all_done)
                return true;
            if (g_get_monotonic_time() > end)
                return false;
            g_main_context_iteration(nullptr, TRUE);
            if (tick)
                tick();
        }
    }

    // Every call answered exactly once with a well-formed reply.
    void expect_all_answered() const
    {
        int answered = 0;
        for (size_t c = 0; c < calls_.size(); c++) {
            for (size_t k = 0; k < calls_[c].size(); k++) {
                const pending_call &p = calls_[c][k];
                EXPECT_EQ(p.answers, 1) << "client " << c << " call " << k;
                EXPECT_TRUE(p.well_formed) << "client " << c << " call " << k << " ("
                                           << method_names[p.method] << "): " << p.problem;
                answered += p.answers == 1 && p.well_formed;
            }
        }
        fprintf(stderr, "calls answered well-formed: %d\n", answered);
    }

  private:
    int window_;
    std::vector<GDBusConnection *> conns_;
    std::vector<int> next_;
    // The vectors never grow past their reservation: callbacks hold
    // pointers into them.
    std::vector<std::vector<pending_call>> calls_;
};

TEST_F(DaemonUnderLoad, ProcessesEndingWhileTheyAreReadGiveWellFormedReplies)
{
    // Children that are labelled, read and killed all the time: some end
    // during a /proc walk, some between the two reads of a memory call.
    std::mutex lock;
    std::vector<int32_t> recent;
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        for (int i = 0; !stop; i++) {
            Child c = Child::paused();
            if (i % 4 == 0)
                label(c.pid(), std::string(app_prefix) + "org.example.short");
            {
                std::lock_guard<std::mutex> g(lock);
                recent.push_back(c.pid());
                if (recent.size() > 16)
                    recent.erase(recent.begin());
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200 * (i % 8)));
        }
    });

    Clients clients(bus(), 8, 8);
    const auto request = [&](int, int k) {
        pending_call p;
        p.method = k % 4;
        std::lock_guard<std::mutex> g(lock);
        for (int32_t pid : recent) {
            p.request.ids.push_back(pid);
            // Ended or not by the time it is read: either is sound.
            p.request.live.push_back(true);
        }
        return p;
    };
    const bool done = clients.run(100, request, nullptr, 240);
    stop = true;
    churn.join();
    ASSERT_TRUE(done);
    clients.expect_all_answered();
    EXPECT_TRUE(daemon().running());
    EXPECT_EQ(list(conn(), "GetMemoryList").size(), 0u) << "only ended processes were labelled";
}

TEST_F(DaemonUnderLoad, ConcurrentClientsWhileLaunchesArrive)
{
    constexpr int client_count = 32, calls_per_client = 500, warm_up_calls = 150;
    std::vector<Child> live;
    for (int i = 0; i < 3; i++)
        live.push_back(Child::exec({"sleep", "600"}));
    for (const Child &c : live)
        ASSERT_TRUE(wait_sleeping(c.pid(), "sleep"));
    int32_t ended;
    {
        Child gone = Child::paused();
        ended = gone.pid();
    }
    const int32_t none = pid_max() + 1;

    const auto request = [&](int client, int k) {
        pending_call p;
        p.method = (client + k) % 4;
        if (p.method < 2) {
            p.request.ids = {live[size_t(k) % 3].pid(),     none, ended, 0, -k - 1,
                             live[size_t(client) % 3].pid()};
            p.request.live = {true, false, true, false, false, true};
        }
        return p;
    };

    // Launches: processes whose score starts at 7; every other one is
    // announced with the flag that asks for 0, the rest get 100, and one
    // in eight is of the application the configuration gives 300.
    constexpr int launch_count = 64;
    std::vector<Child> launched;
    for (int i = 0; i < launch_count; i++) {
        launched.push_back(Child::paused());
        std::ofstream("/proc/" + std::to_string(launched.back().pid()) + "/oom_score_adj") << 7;
    }
    const auto expected_score = [](int i) { return i % 8 == 7 ? 300 : i % 2 == 0 ? 0 : 100; };
    GDBusConnection *launcher = bus().connect();
    ASSERT_NE(launcher, nullptr);
    int sent = 0;
    // The warm-up round sends the first launches, so that the load meets
    // no code path the warm-up has not run.
    int send_up_to = launch_count / 4;
    gint64 next_launch = 0;
    const auto launch = [&] {
        if (sent == send_up_to || g_get_monotonic_time() < next_launch)
            return;
        next_launch = g_get_monotonic_time() + 20000;
        const std::string app =
            sent % 8 == 7 ? "org.example.fixed" : "org.example.load" + std::to_string(sent);
        if (sent % 2 == 0)
            g_dbus_connection_emit_signal(
                launcher, nullptr, "/Org/Quarn/KovalD/Process", "org.quarn.kovald.process",
                "ProcPrelaunch", g_variant_new("(ssii)", app.c_str(), "pkg", 0x20, 0), nullptr);
        g_dbus_connection_emit_signal(launcher, nullptr, "/Org/Quarn/Lumo/AppStatus",
                                      "org.quarn.lumo.AppStatus", "AppLaunch",
                                      g_variant_new("(isss)", int32_t(launched[size_t(sent)].pid()),
                                                    app.c_str(), "pkg", "app"),
                                      nullptr);
        sent++;
    };

    Clients clients(bus(), client_count, 16);
    ASSERT_TRUE(clients.run(warm_up_calls, request, launch, 300));
    clients.expect_all_answered();
    while (sent < send_up_to) {
        g_main_context_iteration(nullptr, FALSE);
        launch();
    }
    g_dbus_connection_flush_sync(launcher, nullptr, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long warm = private_dirty_kb();

    send_up_to = launch_count;
    ASSERT_TRUE(clients.run(calls_per_client, request, launch, 900));
    clients.expect_all_answered();
    while (sent < launch_count) {
        g_main_context_iteration(nullptr, FALSE);
        launch();
    }
    g_dbus_connection_flush_sync(launcher, nullptr, nullptr);

    // Every launch written, with the score its announcement asked for.
    const gint64 end = g_get_monotonic_time() + 30 * G_USEC_PER_SEC;
    std::vector<int> scores(launch_count);
    for (;;) {
        bool all = true;
        for (int i = 0; i < launch_count; i++) {
            std::ifstream in("/proc/" + std::to_string(launched[size_t(i)].pid()) +
                             "/oom_score_adj");
            in >> scores[size_t(i)];
            all = all && scores[size_t(i)] == expected_score(i);
        }
        if (all || g_get_monotonic_time() > end)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (int i = 0; i < launch_count; i++)
        EXPECT_EQ(scores[size_t(i)], expected_score(i)) << "launch " << i;
    g_object_unref(launcher);

    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long after = private_dirty_kb();
    fprintf(stderr, "daemon Private_Dirty after warm-up %ld kB, after the load %ld kB\n", warm,
            after);
    if (daemon_has_sanitizer())
        fprintf(stderr, "sanitizer build: its quarantine keeps freed memory; not compared\n");
    else
        EXPECT_LE(after - warm, 256) << "warm-up " << warm << " kB, after " << after << " kB";
    EXPECT_TRUE(daemon().running());
}

// A field of the daemon's /proc/PID/status, in kB.
long status_kb(pid_t pid, const std::string &key)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key + ":", 0) == 0)
            return atol(line.c_str() + key.size() + 1);
    return -1;
}

// Four connections of an unprivileged user each send up to 130 calls of
// 131,072 ids for four seconds, then leave with their calls pending. The
// daemon holds only their user's share in memory, answers another caller within
// seconds meanwhile, and computes nothing of what they left queued.
TEST_F(DaemonUnderLoad, FloodingCallersGetTheirShareAndTheirLeftCallsAreDropped)
{
    constexpr int flooders = 4, calls = 130, ids = 131072;
    const int32_t first = pid_max() + 1;
    ASSERT_LT(int64_t(first) + int64_t(flooders) * calls * ids, int64_t(INT32_MAX));
    const bool emulated = [] {
        char exe[PATH_MAX] = {};
        const std::string link = "/proc/" + std::to_string(daemon().pid()) + "/exe";
        return readlink(link.c_str(), exe, sizeof(exe) - 1) > 0 && strstr(exe, "qemu-");
    }();
    // Natively the kernel keeps the peak of the resident set; the emulator's
    // own memory is not the daemon's, so there the emulated space is sampled.
    const long idle_rss = status_kb(daemon().pid(), "VmRSS");
    const long idle_dirty = private_dirty_kb();
    std::ofstream("/proc/" + std::to_string(daemon().pid()) + "/clear_refs") << "5";

    double longest_wait = 0;
    int lists = 0;
    long peak_dirty = idle_dirty;
    const std::vector<std::string> outputs =
        run_flooders(bus().address(), flooders, calls, ids, 4, first, [&] {
            const gint64 t0 = g_get_monotonic_time();
            list(conn(), "GetMemoryList");
            longest_wait = std::max(longest_wait, double(g_get_monotonic_time() - t0) / 1e6);
            lists++;
            if (emulated)
                peak_dirty = std::max(peak_dirty, private_dirty_kb());
            return true;
        });
    const long peak_rss = status_kb(daemon().pid(), "VmHWM");

    // The bus announced each departure before this call reached the
    // daemon, and it is large enough for the worker that computes large
    // calls in turn: once it is answered nothing of theirs is queued or
    // being computed.
    const int32_t probe = first + flooders * calls * ids;
    double probe_wait = 0;
    {
        const std::vector<int32_t> copies(2048, probe);
        const gint64 t0 = g_get_monotonic_time();
        g_autoptr(GError) error = nullptr;
        g_autoptr(GVariant) r = kovald_test::call_process_method(
            conn(), "ProcCpuUsage",
            g_variant_new("(@ai)", g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, copies.data(),
                                                             copies.size(), sizeof(int32_t))),
            &error, 10000 * kovald_test::time_scale());
        ASSERT_NE(r, nullptr) << error->message;
        probe_wait = double(g_get_monotonic_time() - t0) / 1e6;
    }
    ASSERT_TRUE(daemon().wait_for_log("pid " + std::to_string(probe) + " "));
    const std::string log = daemon().log();

    // The calls whose ids reached the log were computed.
    std::set<int64_t> computed;
    for (size_t pos = 0; (pos = log.find("Write the ", pos)) != std::string::npos; pos++) {
        const size_t at = log.find(" of pid ", pos);
        if (at == std::string::npos)
            break;
        const int64_t id = atoll(log.c_str() + at + 8);
        if (id >= first && id < probe)
            computed.insert((id - first) / ids);
    }

    int refused = 0, daemon_refused = 0, answered = 0, all_pending = 0;
    for (int c = 0; c < flooders; c++) {
        SCOPED_TRACE("flooder " + std::to_string(c));
        EXPECT_FALSE(outputs[size_t(c)].empty()) << "it did not run to its end";
        std::istringstream in(outputs[size_t(c)]);
        int pending = 0, pending_computed = 0;
        for (std::string line; std::getline(in, line);) {
            int k = -1;
            char word[16] = {};
            if (sscanf(line.c_str(), "%d %15s", &k, word) != 2)
                continue;
            const int64_t call = int64_t(c) * calls + k;
            if (strcmp(word, "refused") == 0) {
                // The bus refuses too once the daemon reads slower than they
                // send (the emulated daemon does).
                refused++;
                daemon_refused +=
                    line.find("Too many calls waiting from this caller") != std::string::npos ||
                    line.find("Too many calls waiting from this user") != std::string::npos;
            } else if (strcmp(word, "answered") == 0) {
                answered++;
            } else if (strcmp(word, "pending") == 0) {
                pending++;
                pending_computed += computed.count(call) != 0;
            } else {
                ADD_FAILURE() << line;
            }
        }
        // The one being computed as it left may have run to its end (and
        // one more in the moment before the daemon heard of it).
        EXPECT_LE(pending_computed, 2) << pending << " calls left pending";
        all_pending += pending;
    }
    // The four are one user, and a user's calls may hold twice a caller's
    // share (seven such calls), not four times: what the daemon held is
    // their user's share, which they filled, not each one's own. Once the
    // last call was refused, one more may have been answered.
    EXPECT_GE(all_pending + answered, 7) << "their user's share was never full";
    EXPECT_GT(daemon_refused, 0);
    EXPECT_LE(int(computed.size()), answered + 2 * flooders);

    fprintf(stderr,
            "flood: %d calls refused (%d by the daemon), %d answered, %zu computed; GetMemoryList "
            "%d times, longest "
            "wait %.2f s, then 2048 ids %.2f s; daemon VmRSS idle %ld kB, peak %ld kB; "
            "Private_Dirty idle %ld kB, "
            "sampled peak %ld kB\n",
            refused, daemon_refused, answered, computed.size(), lists, longest_wait, probe_wait,
            idle_rss, peak_rss, idle_dirty, peak_dirty);
    EXPECT_LT(longest_wait, 10.0 * kovald_test::time_scale());
    EXPECT_GT(lists, 0);
    if (daemon_has_sanitizer())
        fprintf(stderr, "sanitizer build: its shadow memory and quarantine; not compared\n");
    else if (emulated)
        EXPECT_LE(peak_dirty - idle_dirty, 32 * 1024);
    else
        EXPECT_LE(peak_rss - idle_rss, 32 * 1024);
    EXPECT_TRUE(daemon().running());
}

// Sixteen connections of one unprivileged user keep calls of 1,100 unknown
// ids in flight, more than the queue holds for all users: their calls are
// refused beyond their user's share, and root's calls, which have room of
// their own, are each answered.
TEST_F(DaemonUnderLoad, OneUserOnManyConnectionsCannotGetRootRefused)
{
    constexpr int flooders = 16, calls = 2000, ids = 1100, tries = 10;
    const int32_t first = pid_max() + 1;
    ASSERT_LT(int64_t(first) + int64_t(flooders) * calls * ids + 2000, int64_t(INT32_MAX));
    const int32_t root_first = first + flooders * calls * ids;
    std::vector<int32_t> root_ids;
    for (int32_t i = 0; i < 2000; i++)
        root_ids.push_back(root_first + i);

    int asked = 0, answered = 0;
    std::vector<std::string> errors;
    double longest = 0;
    const std::vector<std::string> outputs =
        // Until root has made its ten calls, however long each takes (an
        // emulator, a sanitizer, a busy machine).
        run_flooders(
            bus().address(), flooders, calls, ids, 60 * kovald_test::time_scale(), first, [&] {
                if (asked == tries)
                    return false;
                asked++;
                const gint64 t0 = g_get_monotonic_time();
                g_autoptr(GError) error = nullptr;
                g_autoptr(GVariant) r = kovald_test::call_process_method(
                    conn(), asked % 2 ? "ProcCpuUsage" : "ProcMemoryUsage",
                    g_variant_new("(@ai)",
                                  g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, root_ids.data(),
                                                            root_ids.size(), sizeof(int32_t))),
                    &error, 20000 * kovald_test::time_scale());
                longest = std::max(longest, double(g_get_monotonic_time() - t0) / 1e6);
                if (r)
                    answered++;
                else
                    errors.push_back(error->message);
                return true;
            });

    int user_refused = 0, flood_answered = 0;
    for (const std::string &out : outputs) {
        EXPECT_FALSE(out.empty()) << "a flooder did not run to its end";
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);) {
            user_refused += line.find("Too many calls waiting from this user") != std::string::npos;
            flood_answered += line.find(" answered") != std::string::npos;
        }
    }
    fprintf(stderr,
            "%d connections of uid 65534: %d of their calls answered, %d refused for their "
            "user's share; root: %d of %d answered, longest %.2f s\n",
            flooders, flood_answered, user_refused, answered, asked, longest);
    for (const std::string &e : errors)
        ADD_FAILURE() << "root's call: " << e;
    EXPECT_EQ(asked, tries);
    EXPECT_EQ(answered, tries);
    // They did fill what the queue holds for them.
    EXPECT_GT(user_refused, 0);
    EXPECT_TRUE(daemon().running());
}

} // namespace
