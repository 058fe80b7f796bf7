// The text forms of kovaldctl's figures.
#include "format.h"

#include <gtest/gtest.h>

namespace
{

using namespace kovaldctl;

// Both forms start from a count of KiB. The human form moves up a unit at 1024 of the last one,
// and the other multiplies by 1024, so 1536 gives 1.5 MiB or 1572864.
TEST(Format, Sizes)
{
    const struct {
        uint64_t kib;
        const char *human, *bytes;
    } cases[] = {
        {0, "0 KiB", "0"},
        {1, "1 KiB", "1024"},
        {1023, "1023 KiB", "1047552"},
        {1024, "1.0 MiB", "1048576"},
        {1536, "1.5 MiB", "1572864"},
        // Would round to "1024.0 MiB".
        {1024 * 1024 - 40, "1.0 GiB", "1073700864"},
        {3 * 1024 * 1024 + 512 * 1024, "3.5 GiB", "3758096384"},
        // The sum of many u32 figures outgrows 32 bits.
        {uint64_t(5) << 32, "20.0 TiB", "21990232555520"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(size_text(c.kib, false), c.human) << c.kib;
        EXPECT_EQ(size_text(c.kib, true), c.bytes) << c.kib;
    }
}

TEST(Format, SharesAndSeconds)
{
    EXPECT_EQ(percent_text(0), "0.0%");
    EXPECT_EQ(percent_text(12.46), "12.5%");
    EXPECT_EQ(percent_text(200), "200.0%");
    EXPECT_EQ(seconds_text(125, 100), "1.25");
    EXPECT_EQ(seconds_text(0, 100), "0.00");
    // One tick at 1000 a second is 0.001 s, which two decimals show as 0.00.
    EXPECT_EQ(seconds_text(1, 1000), "0.00");
}

TEST(Format, JsonStrings)
{
    const struct {
        const char *in, *out;
    } cases[] = {
        {"org.example.app", "\"org.example.app\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"tab\there\nnl", "\"tab\\u0009here\\u000anl\""},
        {"\x7f\xc3\xa9", "\"\x7f\xc3\xa9\""},
        {"", "\"\""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(json_string(c.in), c.out) << c.in;
}

TEST(Format, TableAlignment)
{
    // The first column is padded to the 11 of longer-name and the second right-aligned to the 4 of
    // 1000. With two spaces between, each line is 17 columns.
    Table t({"NAME", "N"});
    t.add({"a", "1000"});
    t.add({"longer-name", "7"});
    EXPECT_EQ(t.render(), "NAME            N\n"
                          "a            1000\n"
                          "longer-name     7\n");
}

} // namespace
