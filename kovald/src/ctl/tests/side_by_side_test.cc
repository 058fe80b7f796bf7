// kovaldctl side by side with the tools an operator already trusts, on
// processes the test started itself: smem's Rss, Pss and USS, and
// pidstat's CPU over the same interval.
#include "labelled-apps.h"

#include <support/child-process.h>
#include <support/file-text.h>

#include <gtest/gtest.h>
#include <kovald/daemon-suite.h>
#include <kovald/test-env.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace
{

using kovaldctl_test::flatten_json;
using kovaldctl_test::LabelledApps;
using kovaldctl_test::LabelledSuite;
using kovaldctl_test::Result;
using kovaldctl_test::unquoted;

using Kib = std::array<int64_t, 3>; // Rss, Pss, USS

bool have(const char *program)
{
    g_autofree char *path = g_find_program_in_path(program);
    return path != nullptr;
}

// smem reads the per-mapping smaps and rounds each mapping's Pss down to
// a kB; the daemon reads the kernel's exact sum where it can. Each mapping
// of a process can cost smem's figure up to a kB.
int64_t mappings(int32_t pid)
{
    const std::string maps = test_support::read_file("/proc/" + std::to_string(pid) + "/maps");
    return std::count(maps.begin(), maps.end(), '\n');
}

class SideBySide : public LabelledSuite<SideBySide>
{
  public:
    static void add_apps(LabelledApps &apps)
    {
        ASSERT_TRUE(apps.add("org.example.big", 16, 0, 0));
        ASSERT_TRUE(apps.add("org.example.pair", 2, 0, 0));
        ASSERT_TRUE(apps.add("org.example.pair", 3, 0, 0));
        ASSERT_TRUE(apps.add("org.example.busy", 1, 0, 100));
        ASSERT_TRUE(apps.add("org.example.busy", 1, 0, 100));
    }

  protected:
    // kovaldctl's figures: per process (apps --processes) and per
    // application (apps), read one after the other.
    struct Reading {
        std::map<int32_t, Kib> processes;
        std::map<std::string, Kib> apps;
    };
    static Reading ctl_reading()
    {
        Reading out;
        const Result p = ctl({"--json", "apps", "--processes"});
        const Result a = ctl({"--json", "apps"});
        EXPECT_EQ(p.status, 0) << p.err;
        EXPECT_EQ(a.status, 0) << a.err;
        auto v = flatten_json(p.out);
        for (int i = 0; v.count("0.processes." + std::to_string(i) + ".pid"); i++) {
            const std::string at = "0.processes." + std::to_string(i) + ".";
            out.processes[std::stoi(v[at + "pid"])] = {std::stoll(v[at + "rss_kib"]),
                                                       std::stoll(v[at + "pss_kib"]),
                                                       std::stoll(v[at + "uss_kib"])};
        }
        v = flatten_json(a.out);
        for (int i = 0; v.count("0.applications." + std::to_string(i) + ".name"); i++) {
            const std::string at = "0.applications." + std::to_string(i) + ".";
            if (v[at + "rss_kib"] == "null")
                continue;
            out.apps[unquoted(v[at + "name"])] = {std::stoll(v[at + "rss_kib"]),
                                                  std::stoll(v[at + "pss_kib"]),
                                                  std::stoll(v[at + "uss_kib"])};
        }
        return out;
    }

    // `kovaldctl top` waiting out a long interval, its libraries mapped
    // and its first sample taken: its maps hold still.
    static std::unique_ptr<test_support::ChildProcess> running_ctl()
    {
        test_support::ChildOptions options;
        options.env["DBUS_SYSTEM_BUS_ADDRESS"] = bus().address().c_str();
        options.capture = test_support::ChildOptions::Capture::out;
        auto child = std::make_unique<test_support::ChildProcess>(
            std::vector<std::string>{"nsenter", "-t", std::to_string(daemon().pid()), "-m",
                                     kovald_test::env_path("KOVALDCTL"), "top", "--interval",
                                     "3600"},
            options);
        const std::string proc = "/proc/" + std::to_string(child->pid());
        std::string last;
        int still = 0;
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::seconds(10 * kovald_test::time_scale());
        while (still < 5 && std::chrono::steady_clock::now() < deadline) {
            g_usleep(100000);
            const std::string comm = test_support::read_file(proc + "/comm");
            const std::string maps = test_support::read_file(proc + "/maps");
            still = comm == "kovaldctl\n" && maps == last ? still + 1 : 0;
            last = maps;
        }
        if (still < 5)
            return nullptr;
        return child;
    }
};

// smem, read between two readings of kovaldctl, lies between them: Rss
// and USS exactly, Pss within smem's rounding of each mapping.
TEST_F(SideBySide, MemoryAgreesWithSmem)
{
    if (!have("smem"))
        GTEST_SKIP() << "smem is not installed";
    // A shared page's Pss depends on how many processes map it at the
    // moment, and a clean page of a file turns shared while another maps
    // it: kovaldctl maps the same libraries (under an emulator, the same
    // emulator) while it reads. smem reads with a kovaldctl running too, so
    // that each page has as many mappers as at kovaldctl's own reads.
    const auto mapped_alike = running_ctl();
    ASSERT_TRUE(mapped_alike);
    // A third process may still map a page of the same file while smem
    // reads: all of it is read again then, up to five times. A true
    // disagreement stays.
    std::vector<std::string> faults;
    std::map<std::string, Kib> app_sums;
    for (int attempt = 0; attempt < 5; attempt++) {
        faults.clear();
        app_sums.clear();
        const Reading before = ctl_reading();
        const Result smem = kovaldctl_test::run({"smem", "-H", "-c", "pid rss pss uss"}, "");
        const Reading after = ctl_reading();
        ASSERT_EQ(smem.status, 0) << smem.err;
        std::map<int32_t, Kib> seen;
        std::istringstream lines(smem.out);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            int32_t pid = 0;
            Kib kib{};
            if (words >> pid >> kib[0] >> kib[1] >> kib[2])
                seen[pid] = kib;
        }
        const char *const keys[] = {"rss", "pss", "uss"};
        auto check = [&](const std::string &what, const Kib &got, const Kib &low_read,
                         const Kib &high_read, int64_t pss_slack) {
            for (size_t k = 0; k < 3; k++) {
                const int64_t low = std::min(low_read[k], high_read[k]) - (k == 1 ? pss_slack : 0);
                const int64_t high = std::max(low_read[k], high_read[k]);
                if (got[k] < low || got[k] > high)
                    faults.push_back(what + " " + keys[k] + ": smem " + std::to_string(got[k]) +
                                     ", kovaldctl " + std::to_string(low_read[k]) + " then " +
                                     std::to_string(high_read[k]) + " (Pss less up to " +
                                     std::to_string(pss_slack) + ")");
            }
        };
        std::map<std::string, int64_t> app_slack;
        for (size_t i = 0; i < apps_->size(); i++) {
            const int32_t pid = apps_->pid(i);
            ASSERT_TRUE(seen.count(pid)) << "smem does not list " << pid << ":\n" << smem.out;
            ASSERT_TRUE(before.processes.count(pid) && after.processes.count(pid)) << pid;
            const int64_t slack = mappings(pid);
            check("pid " + std::to_string(pid), seen[pid], before.processes.at(pid),
                  after.processes.at(pid), slack);
            for (size_t k = 0; k < 3; k++)
                app_sums[apps_->name(i)][k] += seen[pid][k];
            app_slack[apps_->name(i)] += slack;
        }
        ASSERT_EQ(before.apps.size(), 3u);
        for (const auto &[name, sum] : app_sums) {
            ASSERT_TRUE(before.apps.count(name) && after.apps.count(name)) << name;
            check(name, sum, before.apps.at(name), after.apps.at(name), app_slack[name]);
        }
        if (faults.empty())
            break;
        for (const auto &f : faults)
            printf("attempt %d: %s\n", attempt + 1, f.c_str());
    }
    for (const auto &f : faults)
        ADD_FAILURE() << f;
    EXPECT_GE(app_sums["org.example.big"][2], 16 * 1024) << "16 MiB its own";
}

// top and pidstat, started together over the same interval, each see the
// two busy processes. Their windows lie within the span from the first
// start to the last end: what one counts and the other does not is at
// most that span less the interval at each edge, at most a core a
// process, and a clock tick at each of the four readings.
TEST_F(SideBySide, CpuAgreesWithPidstat)
{
    if (!have("pidstat"))
        GTEST_SKIP() << "pidstat is not installed";
    const int interval = 2;
    std::string pids;
    std::vector<int32_t> busy;
    for (size_t i = 0; i < apps_->size(); i++)
        if (apps_->name(i) == "org.example.busy") {
            busy.push_back(apps_->pid(i));
            pids += (pids.empty() ? "" : ",") + std::to_string(apps_->pid(i));
        }
    Result top, pidstat;
    const auto start = std::chrono::steady_clock::now();
    std::thread pidstat_thread([&] {
        pidstat = kovaldctl_test::run(
            {"env", "LC_ALL=C", "pidstat", "-u", "-p", pids, std::to_string(interval), "1"}, "");
    });
    top = ctl({"--json", "top", "--count", "1", "--interval", std::to_string(interval), "--filter",
               "org.example.busy"});
    pidstat_thread.join();
    const double span =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(top.status, 0) << top.err;
    ASSERT_EQ(pidstat.status, 0) << pidstat.err;

    // "Average:  UID  PID  %usr  %system  %guest  %wait  %CPU  CPU  Command"
    double pidstat_percent = 0;
    size_t listed = 0;
    std::istringstream lines(pidstat.out);
    std::vector<std::string> header;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream in(line);
        std::vector<std::string> words;
        for (std::string w; in >> w;)
            words.push_back(w);
        if (words.empty() || words[0] != "Average:")
            continue;
        if (std::find(words.begin(), words.end(), "PID") != words.end()) {
            header = words;
            continue;
        }
        const auto pid_at = std::find(header.begin(), header.end(), "PID") - header.begin();
        const auto cpu_at = std::find(header.begin(), header.end(), "%CPU") - header.begin();
        ASSERT_LT(size_t(cpu_at), words.size()) << pidstat.out;
        ASSERT_NE(std::find(busy.begin(), busy.end(), std::stoi(words[size_t(pid_at)])), busy.end())
            << pidstat.out;
        pidstat_percent += std::stod(words[size_t(cpu_at)]);
        listed++;
    }
    ASSERT_EQ(listed, busy.size()) << pidstat.out;

    auto v = flatten_json(top.out);
    ASSERT_EQ(v["0.applications.length"], "1") << top.out;
    EXPECT_EQ(v["0.applications.0.processes"], "2");
    const double top_percent = std::stod(v["0.applications.0.cpu_percent"]);
    const double hz = double(sysconf(_SC_CLK_TCK));
    const double edges = std::max(0.0, span - interval);
    const double tolerance = 100.0 * double(busy.size()) * (3 * edges + 4 / hz) / interval;
    printf("top %.1f%%, pidstat %.1f%%, within %.1f%% over %.2f s\n", top_percent, pidstat_percent,
           tolerance, span);
    EXPECT_NEAR(top_percent, pidstat_percent, tolerance) << "over " << span << " s:\n"
                                                         << top.out << pidstat.out;
    // Two processes, each at most a core.
    EXPECT_LE(top_percent, 200.0 * (interval + edges) / interval) << top.out;
    EXPECT_GT(top_percent, 0) << top.out;
}

} // namespace
