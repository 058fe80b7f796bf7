// The four methods end to end: the real kovald-daemon with this plug-in
// staged into its /usr/lib, called over a private system bus.
#include "id-request.h"
#include "own-figures.h"
#include "test-support.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <gtest/gtest.h>
#include <kovald/daemon-suite.h>
#include <kovald/process-call.h>
#include <map>
#include <memory>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <utility>

namespace
{

class DaemonCalls : public kovald_test::DaemonSuite<DaemonCalls>
{
  public:
    static kovald_test::RigOptions rig_options()
    {
        const std::string plugin = kovald_test::env_path("KOVALD_PROC_USAGE");
        kovald_test::RigOptions options;
        options.daemon.stage.push_back({plugin.substr(plugin.rfind('/') + 1), plugin});
        return options;
    }

  protected:
    static GVariant *call(const char *method, GVariant *args)
    {
        g_autoptr(GError) error = nullptr;
        // A call of many ids takes seconds natively, more when emulated.
        GVariant *r = kovald_test::call_process_method(conn(), method, args, &error,
                                                       20000 * kovald_test::time_scale());
        if (!r)
            ADD_FAILURE() << method << ": " << error->message;
        return r;
    }

    static std::vector<mem_row> memory(const std::vector<int32_t> &list)
    {
        g_autoptr(GVariant) r = call("ProcMemoryUsage", ids(list));
        std::vector<mem_row> out;
        if (!r)
            return out;
        EXPECT_STREQ(g_variant_get_type_string(r), "(a(iiiiiii))");
        g_autoptr(GVariantIter) it = nullptr;
        g_variant_get(r, "(a(iiiiiii))", &it);
        mem_row m;
        while (
            g_variant_iter_next(it, "(iiiiiii)", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5], &m[6]))
            out.push_back(m);
        return out;
    }

    static std::vector<std::array<int32_t, 2>> cpu(const std::vector<int32_t> &list)
    {
        g_autoptr(GVariant) r = call("ProcCpuUsage", ids(list));
        std::vector<std::array<int32_t, 2>> out;
        if (!r)
            return out;
        EXPECT_STREQ(g_variant_get_type_string(r), "(a(ii))");
        g_autoptr(GVariantIter) it = nullptr;
        g_variant_get(r, "(a(ii))", &it);
        int32_t u, s;
        while (g_variant_iter_next(it, "(ii)", &u, &s))
            out.push_back({u, s});
        return out;
    }
};

const mem_row no_memory = {-1, -1, -1, -1, -1, -1, -1};

TEST_F(DaemonCalls, EmptyRequestsAndNoApplications)
{
    EXPECT_TRUE(memory({}).empty());
    EXPECT_TRUE(cpu({}).empty());
    // No process carries an application label on a kernel without SMACK.
    for (const char *method : {"GetMemoryList", "GetCpuList"}) {
        g_autoptr(GVariant) r = call(method, nullptr);
        ASSERT_NE(r, nullptr);
        EXPECT_STREQ(g_variant_get_type_string(r), "(a(su))");
        g_autoptr(GVariant) array = g_variant_get_child_value(r, 0);
        EXPECT_EQ(g_variant_n_children(array), 0u);
    }
}

TEST_F(DaemonCalls, FiguresMatchTheProcessesOwnProcFiles)
{
    expect_own_proc_figures([&](const std::vector<int32_t> &l) { return memory(l); },
                            [&](const std::vector<int32_t> &l) { return cpu(l); });
}

// Every process of the machine, as /proc lists them now.
std::vector<int32_t> all_pids()
{
    std::vector<int32_t> pids;
    DIR *dir = opendir("/proc");
    if (!dir)
        return pids;
    while (const dirent *e = readdir(dir)) {
        char *end = nullptr;
        const long pid = strtol(e->d_name, &end, 10);
        if (*end == '\0' && pid > 0)
            pids.push_back(int32_t(pid));
    }
    closedir(dir);
    return pids;
}

// The Rss: and Pss: lines of the kernel's own pre-summed report, in kB.
std::array<int64_t, 2> rollup_rss_pss(pid_t pid)
{
    std::array<int64_t, 2> v = {-1, -1};
    std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/smaps_rollup"));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Rss:", 0) == 0)
            v[0] = atoll(line.c_str() + 4);
        else if (line.rfind("Pss:", 0) == 0)
            v[1] = atoll(line.c_str() + 4);
    }
    return v;
}

TEST_F(DaemonCalls, PssNeverExceedsRssForAnyProcessItCanRead)
{
    const std::vector<int32_t> pids = all_pids();
    const std::vector<mem_row> rows = memory(pids);
    ASSERT_EQ(rows.size(), pids.size());
    size_t readable = 0;
    for (size_t i = 0; i < pids.size(); i++) {
        const mem_row &m = rows[i];
        if (m[1] < 0) {
            // Ended since it was listed, or not the daemon's to read.
            EXPECT_EQ(m[2], -1) << "pid " << pids[i];
            continue;
        }
        readable++;
        std::string comm = read_file("/proc/" + std::to_string(pids[i]) + "/comm");
        if (!comm.empty() && comm.back() == '\n')
            comm.pop_back();
        EXPECT_GE(m[2], 0) << "pid " << pids[i] << " (" << comm << ")";
        EXPECT_LE(m[2], m[1]) << "pid " << pids[i] << " (" << comm << "): Pss above Rss";
    }
    // The daemon and this test at least.
    EXPECT_GE(readable, 2u);
}

TEST_F(DaemonCalls, IdleProcessesGetTheKernelsOwnRssAndPss)
{
    // Libraries shared with many processes give each mapping a Pss with a
    // fraction of a kB, which the per-mapping lines drop and the rollup
    // keeps.
    std::vector<Child> children;
    std::vector<int32_t> pids;
    for (int i = 0; i < 3; i++) {
        children.push_back(Child::exec({"sleep", "600"}));
        ASSERT_TRUE(wait_sleeping(children.back().pid(), "sleep"));
        pids.push_back(children.back().pid());
    }
    auto kernel = [&] {
        std::vector<std::array<int64_t, 2>> v;
        for (int32_t pid : pids)
            v.push_back(rollup_rss_pss(pid));
        return v;
    };
    auto figures = [](const std::vector<mem_row> &rows) {
        std::vector<std::array<int64_t, 2>> v;
        for (const mem_row &m : rows)
            v.push_back({m[1], m[2]});
        return v;
    };
    // Pss moves while other processes map or drop the same pages: compare
    // a reply with the kernel's reports read before and after it alike.
    std::vector<std::array<int64_t, 2>> want, got;
    for (int attempt = 0; attempt < 100; attempt++) {
        const auto before = kernel();
        got = figures(memory(pids));
        want = kernel();
        if (before == want && got == want)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(got, want);
    for (const auto &rss_pss : got) {
        EXPECT_GT(rss_pss[0], 0);
        EXPECT_LE(rss_pss[1], rss_pss[0]);
    }
}

TEST_F(DaemonCalls, EndedBadAndRepeatedIds)
{
    Child a = Child::exec({"sleep", "600"});
    Child gone = Child::exec({"sleep", "600"});
    ASSERT_TRUE(wait_sleeping(a.pid(), "sleep"));
    const int32_t ended = gone.pid();
    gone.end();
    std::vector<mem_row> got, want;
    EXPECT_TRUE(with_settled_memory(
        {a.pid()},
        [&] {
            got = memory({a.pid(), ended, a.pid(), 0, -1});
        },
        &want,
        [&](const std::vector<mem_row> &w) {
            return got == (std::vector<mem_row>{w[0], no_memory, w[0], no_memory, no_memory});
        }));
    EXPECT_EQ(got, (std::vector<mem_row>{want[0], no_memory, want[0], no_memory, no_memory}));
    const auto c = cpu({a.pid(), ended, 0, -42, a.pid()});
    ASSERT_EQ(c.size(), 5u);
    EXPECT_EQ(c[0], c[4]);
    for (size_t i : {1, 2, 3})
        EXPECT_EQ(c[i], (std::array<int32_t, 2>{-1, -1}));

    // The lines are written before the reply is sent, but the fixture reads
    // the daemon's output on a thread of its own: wait for them.
    EXPECT_TRUE(daemon().wait_for_log("Write the VSZ of pid " + std::to_string(ended) + " to -1"));
    EXPECT_TRUE(daemon().wait_for_log("Write the CPU time of pid -42 to -1"));
}

TEST_F(DaemonCalls, ARequestThatLogsALotIsStillAnswered)
{
    // Each bad id costs two error lines. A call once wrote them all, more
    // than a pipe holds, and this checked that the log kept flowing while
    // the call was served; now a call writes a few of each kind and one
    // line with their count, so that line is what shows it was logged.
    const std::vector<int32_t> bad(4000, 0);
    const auto c = cpu(bad);
    ASSERT_EQ(c.size(), bad.size());
    for (const auto &row : c)
        ASSERT_EQ(row, (std::array<int32_t, 2>{-1, -1}));
    EXPECT_TRUE(
        daemon().wait_for_log("Write the CPU time of a pid to -1: 4000 times in this call"));
    EXPECT_TRUE(daemon().running());
}

// A caller picks the ids, and so what a call would log about them: one
// call of the most ids, none of them a process, stays within a bound.
TEST_F(DaemonCalls, ACallOfUnknownIdsWritesLittleLog)
{
    constexpr size_t n = 131072;
    std::vector<int32_t> ended;
    for (int i = 0; i < 4; i++) {
        Child gone = Child::paused();
        ended.push_back(gone.pid());
    }
    const int32_t none = pid_max() + 1;
    ASSERT_LT(int64_t(none) + int64_t(n), int64_t(INT32_MAX));
    std::vector<int32_t> list;
    for (size_t i = 0; i < n; i++)
        list.push_back(i % 64 == 0 ? ended[(i / 64) % ended.size()] : none + int32_t(i));

    struct method {
        const char *name;
        const char *summary;
    };
    const method methods[] = {
        {"ProcMemoryUsage", "Write the VSZ of a pid to -1: 131072 times in this call"},
        {"ProcCpuUsage", "Write the CPU time of a pid to -1: 131072 times in this call"},
    };
    for (const method &m : methods) {
        SCOPED_TRACE(m.name);
        const size_t before = daemon().log().size();
        g_autoptr(GVariant) r = call(m.name, ids(list));
        ASSERT_NE(r, nullptr);
        g_autoptr(GVariant) rows = g_variant_get_child_value(r, 0);
        EXPECT_EQ(g_variant_n_children(rows), n);
        EXPECT_TRUE(daemon().wait_for_log(m.summary));
        const std::string log = daemon().log();
        EXPECT_LE(log.size() - before, 64u * 1024u);
        fprintf(stderr, "%s of %zu unknown ids: %zu bytes of log\n", m.name, n,
                log.size() - before);
        // The first lines keep their level and their text.
        EXPECT_NE(log.find("<3>", before), std::string::npos);
        EXPECT_NE(log.find("of pid " + std::to_string(ended[0]) + " to -1", before),
                  std::string::npos);
    }
    EXPECT_TRUE(daemon().running());
}

TEST_F(DaemonCalls, WrongSignatureIsRefusedAndTheDaemonGoesOn)
{
    struct bad {
        const char *method;
        GVariant *args;
    };
    const bad cases[] = {
        {"ProcMemoryUsage", g_variant_new("(s)", "1")},
        {"ProcCpuUsage", nullptr},
        {"GetMemoryList", g_variant_new("(i)", 1)},
        {"GetCpuList", ids({1})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.method);
        g_autoptr(GError) error = nullptr;
        GVariant *r = kovald_test::call_process_method(conn(), c.method, c.args, &error);
        EXPECT_EQ(r, nullptr);
        ASSERT_NE(error, nullptr);
        EXPECT_TRUE(g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS))
            << error->message;
    }
    EXPECT_EQ(cpu({1}).size(), 1u);
    EXPECT_TRUE(daemon().running());
}

struct pending {
    GVariant *reply = nullptr;
    GError *error = nullptr;
    int answers = 0;
};

void answered(GObject *source, GAsyncResult *res, gpointer data)
{
    auto *p = static_cast<pending *>(data);
    p->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &p->error);
    p->answers++;
}

TEST_F(DaemonCalls, ManyCallsQueuedAtOnceAreEachAnswered)
{
    constexpr int n = 80;
    std::vector<pending> calls(n);
    const char *methods[] = {"ProcMemoryUsage", "ProcCpuUsage", "GetMemoryList", "GetCpuList"};
    const int32_t self = getpid();
    for (int i = 0; i < n; i++) {
        const char *m = methods[i % 4];
        g_dbus_connection_call(conn(), "org.quarn.kovald", "/Org/Quarn/KovalD/Process",
                               "org.quarn.kovald.process", m,
                               m[0] == 'P' ? ids({self, 0}) : nullptr, nullptr,
                               G_DBUS_CALL_FLAGS_NONE, 60000, nullptr, answered, &calls[i]);
    }
    const gint64 end = g_get_monotonic_time() + 60 * G_USEC_PER_SEC;
    auto all_done = [&] {
        for (const auto &c : calls)
            if (c.answers == 0)
                return false;
        return true;
    };
    while (!all_done() && g_get_monotonic_time() < end)
        g_main_context_iteration(nullptr, TRUE);
    for (int i = 0; i < n; i++) {
        SCOPED_TRACE(i);
        g_autoptr(GError) error = std::exchange(calls[i].error, nullptr);
        EXPECT_EQ(calls[i].answers, 1);
        EXPECT_NE(calls[i].reply, nullptr) << (error ? error->message : "");
        if (calls[i].reply)
            g_variant_unref(calls[i].reply);
    }
    EXPECT_TRUE(daemon().running());
}

// A request of n copies of one id, built without an object per element.
GVariant *copies(int32_t id, size_t n)
{
    std::vector<int32_t> v(n, id);
    return g_variant_new(
        "(@ai)", g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, v.data(), n, sizeof(int32_t)));
}

TEST_F(DaemonCalls, RequestsOverTheCapAreRefusedAndTheDaemonStaysOnTheBus)
{
    constexpr size_t cap = 131072;
    Child a = Child::exec({"sleep", "600"});
    ASSERT_TRUE(wait_sleeping(a.pid(), "sleep"));
    struct over {
        const char *method;
        size_t ids;
    };
    // A million ids: a reply larger than a bus message, had it been built.
    const over cases[] = {{"ProcMemoryUsage", cap + 1},
                          {"ProcCpuUsage", cap + 1},
                          {"ProcMemoryUsage", 1200000},
                          {"ProcCpuUsage", 1200000}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.ids));
        g_autoptr(GError) error = nullptr;
        GVariant *r =
            kovald_test::call_process_method(conn(), c.method, copies(0, c.ids), &error, 120000);
        EXPECT_EQ(r, nullptr);
        ASSERT_NE(error, nullptr);
        EXPECT_TRUE(g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_LIMITS_EXCEEDED))
            << error->message;
        g_autofree char *remote = g_dbus_error_get_remote_error(error);
        EXPECT_STREQ(remote, "org.freedesktop.DBus.Error.LimitsExceeded");
        EXPECT_NE(std::string(error->message)
                      .find("Too many process ids: " + std::to_string(c.ids) +
                            " given, at most 131072 per call"),
                  std::string::npos)
            << error->message;
    }
    EXPECT_TRUE(daemon().running());
    EXPECT_EQ(memory({a.pid()}).size(), 1u);
    EXPECT_TRUE(daemon().wait_for_name(1000));

    // At the cap the call is served: one element per id.
    g_autoptr(GVariant) r = call("ProcCpuUsage", copies(a.pid(), cap));
    ASSERT_NE(r, nullptr);
    g_autoptr(GVariant) array = g_variant_get_child_value(r, 0);
    EXPECT_EQ(g_variant_n_children(array), cap);
}

TEST_F(DaemonCalls, ManyCopiesOfALivePidGetTheSameFiguresInOrder)
{
    Child a = Child::exec({"sleep", "600"});
    ASSERT_TRUE(wait_sleeping(a.pid(), "sleep"));
    constexpr size_t n = 100000;
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) r = kovald_test::call_process_method(conn(), "ProcMemoryUsage",
                                                             copies(a.pid(), n), &error, 120000);
    ASSERT_NE(r, nullptr) << error->message;
    ASSERT_STREQ(g_variant_get_type_string(r), "(a(iiiiiii))");
    g_autoptr(GVariant) array = g_variant_get_child_value(r, 0);
    gsize count = 0;
    const auto *rows =
        static_cast<const mem_row *>(g_variant_get_fixed_array(array, &count, sizeof(mem_row)));
    ASSERT_EQ(count, n);
    EXPECT_GT(rows[0][1], 0);
    for (size_t i = 1; i < n; i++)
        ASSERT_EQ(rows[i], rows[0]) << i;

    // Copies among other ids: every element where its id stands.
    Child b = Child::exec({"sleep", "600"});
    ASSERT_TRUE(wait_sleeping(b.pid(), "sleep"));
    const auto c = cpu({b.pid(), a.pid(), -1, b.pid(), a.pid(), b.pid()});
    ASSERT_EQ(c.size(), 6u);
    EXPECT_EQ(c[2], (std::array<int32_t, 2>{-1, -1}));
    EXPECT_EQ(c[0], c[3]);
    EXPECT_EQ(c[0], c[5]);
    EXPECT_EQ(c[1], c[4]);
    EXPECT_NE(c[0], (std::array<int32_t, 2>{-1, -1}));
}

// /proc/TID exists for every thread: its ids name the process's memory map
// too. Read once for all of them, each id gets the process's figures, at
// about the cost of the process's own pid.
TEST_F(DaemonCalls, ThreadIdsOfAProcessAreReadOnceByTheirProcess)
{
    constexpr long mappings = 60000, threads = 200;
    const auto heavy = start_heavy_process(mappings, threads, 0);
    ASSERT_NE(heavy, nullptr);
    const pid_t pid = heavy->pid();
    std::vector<int32_t> tids = thread_ids(pid);
    // qemu-user adds a thread of its own to the process it runs.
    ASSERT_GE(tids.size(), size_t(threads + 1));
    // The process first, then the threads: and once more with a thread first.
    std::vector<int32_t> group = {pid};
    for (int32_t tid : tids)
        if (tid != pid)
            group.push_back(tid);
    std::vector<int32_t> thread_first(group.rbegin(), group.rend());

    for (const auto &list : {group, thread_first}) {
        const std::vector<mem_row> rows = memory(list);
        ASSERT_EQ(rows.size(), list.size());
        EXPECT_GT(rows[0][1], 0);
        for (size_t i = 1; i < rows.size(); i++)
            ASSERT_EQ(rows[i], rows[0]) << "id " << list[i];
    }
    // What /proc/TID/stat gives for a thread: the process's times.
    const auto times = cpu(group);
    ASSERT_EQ(times.size(), group.size());
    for (size_t i = 0; i < group.size(); i++) {
        kernel_stat st;
        ASSERT_TRUE(read_kernel_stat(group[i], &st));
        EXPECT_EQ(times[i], (std::array<int32_t, 2>{int32_t(st.utime), int32_t(st.stime)}));
    }

    // Calls of each taken in turns, and the least of each: the cost of the
    // work itself, which a busy moment of a shared machine only adds to.
    const auto seconds = [&](const std::vector<int32_t> &list) {
        const gint64 t0 = g_get_monotonic_time();
        EXPECT_EQ(memory(list).size(), list.size());
        return double(g_get_monotonic_time() - t0) / 1e6;
    };
    double one = 1e9, all = 1e9;
    for (int k = 0; k < 7; k++) {
        one = std::min(one, seconds({pid}));
        all = std::min(all, seconds(group));
    }
    fprintf(stderr,
            "ProcMemoryUsage of a process of %ld mappings: its pid %.4f s, "
            "its %zu thread ids %.4f s (ratio %.2f)\n",
            mappings, one, group.size(), all, all / one);
    EXPECT_LE(all, 3.0 * one);
}

TEST_F(DaemonCalls, InitMadeTheRunDirectory)
{
    struct stat st;
    const std::string dir = "/proc/" + std::to_string(daemon().pid()) + "/root/run/kovald";
    ASSERT_EQ(stat(dir.c_str(), &st), 0) << dir;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0750u);
    EXPECT_EQ(daemon().log().find("Failed to initialize proc-usage-dbus"), std::string::npos);
}

// One request of each kind of id set: the reply is the one /proc gives, id
// for id, and ids picked to crowd one region of a hash table keyed on the
// pid cost about what spread ones do.
TEST_F(DaemonCalls, EveryKindOfIdSetIsAnsweredInLinearTime)
{
    constexpr size_t n = 131072;
    Child a = Child::exec({"sleep", "600"});
    Child b = Child::exec({"sleep", "600"});
    ASSERT_TRUE(wait_sleeping(a.pid(), "sleep"));
    ASSERT_TRUE(wait_sleeping(b.pid(), "sleep"));
    const int32_t ended = [] {
        Child gone = Child::paused();
        return gone.pid();
    }();
    const int32_t none = pid_max() + 1;

    struct id_set {
        const char *name;
        std::vector<int32_t> ids;
    };
    std::vector<id_set> sets = {{"spread", {}},
                                {"clustering", clustering_ids(n)},
                                {"copies of one pid", std::vector<int32_t>(n, a.pid())},
                                {"mixed with 0 and below", {}}};
    for (size_t i = 0; i < n; i++)
        sets[0].ids.push_back(none + int32_t(i));
    ASSERT_EQ(sets[1].ids.size(), n) << "pid_max leaves no room for the ids";
    const std::vector<int32_t> pattern = {a.pid(), 0,    b.pid(),  -1,      ended,        INT32_MIN,
                                          a.pid(), none, -a.pid(), b.pid(), 1 - INT32_MAX};
    for (size_t i = 0; i < 4096; i++)
        sets[3].ids.push_back(pattern[i % pattern.size()]);

    const auto live = [&](int32_t id) { return id == a.pid() || id == b.pid(); };
    std::map<int32_t, std::array<int32_t, 2>> times;
    for (const Child *c : {&a, &b}) {
        kernel_stat st;
        ASSERT_TRUE(read_kernel_stat(c->pid(), &st));
        times[c->pid()] = {int32_t(st.utime), int32_t(st.stime)};
    }

    std::map<std::string, double> cpu_seconds;
    for (const id_set &set : sets) {
        SCOPED_TRACE(set.name);
        std::vector<std::array<int32_t, 2>> want_cpu;
        for (int32_t id : set.ids)
            want_cpu.push_back(live(id) ? times[id] : std::array<int32_t, 2>{-1, -1});
        const gint64 t0 = g_get_monotonic_time();
        const auto got_cpu = cpu(set.ids);
        cpu_seconds[set.name] = double(g_get_monotonic_time() - t0) / 1e6;
        EXPECT_TRUE(got_cpu == want_cpu) << "CPU reply differs";

        // Pss and the clean parts of a live process move whenever another
        // process maps or drops the same pages, so within one long call they
        // are compared among the copies of a pid, the rest with /proc.
        const std::vector<mem_row> got = memory(set.ids);
        ASSERT_EQ(got.size(), set.ids.size());
        std::map<int32_t, mem_row> first_row;
        for (const Child *c : {&a, &b})
            first_row[c->pid()] = expected_memory(c->pid());
        size_t wrong = 0;
        std::map<int32_t, size_t> first_copy;
        for (size_t i = 0; i < got.size(); i++) {
            const int32_t id = set.ids[i];
            if (!live(id)) {
                wrong += got[i] != no_memory;
                continue;
            }
            const mem_row &want = first_row[id];
            const size_t at = first_copy.emplace(id, i).first->second;
            wrong += got[i] != got[at];
            for (size_t k : {0, 1, 4, 6})
                wrong += got[i][k] != want[k];
        }
        EXPECT_EQ(wrong, 0u) << "memory reply differs";
    }
    const double ratio = cpu_seconds["clustering"] / cpu_seconds["spread"];
    fprintf(stderr, "ProcCpuUsage of %zu ids: spread %.3f s, clustering %.3f s (ratio %.2f)\n", n,
            cpu_seconds["spread"], cpu_seconds["clustering"], ratio);
    EXPECT_LT(ratio, 4.0);
}

} // namespace
