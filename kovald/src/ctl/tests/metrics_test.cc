// kovaldctl metrics against the real kovald-daemon on a private bus, with
// demonstration application processes whose ids hold what a label value
// must escape: the exposition parses strictly and carries the daemon's
// figures under the daemon's names.
#include "ctl-peers.h"

#include <gtest/gtest.h>
#include <kovald/daemon-rig.h>
#include <kovald/label.h>
#include <kovald/process-call.h>
#include <support/temp-dir.h>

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

TEST(Metrics, HostileIdsComeOutEscapedWithTheDaemonsFigures)
{
    if (!kovald_test::can_use_namespaces())
        GTEST_SKIP() << "needs root for the daemon's mount namespace";
    kovald_test::RigOptions options;
    options.daemon.stage = kovald_test::default_stage();
    kovald_test::DaemonRig rig(options);
    ASSERT_TRUE(rig.ready()) << rig.daemon().log();
    GDBusConnection *conn = rig.conn();
    ASSERT_NE(conn, nullptr);
    test_support::TempDir labels;
    std::vector<std::unique_ptr<DemoApp>> apps;
    std::set<std::string> expected;
    for (const auto &a : hostile_apps) {
        apps.push_back(std::make_unique<DemoApp>(a.mib, 0, 0));
        ASSERT_TRUE(kovald_test::bind_label(rig.daemon(), apps.back()->pid(),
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

    const Result r = run({"nsenter", "-t", std::to_string(rig.daemon().pid()), "-m",
                          env_path("KOVALDCTL"), "metrics"},
                         rig.bus().address());
    const auto after = lists();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::map<std::string, std::map<std::string, double>> series; // family -> app -> value
    double up = -1;
    for (const auto &s : parse(r.out)) {
        if (s.name == "kovald_up")
            up = s.value;
        else if (s.app)
            EXPECT_TRUE(series[s.name].emplace(*s.app, s.value).second) << s.name;
        else
            ADD_FAILURE() << s.name << " without an app label";
    }
    EXPECT_EQ(up, 1);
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
        ASSERT_TRUE(series["kovald_app_cpu_seconds_total"].count(name)) << r.out;
        EXPECT_GE(series["kovald_app_cpu_seconds_total"][name], 0);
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

} // namespace
