// The text forms of kovaldctl's figures.
#include "format.h"

#include <gtest/gtest.h>

namespace
{

using namespace kovaldctl;

TEST(Format, Sizes)
{
    // The unit has to be settled on the rounded figure: 1048536 KiB is 1023.96 MiB, which one
    // decimal turns into 1024.0, so the text moves on to 1.0 GiB. The byte form does not round and
    // stays at 1073700864.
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
    // The argument is already in percent, not a fraction, and is not capped at 100.
    EXPECT_EQ(percent_text(200), "200.0%");
    EXPECT_EQ(seconds_text(125, 100), "1.25");
    EXPECT_EQ(seconds_text(0, 100), "0.00");
    EXPECT_EQ(seconds_text(1, 1000), "0.00");
}

TEST(Format, JsonStrings)
{
    // The surrounding quotes are part of the result, so an empty string gives two quote
    // characters.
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

// What a name looks like in a table, and how many columns it takes there.
TEST(Format, NamesAreShownSafely)
{
    const struct {
        const char *what;
        std::string in, shown;
        size_t width;
    } cases[] = {
        {"plain", "org.example.app", "org.example.app", 15},
        {"empty", "", "", 0},
        {"newline", "a\nb", "a\\x0ab", 6},
        {"terminal escape", "\x1b[2Jx", "\\x1b[2Jx", 8},
        {"tab and DEL", "t\t\x7f", "t\\x09\\x7f", 9},
        {"NUL byte", std::string("a\0b", 3), "a\\x00b", 6},
        {"backslash", "a\\x0a", "a\\\\x0a", 6},
        {"C1 control",
         "\xc2\x9b"
         "31m",
         "\\u009b31m", 9},
        {"direction override",
         "abc\xe2\x80\xae"
         "def",
         "abc\\u202edef", 12},
        {"line separator",
         "a\xe2\x80\xa8"
         "b",
         "a\\u2028b", 8},
        {"private use, above the BMP", "\xf3\xb0\x80\x80", "\\U000f0000", 10},
        {"invalid bytes",
         "\xff\xfe"
         "a",
         "\\xff\\xfea", 9},
        {"cut-short sequence", "ab\xe5\x90", "ab\\xe5\\x90", 10},
        {"overlong encoding", "\xc0\xaf", "\\xc0\\xaf", 8},
        {"wide characters", "\xe5\x90\x8d\xe5\x89\x8d", "\xe5\x90\x8d\xe5\x89\x8d", 4},
        {"emoji", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", 2},
        {"combining accent", "e\xcc\x81t\xc3\xa9", "e\xcc\x81t\xc3\xa9", 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string shown = display_text(c.in);
        EXPECT_EQ(shown, c.shown);
        // The width is taken from the escaped text, not the input: a newline between two letters
        // counts 6 columns. Wide characters count 2 each and a combining accent 0.
        EXPECT_EQ(display_width(shown), c.width);
    }
}

TEST(Format, TableAlignment)
{
    Table t({"NAME", "N"});
    t.add({"a", "1000"});
    t.add({"longer-name", "7"});
    EXPECT_EQ(t.render(), "NAME            N\n"
                          "a            1000\n"
                          "longer-name     7\n");
}

// Rows line up on a terminal: columns are sized by display width, and no
// cell can break its row.
TEST(Format, TableOfWideAndHostileNames)
{
    // The escaped x\x0ay is the widest name at 6 columns, so lines are 6 + 2 + 2 = 10 wide. The
    // first name is 6 bytes but 4 columns, and padding by bytes would shift its figure.
    Table t({"NAME", "N"});
    t.add({"\xe5\x90\x8d\xe5\x89\x8d", "1"});
    t.add({"e\xcc\x81", "22"});
    t.add({"x\ny", "3"});
    EXPECT_EQ(t.render(), "NAME     N\n"
                          "\xe5\x90\x8d\xe5\x89\x8d     1\n"
                          "e\xcc\x81       22\n"
                          "x\\x0ay   3\n");
}

} // namespace
