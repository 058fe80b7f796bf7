// Per-process figures: one element per requested id, in request order,
// with -1 where a value cannot be read. Records come from the real /proc
// unless a case imposes its own.
#include "plugin-main.h"
#include "test-support.h"

#include <gtest/gtest.h>
#include <map>
#include <optional>

namespace
{

using cpu_row = std::array<int32_t, 2>;

GVariant *ids(const std::vector<int32_t> &list)
{
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("ai"));
    for (int32_t id : list)
        g_variant_builder_add(&b, "i", id);
    return g_variant_new("(ai)", &b);
}

class Processes : public ::testing::Test
{
  protected:
    void TearDown() override { host_reset(); }

    std::vector<mem_row> memory(const std::vector<int32_t> &list)
    {
        call_result r;
        host_call("ProcMemoryUsage", ids(list), &r);
        if (!r.reply) {
            ADD_FAILURE() << (r.error ? r.error->message : "no reply");
            return {};
        }
        EXPECT_STREQ(g_variant_get_type_string(r.reply), "(a(iiiiiii))");
        std::vector<mem_row> out;
        g_autoptr(GVariantIter) it = nullptr;
        g_variant_get(r.reply, "(a(iiiiiii))", &it);
        mem_row m;
        while (
            g_variant_iter_next(it, "(iiiiiii)", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5], &m[6]))
            out.push_back(m);
        return out;
    }

    std::vector<cpu_row> cpu(const std::vector<int32_t> &list)
    {
        call_result r;
        host_call("ProcCpuUsage", ids(list), &r);
        if (!r.reply) {
            ADD_FAILURE() << (r.error ? r.error->message : "no reply");
            return {};
        }
        EXPECT_STREQ(g_variant_get_type_string(r.reply), "(a(ii))");
        std::vector<cpu_row> out;
        g_autoptr(GVariantIter) it = nullptr;
        g_variant_get(r.reply, "(a(ii))", &it);
        cpu_row c;
        while (g_variant_iter_next(it, "(ii)", &c[0], &c[1]))
            out.push_back(c);
        return out;
    }
};

const mem_row no_memory = {-1, -1, -1, -1, -1, -1, -1};
const cpu_row no_cpu = {-1, -1};

TEST_F(Processes, EmptyRequestsGiveEmptyArrays)
{
    EXPECT_TRUE(memory({}).empty());
    EXPECT_TRUE(cpu({}).empty());
}

TEST_F(Processes, FiguresMatchTheProcessesOwnProcFiles)
{
    // Busy for a moment, then asleep: its CPU times are non-zero and still.
    Child busy = Child::exec({"sh", "-c",
                              "i=0; while [ $i -lt 30000 ]; do i=$((i+1)); done; "
                              "exec sleep 600"});
    ASSERT_TRUE(wait_sleeping(busy.pid(), "sleep"));
    kernel_stat st;
    ASSERT_TRUE(read_kernel_stat(busy.pid(), &st));
    std::vector<mem_row> got, want;
    EXPECT_TRUE(with_settled_memory(
        {busy.pid()}, [&] { got = memory({busy.pid()}); }, &want,
        [&](const std::vector<mem_row> &w) { return got == w; }));
    EXPECT_GT(want[0][1], 0);
    EXPECT_EQ(got, want);
    // Clock ticks exactly as the kernel counts them, not divided by the rate.
    EXPECT_EQ(cpu({busy.pid()}), (std::vector<cpu_row>{{int32_t(st.utime), int32_t(st.stime)}}));
}

TEST_F(Processes, EndedMiddleIdRepeatedIdsAndBadIds)
{
    Child a = Child::exec({"sleep", "600"});
    Child gone = Child::paused();
    Child c = Child::exec({"sleep", "600"});
    ASSERT_TRUE(wait_sleeping(a.pid(), "sleep"));
    ASSERT_TRUE(wait_sleeping(c.pid(), "sleep"));
    const int32_t ended = gone.pid();
    gone.end();
    std::vector<mem_row> got, want;
    EXPECT_TRUE(with_settled_memory(
        {a.pid(), c.pid()},
        [&] {
            got = memory({a.pid(), ended, c.pid()});
        },
        &want,
        [&](const std::vector<mem_row> &w) {
            return got == (std::vector<mem_row>{w[0], no_memory, w[1]});
        }));
    EXPECT_EQ(got, (std::vector<mem_row>{want[0], no_memory, want[1]}));
    EXPECT_TRUE(with_settled_memory(
        {c.pid()},
        [&] {
            got = memory({c.pid(), c.pid(), 0, -7, c.pid()});
        },
        &want,
        [&](const std::vector<mem_row> &w) {
            return got == (std::vector<mem_row>{w[0], w[0], no_memory, no_memory, w[0]});
        }));
    EXPECT_EQ(got, (std::vector<mem_row>{want[0], want[0], no_memory, no_memory, want[0]}));
    const std::vector<cpu_row> times = cpu({a.pid(), ended, c.pid(), a.pid(), 0, INT32_MIN});
    ASSERT_EQ(times.size(), 6u);
    EXPECT_EQ(times[1], no_cpu);
    EXPECT_EQ(times[0], times[3]);
    EXPECT_NE(times[2], no_cpu);
    EXPECT_EQ(times[4], no_cpu);
    EXPECT_EQ(times[5], no_cpu);
}

// read(2) calls this process has made so far, /proc included.
long read_calls()
{
    const std::string io = read_file("/proc/self/io");
    const size_t at = io.find("syscr:");
    return at == std::string::npos ? -1 : atol(io.c_str() + at + 6);
}

TEST_F(Processes, ARepeatedPidIsReadOnceAndAnsweredPerCopy)
{
    Child a = Child::exec({"sleep", "600"});
    Child gone = Child::paused();
    ASSERT_TRUE(wait_sleeping(a.pid(), "sleep"));
    const int32_t ended = gone.pid();
    gone.end();

    std::vector<mem_row> got, want;
    EXPECT_TRUE(with_settled_memory(
        {a.pid()},
        [&] {
            host_reset();
            got = memory({a.pid(), ended, a.pid(), 0, ended, a.pid()});
        },
        &want,
        [&](const std::vector<mem_row> &w) {
            return got == (std::vector<mem_row>{w[0], no_memory, w[0], no_memory, no_memory, w[0]});
        }));
    EXPECT_EQ(got,
              (std::vector<mem_row>{want[0], no_memory, want[0], no_memory, no_memory, want[0]}));
    EXPECT_EQ(host().stat_reads, (std::map<pid_t, int>{{a.pid(), 1}, {ended, 1}}));

    host_reset();
    const std::vector<cpu_row> times = cpu({ended, a.pid(), ended, a.pid()});
    ASSERT_EQ(times.size(), 4u);
    EXPECT_EQ(times[0], no_cpu);
    EXPECT_EQ(times[2], no_cpu);
    EXPECT_NE(times[1], no_cpu);
    EXPECT_EQ(times[1], times[3]);
    EXPECT_EQ(host().stat_reads, (std::map<pid_t, int>{{a.pid(), 1}, {ended, 1}}));

    // The memory map too is read once however often the pid is named: the
    // read calls of a long request are those of a single copy.
    memory({a.pid()});
    long before = read_calls();
    memory({a.pid()});
    const long one = read_calls() - before;
    before = read_calls();
    const auto many = memory(std::vector<int32_t>(2000, a.pid()));
    const long repeated = read_calls() - before;
    ASSERT_EQ(many.size(), 2000u);
    EXPECT_LT(repeated, one + 20) << "one copy: " << one;
}

TEST_F(Processes, EachCopyOfAPidLogsWhatItsFirstReadLogged)
{
    Child gone = Child::paused();
    const std::string e = std::to_string(gone.pid());
    const int32_t ended = gone.pid();
    gone.end();
    const std::vector<std::string> memory_lines = {
        "proc_usage_process_get_virtual_memory_size: Failed to get the stat of pid " + e + " (-2)",
        "proc_usage_process_get_memory_usages: Write the VSZ of pid " + e + " to -1",
        "proc_usage_smaps_get_total: Failed to open /proc/" + e +
            "/smaps : No such file or directory",
        "proc_usage_process_get_memory_usages: Write the memory usage (except VSZ) of pid " + e +
            " to -1"};
    const std::vector<std::string> cpu_lines = {
        "proc_usage_process_get_cpu_usage: Failed to get the stat of pid " + e + " (-2)",
        "proc_usage_process_get_cpu_usages: Write the CPU time of pid " + e + " to -1"};
    {
        LogCapture log;
        EXPECT_EQ(memory({ended, ended}), (std::vector<mem_row>{no_memory, no_memory}));
        std::vector<std::string> twice = memory_lines;
        twice.insert(twice.end(), memory_lines.begin(), memory_lines.end());
        EXPECT_EQ(log.summary(), twice);
    }
    LogCapture log;
    EXPECT_EQ(cpu({ended, ended, ended}), (std::vector<cpu_row>{no_cpu, no_cpu, no_cpu}));
    std::vector<std::string> thrice;
    for (int i = 0; i < 3; i++)
        thrice.insert(thrice.end(), cpu_lines.begin(), cpu_lines.end());
    EXPECT_EQ(log.summary(), thrice);

    // A live pid logs its debug line once per copy, as a fresh read would.
    Child a = Child::exec({"sleep", "600"});
    ASSERT_TRUE(wait_sleeping(a.pid(), "sleep"));
    LogCapture live;
    memory({a.pid(), a.pid(), a.pid()});
    EXPECT_EQ(live.count("This device doesn't support totmaps. Read smaps_rollup"), 3);
}

TEST_F(Processes, BadIdLogLines)
{
    {
        LogCapture log;
        EXPECT_EQ(memory({0}), std::vector<mem_row>{no_memory});
        EXPECT_EQ(log.summary(),
                  (std::vector<std::string>{
                      "proc_usage_process_get_virtual_memory_size: Invalid parameter",
                      "proc_usage_process_get_memory_usages: Write the VSZ of pid 0 to -1",
                      "proc_usage_smaps_get_total: Invalid parameter",
                      "proc_usage_process_get_memory_usages: Write the memory usage (except VSZ) "
                      "of pid 0 to -1"}));
    }
    LogCapture log;
    EXPECT_EQ(cpu({-3}), std::vector<cpu_row>{no_cpu});
    EXPECT_EQ(log.summary(),
              (std::vector<std::string>{
                  "proc_usage_process_get_cpu_usage: Invalid parameter",
                  "proc_usage_process_get_cpu_usages: Write the CPU time of pid -3 to -1"}));
}

TEST_F(Processes, TheTwoHalvesFailIndependently)
{
    Child child = Child::exec({"sleep", "600"});
    ASSERT_TRUE(wait_sleeping(child.pid(), "sleep"));
    const pid_t pid = child.pid();
    const std::string p = std::to_string(pid);

    host().stat_results[pid] = -ESRCH;
    {
        // The log of the last attempt only: the call may be repeated.
        std::optional<LogCapture> log;
        std::vector<mem_row> got, want;
        EXPECT_TRUE(with_settled_memory(
            {pid},
            [&] {
                log.reset();
                log.emplace();
                got = memory({pid});
            },
            &want,
            [&](const std::vector<mem_row> &w) {
                std::vector<mem_row> v = w;
                v[0][0] = -1;
                return got == v;
            }));
        want[0][0] = -1;
        EXPECT_EQ(got, want);
        EXPECT_EQ(
            log->summary(false),
            (std::vector<std::string>{
                "proc_usage_process_get_virtual_memory_size: Failed to get the stat of pid " + p +
                    " (-3)",
                "proc_usage_process_get_memory_usages: Write the VSZ of pid " + p + " to -1"}));
        log.reset();
        LogCapture cpu_log;
        EXPECT_EQ(cpu({pid}), std::vector<cpu_row>{no_cpu});
        EXPECT_EQ(
            cpu_log.summary(false),
            (std::vector<std::string>{
                "proc_usage_process_get_cpu_usage: Failed to get the stat of pid " + p + " (-3)",
                "proc_usage_process_get_cpu_usages: Write the CPU time of pid " + p + " to -1"}));
    }
    host_reset();
    // The process ends between the two reads: its record is still known.
    host().stats[pid] = pid_stat{1, 2, 0, 0, 0, 5 << 20};
    child.end();
    LogCapture log;
    EXPECT_EQ(memory({pid}), (std::vector<mem_row>{{5 << 10, -1, -1, -1, -1, -1, -1}}));
    EXPECT_EQ(log.summary(),
              (std::vector<std::string>{
                  "proc_usage_smaps_get_total: Failed to open /proc/" + p +
                      "/smaps : No such file or directory",
                  "proc_usage_process_get_memory_usages: Write the memory usage (except VSZ) of "
                  "pid " +
                      p + " to -1"}));
}

TEST_F(Processes, VszIsBytesShiftedToKiBInUnsignedArithmetic)
{
    Child child = Child::exec({"sleep", "600"});
    ASSERT_TRUE(wait_sleeping(child.pid(), "sleep"));
    const pid_t pid = child.pid();
    struct vsz_case {
        uint64_t bytes;
        int32_t kib;
    };
    const vsz_case cases[] = {
        {0, 0},
        {1023, 0},
        {1024, 1},
        {2047, 1},
        {uint64_t(3) << 30, 3 << 20},
        // Past 31 bits of KiB the value reads as negative; past 32 it wraps.
        {uint64_t(0x80000000u) << 10, INT32_MIN},
        {(uint64_t(1) << 42) + 1024, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bytes);
        host().stats[pid] = pid_stat{0, 0, 0, 0, 0, c.bytes};
        const std::vector<mem_row> got = memory({pid});
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0][0], c.kib);
    }
    host().stats[pid] = pid_stat{-5, INT32_MAX, 0, 0, 0, 0};
    EXPECT_EQ(cpu({pid}), (std::vector<cpu_row>{{-5, INT32_MAX}}));
}

} // namespace
