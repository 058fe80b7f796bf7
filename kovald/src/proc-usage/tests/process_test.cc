// Per-process figures: one element per requested id, in request order,
// with -1 where a value cannot be read. Records come from the real /proc
// unless a case imposes its own.
#include "own-figures.h"
#include "plugin-main.h"
#include "test-support.h"

#include <gtest/gtest.h>
#include <map>
#include <optional>

namespace
{

using cpu_row = std::array<int32_t, 2>;

// Each case calls the plug-in over the peer connection through memory or cpu, which turn the reply
// into plain rows. Results imposed in host() are shared by the whole executable and must be undone
// after each case; TearDown does so even when an ASSERT leaves a case early.
class Processes : public ::testing::Test
{
  protected:
    void TearDown() override { host_reset(); }

    // The reply's rows of n figures each.
    template <size_t n>
    std::vector<std::array<int32_t, n>> rows(const char *method, const char *type,
                                             const std::vector<int32_t> &list)
    {
        call_result r;
        host_call(method, ids(list), &r);
        // A call without a reply is a test failure as well as an empty vector, so an error cannot
        // pass for an empty answer.
        if (!r.reply) {
            ADD_FAILURE() << (r.error ? r.error->message : "no reply");
            return {};
        }
        // The type text includes the shape of a row, so the check means something even for an
        // empty array, which has no rows to look at.
        EXPECT_STREQ(g_variant_get_type_string(r.reply), type);
        std::vector<std::array<int32_t, n>> out;
        // The reply is a tuple with the array as its only value. Each child comes with a reference
        // of its own, which g_autoptr drops.
        g_autoptr(GVariant) array = g_variant_get_child_value(r.reply, 0);
        for (gsize i = 0; i < g_variant_n_children(array); i++) {
            g_autoptr(GVariant) row = g_variant_get_child_value(array, i);
            std::array<int32_t, n> figures;
            for (size_t k = 0; k < n; k++) {
                g_autoptr(GVariant) v = g_variant_get_child_value(row, k);
                figures[k] = g_variant_get_int32(v);
            }
            out.push_back(figures);
        }
        return out;
    }
    std::vector<mem_row> memory(const std::vector<int32_t> &list)
    {
        // The 7 and the seven i's must agree, since rows reads that many figures out of each row.
        // Figure 0 is the VSZ; the other six come from the process's memory map.
        return rows<7>("ProcMemoryUsage", "(a(iiiiiii))", list);
    }
    std::vector<cpu_row> cpu(const std::vector<int32_t> &list)
    {
        // User time, then system time, in clock ticks.
        return rows<2>("ProcCpuUsage", "(a(ii))", list);
    }
};

// An id that cannot be read still takes its place in the reply with such a row, so row i belongs
// to id i.
const mem_row no_memory = {-1, -1, -1, -1, -1, -1, -1};
const cpu_row no_cpu = {-1, -1};

TEST_F(Processes, EmptyRequestsGiveEmptyArrays)
{
    EXPECT_TRUE(memory({}).empty());
    EXPECT_TRUE(cpu({}).empty());
}

TEST_F(Processes, FiguresMatchTheProcessesOwnProcFiles)
{
    // The shared check takes two callables, so the member functions are wrapped in lambdas.
    expect_own_proc_figures([&](const std::vector<int32_t> &l) { return memory(l); },
                            [&](const std::vector<int32_t> &l) { return cpu(l); });
}

TEST_F(Processes, EndedMiddleIdRepeatedIdsAndBadIds)
{
    Child a = Child::exec({"sleep", "600"});
    Child gone = Child::paused();
    Child c = Child::exec({"sleep", "600"});
    ASSERT_TRUE(wait_sleeping(a.pid(), "sleep"));
    ASSERT_TRUE(wait_sleeping(c.pid(), "sleep"));
    // Kept as a plain number, which after end() names a process that is gone.
    const int32_t ended = gone.pid();
    gone.end();
    std::vector<mem_row> got, want;
    // The first function makes the call and the last compares its rows with w, which follows the
    // order of the ids given first: w[0] belongs to a, w[1] to c.
    EXPECT_TRUE(with_settled_memory(
        {a.pid(), c.pid()},
        [&] {
            got = memory({a.pid(), ended, c.pid()});
        },
        &want,
        [&](const std::vector<mem_row> &w) {
            return got == (std::vector<mem_row>{w[0], no_memory, w[1]});
        }));
    // The same comparison again on the final values: if it fails, gtest prints both sets of rows.
    EXPECT_EQ(got, (std::vector<mem_row>{want[0], no_memory, want[1]}));
    EXPECT_TRUE(with_settled_memory(
        {c.pid()},
        [&] {
            // Only c is measured, so its three copies must each equal w[0], while 0 and -7 keep
            // their places between them.
            got = memory({c.pid(), c.pid(), 0, -7, c.pid()});
        },
        &want,
        [&](const std::vector<mem_row> &w) {
            return got == (std::vector<mem_row>{w[0], w[0], no_memory, no_memory, w[0]});
        }));
    EXPECT_EQ(got, (std::vector<mem_row>{want[0], want[0], no_memory, no_memory, want[0]}));
    // Six ids give six rows. The two copies of a must have equal times, and the ended pid, 0 and
    // the lowest int32_t each get -1 for both figures.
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
    // The number begins after the 6 characters of "syscr:", and atol skips the space: "syscr: 42"
    // gives 42. Without such a line the result is -1.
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
            // Resetting inside the function clears stat_reads before each attempt. With the reset
            // outside, a second attempt would leave counts of 2 and fail the check of the reads
            // below.
            host_reset();
            got = memory({a.pid(), ended, a.pid(), 0, ended, a.pid()});
        },
        &want,
        [&](const std::vector<mem_row> &w) {
            return got == (std::vector<mem_row>{w[0], no_memory, w[0], no_memory, no_memory, w[0]});
        }));
    EXPECT_EQ(got,
              (std::vector<mem_row>{want[0], no_memory, want[0], no_memory, no_memory, want[0]}));
    // Three copies of a and two of the ended pid lead to one read each, so a failed read is not
    // repeated either. Id 0 is missing because no record is asked for it.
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
    // The call above is not measured and takes any one-time cost. Reading the counter makes read
    // calls too, but they enter both differences alike.
    long before = read_calls();
    memory({a.pid()});
    const long one = read_calls() - before;
    before = read_calls();
    const auto many = memory(std::vector<int32_t>(2000, a.pid()));
    const long repeated = read_calls() - before;
    ASSERT_EQ(many.size(), 2000u);
    // One read per copy would add at least 1999 calls, far more than the 20 allowed here for
    // incidental ones.
    EXPECT_LT(repeated, one + 20) << "one copy: " << one;
}

// What one copy of an id logs where its figures cannot be read, by
// situation: the lines of ProcMemoryUsage and of ProcCpuUsage ("@" stands
// for the id), without the debug lines of what could be read.
struct id_log {
    // expected_lines searches by this text, so its callers must spell it exactly.
    const char *situation;
    // In the order they are logged, since the tests compare whole vectors.
    std::vector<std::string> memory, cpu;
};

// The numbers in brackets are negative errno values: -2 is the -ENOENT of a missing process, -3
// the imposed -ESRCH. The live pid has no smaps lines because its memory map still reads, and the
// last entry has no CPU lines because its stat was read.
const id_log id_logs[] = {
    {"an id of 0 or below",
     {"proc_usage_process_get_virtual_memory_size: Invalid parameter",
      "proc_usage_process_get_memory_usages: Write the VSZ of pid @ to -1",
      "proc_usage_smaps_get_total: Invalid parameter",
      "proc_usage_process_get_memory_usages: Write the memory usage (except VSZ) of pid @ to -1"},
     {"proc_usage_process_get_cpu_usage: Invalid parameter",
      "proc_usage_process_get_cpu_usages: Write the CPU time of pid @ to -1"}},
    {"an ended pid",
     {"proc_usage_process_get_virtual_memory_size: Failed to get the stat of pid @ (-2)",
      "proc_usage_process_get_memory_usages: Write the VSZ of pid @ to -1",
      "proc_usage_smaps_get_total: Failed to open /proc/@/smaps : No such file or directory",
      "proc_usage_process_get_memory_usages: Write the memory usage (except VSZ) of pid @ to -1"},
     {"proc_usage_process_get_cpu_usage: Failed to get the stat of pid @ (-2)",
      "proc_usage_process_get_cpu_usages: Write the CPU time of pid @ to -1"}},
    {"a live pid whose stat cannot be read (-ESRCH)",
     {"proc_usage_process_get_virtual_memory_size: Failed to get the stat of pid @ (-3)",
      "proc_usage_process_get_memory_usages: Write the VSZ of pid @ to -1"},
     {"proc_usage_process_get_cpu_usage: Failed to get the stat of pid @ (-3)",
      "proc_usage_process_get_cpu_usages: Write the CPU time of pid @ to -1"}},
    {"a pid that ends after its stat is read",
     {"proc_usage_smaps_get_total: Failed to open /proc/@/smaps : No such file or directory",
      "proc_usage_process_get_memory_usages: Write the memory usage (except VSZ) of pid @ to -1"},
     {}},
};

// The lines of `copies` copies of id in one call of the method.
std::vector<std::string> expected_lines(const std::string &situation, bool memory, int32_t id,
                                        int copies = 1)
{
    for (const auto &l : id_logs) {
        if (l.situation != situation)
            continue;
        std::vector<std::string> out;
        // The block is repeated as a whole: two copies of lines A and B give A, B, A, B.
        for (int i = 0; i < copies; i++)
            for (std::string line : memory ? l.memory : l.cpu) {
                // line is a copy, so the table keeps its "@". One replacement is enough, as no
                // line there holds two.
                if (const size_t at = line.find('@'); at != std::string::npos)
                    line.replace(at, 1, std::to_string(id));
                out.push_back(line);
            }
        return out;
    }
    // An unknown situation fails here; an empty list alone could match a log that is empty by
    // mistake.
    ADD_FAILURE() << "no situation " << situation;
    return {};
}

// Each copy of an id in a call logs what its first read logged.
TEST_F(Processes, UnreadableIdsLogTheirLinesPerCopy)
{
    Child gone = Child::paused();
    const int32_t ended = gone.pid();
    gone.end();
    const struct {
        const char *situation;
        int32_t id;
        bool memory;
        int copies;
    } calls[] = {
        {"an id of 0 or below", 0, true, 1},
        {"an id of 0 or below", -3, false, 1},
        {"an ended pid", ended, true, 2},
        {"an ended pid", ended, false, 3},
    };
    for (const auto &c : calls) {
        SCOPED_TRACE(std::string(c.situation) + (c.memory ? ", memory" : ", cpu"));
        const std::vector<int32_t> list(size_t(c.copies), c.id);
        LogCapture log;
        if (c.memory)
            EXPECT_EQ(memory(list), std::vector<mem_row>(list.size(), no_memory));
        else
            EXPECT_EQ(cpu(list), std::vector<cpu_row>(list.size(), no_cpu));
        // For the ended pid, two copies in a memory call mean 2 x 4 = 8 lines, and three in a CPU
        // call 3 x 2 = 6.
        EXPECT_EQ(log.summary(), expected_lines(c.situation, c.memory, c.id, c.copies));
    }

    // A live pid logs its debug line once per copy, as a fresh read would.
    Child a = Child::exec({"sleep", "600"});
    ASSERT_TRUE(wait_sleeping(a.pid(), "sleep"));
    LogCapture live;
    memory({a.pid(), a.pid(), a.pid()});
    EXPECT_EQ(live.count("This device doesn't support totmaps. Read smaps_rollup"), 3);
}

TEST_F(Processes, TheTwoHalvesFailIndependently)
{
    Child child = Child::exec({"sleep", "600"});
    ASSERT_TRUE(wait_sleeping(child.pid(), "sleep"));
    const pid_t pid = child.pid();

    // Only the stat record fails. The live child's memory map still reads, so the other six
    // figures must be the real ones.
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
                // w carries the real VSZ, which the plug-in cannot learn here, so the expected row
                // is a copy with figure 0 set to -1.
                v[0][0] = -1;
                return got == v;
            }));
        want[0][0] = -1;
        EXPECT_EQ(got, want);
        const char *unreadable = "a live pid whose stat cannot be read (-ESRCH)";
        EXPECT_EQ(log->summary(false), expected_lines(unreadable, true, pid));
        // Ends the first capture before cpu_log begins, so that each holds the lines of one
        // method.
        log.reset();
        LogCapture cpu_log;
        EXPECT_EQ(cpu({pid}), std::vector<cpu_row>{no_cpu});
        EXPECT_EQ(cpu_log.summary(false), expected_lines(unreadable, false, pid));
    }
    host_reset();
    // The process ends between the two reads: its record is still known.
    host().stats[pid] = pid_stat{1, 2, 0, 0, 0, 5 << 20};
    // With the process gone its smaps cannot be opened, while the imposed record still answers for
    // its stat.
    child.end();
    LogCapture log;
    EXPECT_EQ(memory({pid}), (std::vector<mem_row>{{5 << 10, -1, -1, -1, -1, -1, -1}}));
    EXPECT_EQ(log.summary(), expected_lines("a pid that ends after its stat is read", true, pid));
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
    // Each size is shifted right by 10 bits: 2047 gives 1, the rest dropped, and 3 GiB give
    // 3145728. 2^31 KiB turn into INT32_MIN, and 2^42 + 1024 bytes are 2^32 + 1 KiB, whose low 32
    // bits are 1.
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
        // Only the size in bytes, the last field, varies. The child stays alive so that the rest
        // of its row can be read, but figure 0 alone is compared.
        host().stats[pid] = pid_stat{0, 0, 0, 0, 0, c.bytes};
        const std::vector<mem_row> got = memory({pid});
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0][0], c.kib);
    }
    // CPU times pass through unchanged: a negative one is neither raised to 0 nor replaced by -1,
    // and the largest int32_t survives.
    host().stats[pid] = pid_stat{-5, INT32_MAX, 0, 0, 0, 0};
    EXPECT_EQ(cpu({pid}), (std::vector<cpu_row>{{-5, INT32_MAX}}));
}

} // namespace
