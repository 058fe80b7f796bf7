// Memory map totals: the key table line by line, reports captured from
// this kernel, then whole reports read from /proc: fixture reports mounted
// over a real process's /proc entry (root), and real processes' reports.
#include "proc-usage-smaps.h"
#include "test-support.h"

#include <kovald/plugin-host/log-capture.h>

#include <base/unique-fd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <sys/mount.h>
#include <unistd.h>

namespace
{

using kovald_test::LogCapture;

bool have_namespace = false;

using counter = int32_t smaps_totals::*;

void add(const char *line, smaps_totals *t)
{
    proc_usage_smaps_add_line(line, strlen(line), t);
}

struct line_case {
    const char *line;
    std::optional<counter> target; // nullopt: the line adds to nothing
    int32_t value;
};

const line_case line_cases[] = {
    {"AnonHugePages:      2048 kB\n", &smaps_totals::anon_huge_pages, 2048},
    {"Anonymous:            12 kB\n", &smaps_totals::anonymous, 12},
    {"KernelPageSize:        4 kB\n", &smaps_totals::kernel_page_size, 4},
    {"Locked:                3 kB\n", &smaps_totals::locked, 3},
    {"MMUPageSize:           4 kB\n", &smaps_totals::mmu_page_size, 4},
    {"Private_Clean:         6 kB\n", &smaps_totals::private_clean, 6},
    {"Private_Dirty:         7 kB\n", &smaps_totals::private_dirty, 7},
    {"Pss:                   8 kB\n", &smaps_totals::pss, 8},
    {"PSS_Other:            10 kB\n", &smaps_totals::ps_lines, 10},
    {"Referenced:           11 kB\n", &smaps_totals::referenced, 11},
    {"Rss:                  13 kB\n", &smaps_totals::rss, 13},
    {"Shared_Clean:         14 kB\n", &smaps_totals::shared_clean, 14},
    {"Shared_Dirty:         15 kB\n", &smaps_totals::shared_dirty, 15},
    // Lines of the report that match no row.
    {"Size:                 16 kB\n", std::nullopt, 0},
    {"Swap:                 17 kB\n", std::nullopt, 0},
    {"SwapPss:              18 kB\n", std::nullopt, 0},
    {"Shared_Hugetlb:       19 kB\n", std::nullopt, 0},
    {"Private_Hugetlb:      20 kB\n", std::nullopt, 0},
    {"FilePmdMapped:        21 kB\n", std::nullopt, 0},
    {"ProtectionKey:         0\n", std::nullopt, 0},
    {"THPeligible:    0\n", std::nullopt, 0},
    {"VmFlags: rd wr mr mw me ac sd \n", std::nullopt, 0},
    {"7f1c2a000000-7f1c2a021000 rw-p 00000000 00:00 0 \n", std::nullopt, 0},
    {"55d0c0a00000-55d0c0a02000 r--p 00000000 fe:00 248056     /usr/bin/sleep\n", std::nullopt, 0},
    {"AnonXxxxx:            22 kB\n", std::nullopt, 0},
    // Lines of newer kernels that share a row's characters but not its key.
    {"Pss_Dirty:             9 kB\n", std::nullopt, 0},
    {"Pss_Anon:             26 kB\n", std::nullopt, 0},
    {"Pss_File:             27 kB\n", std::nullopt, 0},
    {"Pss_Shmem:            28 kB\n", std::nullopt, 0},
    {"Pss_Later:            29 kB\n", std::nullopt, 0},
    {"LazyFree:              5 kB\n", std::nullopt, 0},
    {"KSM:                  30 kB\n", std::nullopt, 0},
    // Values: signed, with or without a gap, and lines without a number.
    {"Rss:\t-3 kB\n", &smaps_totals::rss, -3},
    {"Rss: +23 kB\n", &smaps_totals::rss, 23},
    {"Rss:      kB\n", &smaps_totals::rss, 0},
    {"Rss:           \n", &smaps_totals::rss, 0},
    {"Rss:24 kB kB kB\n", &smaps_totals::rss, 0},
    {"Rss: 25kB\n", &smaps_totals::rss, 25},
    // Length: nine characters, the line end counted, is the least that counts.
    {"Rss:   4\n", &smaps_totals::rss, 4},
    {"Rss:  4 k", &smaps_totals::rss, 4},
    {"Rss:  4\n", std::nullopt, 0},
    {"Rss: 4", std::nullopt, 0},
    {"", std::nullopt, 0},
};

std::vector<counter> all_counters()
{
    return {&smaps_totals::anon_huge_pages,
            &smaps_totals::anonymous,
            &smaps_totals::kernel_page_size,
            &smaps_totals::locked,
            &smaps_totals::mmu_page_size,
            &smaps_totals::ps_lines,
            &smaps_totals::private_clean,
            &smaps_totals::private_dirty,
            &smaps_totals::pss,
            &smaps_totals::referenced,
            &smaps_totals::rss,
            &smaps_totals::shared_clean,
            &smaps_totals::shared_dirty,
            &smaps_totals::spare_i,
            &smaps_totals::spare_w};
}

TEST(SmapsLine, EveryRowOfTheKeyTableAndTheLinesThatMatchNothing)
{
    for (const auto &c : line_cases) {
        SCOPED_TRACE(c.line);
        smaps_totals t = {};
        add(c.line, &t);
        for (counter k : all_counters()) {
            const int32_t want = c.target && *c.target == k ? c.value : 0;
            EXPECT_EQ(t.*k, want);
        }
    }
}

TEST(SmapsLine, ValuesAgreeWithTheScanfFormat)
{
    for (const auto &c : line_cases) {
        if (!c.target || strlen(c.line) < 9)
            continue;
        SCOPED_TRACE(c.line);
        int v = 0;
        const int scanned = sscanf(c.line, "%*s %d kB", &v);
        smaps_totals t = {};
        add(c.line, &t);
        EXPECT_EQ(t.**c.target, scanned == 1 ? v : 0);
    }
}

TEST(SmapsLine, TextEndsAtTheFirstNul)
{
    smaps_totals t = {};
    const char line[] = "Rss:      5 kB\0 7 kB\n";
    proc_usage_smaps_add_line(line, sizeof(line) - 1, &t);
    EXPECT_EQ(t.rss, 5);
    const char early[] = "Rss:\0      5 kB\n";
    proc_usage_smaps_add_line(early, sizeof(early) - 1, &t);
    EXPECT_EQ(t.rss, 5);
}

TEST(SmapsLine, ValuesAddUpAndWrapInsteadOfOverflowing)
{
    smaps_totals t = {};
    add("Rss:        4 kB\n", &t);
    add("Rss:        8 kB\n", &t);
    EXPECT_EQ(t.rss, 12);

    smaps_totals big = {};
    add("Rss: 2147483647 kB\n", &big);
    add("Rss:          2 kB\n", &big);
    EXPECT_EQ(big.rss, INT32_MIN + 1);
    // Beyond 32 bits the value saturates.
    smaps_totals huge = {};
    add("Pss: 99999999999999999999 kB\n", &huge);
    add("Private_Dirty: -99999999999999999999 kB\n", &huge);
    EXPECT_EQ(huge.pss, INT32_MAX);
    EXPECT_EQ(huge.private_dirty, INT32_MIN);
}

// Reports captured from a process of this machine's kernel (6.18): one with
// a transparent huge page, a shared mapping, lazily freed and locked pages,
// half of its pages shared with a child. kernel-reports/linux-6.18-smaps
// holds five of its mappings, linux-6.18-smaps_rollup its whole rollup.
std::string kernel_report(const std::string &name)
{
    const char *dir = getenv("KOVALD_KERNEL_REPORTS");
    return std::string(dir ? dir : "kernel-reports") + "/" + name;
}

struct report_case {
    const char *file;
    // In the order of all_counters().
    std::array<int32_t, 15> sums;
};

// The key table alone, without the whole key, took Pss_Dirty (and in the
// rollup Pss_Anon, Pss_File, Pss_Shmem) into pss and LazyFree into locked:
// pss 2220 and locked 32 for the mappings, pss 3568 (three times the
// kernel's own Pss) and locked 32 for the rollup.
const report_case report_cases[] = {
    {"linux-6.18-smaps", {2048, 2152, 20, 16, 20, 0, 0, 40, 1120, 2968, 2984, 824, 2120, 0, 0}},
    {"linux-6.18-smaps_rollup",
     {2048, 2248, 0, 16, 0, 0, 0, 72, 1199, 3556, 3572, 1304, 2196, 0, 0}},
};

TEST(SmapsKernelReports, EachCounterSumsTheLinesOfItsOwnKey)
{
    for (const auto &c : report_cases) {
        SCOPED_TRACE(c.file);
        const base::unique_fd fd(open(kernel_report(c.file).c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_GE(fd.get(), 0) << kernel_report(c.file) << ": " << strerror(errno);
        smaps_totals t = {};
        proc_usage_smaps_sum(fd.get(), &t);
        const std::vector<counter> counters = all_counters();
        for (size_t i = 0; i < counters.size(); i++)
            EXPECT_EQ(t.*counters[i], c.sums[i]) << "counter " << i + 1;
        EXPECT_LE(t.pss, t.rss);
    }
}

TEST(SmapsTotal, InvalidArgumentsLeaveTheRecordAlone)
{
    smaps_totals t;
    memset(&t, 0x55, sizeof(t));
    const smaps_totals before = t;
    for (int32_t pid : {0, -1, INT32_MIN}) {
        LogCapture log;
        EXPECT_EQ(proc_usage_smaps_get_total(pid, &t), -EINVAL);
        EXPECT_EQ(log.summary(),
                  std::vector<std::string>{"proc_usage_smaps_get_total: Invalid parameter"});
    }
    EXPECT_EQ(memcmp(&t, &before, sizeof(t)), 0);
    LogCapture log;
    EXPECT_EQ(proc_usage_smaps_get_total(1, nullptr), -EINVAL);
    EXPECT_EQ(log.count("Invalid parameter"), 1);
}

TEST(SmapsTotal, RealProcessMatchesItsOwnRollup)
{
    // A process of its own: a fork of the test would see its pages change
    // as the test writes to the ones they share.
    Child child = Child::exec({"sleep", "600"});
    ASSERT_TRUE(wait_sleeping(child.pid(), "sleep"));
    smaps_totals t = {};
    int result = -1;
    std::vector<mem_row> want;
    LogCapture log;
    auto same = [&](const std::vector<mem_row> &w) {
        return t.rss == w[0][1] && t.pss == w[0][2] && t.shared_clean == w[0][3] &&
               t.shared_dirty == w[0][4] && t.private_clean == w[0][5] &&
               t.private_dirty == w[0][6];
    };
    EXPECT_TRUE(with_settled_memory(
        {child.pid()}, [&] { result = proc_usage_smaps_get_total(child.pid(), &t); }, &want, same));
    ASSERT_EQ(result, 0);
    EXPECT_GT(t.rss, 0);
    EXPECT_EQ((std::array<int32_t, 6>{t.rss, t.pss, t.shared_clean, t.shared_dirty, t.private_clean,
                                      t.private_dirty}),
              (std::array<int32_t, 6>{want[0][1], want[0][2], want[0][3], want[0][4], want[0][5],
                                      want[0][6]}));
    EXPECT_GE(log.count("This device doesn't support totmaps. Read smaps_rollup"), 1);
}

TEST(SmapsTotal, AProcessWithoutMemoryFallsBackToSmaps)
{
    // An unreaped process has no memory left: the kernel refuses to open
    // its rollup, and its smaps is empty, as it was before the rollup.
    Child child = Child::exec({"true"});
    kernel_stat st;
    for (int i = 0; i < 2000 && !(read_kernel_stat(child.pid(), &st) && st.state == 'Z'); i++)
        usleep(5000);
    ASSERT_EQ(st.state, 'Z');
    smaps_totals t;
    memset(&t, 0x55, sizeof(t));
    LogCapture log;
    ASSERT_EQ(proc_usage_smaps_get_total(child.pid(), &t), 0);
    for (counter k : all_counters())
        EXPECT_EQ(t.*k, 0);
    EXPECT_EQ(log.summary(), std::vector<std::string>{"proc_usage_smaps_get_total: This device "
                                                      "doesn't support totmaps. Read smaps"});
}

TEST(SmapsTotal, EndedProcessFailsWithTheOpenError)
{
    Child child = Child::paused();
    const pid_t pid = child.pid();
    child.end();

    smaps_totals t;
    memset(&t, 0x55, sizeof(t));
    const smaps_totals before = t;
    LogCapture log;
    EXPECT_EQ(proc_usage_smaps_get_total(pid, &t), -ENOENT);
    EXPECT_EQ(memcmp(&t, &before, sizeof(t)), 0);
    EXPECT_EQ(log.summary(),
              std::vector<std::string>{"proc_usage_smaps_get_total: Failed to open /proc/" +
                                       std::to_string(pid) + "/smaps : No such file or directory"});
}

// A real process whose /proc entry is replaced by a tmpfs holding fixture
// reports, inside this test's own mount namespace.
class FixtureProc : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (!have_namespace)
            GTEST_SKIP() << "needs root for a private mount namespace";
        dir_ = "/proc/" + std::to_string(child_.pid());
        ASSERT_EQ(mount("tmpfs", dir_.c_str(), "tmpfs", 0, nullptr), 0) << strerror(errno);
        mounted_ = true;
    }
    void TearDown() override
    {
        if (mounted_)
            umount2(dir_.c_str(), MNT_DETACH);
    }
    void put(const std::string &name, const std::string &contents)
    {
        std::ofstream(dir_ + "/" + name, std::ios::binary) << contents;
    }
    int total(smaps_totals *t) { return proc_usage_smaps_get_total(child_.pid(), t); }

    Child child_ = Child::paused();
    std::string dir_;
    bool mounted_ = false;
};

const char two_mappings[] =
    "00400000-00452000 r-xp 00000000 08:02 173521      /usr/bin/dbus-daemon\n"
    "Size:                328 kB\n"
    "KernelPageSize:        4 kB\n"
    "MMUPageSize:           4 kB\n"
    "Rss:                   4 kB\n"
    "Pss:                   2 kB\n"
    "Pss_Dirty:             1 kB\n"
    "Shared_Clean:          3 kB\n"
    "Shared_Dirty:          5 kB\n"
    "Private_Clean:         7 kB\n"
    "Private_Dirty:        11 kB\n"
    "Referenced:           13 kB\n"
    "Anonymous:            17 kB\n"
    "LazyFree:             19 kB\n"
    "AnonHugePages:        23 kB\n"
    "ShmemPmdMapped:       99 kB\n"
    "FilePmdMapped:        99 kB\n"
    "Shared_Hugetlb:       99 kB\n"
    "Private_Hugetlb:      99 kB\n"
    "Swap:                 99 kB\n"
    "SwapPss:              99 kB\n"
    "Locked:               29 kB\n"
    "THPeligible:    0\n"
    "VmFlags: rd ex mr mw me dw sd \n"
    "7f1c2a000000-7f1c2a021000 rw-p 00000000 00:00 0 \n"
    "Size:                132 kB\n"
    "KernelPageSize:        4 kB\n"
    "MMUPageSize:           4 kB\n"
    "Rss:                   8 kB\n"
    "Pss:                   8 kB\n"
    "Shared_Clean:          0 kB\n"
    "Shared_Dirty:          0 kB\n"
    "Private_Clean:         0 kB\n"
    "Private_Dirty:         8 kB\n"
    "Referenced:            8 kB\n"
    "Anonymous:             8 kB\n"
    "LazyFree:              0 kB\n"
    "AnonHugePages:         0 kB\n"
    "Locked:                0 kB\n"
    "VmFlags: rd wr mr mw me ac sd \n";

// Which report is read where several are there: the files put in the
// entry, what the record must hold after (the counters named), and the line
// that tells which report was read.
struct report_choice {
    const char *situation;
    std::vector<std::pair<const char *, std::string>> files;
    bool prefilled; // the record starts as 0x55 bytes, not zeros
    std::vector<std::pair<counter, int32_t>> want;
    const char *line;
};

const report_choice report_choices[] = {
    {"smaps alone is summed over all mappings",
     {{"smaps", two_mappings}},
     true,
     {{&smaps_totals::rss, 12},
      // Neither Pss_Dirty (into pss) nor LazyFree (into locked) counts.
      {&smaps_totals::pss, 10},
      {&smaps_totals::shared_clean, 3},
      {&smaps_totals::shared_dirty, 5},
      {&smaps_totals::private_clean, 7},
      {&smaps_totals::private_dirty, 19},
      {&smaps_totals::referenced, 21},
      {&smaps_totals::anonymous, 25},
      {&smaps_totals::locked, 29},
      {&smaps_totals::anon_huge_pages, 23},
      {&smaps_totals::kernel_page_size, 8},
      {&smaps_totals::mmu_page_size, 8},
      {&smaps_totals::ps_lines, 0},
      {&smaps_totals::spare_i, 0},
      {&smaps_totals::spare_w, 0}},
     "proc_usage_smaps_get_total: This device doesn't support totmaps. Read smaps"},
    {"totmaps is preferred",
     {{"totmaps", "Rss:                 100 kB\nPss:                  50 kB\n"},
      {"smaps_rollup", "Rss:                 200 kB\nPss:                  60 kB\n"},
      {"smaps", two_mappings}},
     false,
     {{&smaps_totals::rss, 100}, {&smaps_totals::pss, 50}, {&smaps_totals::private_dirty, 0}},
     "proc_usage_smaps_get_total: This device supports totmaps. Read it"},
    {"without totmaps the rollup is preferred to smaps",
     {{"smaps_rollup", "00400000-7ffc0000 ---p 00000000 00:00 0      [rollup]\n"
                       "Rss:                 200 kB\nPss:                  60 kB\n"
                       "Pss_Dirty:            40 kB\nPrivate_Dirty:        40 kB\n"},
      {"smaps", two_mappings}},
     true,
     {{&smaps_totals::rss, 200},
      {&smaps_totals::pss, 60},
      {&smaps_totals::private_dirty, 40},
      {&smaps_totals::shared_clean, 0}},
     "proc_usage_smaps_get_total: This device doesn't support totmaps. Read smaps_rollup"},
};

TEST_F(FixtureProc, TheReportReadAndItsSums)
{
    for (const auto &c : report_choices) {
        SCOPED_TRACE(c.situation);
        for (const char *name : {"totmaps", "smaps_rollup", "smaps"})
            unlink((dir_ + "/" + name).c_str());
        for (const auto &[name, contents] : c.files)
            put(name, contents);
        smaps_totals t = {};
        if (c.prefilled)
            memset(&t, 0x55, sizeof(t));
        LogCapture log;
        ASSERT_EQ(total(&t), 0);
        for (const auto &[k, value] : c.want)
            EXPECT_EQ(t.*k, value);
        EXPECT_EQ(log.summary(), std::vector<std::string>{c.line});
    }
}

TEST_F(FixtureProc, TheRealRollupGivesTheKernelsOwnPss)
{
    put("smaps_rollup", read_file(kernel_report("linux-6.18-smaps_rollup")));
    put("smaps", read_file(kernel_report("linux-6.18-smaps")));
    smaps_totals t = {};
    ASSERT_EQ(total(&t), 0);
    EXPECT_EQ(t.rss, 3572);
    EXPECT_EQ(t.pss, 1199);
    EXPECT_EQ(t.private_dirty, 72);
}

TEST_F(FixtureProc, NeitherReportFailsAndLeavesTheRecord)
{
    smaps_totals t;
    memset(&t, 0x55, sizeof(t));
    const smaps_totals before = t;
    LogCapture log;
    EXPECT_EQ(total(&t), -ENOENT);
    EXPECT_EQ(memcmp(&t, &before, sizeof(t)), 0);
    EXPECT_EQ(log.count("Failed to open " + dir_ + "/smaps : No such file or directory"), 1);
}

TEST_F(FixtureProc, LongLinesArriveInPiecesOfTheBuffer)
{
    // 1023 characters fill a read; the rest of the line is a piece of its own.
    std::string first = "Rss:         5 kB ";
    first.resize(1023, 'x');
    std::string shortrest = "Rss: 9\n"; // a piece under nine characters
    std::string second = "Locked:      6 kB";
    second.resize(1023 - 1, 'y');
    put("smaps",
        first + "Pss:         7 kB\n" + first + shortrest + second + "\nShared_Dirty: 3 kB\n");
    smaps_totals t = {};
    ASSERT_EQ(total(&t), 0);
    EXPECT_EQ(t.rss, 10);
    EXPECT_EQ(t.pss, 7);
    EXPECT_EQ(t.locked, 6);
    EXPECT_EQ(t.shared_dirty, 3);
}

TEST_F(FixtureProc, ReportEndingEarlyGivesWhatWasRead)
{
    const std::string whole = two_mappings;
    // Cut inside the second mapping's Private_Dirty line.
    put("smaps", whole.substr(0, whole.find("Private_Dirty:         8") + 18));
    smaps_totals t = {};
    ASSERT_EQ(total(&t), 0);
    EXPECT_EQ(t.rss, 12);
    EXPECT_EQ(t.private_dirty, 11);
    // A last line without its line end still counts.
    put("smaps", "Rss:        4 kB\nRss:  30 kB");
    ASSERT_EQ(total(&t), 0);
    EXPECT_EQ(t.rss, 34);
    put("smaps", "");
    t.rss = 77;
    ASSERT_EQ(total(&t), 0);
    EXPECT_EQ(t.rss, 0);
}

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    have_namespace = enter_private_mount_namespace();
    return RUN_ALL_TESTS();
}
