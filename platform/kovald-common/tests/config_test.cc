// The configuration parser, run where /etc/kovald is this test's own (the
// runner binds a fresh directory over it in a private mount namespace).
#include <kovald-common.h>

#include <gtest/gtest.h>
#include <support/stderr-capture.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace
{

// Shared by collect and every test that looks at entries. collect only appends, so a test clears
// it before each foreach whose entries it compares; otherwise the pairs of the previous call would
// stand in front.
std::vector<std::pair<std::string, std::string>> seen;

// The callback type carries no user pointer, which is why the entries go to a variable outside the
// tests. Both strings are copied into the pair, so they stay valid after the parser is closed.
// Neither may be null: an empty value has to come as "".
void collect(const char *name, const char *value)
{
    seen.emplace_back(name, value);
}

void write_config(const std::string &name, const std::string &text)
{
    // The stream is a temporary: it replaces any earlier content and is closed at the end of this
    // statement, so the text is in the file before the next open. A std::string is written by its
    // length, so a NUL byte inside the text gets through.
    std::ofstream("/etc/kovald/" + name + ".conf") << text;
}

TEST(Config, KeysInFileOrderWithRawValueText)
{
    // zeta stands before alpha so that a parser that sorted its keys would fail.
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
    // The return value is the number of entries handed to the callback; "empty=" counts as one,
    // with "" as its value.
    EXPECT_EQ(config_parser_foreach("sample", "first", collect), 3);
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{
                        {"zeta", "1"}, {"alpha", "50abc"}, {"empty", ""}}));
    seen.clear();
    config_parser_foreach("sample", "second.section", collect);
    // Blanks around key and value are gone, but the value is otherwise untouched: "a\\tb" is a
    // backslash and a t, not a tab, and -500 stays text.
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{
                        {"org.example.app", "-500"}, {"spaced", "12"}, {"escaped", "a\\tb"}}));

    seen.clear();
    // An unknown group is an error, not a count of 0, and the callback must not run.
    EXPECT_LT(config_parser_foreach("sample", "absent", collect), 0);
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(config_parser_close("sample"), 0);
    // Closing drops the entries, so a group that gave 3 a moment ago now gives an error.
    EXPECT_LT(config_parser_foreach("sample", "first", collect), 0);
}

TEST(Config, ErrorsAreClear)
{
    EXPECT_EQ(config_parser_open("missing"), -ENOENT);
    EXPECT_LT(config_parser_close("missing"), 0);
    // A name is one file name: no way out of the configuration directory.
    for (const char *name : {"../etc/passwd", "..", ".", "", "a/b"})
        EXPECT_EQ(config_parser_open(name), -EINVAL) << name;
    EXPECT_EQ(config_parser_open(nullptr), -EINVAL);
    // Nothing here opens "x"; the null group must give -EINVAL all the same.
    EXPECT_EQ(config_parser_foreach("x", nullptr, collect), -EINVAL);
}

// The warnings of a log, as "LINE: TEXT" after the file name.
std::vector<std::string> warnings(const std::string &log, const std::string &file)
{
    std::vector<std::string> out;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        const size_t at = line.find(file + ":");
        // "<4>" is the syslog prefix for a warning; other levels, and warnings that don't name the
        // file, are left out. The cut skips the file name and its colon, so a line holding
        // "bad.conf:3: junk" yields "3: junk".
        if (line.rfind("<4>", 0) == 0 && at != std::string::npos)
            out.push_back(line.substr(at + file.size() + 1));
    }
    return out;
}

using Entries = std::vector<std::pair<std::string, std::string>>;

// Both lists are compared whole and in order, so an empty warned means that the file must load
// without a single warning.
struct BadFileCase {
    const char *what;
    std::string text;
    Entries expected; // of group "g"
    std::vector<std::string> warned;
};

// A bad line costs that line alone; each is named with its line number.
TEST(Config, BadLinesAreSkippedAndTheRestKept)
{
    const std::string long_line = "k=" + std::string(5000, 'x');
    const BadFileCase cases[] = {
        {"junk line",
         "[g]\na=1\nthis is no entry\nb=2\n",
         {{"a", "1"}, {"b", "2"}},
         {"3: not a group, a comment or key=value; line skipped"}},
        {"key before the first group",
         "early=1\n[g]\na=1\n",
         {{"a", "1"}},
         {"1: key before the first group; line skipped"}},
        {"byte-order mark",
         "\xEF\xBB\xBF[g]\na=1\n",
         {{"a", "1"}},
         {"1: UTF-8 byte-order mark ignored"}},
        {"byte-order mark before a comment",
         "\xEF\xBB\xBF# c\n[g]\na=1\n",
         {{"a", "1"}},
         {"1: UTF-8 byte-order mark ignored"}},
        {"unclosed group",
         "[g]\na=1\n[broken\nb=2\n",
         {{"a", "1"}, {"b", "2"}},
         {"3: group without ']'; line skipped"}},
        {"no key", "[g]\n=5\na=1\n", {{"a", "1"}}, {"2: key=value without a key; line skipped"}},
        {"colon is no separator",
         "[g]\nk:v\na:b=c\n",
         {{"a:b", "c"}},
         {"2: not a group, a comment or key=value; line skipped"}},
        {"line too long",
         "[g]\n" + long_line + "\na=1\n",
         {{"a", "1"}},
         {"2: line too long; line skipped"}},
        {"NUL byte",
         std::string("[g]\nk=a\0b\na=1\n", 14),
         {{"a", "1"}},
         {"2: NUL byte in the line; line skipped"}},
        {"CRLF and blanks", "[g]\r\n  a = 1 \r\n\r\n; c\r\nb=\r\n", {{"a", "1"}, {"b", ""}}, {}},
        {"continuation-looking line", "[g]\na=1\n  b=2\n", {{"a", "1"}, {"b", "2"}}, {}},
        {"group met twice keeps file order",
         "[g]\na=1\n[h]\nx=0\n[g]\nb=2\na=3\n",
         {{"a", "1"}, {"b", "2"}, {"a", "3"}},
         {}},
        {"inline text kept raw", "[g]\na=50 ; note\n", {{"a", "50 ; note"}}, {}},
        {"text after the group's ']'",
         "[g] a=1\nb=2\n[h]]\n",
         {{"b", "2"}},
         {"1: text after ']' ignored", "3: text after ']' ignored"}},
        {"blanks around the group name",
         "[ g ]\na=1\n[\tg]\nb=2\n",
         {{"a", "1"}, {"b", "2"}},
         {"1: blanks around the group name dropped", "3: blanks around the group name dropped"}},
        {"CR-only line ends",
         "[g]\ra=1\rjunk\rb=2\r",
         {{"a", "1"}, {"b", "2"}},
         {"1: line ended by a CR alone, read as a line end",
          "3: not a group, a comment or key=value; line skipped"}},
        {"a lone CR among LF lines",
         "[g]\na=1\rb=2\n",
         {{"a", "1"}, {"b", "2"}},
         {"2: line ended by a CR alone, read as a line end"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        write_config("bad", c.text);
        int opened = -1;
        // Only the open is captured, so the warnings must come from there and not from the later
        // foreach.
        const std::string log =
            test_support::capture_stderr([&] { opened = config_parser_open("bad"); });
        // Bad lines do not make the open fail. If it fails anyway, the test ends here and the
        // remaining cases do not run.
        ASSERT_EQ(opened, 0) << log;
        seen.clear();
        config_parser_foreach("bad", "g", collect);
        EXPECT_EQ(seen, c.expected);
        EXPECT_EQ(warnings(log, "/etc/kovald/bad.conf"), c.warned) << log;
        // Each case reuses the name "bad", so it is closed before the next round writes new text
        // and opens it again.
        EXPECT_EQ(config_parser_close("bad"), 0);
    }
}

TEST(Config, ReopeningAfterCloseReadsTheFileAgain)
{
    write_config("again", "[g]\nk=1\n");
    ASSERT_EQ(config_parser_open("again"), 0);
    // Opening an open name succeeds but is not counted: the single close below must be enough for
    // the new text to be read. If opens were counted, the last foreach would still see k=1.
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
