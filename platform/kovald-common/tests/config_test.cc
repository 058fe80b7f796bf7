// The configuration parser, run where /etc/kovald is this test's own (the
// runner binds a fresh directory over it in a private mount namespace).
#include <kovald-common.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace
{

std::vector<std::pair<std::string, std::string>> seen;

void collect(const char *name, const char *value)
{
    seen.emplace_back(name, value);
}

void write_config(const std::string &name, const std::string &text)
{
    std::ofstream("/etc/kovald/" + name + ".conf") << text;
}

TEST(Config, KeysInFileOrderWithRawValueText)
{
    write_config("sample", "# comment\n"
                           "[first]\n"
                           "zeta=1\n"
                           "alpha=  50abc\n"
                           "empty=\n"
                           "[second.section]\n"
                           "org.example.app=-500\n"
                           "spaced = 12 \n"
                           "escaped=a\\tb\n");
    ASSERT_EQ(config_parser_open("sample"), 0);
    seen.clear();
    EXPECT_EQ(config_parser_foreach("sample", "first", collect), 3);
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{
                        {"zeta", "1"}, {"alpha", "50abc"}, {"empty", ""}}));
    seen.clear();
    config_parser_foreach("sample", "second.section", collect);
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{
                        {"org.example.app", "-500"}, {"spaced", "12 "}, {"escaped", "a\\tb"}}));

    seen.clear();
    EXPECT_LT(config_parser_foreach("sample", "absent", collect), 0);
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(config_parser_close("sample"), 0);
    EXPECT_LT(config_parser_foreach("sample", "first", collect), 0);
}

TEST(Config, ErrorsAreClear)
{
    EXPECT_EQ(config_parser_open("missing"), -ENOENT);
    EXPECT_LT(config_parser_close("missing"), 0);
    write_config("broken", "no group here\n");
    EXPECT_EQ(config_parser_open("broken"), -EBADMSG);
    // A name is one file name: no way out of the configuration directory.
    for (const char *name : {"../etc/passwd", "..", ".", "", "a/b"})
        EXPECT_EQ(config_parser_open(name), -EINVAL) << name;
    EXPECT_EQ(config_parser_open(nullptr), -EINVAL);
    EXPECT_EQ(config_parser_foreach("x", nullptr, collect), -EINVAL);
}

TEST(Config, ReopeningAfterCloseReadsTheFileAgain)
{
    write_config("again", "[g]\nk=1\n");
    ASSERT_EQ(config_parser_open("again"), 0);
    EXPECT_EQ(config_parser_open("again"), 0);
    EXPECT_EQ(config_parser_close("again"), 0);
    write_config("again", "[g]\nk=2\n");
    ASSERT_EQ(config_parser_open("again"), 0);
    seen.clear();
    config_parser_foreach("again", "g", collect);
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"k", "2"}}));
    EXPECT_EQ(config_parser_close("again"), 0);
}

} // namespace
