// An application's figures from labels summed over its processes, and the
// columns and keys they show in: the memory a process has in swap counts
// as surely as the memory it has resident.
#include "applications.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>

namespace
{

using kovaldctl::AppRow;
using kovaldctl::MemoryFigures;

// Splits each line at blanks, so a size with its unit, such as "2.0 MiB", becomes two words and
// shifts the indexes after it. Row 0 is the header.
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

// VSZ, Rss, Pss, Shared_Clean, Shared_Dirty, Private_Clean, Private_Dirty.
MemoryFigures usage(int32_t rss, int32_t pss, int32_t private_kib)
{
    // All private memory is dirty and all shared memory clean, which makes USS equal to
    // private_kib: usage(1000, 600, 400) is {2000, 1000, 600, 600, 0, 0, 400}.
    return {rss * 2, rss, pss, rss - private_kib, 0, 0, private_kib};
}
// A process without figures has -1 in every place.
constexpr MemoryFigures ended{-1, -1, -1, -1, -1, -1, -1};

// Each case gives two processes to a single application and checks the four sums, above all the
// difference between a sum of 0 and an unknown one.
TEST(Applications, LabelMemorySumsEachApplicationsProcesses)
{
    // Where one process has ended, its swap is left out although it is known: the expected sum is
    // 64, not 512 + 64 = 576. A process counts with its usage or not at all.
    const struct {
        const char *what;
        std::vector<MemoryFigures> usage;
        std::vector<std::optional<uint64_t>> swap;
        std::optional<uint64_t> rss, pss, uss, swap_sum;
    } cases[] = {
        {"swapped-out memory of both processes summed",
         {usage(1000, 600, 400), usage(3000, 2000, 1500)},
         {16, 2048},
         4000,
         2600,
         1900,
         2064},
        {"no swap: a sum of 0, not unknown",
         {usage(1000, 600, 400), usage(3000, 2000, 1500)},
         {0, 0},
         4000,
         2600,
         1900,
         0},
        {"a status file that could not be read: the other's swap",
         {usage(1000, 600, 400), usage(3000, 2000, 1500)},
         {std::nullopt, 64},
         4000,
         2600,
         1900,
         64},
        {"a process that ended before its usage was read counts for nothing",
         {ended, usage(3000, 2000, 1500)},
         {512, 64},
         3000,
         2000,
         1500,
         64},
        {"no status file read: swap unknown",
         {usage(1000, 600, 400), usage(3000, 2000, 1500)},
         {std::nullopt, std::nullopt},
         4000,
         2600,
         1900,
         std::nullopt},
        {"both ended: every figure unknown",
         {ended, ended},
         {512, 64},
         std::nullopt,
         std::nullopt,
         std::nullopt,
         std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<AppRow> rows(1);
        rows[0].name = "org.example.a";
        // The three lists run in parallel, one entry per process. The same name twice puts both
        // processes into the one row, so resident sizes of 1000 and 3000 give 4000.
        kovaldctl::add_label_memory(rows, {"org.example.a", "org.example.a"}, c.usage, c.swap);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].rss_kib, c.rss);
        EXPECT_EQ(rows[0].pss_kib, c.pss);
        EXPECT_EQ(rows[0].uss_kib, c.uss);
        EXPECT_EQ(rows[0].swap_kib, c.swap_sum);
    }
}

// The table's SWAP column, in the units of the others, the totals and the
// JSON key; --sort swap from the largest, unknown last.
TEST(Applications, SwapColumnKeyAndSort)
{
    // The rows start in the order a, b, c. With swap of 16, 1024 + 1024 and unknown, sorting has
    // to move b to the front and keep c last.
    std::vector<AppRow> rows(3);
    rows[0].name = "org.example.a";
    rows[1].name = "org.example.b";
    rows[2].name = "org.example.c";
    kovaldctl::add_label_memory(
        rows, {"org.example.a", "org.example.b", "org.example.b", "org.example.c"},
        {usage(1000, 600, 400), usage(2000, 1000, 900), usage(2000, 1000, 900),
         usage(500, 300, 200)},
        {16, 1024, 1024, std::nullopt});
    const auto key = kovaldctl::sort_key("swap");
    // Stops the test here if the key is not known, since it is dereferenced next.
    ASSERT_TRUE(key);
    kovaldctl::sort_rows(rows, *key);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].name, "org.example.b");
    EXPECT_EQ(rows[1].name, "org.example.a");
    EXPECT_EQ(rows[2].name, "org.example.c");

    const kovaldctl::TableShape bytes{true, true, true};
    const auto t = table_rows(kovaldctl::apps_table(rows, bytes, "CPU(AVG)"));
    // Header, three applications and the TOTAL row.
    ASSERT_EQ(t.size(), 5u);
    EXPECT_EQ(t[0], (std::vector<std::string>{"APPLICATION", "PROCS", "MEMORY(B)", "CPU(AVG)",
                                              "RSS(B)", "PSS(B)", "USS(B)", "SWAP(B)"}));
    EXPECT_EQ(t[1].back(), std::to_string(2048 * 1024));
    EXPECT_EQ(t[2].back(), std::to_string(16 * 1024));
    EXPECT_EQ(t[3].back(), "-");
    EXPECT_EQ(t[4][0], "TOTAL");
    // 2048 + 16 = 2064 KiB: the unknown swap of c adds nothing and does not make the total
    // unknown.
    EXPECT_EQ(t[4].back(), std::to_string(2064 * 1024));

    const kovaldctl::TableShape human{false, true, false};
    const auto h = table_rows(kovaldctl::apps_table(rows, human, "CPU(AVG)"));
    // This shape has no TOTAL row, so the header and three applications remain.
    ASSERT_EQ(h.size(), 4u);
    EXPECT_EQ(h[0].back(), "SWAP");
    // Size and unit are separate words here, so the last cell is the last two words: 2048 KiB
    // shows as "2.0" and "MiB".
    EXPECT_EQ((std::vector<std::string>(h[1].end() - 2, h[1].end())),
              (std::vector<std::string>{"2.0", "MiB"}));
    EXPECT_EQ((std::vector<std::string>(h[2].end() - 2, h[2].end())),
              (std::vector<std::string>{"16", "KiB"}));

    const std::string json = kovaldctl::apps_json(rows, bytes);
    // The closing brace in the text looked for pins swap_kib as the object's last member. 1800 is
    // 900 for each of b's two processes.
    EXPECT_NE(json.find("\"uss_kib\": 1800, \"swap_kib\": 2048}"), std::string::npos) << json;
    EXPECT_NE(json.find("\"uss_kib\": 200, \"swap_kib\": null}"), std::string::npos) << json;
    // Only the memory from labels was filled in, so processes stays 0 and the daemon's memory and
    // CPU figures are null. The others add up over four processes: RSS 1000 + 2000 + 2000 + 500 =
    // 5500, USS 400 + 900 + 900 + 200 = 2400.
    EXPECT_NE(json.find("\"totals\": {\"processes\": 0, \"memory_kib\": null, \"cpu_percent\": "
                        "null, \"rss_kib\": 5500, \"pss_kib\": 2900, \"uss_kib\": 2400, "
                        "\"swap_kib\": 2064}"),
              std::string::npos)
        << json;

    // top shows none of the figures from labels.
    const kovaldctl::TableShape top{false, false, false};
    EXPECT_EQ(kovaldctl::apps_json(rows, top).find("swap_kib"), std::string::npos);
}

} // namespace
