// kovaldctl against the real kovald-daemon on a private bus, with labelled
// demonstration application processes: its tables and JSON are checked
// against the daemon's own replies, taken just before and just after.
#include "ctl-peers.h"

#include <support/file-text.h>

#include <gtest/gtest.h>
#include <kovald/daemon-suite.h>
#include <kovald/label.h>
#include <kovald/process-call.h>
#include <support/temp-dir.h>

#include <algorithm>
#include <array>
#include <clocale>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cwchar>
#include <fstream>
#include <iomanip>
#include <map>
#include <memory>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

using kovald_test::env_path;
using kovaldctl_test::DemoApp;
using kovaldctl_test::Result;
using kovaldctl_test::run;
using kovaldctl_test::status_swap_kib;
using kovaldctl_test::sum_by_name;

std::vector<std::vector<std::string>> table_rows(const std::string &text)
{
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::vector<std::string> row;
        for (std::string w; words >> w;)
            row.push_back(w);
        rows.push_back(row);
    }
    return rows;
}

const long hz = sysconf(_SC_CLK_TCK);

struct Bracket {
    double low, high;
    bool holds(double v) const { return v >= low - 1e-6 && v <= high + 1e-6; }
};

std::ostream &operator<<(std::ostream &os, const Bracket &b)
{
    return os << "[" << b.low << ", " << b.high << "]";
}

class Ctl : public kovald_test::DaemonSuite<Ctl>
{
  public:
    static kovald_test::RigOptions rig_options()
    {
        kovald_test::RigOptions options;
        options.daemon.stage = kovald_test::default_stage();
        return options;
    }

  protected:
    static void SetUpTestSuite()
    {
        DaemonSuite::SetUpTestSuite();
        if (!rig_ || !rig_->ready())
            return;
        labels_ = std::make_unique<test_support::TempDir>();
        add_app("org.example.big", 48, 300, 0);
        add_app("org.example.small", 1, 0, 0);
        add_app("org.example.small", 1, 0, 0);
        add_app("org.example.busy", 16, 0, 50);
        // The CPU list leaves out processes younger than a second.
        for (int i = 0; i < 50; i++) {
            g_autoptr(GVariant) cpu = raw("GetCpuList");
            g_autoptr(GVariant) list = cpu ? g_variant_get_child_value(cpu, 0) : nullptr;
            if (list && g_variant_n_children(list) == 4)
                break;
            g_usleep(100000);
        }
    }
    static void TearDownTestSuite()
    {
        apps_.clear();
        DaemonSuite::TearDownTestSuite();
        labels_.reset();
    }

    // The label is bound over the process's attribute file inside the
    // daemon's mount namespace only, where its label reader looks.
    static void add_app(const std::string &name, int mib, int burn_ms, int percent)
    {
        apps_.push_back(std::make_unique<DemoApp>(mib, burn_ms, percent));
        names_.push_back(name);
        const int32_t pid = apps_.back()->pid();
        ASSERT_TRUE(kovald_test::bind_label(daemon(), pid, "User::Pkg::" + name, *labels_));
    }
    static int32_t pid_of(size_t i) { return apps_[i]->pid(); }

    static GVariant *raw(const char *method, GVariant *args = nullptr)
    {
        g_autoptr(GError) error = nullptr;
        GVariant *r = kovald_test::call_process_method(conn(), method, args, &error);
        if (!r)
            ADD_FAILURE() << method << ": " << error->message;
        return r;
    }

    static Result ctl(std::vector<std::string> args)
    {
        args.insert(args.begin(), env_path("KOVALDCTL"));
        return run(args, bus().address());
    }

    // kovaldctl inside the daemon's mount namespace, where the labels are.
    static Result ctl_in_namespace(std::vector<std::string> args)
    {
        args.insert(args.begin(),
                    {"nsenter", "-t", std::to_string(daemon().pid()), "-m", env_path("KOVALDCTL")});
        return run(args, bus().address());
    }

    static std::map<std::string, std::string> flatten(const std::string &json)
    {
        test_support::TempDir dir;
        const std::string file = dir.write("out.json", json);
        const Result r = run({env_path("KOVALDCTL_JSON_FLATTEN"), file}, "");
        EXPECT_EQ(r.status, 0) << "not JSON: " << json << r.err;
        std::map<std::string, std::string> values;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) {
            const auto eq = line.find('=');
            values[line.substr(0, eq)] = line.substr(eq + 1);
        }
        return values;
    }

    // What the daemon's CPU figure is made of, read by the test: each
    // application process's ticks and start (whole seconds since boot), and
    // the whole seconds since boot now.
    struct CpuReading {
        uint64_t uptime = 0;
        std::vector<std::pair<uint64_t, uint64_t>> processes; // as apps_
    };
    static CpuReading cpu_reading()
    {
        CpuReading r;
        double up = 0;
        std::istringstream(test_support::read_file("/proc/uptime")) >> up;
        r.uptime = uint64_t(up);
        for (const auto &app : apps_) {
            const std::string stat =
                test_support::read_file("/proc/" + std::to_string(app->pid()) + "/stat");
            std::istringstream in(stat.substr(stat.rfind(')') + 1));
            std::vector<std::string> f;
            for (std::string w; in >> w;)
                f.push_back(w);
            if (f.size() < 20) {
                r.processes.push_back({0, 0});
                continue;
            }
            // Fields 14 to 17 (utime, stime, cutime, cstime) and 22 (start).
            const uint64_t ticks =
                std::stoull(f[11]) + std::stoull(f[12]) + std::stoull(f[13]) + std::stoull(f[14]);
            r.processes.push_back({ticks, std::stoull(f[19]) / uint64_t(hz)});
        }
        return r;
    }

    // The per-application sums of both lists before and after a command:
    // an idle process's figures hold still, a running one's move between.
    struct Sums {
        std::map<std::string, std::pair<size_t, uint64_t>> memory, cpu;
        CpuReading reading;
    };
    static Sums sums()
    {
        const CpuReading reading = cpu_reading();
        g_autoptr(GVariant) m = raw("GetMemoryList");
        g_autoptr(GVariant) c = raw("GetCpuList");
        return {m ? sum_by_name(m) : decltype(Sums::memory){},
                c ? sum_by_name(c) : decltype(Sums::cpu){}, reading};
    }
    // Memory moves a little where qemu runs the processes; a CPU average
    // of ticks over whole seconds jumps when a second passes.
    static Bracket bracket(uint64_t a, uint64_t b, double scale, double slack = 0.01,
                           double ticks = 0)
    {
        const double low = std::min(a, b), high = std::max(a, b);
        return {(low * (1 - slack) - ticks) * scale, (high * (1 + slack) + ticks) * scale};
    }
    // The daemon's figure is ticks over whole seconds of life: it falls each
    // time a second passes and climbs in between, so a reading between two
    // others may lie outside theirs. Between them, every process's ticks and
    // the seconds since boot lie between the test's own readings, and so
    // does the figure between the bounds they give.
    static Bracket cpu_bracket(const Sums &before, const Sums &after, const std::string &name,
                               double scale)
    {
        const Bracket listed =
            bracket(before.cpu.at(name).second, after.cpu.at(name).second, scale, 0.1, 2);
        uint64_t low = 0, high = 0;
        for (size_t i = 0; i < names_.size(); i++) {
            if (names_[i] != name || i >= before.reading.processes.size() ||
                i >= after.reading.processes.size())
                continue;
            const auto [ticks_before, start] = before.reading.processes[i];
            const uint64_t ticks_after = after.reading.processes[i].first;
            if (before.reading.uptime <= start)
                continue; // too young to be listed at first
            low += ticks_before / (after.reading.uptime - start);
            high += ticks_after / (before.reading.uptime - start);
        }
        return {std::min(listed.low, double(low) * scale),
                std::max(listed.high, double(high) * scale)};
    }

    static inline std::unique_ptr<test_support::TempDir> labels_;
    static inline std::vector<std::unique_ptr<DemoApp>> apps_;
    static inline std::vector<std::string> names_; // of apps_
};

TEST_F(Ctl, AppsTableMatchesTheDaemonsLists)
{
    const Sums before = sums();
    const Result r = ctl({"apps", "--bytes"});
    const Sums after = sums();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto rows = table_rows(r.out);
    ASSERT_EQ(rows.size(), 4u) << r.out;
    EXPECT_EQ(rows[0], (std::vector<std::string>{"APPLICATION", "PROCS", "MEMORY(B)", "CPU(AVG)",
                                                 "RSS(B)", "PSS(B)", "USS(B)", "SWAP(B)"}));
    std::vector<std::string> names;
    double last_memory = INFINITY;
    for (size_t i = 1; i < rows.size(); i++) {
        const auto &row = rows[i];
        ASSERT_EQ(row.size(), 8u) << r.out;
        // The labels are in the daemon's mount namespace only.
        EXPECT_EQ((std::vector<std::string>(row.begin() + 4, row.end())),
                  (std::vector<std::string>{"-", "-", "-", "-"}))
            << r.out;
        const std::string &name = row[0];
        names.push_back(name);
        ASSERT_TRUE(before.memory.count(name) && after.memory.count(name)) << name;
        EXPECT_EQ(std::stoul(row[1]), before.memory.at(name).first) << name;
        const double memory = std::stod(row[2]);
        const Bracket m =
            bracket(before.memory.at(name).second, after.memory.at(name).second, 1024);
        EXPECT_TRUE(m.holds(memory)) << name << " " << memory << " " << m;
        EXPECT_LE(memory, last_memory) << "sorted by memory:\n" << r.out;
        last_memory = memory;
        ASSERT_EQ(row[3].back(), '%');
        const Bracket c = cpu_bracket(before, after, name, 100.0 / hz);
        EXPECT_TRUE((Bracket{c.low - 0.05, c.high + 0.05}.holds(std::stod(row[3]))))
            << name << " " << row[3] << " " << c;
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"org.example.big", "org.example.busy",
                                               "org.example.small"}));
    // 48 MiB held by one process.
    EXPECT_GE(before.memory.at("org.example.big").second, 48u * 1024);
    EXPECT_EQ(rows[1][0], "org.example.big");
    const auto small = std::find_if(rows.begin(), rows.end(),
                                    [](const auto &row) { return row[0] == "org.example.small"; });
    ASSERT_NE(small, rows.end());
    EXPECT_EQ((*small)[1], "2");
}

TEST_F(Ctl, AppsInHumanUnits)
{
    const Sums before = sums();
    const Result r = ctl({"apps"});
    const Sums after = sums();
    ASSERT_EQ(r.status, 0) << r.err;
    const auto rows = table_rows(r.out);
    ASSERT_EQ(rows.size(), 4u) << r.out;
    // "32.4 MiB" is two words here, and RSS, PSS, USS and SWAP "-" outside
    // the daemon's mount namespace.
    ASSERT_EQ(rows[1].size(), 9u) << r.out;
    EXPECT_EQ(rows[1][3], "MiB");
    // The figure kovaldctl read lies between the two readings, to the
    // tenth it prints.
    const Bracket m = bracket(before.memory.at("org.example.big").second,
                              after.memory.at("org.example.big").second, 1.0 / 1024, 0);
    EXPECT_TRUE((Bracket{m.low - 0.05, m.high + 0.05}.holds(std::stod(rows[1][2]))))
        << rows[1][2] << " " << m;
}

TEST_F(Ctl, AppsSortedByCpu)
{
    const Result r = ctl({"apps", "--sort", "cpu"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto rows = table_rows(r.out);
    ASSERT_EQ(rows.size(), 4u) << r.out;
    double last = INFINITY;
    for (size_t i = 1; i < rows.size(); i++) {
        // CPU(AVG), the one share in percent: the words before it depend on
        // the units, the figures from labels come after it.
        const auto share = std::find_if(rows[i].begin(), rows[i].end(), [](const auto &w) {
            return !w.empty() && w.back() == '%';
        });
        ASSERT_NE(share, rows[i].end()) << r.out;
        const double cpu = std::stod(*share);
        EXPECT_LE(cpu, last) << r.out;
        last = cpu;
    }
}

TEST_F(Ctl, AppsJsonMatchesTheDaemonsLists)
{
    const Sums before = sums();
    const Result r = ctl({"--json", "apps"});
    const Sums after = sums();
    ASSERT_EQ(r.status, 0) << r.err;
    auto v = flatten(r.out);
    EXPECT_EQ(v["0.version"], "1");
    EXPECT_EQ(v["0.clock_ticks_per_second"], std::to_string(hz));
    ASSERT_EQ(v["0.applications.length"], "3") << r.out;
    for (int i = 0; i < 3; i++) {
        const std::string at = "0.applications." + std::to_string(i) + ".";
        const std::string quoted = v[at + "name"];
        ASSERT_GE(quoted.size(), 2u);
        const std::string name = quoted.substr(1, quoted.size() - 2);
        ASSERT_TRUE(before.memory.count(name)) << name;
        EXPECT_EQ(v[at + "processes"], std::to_string(before.memory.at(name).first));
        EXPECT_TRUE(bracket(before.memory.at(name).second, after.memory.at(name).second, 1)
                        .holds(std::stod(v[at + "memory_kib"])))
            << name << " " << v[at + "memory_kib"];
        const Bracket c = cpu_bracket(before, after, name, 1);
        EXPECT_TRUE(c.holds(std::stod(v[at + "cpu_ticks_per_second"])))
            << name << " " << v[at + "cpu_ticks_per_second"] << " " << c;
        EXPECT_NEAR(std::stod(v[at + "cpu_percent"]),
                    std::stod(v[at + "cpu_ticks_per_second"]) * 100.0 / hz, 0.001);
    }
}

// Rss, Pss and USS of an application are its processes' ProcMemoryUsage
// figures summed, its swap their VmSwap; the totals sum the applications.
TEST_F(Ctl, AppsSumTheProcessesFoundByTheirLabels)
{
    std::map<std::string, std::array<uint64_t, 4>> low, high; // rss, pss, uss, swap
    auto read = [&](std::map<std::string, std::array<uint64_t, 4>> &into) {
        GVariantBuilder pids;
        g_variant_builder_init(&pids, G_VARIANT_TYPE("ai"));
        for (const auto &app : apps_)
            g_variant_builder_add(&pids, "i", app->pid());
        g_autoptr(GVariant) r = raw("ProcMemoryUsage", g_variant_new("(ai)", &pids));
        ASSERT_TRUE(r);
        g_autoptr(GVariant) list = g_variant_get_child_value(r, 0);
        into.clear();
        for (size_t i = 0; i < names_.size(); i++) {
            gint32 f[7];
            g_variant_get_child(list, i, "(iiiiiii)", &f[0], &f[1], &f[2], &f[3], &f[4], &f[5],
                                &f[6]);
            auto &s = into[names_[i]];
            s[0] += uint64_t(f[1]);
            s[1] += uint64_t(f[2]);
            s[2] += uint64_t(f[5]) + uint64_t(f[6]);
            s[3] += status_swap_kib(apps_[i]->pid());
        }
    };
    read(low);
    const Result r = ctl_in_namespace({"--json", "apps", "--totals", "--sort", "pss"});
    read(high);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    auto v = flatten(r.out);
    EXPECT_EQ(v["0.version"], "1");
    ASSERT_EQ(v["0.applications.length"], "3") << r.out;
    double last_pss = INFINITY;
    std::array<double, 4> sum{};
    for (int i = 0; i < 3; i++) {
        const std::string at = "0.applications." + std::to_string(i) + ".";
        const std::string quoted = v[at + "name"];
        const std::string name = quoted.substr(1, quoted.size() - 2);
        ASSERT_TRUE(low.count(name)) << name;
        int k = 0;
        for (const char *key : {"rss_kib", "pss_kib", "uss_kib", "swap_kib"}) {
            const double got = std::stod(v[at + key]);
            const Bracket b = bracket(low[name][k], high[name][k], 1, 0.02, 64);
            EXPECT_TRUE(b.holds(got)) << name << " " << key << " " << got << " " << b;
            sum[k++] += got;
        }
        const double pss = std::stod(v[at + "pss_kib"]);
        EXPECT_LE(pss, last_pss) << "sorted by pss:\n" << r.out;
        last_pss = pss;
    }
    EXPECT_GE(low["org.example.big"][2], 48u * 1024) << "48 MiB its own";
    EXPECT_EQ(v["0.totals.processes"], "4") << r.out;
    EXPECT_EQ(v.count("0.totals.name"), 0u);
    EXPECT_EQ(std::stod(v["0.totals.rss_kib"]), sum[0]);
    EXPECT_EQ(std::stod(v["0.totals.pss_kib"]), sum[1]);
    EXPECT_EQ(std::stod(v["0.totals.uss_kib"]), sum[2]);
    EXPECT_EQ(std::stod(v["0.totals.swap_kib"]), sum[3]);

    // The table: the same columns, a TOTAL row last, and only the
    // applications the glob matches.
    const Result t = ctl_in_namespace({"apps", "--bytes", "--totals", "--filter", "*.s?all"});
    ASSERT_EQ(t.status, 0) << t.err;
    const auto rows = table_rows(t.out);
    ASSERT_EQ(rows.size(), 3u) << t.out;
    EXPECT_EQ(rows[1][0], "org.example.small");
    EXPECT_EQ(rows[2][0], "TOTAL");
    EXPECT_EQ(rows[2][1], "2");
    ASSERT_EQ(rows[2].size(), 8u) << t.out;
    for (size_t c = 2; c < 8; c++)
        EXPECT_EQ(rows[2][c], rows[1][c]) << t.out;
}

// Every column sorts; figures from the largest, names from A.
TEST_F(Ctl, AppsSortOnEveryColumn)
{
    for (const std::string key :
         {"application", "processes", "memory", "cpu", "rss", "pss", "uss", "swap"}) {
        SCOPED_TRACE(key);
        const Result r = ctl_in_namespace({"--json", "apps", "--sort", key});
        ASSERT_EQ(r.status, 0) << r.err;
        auto v = flatten(r.out);
        ASSERT_EQ(v["0.applications.length"], "3") << r.out;
        const std::string field = key == "application" ? "name"
                                  : key == "processes" ? "processes"
                                  : key == "memory"    ? "memory_kib"
                                  : key == "cpu"       ? "cpu_percent"
                                                       : key + "_kib";
        for (int i = 0; i + 1 < 3; i++) {
            const std::string a = v["0.applications." + std::to_string(i) + "." + field];
            const std::string b = v["0.applications." + std::to_string(i + 1) + "." + field];
            if (key == "application")
                EXPECT_LT(a, b) << r.out;
            else
                EXPECT_GE(std::stod(a), std::stod(b)) << r.out;
        }
    }
    const Result bad = ctl({"apps", "--sort", "size"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err, "kovaldctl: --sort takes application, processes, memory, cpu, rss, pss, "
                       "uss or swap\n"
                       "Try 'kovaldctl --help'.\n");
}

// Where the labels cannot be seen, top says so once instead of showing
// "-" without a word; where they can, it says nothing.
TEST_F(Ctl, TopSaysOnceWhenLabelsCannotBeSeen)
{
    const Result outside = ctl({"top", "--count", "2", "--interval", "0.2"});
    ASSERT_EQ(outside.status, 0) << outside.err;
    EXPECT_EQ(outside.err,
              "kovaldctl: the daemon lists 4 application processes, none of which is labelled in "
              "this /proc (another mount namespace?): their applications' figures from labels "
              "are shown as \"-\"\n");
    const Result inside = ctl_in_namespace({"top", "--count", "2", "--interval", "0.2"});
    ASSERT_EQ(inside.status, 0) << inside.err;
    EXPECT_EQ(inside.err, "");
}

TEST_F(Ctl, PidsTableAndJsonMatchTheDaemonsReplies)
{
    DemoApp gone(1, 0, 0);
    const int32_t gone_pid = gone.pid();
    gone.end();
    const std::vector<int32_t> pids{pid_of(0), pid_of(1), gone_pid, 0};
    auto ids = [&pids]() {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("ai"));
        for (int32_t id : pids)
            g_variant_builder_add(&b, "i", id);
        return g_variant_new("(ai)", &b);
    };
    std::vector<std::string> args{"pids", "--bytes"};
    for (int32_t id : pids)
        args.push_back(std::to_string(id));
    // The two processes are idle, yet a live process may be charged a clock
    // tick at any moment (under qemu-user the emulator itself runs at each of
    // its wake-ups), and its resident memory may still settle. So the
    // daemon's replies are read before and after kovaldctl's two runs, until
    // the memory held still across them; each CPU time kovaldctl printed
    // lies between the two readings.
    g_autoptr(GVariant) memory = nullptr;
    g_autoptr(GVariant) cpu = nullptr;
    g_autoptr(GVariant) cpu_after = nullptr;
    Result table, json;
    const std::vector<std::string> json_args = [&] {
        std::vector<std::string> a = args;
        a.push_back("--json");
        return a;
    }();
    // VSZ, Rss, Shared_Dirty and Private_Dirty: the columns compared exactly.
    auto steady = [](GVariant *reply) {
        std::vector<int32_t> v;
        g_autoptr(GVariant) list = g_variant_get_child_value(reply, 0);
        for (gsize i = 0; i < g_variant_n_children(list); i++) {
            int32_t m[7];
            g_variant_get_child(list, i, "(iiiiiii)", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5],
                                &m[6]);
            v.insert(v.end(), {m[0], m[1], m[4], m[6]});
        }
        return v;
    };
    for (int attempt = 0; attempt < 20; attempt++) {
        g_clear_pointer(&memory, g_variant_unref);
        g_clear_pointer(&cpu, g_variant_unref);
        g_clear_pointer(&cpu_after, g_variant_unref);
        memory = raw("ProcMemoryUsage", ids());
        cpu = raw("ProcCpuUsage", ids());
        ASSERT_TRUE(memory && cpu);
        table = ctl(args);
        json = ctl(json_args);
        g_autoptr(GVariant) memory_after = raw("ProcMemoryUsage", ids());
        cpu_after = raw("ProcCpuUsage", ids());
        ASSERT_TRUE(memory_after && cpu_after);
        if (steady(memory) == steady(memory_after))
            break;
    }
    ASSERT_EQ(table.status, 0) << table.err;
    ASSERT_EQ(json.status, 0) << json.err;

    const auto rows = table_rows(table.out);
    ASSERT_EQ(rows.size(), 5u) << table.out;
    EXPECT_EQ(rows[0], (std::vector<std::string>{"PID", "VSZ(B)", "RSS(B)", "PSS(B)",
                                                 "SHR-CLEAN(B)", "SHR-DIRTY(B)", "PRIV-CLEAN(B)",
                                                 "PRIV-DIRTY(B)", "USER(s)", "SYSTEM(s)"}));
    auto v = flatten(json.out);
    EXPECT_EQ(v["0.processes.length"], "4");
    const char *keys[] = {"vsz_kib",           "rss_kib",          "pss_kib",
                          "shared_clean_kib",  "shared_dirty_kib", "private_clean_kib",
                          "private_dirty_kib", "utime_ticks",      "stime_ticks"};
    auto seconds = [](int32_t ticks) {
        return (std::ostringstream() << std::fixed << std::setprecision(2) << double(ticks) / hz)
            .str();
    };
    for (size_t i = 0; i < pids.size(); i++) {
        int32_t m[7], c[2], c_after[2];
        g_autoptr(GVariant) memory_list = g_variant_get_child_value(memory, 0);
        g_autoptr(GVariant) cpu_list = g_variant_get_child_value(cpu, 0);
        g_autoptr(GVariant) cpu_after_list = g_variant_get_child_value(cpu_after, 0);
        g_variant_get_child(memory_list, i, "(iiiiiii)", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5],
                            &m[6]);
        g_variant_get_child(cpu_list, i, "(ii)", &c[0], &c[1]);
        g_variant_get_child(cpu_after_list, i, "(ii)", &c_after[0], &c_after[1]);
        const std::vector<int32_t> figures{m[0], m[1], m[2], m[3], m[4], m[5], m[6], c[0], c[1]};
        const auto &row = rows[i + 1];
        ASSERT_EQ(row.size(), 10u) << table.out;
        EXPECT_EQ(row[0], std::to_string(pids[i]));
        const std::string at = "0.processes." + std::to_string(i) + ".";
        EXPECT_EQ(v[at + "pid"], std::to_string(pids[i]));
        for (size_t k = 0; k < figures.size(); k++) {
            const int32_t f = figures[k];
            std::string want;
            if (f < 0)
                want = "-";
            else if (k < 7)
                want = std::to_string(int64_t(f) * 1024);
            else
                want = seconds(f);
            if (f >= 0 && (k == 2 || k == 3 || k == 5))
                continue; // below: they depend on who else maps the pages
            if (k >= 7 && f >= 0 && c_after[k - 7] >= 0) {
                // Any tick count from the reading before to the one after.
                const int32_t last = c_after[k - 7];
                bool shown = false, given = false;
                for (int32_t t = f; t <= last; t++) {
                    shown = shown || row[k + 1] == seconds(t);
                    given = given || v[at + keys[k]] == std::to_string(t);
                }
                EXPECT_TRUE(shown) << "pid " << pids[i] << " column " << k + 1 << ": " << row[k + 1]
                                   << " outside " << seconds(f) << ".." << seconds(last);
                EXPECT_TRUE(given) << "pid " << pids[i] << " " << keys[k] << ": " << v[at + keys[k]]
                                   << " outside " << f << ".." << last;
                continue;
            }
            EXPECT_EQ(row[k + 1], want) << "pid " << pids[i] << " column " << k + 1;
            EXPECT_EQ(v[at + keys[k]], f < 0 ? "null" : std::to_string(f))
                << "pid " << pids[i] << " " << keys[k];
        }
        const bool unknown = pids[i] == gone_pid || pids[i] == 0;
        EXPECT_EQ(row[1] == "-", unknown) << table.out;
        if (unknown)
            continue;
        // A clean page counts as shared while another process maps it too
        // (kovaldctl itself maps the same libraries): the split moves, the
        // sum holds. Pss falls as more processes share, never below the
        // private dirty pages, and never above Rss.
        const int64_t clean = int64_t(m[3] + m[5]) * 1024;
        EXPECT_EQ(std::stoll(row[4]) + std::stoll(row[6]), clean) << table.out;
        EXPECT_EQ(
            (std::stoll(v[at + "shared_clean_kib"]) + std::stoll(v[at + "private_clean_kib"])) *
                1024,
            clean);
        for (const int64_t pss : {std::stoll(row[3]), std::stoll(v[at + "pss_kib"]) * 1024}) {
            EXPECT_GE(pss, int64_t(m[6]) * 1024);
            EXPECT_LE(pss, int64_t(m[1]) * 1024);
        }
    }
}

TEST_F(Ctl, TopShowsTheShareOfOneCoreOverTheInterval)
{
    const Result r = ctl_in_namespace({"top", "--json", "--count", "2", "--interval", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto v = flatten(r.out);
    ASSERT_EQ(v.count("2.time"), 0u) << "two refreshes only:\n" << r.out;
    for (const char *frame : {"0.", "1."}) {
        // Measured between two samples, each taken after calls to the
        // daemon: longer than the timer's second where an emulator runs them.
        const double interval = std::stod(v[std::string(frame) + "interval_seconds"]);
        EXPECT_GE(interval, 0.5);
        EXPECT_LE(interval, 1.0 + 0.5 * kovald_test::time_scale()) << r.out;
        ASSERT_EQ(v[std::string(frame) + "applications.length"], "3") << r.out;
        std::map<std::string, std::pair<std::string, std::string>> apps;
        for (int i = 0; i < 3; i++) {
            const std::string at = frame + std::string("applications.") + std::to_string(i) + ".";
            apps[v[at + "name"]] = {v[at + "cpu_percent"], v[at + "processes"]};
        }
        // Busy half of each 100 ms; the others sleep.
        const double busy = std::stod(apps["\"org.example.busy\""].first);
        EXPECT_TRUE(busy > 20 && busy < 80) << r.out;
        EXPECT_LT(std::stod(apps["\"org.example.big\""].first), 10) << r.out;
        EXPECT_LT(std::stod(apps["\"org.example.small\""].first), 10) << r.out;
        EXPECT_EQ(apps["\"org.example.small\""].second, "2");
    }
}

TEST_F(Ctl, TopTable)
{
    const Result r =
        ctl_in_namespace({"top", "--count", "1", "--interval", "0.5", "--sort", "cpu"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto rows = table_rows(r.out);
    ASSERT_EQ(rows.size(), 5u) << r.out;
    // The interval is measured: a slow machine may stretch it.
    EXPECT_TRUE(g_regex_match_simple("^kovaldctl top  [0-9:]{8}  CPU over the last "
                                     "[0-9]+\\.[0-9] s, 100% = one core\n",
                                     r.out.c_str(), G_REGEX_MULTILINE, G_REGEX_MATCH_DEFAULT))
        << r.out;
    EXPECT_EQ(rows[1], (std::vector<std::string>{"APPLICATION", "PROCS", "MEMORY", "CPU"}));
    EXPECT_EQ(rows[2][0], "org.example.busy") << r.out;
}

TEST_F(Ctl, TopRunsUntilInterrupted)
{
    const std::string ctl_path = env_path("KOVALDCTL");
    std::vector<char *> args{const_cast<char *>(ctl_path.c_str()),
                             const_cast<char *>("top"),
                             const_cast<char *>("--json"),
                             const_cast<char *>("--interval"),
                             const_cast<char *>("0.2"),
                             nullptr};
    gchar **env = g_get_environ();
    env = g_environ_setenv(env, "DBUS_SYSTEM_BUS_ADDRESS", bus().address().c_str(), TRUE);
    GPid pid = 0;
    int out = -1;
    g_autoptr(GError) error = nullptr;
    ASSERT_TRUE(g_spawn_async_with_pipes(nullptr, args.data(), env, G_SPAWN_DO_NOT_REAP_CHILD,
                                         nullptr, nullptr, &pid, nullptr, &out, nullptr, &error))
        << error->message;
    g_strfreev(env);
    // Three refreshes, then Ctrl-C.
    std::string text;
    char buf[4096];
    while (std::count(text.begin(), text.end(), '\n') < 3) {
        const ssize_t n = read(out, buf, sizeof(buf));
        if (n <= 0)
            break;
        text.append(buf, static_cast<size_t>(n));
    }
    kill(pid, SIGINT);
    int status = 0;
    waitpid(pid, &status, 0);
    close(out);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_GE(std::count(text.begin(), text.end(), '\n'), 3) << text;
}

// With the daemon's name unowned, on a bus that is not there, and with a
// daemon that serves no usage methods: one line on standard error and 1.
TEST_F(Ctl, FailuresAreOneLineAndStatusOne)
{
    kovald_test::PrivateBus empty_bus;
    kovald_test::RigOptions options;
    options.config = kovald_test::config_file("[proc-manager.oom_score_predefined_app]\n");
    for (auto &e : kovald_test::default_stage())
        if (e.name.find("proc-manager") != std::string::npos)
            options.daemon.stage.push_back(e);
    kovald_test::DaemonRig manager_only(options);
    ASSERT_TRUE(manager_only.ready()) << manager_only.daemon().log();
    const kovald_test::PrivateBus &other_bus = manager_only.bus();
    // The first call each command makes is the one that fails.
    const std::map<std::string, std::string> first_call{
        {"apps", "GetMemoryList"}, {"pids", "ProcMemoryUsage"}, {"top", "ProcCpuUsage"}};
    struct Case {
        std::string address, message;
    } cases[] = {
        {empty_bus.address(), "the resource daemon is not on the system bus (no owner of "
                              "org.quarn.kovald)\n"},
        {"unix:path=/nonexistent/bus", "cannot connect to the system bus: "},
        {other_bus.address(), "@ failed: "},
    };
    for (const auto &c : cases)
        for (const auto &args :
             std::vector<std::vector<std::string>>{{"apps"},
                                                   {"pids", std::to_string(getpid())},
                                                   {"top", "--count", "1"},
                                                   {"apps", "--json"}}) {
            std::vector<std::string> argv{env_path("KOVALDCTL")};
            argv.insert(argv.end(), args.begin(), args.end());
            const Result r = run(argv, c.address);
            std::string message = "kovaldctl: " + c.message;
            if (const auto at = message.find('@'); at != std::string::npos)
                message.replace(at, 1, first_call.at(args[0]));
            EXPECT_EQ(r.status, 1) << args[0] << " on " << c.address;
            EXPECT_EQ(r.out, "") << args[0];
            EXPECT_EQ(r.err.compare(0, message.size(), message), 0)
                << args[0] << " on " << c.address << ": " << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        }
}

TEST_F(Ctl, CommandLine)
{
    const Result help = ctl({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("Usage: kovaldctl", 0), 0u) << help.out;
    const std::vector<std::vector<std::string>> wrong{
        {},
        {"frobnicate"},
        {"pids"},
        {"pids", "12x"},
        {"pids", "99999999999"},
        {"apps", "--sort", "name"},
        {"top", "--interval", "0"},
        {"top", "--interval"},
        {"top", "--count", "-1"},
        {"apps", "--colour"},
        {"top", "--count", "99999999999999999999999"},
        {"top", "--count", "4294967296"},
        {"top", "--count", " 5"},
        {"top", "--count", "0x10"},
        {"top", "--count", ""},
        {"top", "--interval", " 1"},
        {"top", "--interval", "0x10"},
        {"pids", "2147483648"},
        {"pids", "-2147483649"},
        {"pids", "99999999999999999999999"},
        {"pids", " 5"},
        {"pids", ""},
        {""},
        {"", "apps"},
        {"--", ""},
    };
    for (const auto &args : wrong) {
        const Result r = ctl(args);
        EXPECT_EQ(r.status, 2) << testing::PrintToString(args);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("kovaldctl: ", 0), 0u) << r.err;
    }
    // The limits themselves are taken.
    const Result widest = ctl({"pids", "2147483647", "-2147483648", "--json"});
    EXPECT_EQ(widest.status, 0) << widest.err;
    EXPECT_EQ(flatten(widest.out)["0.processes.1.pid"], "-2147483648");
    // A message quotes an argument as a table would show it.
    const Result quoted = ctl({"apps", "--\x1b[2J\n"});
    EXPECT_EQ(quoted.status, 2);
    EXPECT_EQ(quoted.err.rfind("kovaldctl: unknown argument '--\\x1b[2J\\x0a'\n", 0), 0u)
        << quoted.err;
    // A negative id is an id (the daemon answers -1 for it), not an option.
    const Result negative = ctl({"pids", "-5", "--json"});
    EXPECT_EQ(negative.status, 0) << negative.err;
    EXPECT_EQ(flatten(negative.out)["0.processes.0.vsz_kib"], "null");
}

// Output that cannot be written is a failure, as for coreutils' programs:
// status 1 and one line saying why, whatever the command printed.
TEST_F(Ctl, WriteErrorsOnStandardOutputAreStatusOne)
{
    const std::vector<std::vector<std::string>> commands{
        {"--help"},
        {"--version"},
        {"apps"},
        {"--json", "apps"},
        {"pids", std::to_string(getpid())},
        {"top", "--count", "1", "--interval", "0.1"},
        {"top", "--interval", "0.1"},
        {"metrics", "--interval", "0.1"},
    };
    for (const auto &args : commands) {
        // In the daemon's mount namespace, where top finds the labels and
        // has nothing else to say.
        std::vector<std::string> argv{"nsenter",
                                      "-t",
                                      std::to_string(daemon().pid()),
                                      "-m",
                                      "sh",
                                      "-c",
                                      "exec \"$@\" >/dev/full",
                                      "sh",
                                      env_path("KOVALDCTL")};
        argv.insert(argv.end(), args.begin(), args.end());
        const Result r = run(argv, bus().address());
        EXPECT_EQ(r.status, 1) << testing::PrintToString(args) << r.err;
        EXPECT_EQ(r.err, "kovaldctl: write error: No space left on device\n")
            << testing::PrintToString(args);
    }
}

TEST_F(Ctl, VersionIsTheProjects)
{
    const Result r = ctl({"--version"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(g_regex_match_simple("^kovaldctl [0-9]+\\.[0-9]+\\.[0-9]+\n$", r.out.c_str(),
                                     G_REGEX_DEFAULT, G_REGEX_MATCH_DEFAULT))
        << r.out;
    EXPECT_EQ(r.err, "");
}

// The columns a terminal gives text in a UTF-8 locale: the C library's
// reckoning, independent of kovaldctl's own.
size_t terminal_columns(const std::string &line)
{
    std::wstring wide(line.size() + 1, L'\0');
    const size_t n = mbstowcs(wide.data(), line.c_str(), wide.size());
    EXPECT_NE(n, static_cast<size_t>(-1)) << "not UTF-8: " << line;
    if (n == static_cast<size_t>(-1))
        return 0;
    const int columns = wcswidth(wide.c_str(), n);
    EXPECT_GE(columns, 0) << "holds a character a terminal cannot show: " << line;
    return static_cast<size_t>(columns);
}

// Names of applications come from process labels, which anyone who can
// label a process chooses: a table shows each escaped, on its own row,
// with every row as wide on the terminal as the header.
TEST(CtlNames, HostileNamesAreEscapedAndRowsLineUp)
{
    if (!kovald_test::can_use_namespaces())
        GTEST_SKIP() << "needs root for the daemon's mount namespace";
    ASSERT_NE(setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
    kovald_test::RigOptions options;
    options.daemon.stage = kovald_test::default_stage();
    kovald_test::DaemonRig rig(options);
    ASSERT_TRUE(rig.ready()) << rig.daemon().log();
    test_support::TempDir labels;
    const struct {
        std::string label, shown;
    } names[] = {
        {"bad\x1b[2J\nrow\tend", "bad\\x1b[2J\\x0arow\\x09end"},
        {"\xe5\x90\x8d\xe5\x89\x8d.\xe2\x80\xae"
         "app",
         "\xe5\x90\x8d\xe5\x89\x8d.\\u202eapp"},
        {"caf\xc3\xa9.e\xcc\x81", "caf\xc3\xa9.e\xcc\x81"},
        {"org.example.plain", "org.example.plain"},
    };
    std::vector<std::unique_ptr<DemoApp>> apps;
    for (const auto &n : names) {
        apps.push_back(std::make_unique<DemoApp>(1, 0, 0));
        ASSERT_TRUE(kovald_test::bind_label(rig.daemon(), apps.back()->pid(),
                                            "User::Pkg::" + n.label, labels));
    }
    const Result r =
        run({env_path("KOVALDCTL"), "apps", "--bytes", "--sort", "cpu"}, rig.bus().address());
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    ASSERT_EQ(lines.size(), 1 + std::size(names)) << r.out;
    const size_t header_columns = terminal_columns(lines[0]);
    std::vector<std::string> shown;
    for (size_t i = 1; i < lines.size(); i++) {
        EXPECT_EQ(terminal_columns(lines[i]), header_columns) << r.out;
        shown.push_back(lines[i].substr(0, lines[i].find("  ")));
    }
    std::vector<std::string> expected;
    for (const auto &n : names)
        expected.push_back(n.shown);
    std::sort(shown.begin(), shown.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(shown, expected) << r.out;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);

    // JSON keeps each name whole, as the daemon gave it.
    const Result json = run({env_path("KOVALDCTL"), "--json", "apps"}, rig.bus().address());
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_NE(json.out.find("\"bad\\u001b[2J\\u000arow\\u0009end\""), std::string::npos)
        << json.out;
}

} // namespace
