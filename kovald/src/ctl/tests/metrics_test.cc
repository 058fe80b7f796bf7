// kovaldctl metrics against the real kovald-daemon on a private bus, with
// demonstration application processes whose ids hold what a label value
// must escape: the exposition parses strictly and carries the daemon's
// figures under the daemon's names.
#include "ctl-peers.h"

#include <gtest/gtest.h>
#include <kovald/daemon-rig.h>
#include <kovald/label.h>
#include <kovald/process-call.h>
#include <support/file-text.h>
#include <support/temp-dir.h>

#include <base/unique-dir.h>
#include <dirent.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <set>
#include <signal.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

using kovald_test::env_path;
using kovaldctl_test::DemoApp;
using kovaldctl_test::Result;
using kovaldctl_test::run;
using kovaldctl_test::sum_by_name;

struct Sample {
    std::string name;
    std::optional<std::string> app;
    double value;
};

std::string unhex(const std::string &hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// The exposition through the strict parser; a fault fails the test.
std::vector<Sample> parse(const std::string &exposition)
{
    test_support::TempDir dir;
    const std::string file = dir.write("metrics.prom", exposition);
    const Result r = run({env_path("KOVALDCTL_PROM_PARSE"), "--tsv", file}, "");
    EXPECT_EQ(r.status, 0) << r.err << "in:\n" << exposition;
    std::vector<Sample> samples;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string name, app, value;
        std::getline(fields, name, '\t');
        std::getline(fields, app, '\t');
        std::getline(fields, value, '\t');
        samples.push_back(
            {name, app == "-" ? std::nullopt : std::optional(unhex(app)), std::stod(value)});
    }
    return samples;
}

// Application ids as labels carry them, and the names the daemon reports
// for them: its replies are D-Bus strings, so bytes that are not UTF-8
// arrive as U+FFFD.
const struct {
    const char *label_id;
    const char *reported;
    int mib;
} hostile_apps[] = {
    {"org.example.plain", "org.example.plain", 16},
    {"org.example.\"quoted\"", "org.example.\"quoted\"", 1},
    {"org.example.back\\slash\\", "org.example.back\\slash\\", 1},
    {"org.example.new\nline", "org.example.new\nline", 1},
    {"org.example.bad\xff\xfe", "org.example.bad\xef\xbf\xbd\xef\xbf\xbd", 1},
};

// A daemon of the test's own with both plug-ins, new for each test.
class MetricsWithDaemon : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (!kovald_test::can_use_namespaces())
            GTEST_SKIP() << "needs root for the daemon's mount namespace";
        kovald_test::RigOptions options;
        options.daemon.stage = kovald_test::default_stage();
        rig_ = std::make_unique<kovald_test::DaemonRig>(options);
        ASSERT_TRUE(rig_->ready()) << rig_->daemon().log();
    }
    kovald_test::DaemonRig &rig() { return *rig_; }

  private:
    std::unique_ptr<kovald_test::DaemonRig> rig_;
};

TEST_F(MetricsWithDaemon, HostileIdsComeOutEscapedWithTheDaemonsFigures)
{
    GDBusConnection *conn = rig().conn();
    ASSERT_NE(conn, nullptr);
    test_support::TempDir labels;
    std::vector<std::unique_ptr<DemoApp>> apps;
    std::set<std::string> expected;
    for (const auto &a : hostile_apps) {
        apps.push_back(std::make_unique<DemoApp>(a.mib, 0, 0));
        ASSERT_TRUE(kovald_test::bind_label(rig().daemon(), apps.back()->pid(),
                                            std::string("User::Pkg::") + a.label_id, labels));
        expected.insert(a.reported);
    }
    auto lists = [&]() {
        g_autoptr(GError) error = nullptr;
        GVariant *m = kovald_test::call_process_method(conn, "GetMemoryList", nullptr, &error);
        EXPECT_NE(m, nullptr) << (error ? error->message : "");
        if (!m)
            return decltype(sum_by_name(nullptr)){};
        auto sums = sum_by_name(m);
        g_variant_unref(m);
        return sums;
    };
    const auto before = lists();
    std::set<std::string> names;
    for (const auto &[name, sum] : before)
        names.insert(name);
    ASSERT_EQ(names, expected) << "the daemon's names";

    const Result r = run({"nsenter", "-t", std::to_string(rig().daemon().pid()), "-m",
                          env_path("KOVALDCTL"), "metrics"},
                         rig().bus().address());
    const auto after = lists();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::map<std::string, std::map<std::string, double>> series; // family -> app -> value
    double up = -1, collect_error = -1;
    for (const auto &s : parse(r.out)) {
        if (s.name == "kovald_up")
            up = s.value;
        else if (s.name == "kovald_collect_error")
            collect_error = s.value;
        else if (s.app)
            EXPECT_TRUE(series[s.name].emplace(*s.app, s.value).second) << s.name;
        else
            ADD_FAILURE() << s.name << " without an app label";
    }
    EXPECT_EQ(up, 1);
    EXPECT_EQ(collect_error, 0);
    for (const auto &name : expected) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(series["kovald_app_processes"].count(name)) << r.out;
        EXPECT_EQ(series["kovald_app_processes"][name], 1);
        ASSERT_TRUE(series["kovald_app_memory_bytes"].count(name)) << r.out;
        const double low = std::min(before.at(name).second, after.at(name).second) * 1024.0;
        const double high = std::max(before.at(name).second, after.at(name).second) * 1024.0;
        const double memory = series["kovald_app_memory_bytes"][name];
        EXPECT_GE(memory, low * 0.99);
        EXPECT_LE(memory, high * 1.01);
        // Idle processes: a tick or two of the interval at most.
        ASSERT_TRUE(series["kovald_app_cpu_cores"].count(name)) << r.out;
        EXPECT_GE(series["kovald_app_cpu_cores"][name], 0);
        EXPECT_LT(series["kovald_app_cpu_cores"][name], 0.5);
    }
    EXPECT_GE(series["kovald_app_memory_bytes"]["org.example.plain"], 16.0 * 1024 * 1024);
    EXPECT_EQ(series["kovald_app_memory_bytes"].size(), expected.size());
}

TEST(Metrics, ADaemonNotOnTheBusIsUpZeroAndSuccess)
{
    if (!kovald_test::can_use_namespaces())
        GTEST_SKIP() << "needs root for a private bus with the system policy";
    kovald_test::PrivateBus bus;
    test_support::TempDir dir;
    const std::string no_bus = "unix:path=" + dir.path() + "/no-bus";
    for (const std::string &address : {bus.address(), no_bus}) {
        SCOPED_TRACE(address);
        const Result r = run({env_path("KOVALDCTL"), "metrics"}, address);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err, "") << "says why on standard error";
        const auto samples = parse(r.out);
        ASSERT_EQ(samples.size(), 1u) << r.out;
        EXPECT_EQ(samples[0].name, "kovald_up");
        EXPECT_EQ(samples[0].value, 0);
    }
}

// The families the exposition types counter.
std::set<std::string> counter_families(const std::string &exposition)
{
    std::set<std::string> counters;
    std::istringstream lines(exposition);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string hash, keyword, name, type;
        if (words >> hash >> keyword >> name >> type && hash == "#" && keyword == "TYPE" &&
            type == "counter")
            counters.insert(name);
    }
    return counters;
}

// Series keyed by name and app label, each once.
std::map<std::pair<std::string, std::string>, double> series_of(const std::string &exposition)
{
    std::map<std::pair<std::string, std::string>, double> out;
    for (const auto &s : parse(exposition))
        EXPECT_TRUE(out.emplace(std::pair(s.name, s.app.value_or("")), s.value).second)
            << s.name << " twice";
    return out;
}

// Prometheus' rate() reads any fall of a counter as a reset: no series
// typed counter may fall when one of an application's two busy processes
// ends, and the CPU figure stays within what the processes can use.
TEST_F(MetricsWithDaemon, NoCounterFallsWhenOneOfAnApplicationsProcessesEnds)
{
    test_support::TempDir labels;
    // The first has spent more CPU than the second will in the test: a sum
    // of the running processes' times would fall when it ends.
    DemoApp first(1, 1500, 50);
    DemoApp second(1, 0, 50);
    for (const DemoApp *app : {&first, &second})
        ASSERT_TRUE(kovald_test::bind_label(rig().daemon(), app->pid(),
                                            "User::Pkg::org.example.pair", labels));
    auto metrics = [&]() {
        const Result r = run({"nsenter", "-t", std::to_string(rig().daemon().pid()), "-m",
                              env_path("KOVALDCTL"), "metrics", "--interval", "1"},
                             rig().bus().address());
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    };
    const std::string before = metrics();
    first.end();
    const std::string after = metrics();
    const auto a = series_of(before), b = series_of(after);
    const std::pair<std::string, std::string> processes{"kovald_app_processes", "org.example.pair"};
    const std::pair<std::string, std::string> cores{"kovald_app_cpu_cores", "org.example.pair"};
    ASSERT_TRUE(a.count(processes) && b.count(processes)) << before << after;
    EXPECT_EQ(a.at(processes), 2) << before;
    EXPECT_EQ(b.at(processes), 1) << after;
    for (const auto &text : {before, after})
        for (const auto &family : counter_families(text))
            for (const auto &[key, value] : a)
                if (key.first == family || key.first.rfind(family + "_", 0) == 0) {
                    ASSERT_TRUE(b.count(key)) << key.first << " " << key.second << " is gone";
                    EXPECT_GE(b.at(key), value) << key.first << " " << key.second << " fell";
                }
    // Single-threaded processes at half a core each: never above a core
    // apiece, a clock tick of slack at each end of the interval.
    ASSERT_TRUE(a.count(cores) && b.count(cores)) << before << after;
    const double tick = 2.0 / double(sysconf(_SC_CLK_TCK));
    EXPECT_GT(a.at(cores), 0.1) << before;
    EXPECT_LE(a.at(cores), 2 + tick) << before;
    EXPECT_LE(b.at(cores), 1 + tick) << after;
}

// A daemon that owns its name but fails a call, or is stopped and lets it
// time out, is up: its failure is a series of its own and status 1.
TEST(Metrics, AFailedOrTimedOutCallIsAnErrorNotDown)
{
    if (!kovald_test::can_use_namespaces())
        GTEST_SKIP() << "needs root for the daemon's mount namespace";
    for (const bool stopped : {false, true}) {
        SCOPED_TRACE(stopped ? "stopped daemon" : "daemon without the usage methods");
        kovald_test::RigOptions options;
        if (stopped) {
            options.daemon.stage = kovald_test::default_stage();
        } else {
            options.config = kovald_test::config_file("[proc-manager.oom_score_predefined_app]\n");
            for (auto &e : kovald_test::default_stage())
                if (e.name.find("proc-manager") != std::string::npos)
                    options.daemon.stage.push_back(e);
        }
        kovald_test::DaemonRig rig(options);
        ASSERT_TRUE(rig.ready()) << rig.daemon().log();
        if (stopped)
            kill(rig.daemon().pid(), SIGSTOP);
        const Result r =
            run({env_path("KOVALDCTL"), "metrics", "--interval", "0.1"}, rig.bus().address());
        if (stopped)
            kill(rig.daemon().pid(), SIGCONT);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("GetMemoryList failed: "), std::string::npos) << r.err;
        const auto series = series_of(r.out);
        const decltype(series) want{{{"kovald_up", ""}, 1}, {{"kovald_collect_error", ""}, 1}};
        EXPECT_EQ(series, want) << r.out;
    }
}

// --output replaces the file whole, as the collector must see it, and a
// directory in the file's place fails the run instead of taking the file
// in (as `mv` without -T would). The unit runs the same command line.
TEST_F(MetricsWithDaemon, OutputReplacesTheFileAndNeverWritesIntoADirectory)
{

    // The service's ExecStart, with the built kovaldctl and a directory of
    // the test's own in place of the installed ones.
    const std::string unit = test_support::read_file(env_path("KOVALDCTL_METRICS_SERVICE"));
    const auto at = unit.find("\nExecStart=");
    ASSERT_NE(at, std::string::npos) << unit;
    std::istringstream exec(unit.substr(at + 11, unit.find('\n', at + 1) - at - 11));
    std::vector<std::string> argv;
    for (std::string w; exec >> w;)
        argv.push_back(w);
    ASSERT_EQ(argv.size(), 4u) << unit;
    EXPECT_EQ(argv[0].substr(argv[0].rfind('/') + 1), "kovaldctl");
    EXPECT_EQ((std::vector<std::string>{argv[1], argv[2]}),
              (std::vector<std::string>{"metrics", "--output"}));
    EXPECT_EQ(argv[3].substr(argv[3].rfind('/') + 1), "kovald.prom");
    test_support::TempDir dir;
    const std::string file = dir.path() + "/kovald.prom";
    argv[0] = env_path("KOVALDCTL");
    argv[3] = file;
    argv.insert(argv.end(), {"--interval", "0.1"});

    auto entries = [&]() {
        std::set<std::string> names;
        const base::unique_dir d(opendir(dir.path().c_str()));
        while (const dirent *e = d ? readdir(d.get()) : nullptr)
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
                names.insert(e->d_name);
        return names;
    };
    for (const bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "over an old file" : "a new file");
        if (existing)
            dir.write("kovald.prom", "old\n");
        const Result r = run(argv, rig().bus().address());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(entries(), std::set<std::string>{"kovald.prom"}) << "nothing left beside it";
        struct stat st = {};
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        const auto series = series_of(test_support::read_file(file));
        EXPECT_EQ(series.at({"kovald_up", ""}), 1);
        EXPECT_EQ(series.at({"kovald_collect_error", ""}), 0);
    }

    ASSERT_EQ(unlink(file.c_str()), 0);
    ASSERT_EQ(mkdir(file.c_str(), 0755), 0);
    const Result r = run(argv, rig().bus().address());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kovaldctl: cannot write " + file + ": Is a directory\n");
    EXPECT_EQ(entries(), std::set<std::string>{"kovald.prom"}) << "no temporary file left";
    const base::unique_dir inside(opendir(file.c_str()));
    ASSERT_TRUE(inside);
    size_t count = 0;
    while (readdir(inside.get()))
        count++;
    EXPECT_EQ(count, 2u) << "only . and .. in the directory";
    rmdir(file.c_str());

    const Result nowhere = run({env_path("KOVALDCTL"), "metrics", "--interval", "0.1", "--output",
                                dir.path() + "/missing/kovald.prom"},
                               rig().bus().address());
    EXPECT_EQ(nowhere.status, 1);
    EXPECT_EQ(
        nowhere.err.rfind("kovaldctl: cannot create a file in " + dir.path() + "/missing: ", 0), 0u)
        << nowhere.err;
}

} // namespace
