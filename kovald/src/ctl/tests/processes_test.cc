// `kovaldctl apps --processes` against the real daemon with labelled
// demonstration processes: each row is one of them, its user, command and
// state as the kernel's status file gives them, its figures between the
// daemon's own replies taken just before and just after.
#include "labelled-apps.h"

#include <gtest/gtest.h>
#include <kovald/daemon-suite.h>
#include <kovald/process-call.h>

#include <algorithm>
#include <array>
#include <memory>
#include <sstream>
#include <unistd.h>

namespace
{

using kovald_test::env_path;
using kovaldctl_test::flatten_json;
using kovaldctl_test::LabelledApps;
using kovaldctl_test::LabelledSuite;
using kovaldctl_test::Result;
using kovaldctl_test::status_field;
using kovaldctl_test::unquoted;

const long hz = sysconf(_SC_CLK_TCK);

// Splits on any run of blanks, so column padding does not matter and cells are addressed by index.
// A blank line still yields an empty row and counts towards the number of rows.
std::vector<std::vector<std::string>> table_rows(const std::string &text)
{
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::vector<std::string> row;
        for (std::string w; words >> w;)
            row.push_back(w);
        rows.push_back(row);
    }
    return rows;
}

class Processes : public LabelledSuite<Processes>
{
  public:
    // The order here fixes the indices the tests use: 0 is the big process, 1 the small one with 1
    // MiB, 2 the small one with 2 MiB. The expected sort orders, sums and the count of 3 in the
    // message on standard error depend on it.
    static void add_apps(LabelledApps &apps)
    {
        ASSERT_TRUE(apps.add("org.example.big", 24, 200, 0));
        ASSERT_TRUE(apps.add("org.example.small", 1, 0, 0));
        ASSERT_TRUE(apps.add("org.example.small", 2, 0, 0));
    }

  protected:
    // ProcMemoryUsage's Rss, Pss and USS and ProcCpuUsage's utime and stime
    // of each process, in the order of apps_.
    using Figures = std::array<int64_t, 5>;
    // Asks for memory first and CPU second, then joins the two replies by position, relying on
    // each reply keeping the order of the ids sent. A failed call is recorded as a test failure
    // and gives an empty list.
    static std::vector<Figures> daemon_figures()
    {
        // Builds a fresh argument for each call, because g_variant_new ends the builder it is
        // given and returns a floating reference meant for one taker.
        auto ids = [] {
            GVariantBuilder b;
            g_variant_builder_init(&b, G_VARIANT_TYPE("ai"));
            for (size_t i = 0; i < apps_->size(); i++)
                g_variant_builder_add(&b, "i", apps_->pid(i));
            return g_variant_new("(ai)", &b);
        };
        g_autoptr(GError) error = nullptr;
        g_autoptr(GVariant) memory =
            kovald_test::call_process_method(conn(), "ProcMemoryUsage", ids(), &error);
        // Skipped when the memory call failed, so that error still holds the first failure and a
        // null cpu stands for either call going wrong.
        g_autoptr(GVariant) cpu =
            memory ? kovald_test::call_process_method(conn(), "ProcCpuUsage", ids(), &error)
                   : nullptr;
        std::vector<Figures> out;
        if (!cpu) {
            ADD_FAILURE() << error->message;
            return out;
        }
        g_autoptr(GVariant) memory_list = g_variant_get_child_value(memory, 0);
        g_autoptr(GVariant) cpu_list = g_variant_get_child_value(cpu, 0);
        for (size_t i = 0; i < apps_->size(); i++) {
            gint32 m[7], c[2];
            g_variant_get_child(memory_list, i, "(iiiiiii)", &m[0], &m[1], &m[2], &m[3], &m[4],
                                &m[5], &m[6]);
            g_variant_get_child(cpu_list, i, "(ii)", &c[0], &c[1]);
            // USS is the sum of the last two memory fields; widening the first of them makes the
            // addition 64-bit, so two large 32-bit figures cannot overflow.
            out.push_back({m[1], m[2], int64_t(m[5]) + m[6], c[0], c[1]});
        }
        return out;
    }
};

// Every labelled process is a row; every figure lies between the daemon's
// replies before and after (Pss moves as other processes map the same
// libraries, a live process may be charged a tick).
TEST_F(Processes, JsonRowsAreTheProcessesWithTheirFigures)
{
    // The command has to run between these two readings, since they are the bounds that its
    // figures are held to.
    const auto before = daemon_figures();
    const Result r = ctl({"--json", "apps", "--processes", "--totals"});
    const auto after = daemon_figures();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    auto v = flatten_json(r.out);
    EXPECT_EQ(v["0.version"], "1");
    EXPECT_EQ(v["0.clock_ticks_per_second"], std::to_string(hz));
    ASSERT_EQ(v["0.processes.length"], std::to_string(apps_->size())) << r.out;
    std::array<int64_t, 5> sum{};
    const char *const keys[] = {"rss_kib", "pss_kib", "uss_kib", "utime_ticks", "stime_ticks"};
    for (size_t row = 0; row < apps_->size(); row++) {
        const std::string at = "0.processes." + std::to_string(row) + ".";
        const int32_t pid = std::stoi(v[at + "pid"]);
        size_t i = 0;
        // Rows may come in another order than apps_, so the process is looked up by id. Reaching
        // the end means a process the test did not start, which the assertion below reports before
        // i is used as an index.
        while (i < apps_->size() && apps_->pid(i) != pid)
            i++;
        ASSERT_LT(i, apps_->size()) << "not one of the test's: " << pid;
        SCOPED_TRACE(pid);
        EXPECT_EQ(unquoted(v[at + "application"]), apps_->name(i));
        EXPECT_EQ(v[at + "uid"], std::to_string(getuid()));
        EXPECT_EQ(unquoted(v[at + "user"]), "root");
        EXPECT_EQ(unquoted(v[at + "command"]), status_field(pid, "Name"));
        // The length is checked separately because find() on an empty string returns 0, so a
        // missing state would pass the next check.
        EXPECT_EQ(unquoted(v[at + "state"]).size(), 1u);
        EXPECT_NE(std::string("SR").find(unquoted(v[at + "state"])), std::string::npos)
            << "an idle demo process sleeps: " << v[at + "state"];
        // The status field reads like "16 kB"; cutting at the first blank leaves "16", the bare
        // number expected in the JSON.
        const std::string swap = status_field(pid, "VmSwap");
        EXPECT_EQ(v[at + "swap_kib"], swap.substr(0, swap.find(' ')));
        for (size_t k = 0; k < 5; k++) {
            const int64_t got = std::stoll(v[at + keys[k]]);
            // A figure may fall as well as rise between the readings, so neither of them is taken
            // to be the lower bound.
            const int64_t low = std::min(before[i][k], after[i][k]);
            const int64_t high = std::max(before[i][k], after[i][k]);
            // Index 1 is Pss, the one figure given leeway: readings of 1000 and 1010 KiB accept
            // 936 to 1074. The others must lie within the readings exactly.
            const int64_t slack = k == 1 ? 64 : 0;
            EXPECT_TRUE(got >= low - slack && got <= high + slack)
                << keys[k] << " " << got << " outside " << low << ".." << high;
            // Sums the figures the command printed, not the daemon's, so the totals can be
            // compared for equality below.
            sum[k] += got;
        }
    }
    EXPECT_GE(before[0][2], 24 * 1024) << "24 MiB its own";
    EXPECT_EQ(v["0.totals.processes"], std::to_string(apps_->size()));
    for (size_t k = 0; k < 5; k++)
        EXPECT_EQ(std::stoll(v[std::string("0.totals.") + keys[k]]), sum[k]) << keys[k];
}

// The table: the filter keeps one application's processes, each sort key
// orders them, the totals row sums what is shown.
TEST_F(Processes, TableFilteredSortedAndTotalled)
{
    // Columns are zero-based cells of a row from table_rows. Cell 0 holds the application's name,
    // never a figure, which leaves 0 free to mean none.
    struct Case {
        std::string key;
        size_t column; // whose figures fall from row to row; 0: none
    } cases[] = {{"memory", 0}, {"application", 0}, {"rss", 5},
                 {"pss", 6},    {"uss", 7},         {"swap", 8}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        const Result r = ctl(
            {"apps", "--processes", "--bytes", "--totals", "--filter", "*.sm?ll", "--sort", c.key});
        ASSERT_EQ(r.status, 0) << r.err;
        const auto rows = table_rows(r.out);
        // The header, the two small processes and the totals row; the pattern's ? stands for the
        // one letter "a", and the big application does not match.
        ASSERT_EQ(rows.size(), 4u) << r.out;
        EXPECT_EQ(rows[0],
                  (std::vector<std::string>{"APPLICATION", "PID", "USER", "COMMAND", "S", "RSS(B)",
                                            "PSS(B)", "USS(B)", "SWAP(B)", "TIME(s)"}));
        for (size_t i = 1; i < 3; i++) {
            ASSERT_EQ(rows[i].size(), 10u) << r.out;
            EXPECT_EQ(rows[i][0], "org.example.small");
            EXPECT_TRUE(std::stoi(rows[i][1]) == apps_->pid(1) ||
                        std::stoi(rows[i][1]) == apps_->pid(2))
                << r.out;
        }
        // Equal figures are allowed here, as both processes may have the same swap. For the keys
        // without a column the rows must come by rising id, and since ids differ that comparison
        // is strict.
        if (c.column)
            EXPECT_GE(std::stoll(rows[1][c.column]), std::stoll(rows[2][c.column])) << r.out;
        else
            EXPECT_LT(std::stoi(rows[1][1]), std::stoi(rows[2][1])) << "by id:\n" << r.out;
        EXPECT_EQ(rows[3][0], "TOTAL");
        EXPECT_EQ(rows[3][1], "2");
        // Cells 5 to 8 are the four sizes. The totals row needs a word under USER, COMMAND and S
        // as well, or its sums would not line up with these indices.
        for (size_t k = 5; k < 9; k++)
            EXPECT_EQ(std::stoll(rows[3][k]), std::stoll(rows[1][k]) + std::stoll(rows[2][k]))
                << r.out;
    }
    // The 2 MiB one holds more of its own than the 1 MiB one.
    const Result r = ctl({"apps", "--processes", "--bytes", "--sort", "uss"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto rows = table_rows(r.out);
    ASSERT_EQ(rows.size(), 4u) << r.out;
    // Largest USS first: 24 MiB, then 2 MiB, then 1 MiB, hence indices 0, 2, 1.
    EXPECT_EQ(std::stoi(rows[1][1]), apps_->pid(0)) << r.out;
    EXPECT_EQ(std::stoi(rows[2][1]), apps_->pid(2)) << r.out;
    EXPECT_EQ(std::stoi(rows[3][1]), apps_->pid(1)) << r.out;
}

// Where no label can be seen, an empty list would say the applications
// have no processes: it says why on standard error.
TEST_F(Processes, SaysWhyWhenNoLabelIsSeen)
{
    // Started directly instead of through ctl(), but with the suite's bus address: the daemon
    // still answers and counts the processes, while their labels stay out of sight.
    const Result r =
        kovaldctl_test::run({env_path("KOVALDCTL"), "apps", "--processes"}, bus().address());
    // Seeing no label is not a failure: the status stays 0 and the table is its header alone.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(table_rows(r.out).size(), 1u) << r.out;
    EXPECT_EQ(r.err, "kovaldctl: the daemon lists 3 application processes, none of which is "
                     "labelled in this /proc (another mount namespace?): their applications' "
                     "figures from labels are shown as \"-\"\n");
    // Commands other than apps must refuse the option as a usage error with status 2, even when,
    // as with pids, their own argument is present.
    for (const auto &args : std::vector<std::vector<std::string>>{
             {"top", "--processes"}, {"pids", "1", "--processes"}, {"metrics", "--processes"}}) {
        std::vector<std::string> argv{env_path("KOVALDCTL")};
        argv.insert(argv.end(), args.begin(), args.end());
        const Result wrong = kovaldctl_test::run(argv, bus().address());
        EXPECT_EQ(wrong.status, 2) << args[0];
        EXPECT_EQ(wrong.err, "kovaldctl: --processes is an option of apps\n"
                             "Try 'kovaldctl --help'.\n");
    }
}

} // namespace
