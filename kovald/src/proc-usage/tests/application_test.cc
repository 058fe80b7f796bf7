// The application walk over real child processes whose labels, and where a
// case needs it, records and clock come from this host.
#include "plugin-main.h"
#include "test-support.h"

#include <algorithm>
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <utility>

namespace
{

using entries = std::vector<std::pair<std::string, uint32_t>>;

class Applications : public ::testing::Test
{
  protected:
    void TearDown() override { host_reset(); }

    // Children labelled in order; returns their pids.
    std::vector<pid_t> spawn(const std::vector<std::string> &labels)
    {
        std::vector<pid_t> pids;
        for (const auto &label : labels) {
            children_.push_back(Child::paused());
            host().labels[children_.back().pid()] = label;
            pids.push_back(children_.back().pid());
        }
        return pids;
    }

    entries call(const char *method)
    {
        call_result r;
        host_call(method, nullptr, &r);
        EXPECT_TRUE(r.done);
        if (!r.reply) {
            ADD_FAILURE() << (r.error ? r.error->message : "no reply");
            return {};
        }
        EXPECT_STREQ(g_variant_get_type_string(r.reply), "(a(su))");
        entries out;
        g_autoptr(GVariantIter) it = nullptr;
        g_variant_get(r.reply, "(a(su))", &it);
        const char *name;
        uint32_t figure;
        while (g_variant_iter_next(it, "(&su)", &name, &figure))
            out.emplace_back(name, figure);
        return out;
    }

    std::vector<Child> children_;
};

// The order in which /proc lists these pids.
std::vector<pid_t> proc_order(const std::vector<pid_t> &pids)
{
    std::vector<pid_t> out;
    DIR *dir = opendir("/proc");
    while (const dirent *e = readdir(dir)) {
        const pid_t pid = atoi(e->d_name);
        if (std::find(pids.begin(), pids.end(), pid) != pids.end())
            out.push_back(pid);
    }
    closedir(dir);
    return out;
}

TEST_F(Applications, NoApplicationGivesEmptyLists)
{
    spawn({"User", "System", "User::Pkg", "user::pkg::lower", "_"});
    LogCapture log;
    EXPECT_TRUE(call("GetMemoryList").empty());
    EXPECT_TRUE(call("GetCpuList").empty());
    EXPECT_EQ(log.count("Invalid pid 1. Ignore it"), 0);
}

TEST_F(Applications, NewestFirstOneEntryPerProcess)
{
    const std::vector<pid_t> pids =
        spawn({"User::Pkg::org.example.alpha", "User::Pkg::org.example.alpha",
               "User::Pkg::", "User::Pkg::org.example.beta", "User"});
    std::map<pid_t, std::string> names = {{pids[0], "org.example.alpha"},
                                          {pids[1], "org.example.alpha"},
                                          {pids[2], ""},
                                          {pids[3], "org.example.beta"}};
    std::vector<pid_t> order = proc_order({pids[0], pids[1], pids[2], pids[3]});
    std::reverse(order.begin(), order.end());

    // Fixed records, so the figures do not move between reading and calling.
    host().uptime = 5000;
    const uint32_t hz = uint32_t(sysconf(_SC_CLK_TCK));
    entries want_mem, want_cpu;
    uint32_t k = 1;
    for (pid_t pid : order) {
        host().statms[pid] = pid_statm{100, 20 + k, k};
        host().stats[pid] = pid_stat{int32_t(10 * k), 5, 3, 2, uint64_t(hz) * 4990, 4096};
        want_mem.emplace_back(names[pid], 20 * 4);
        want_cpu.emplace_back(names[pid], (10 * k + 10) / 10);
        k++;
    }
    EXPECT_EQ(call("GetMemoryList"), want_mem);
    EXPECT_EQ(call("GetCpuList"), want_cpu);
}

TEST_F(Applications, RealStatmGivesNonSharedResidentKiB)
{
    // A process of its own, whose pages stay still while it sleeps.
    children_.push_back(Child::exec({"sleep", "600"}));
    const pid_t pid = children_.back().pid();
    host().labels[pid] = "User::Pkg::real";
    ASSERT_TRUE(wait_sleeping(pid, "sleep"));
    pid_statm st;
    ASSERT_TRUE(host_real_statm(pid, &st));
    EXPECT_EQ(call("GetMemoryList"), (entries{{"real", (st.resident - st.shared) * 4u}}));
}

TEST_F(Applications, FiguresUseWrappingUnsignedArithmetic)
{
    const std::vector<pid_t> pids =
        spawn({"User::Pkg::a", "User::Pkg::b", "User::Pkg::c", "User::Pkg::d", "User::Pkg::e"});
    const uint64_t hz = uint64_t(sysconf(_SC_CLK_TCK));
    host().uptime = 1000;
    // Fewer resident than shared pages wraps; a large count wraps on * 4.
    host().statms[pids[0]] = pid_statm{0, 1, 2};
    host().statms[pids[1]] = pid_statm{0, 0x40000001u, 0};
    host().statms[pids[2]] = pid_statm{0, 7, 7};
    host().statms[pids[3]] = pid_statm{0, 0xffffffffu, 0};
    host().statms[pids[4]] = pid_statm{0, 3, 1};
    // utime -1 reads as 0xffffffff: with stime 3 the sum wraps to 2.
    host().stats[pids[0]] = pid_stat{-1, 3, 0, 0, hz * 998, 0};
    // Sums past 32 bits wrap to 0.
    host().stats[pids[1]] = pid_stat{INT32_MAX, INT32_MAX, 1, 1, hz * 900, 0};
    // A start just before the uptime truncates to one second of life.
    host().stats[pids[2]] = pid_stat{70, 0, 0, 0, hz * 999 + hz - 1, 0};
    // The start second is compared in 64 bits: truncated it would be 0.
    host().stats[pids[3]] = pid_stat{1, 1, 0, 0, hz << 32, 0};
    host().stats[pids[4]] = pid_stat{300, 100, 50, 50, hz * 900, 0};

    std::map<std::string, uint32_t> mem, cpu;
    for (const auto &[n, f] : call("GetMemoryList"))
        mem[n] = f;
    LogCapture log;
    for (const auto &[n, f] : call("GetCpuList"))
        cpu[n] = f;
    EXPECT_EQ(mem, (std::map<std::string, uint32_t>{
                       {"a", 0xfffffffcu}, {"b", 4}, {"c", 0}, {"d", 0xfffffffcu}, {"e", 8}}));
    EXPECT_EQ(cpu, (std::map<std::string, uint32_t>{{"a", 1}, {"b", 0}, {"c", 70}, {"e", 5}}));
    EXPECT_EQ(log.summary(),
              std::vector<std::string>{"proc_usage_application_get_all_cpu_usages: Get the invalid "
                                       "value of d"});
}

TEST_F(Applications, InvalidCpuInputsLeaveTheEntryOutOfTheCpuListOnly)
{
    const std::vector<pid_t> pids =
        spawn({"User::Pkg::now", "User::Pkg::cutime", "User::Pkg::cstime", "User::Pkg::fine"});
    const uint64_t hz = uint64_t(sysconf(_SC_CLK_TCK));
    host().uptime = 777;
    host().stats[pids[0]] = pid_stat{1, 1, 0, 0, hz * 777, 0};
    host().stats[pids[1]] = pid_stat{1, 1, -1, 0, hz, 0};
    host().stats[pids[2]] = pid_stat{1, 1, 0, -1, hz, 0};
    host().stats[pids[3]] = pid_stat{1, 1, 0, 0, hz * 776, 0};

    EXPECT_EQ(call("GetMemoryList").size(), 4u);
    LogCapture log;
    const entries cpu = call("GetCpuList");
    EXPECT_EQ(cpu, (entries{{"fine", 2}}));
    for (const char *name : {"now", "cutime", "cstime"})
        EXPECT_EQ(log.count(std::string("Get the invalid value of ") + name), 1) << name;
}

TEST_F(Applications, PidMaxItselfIsAcceptedOneAboveIsWarned)
{
    const std::vector<pid_t> pids = spawn({"User::Pkg::low", "User::Pkg::high"});
    const pid_t high = std::max(pids[0], pids[1]);
    host().pid_max = high;
    {
        LogCapture log;
        EXPECT_EQ(call("GetMemoryList").size(), 2u);
        for (const auto &l : log.lines())
            EXPECT_EQ(l.message.find("PID " + std::to_string(high) + " is bigger"),
                      std::string::npos);
    }
    host().pid_max = high - 1;
    LogCapture log;
    const entries got = call("GetMemoryList");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, pids[0] == high ? "high" : "low");
    const std::string warning = "PID " + std::to_string(high) + " is bigger than PID_MAX(" +
                                std::to_string(high - 1) + "). Ignore it";
    bool found = false;
    for (const auto &l : log.lines()) {
        if (l.message == warning) {
            found = true;
            EXPECT_EQ(l.marker, 4);
            EXPECT_EQ(l.func, "proc_usage_application_get_list");
            EXPECT_EQ(l.file, "proc-usage-application.cc");
        }
    }
    EXPECT_TRUE(found) << warning;
}

TEST_F(Applications, UnreadableRecordsAndPidOneAreLeftOut)
{
    const std::vector<pid_t> pids = spawn({"User::Pkg::gone", "User::Pkg::kept"});
    host().labels[1] = "User::Pkg::init";
    host().statm_results[pids[0]] = -ESRCH;
    host().stat_results[pids[0]] = -ENOENT;
    // Started within the current second, it would be left out of the CPU list.
    host().stats[pids[1]] = pid_stat{1, 1, 0, 0, 0, 0};
    LogCapture log;
    const entries mem = call("GetMemoryList");
    ASSERT_EQ(mem.size(), 1u);
    EXPECT_EQ(mem[0].first, "kept");
    const entries cpu = call("GetCpuList");
    ASSERT_EQ(cpu.size(), 1u);
    EXPECT_EQ(cpu[0].first, "kept");
    EXPECT_EQ(log.count("Failed to get the stat of gone (-3)"), 1);
    EXPECT_EQ(log.count("Failed to get the stat of gone (-2)"), 1);
    // Where init sits in process group 0 (a container's), it is skipped
    // before the label is read.
    EXPECT_EQ(log.count("Invalid pid 1. Ignore it"), getpgid(1) > 0 ? 2 : 0);
}

TEST_F(Applications, NamesAreCutToTheLabelBufferAndKeptValidText)
{
    const std::string long_name(100, 'n');
    const std::vector<pid_t> pids = spawn({"User::Pkg::" + long_name, "User::Pkg::bad\xff"});
    (void)pids;
    std::vector<std::string> names;
    for (const auto &e : call("GetMemoryList"))
        names.push_back(e.first);
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], "bad\xef\xbf\xbd");
    EXPECT_EQ(names[1], std::string(52, 'n'));
}

} // namespace
