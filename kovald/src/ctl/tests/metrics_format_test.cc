// The exposition text of kovaldctl metrics, from figures made up here:
// label escaping, ids that are not UTF-8, families and units.
#include "metrics.h"

#include <glib.h>
#include <gtest/gtest.h>

namespace
{

using kovaldctl::AppMetrics;
using kovaldctl::DaemonState;
using kovaldctl::metric_label_value;
using kovaldctl::metrics_text;

TEST(MetricsFormat, LabelValuesAreEscapedAsTheFormatRequires)
{
    // Backslash, double quote and newline are the characters escaped here; a tab stays raw, unlike
    // in the JSON strings. Each invalid byte becomes its own U+FFFD, so the two bytes of the
    // overlong slash give two.
    const struct {
        std::string id, value;
    } cases[] = {
        {"org.example.plain", "org.example.plain"},
        {"a\\b", "a\\\\b"},
        {"say \"hi\"", "say \\\"hi\\\""},
        {"two\nlines", "two\\nlines"},
        {"\\\"\n", "\\\\\\\"\\n"},
        {"tab\tand space", "tab\tand space"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        // Not UTF-8: a stray continuation byte, a lone lead byte, an
        // overlong slash.
        {"bad\x80", "bad\xef\xbf\xbd"},
        {"\xff\xfe", "\xef\xbf\xbd\xef\xbf\xbd"},
        {"x\xc0\xafy", "x\xef\xbf\xbd\xef\xbf\xbdy"},
    };
    for (const auto &c : cases) {
        const std::string out = metric_label_value(c.id);
        EXPECT_EQ(out, c.value) << c.id;
        // Passing the length makes the check cover the whole string, and an embedded NUL would
        // fail it too.
        EXPECT_TRUE(g_utf8_validate(out.data(), static_cast<gssize>(out.size()), nullptr));
    }
}

TEST(MetricsFormat, FamiliesWithHelpTypeAndBaseUnits)
{
    std::map<std::string, AppMetrics> apps;
    // The values are the process count, the memory in bytes and the CPU in cores. Memory needs no
    // scaling on output: 3 * 1024 * 1024 is printed as 3145728.
    apps["org.example.a"] = {2, 3 * 1024 * 1024, 2.5};
    // Without a CPU figure the application gets no cpu_cores sample at all, rather than a 0 that
    // would read as idle. Its other two samples remain.
    apps["org.example.b"] = {1, 4096, std::nullopt};
    // The whole text is compared, so the order counts as well: HELP, then TYPE, then the samples
    // of one family together, with applications in the map's order. A change to any help wording
    // must be made here too.
    EXPECT_EQ(metrics_text(DaemonState::answered, apps),
              "# HELP kovald_up Whether the resource daemon's name has an owner on the system "
              "bus (1) or not (0).\n"
              "# TYPE kovald_up gauge\n"
              "kovald_up 1\n"
              "# HELP kovald_collect_error Whether a call to the resource daemon failed or timed "
              "out in this run (1), its figures then left out, or not (0).\n"
              "# TYPE kovald_collect_error gauge\n"
              "kovald_collect_error 0\n"
              "# HELP kovald_app_processes Processes of the application, from the resource "
              "daemon's lists.\n"
              "# TYPE kovald_app_processes gauge\n"
              "kovald_app_processes{app=\"org.example.a\"} 2\n"
              "kovald_app_processes{app=\"org.example.b\"} 1\n"
              "# HELP kovald_app_memory_bytes Resident memory of the application's processes "
              "less their file-backed and shared memory pages (statm's resident minus shared), "
              "in bytes.\n"
              "# TYPE kovald_app_memory_bytes gauge\n"
              "kovald_app_memory_bytes{app=\"org.example.a\"} 3145728\n"
              "kovald_app_memory_bytes{app=\"org.example.b\"} 4096\n"
              "# HELP kovald_app_cpu_cores CPU the application's processes used over the "
              "sampling interval, in cores (1 = one core busy).\n"
              "# TYPE kovald_app_cpu_cores gauge\n"
              "kovald_app_cpu_cores{app=\"org.example.a\"} 2.5\n");
}

// Down: only the up gauge. Up but unanswered: the error gauge too, and no
// figure of the applications.
TEST(MetricsFormat, DownOrUnansweredLeavesTheApplicationsOut)
{
    std::map<std::string, AppMetrics> apps;
    // The map is filled on purpose, so that the missing application families come from the state
    // and not from a lack of figures.
    apps["org.example.a"] = {1, 1, 1};
    const struct {
        DaemonState state;
        std::string text;
    } cases[] = {
        {DaemonState::down, "kovald_up 0\n"},
        {DaemonState::unanswered, "kovald_up 1\n"},
    };
    for (const auto &c : cases) {
        const std::string out = metrics_text(c.state, apps);
        // The newline in front ties the match to the start of a line, so the sample itself is
        // found and not text within a comment line.
        EXPECT_NE(out.find("\n" + c.text), std::string::npos) << out;
        EXPECT_EQ(out.find("kovald_app_"), std::string::npos) << out;
        EXPECT_EQ(out.find("kovald_collect_error 1\n") != std::string::npos,
                  c.state == DaemonState::unanswered)
            << out;
        // The name without a value also matches HELP and TYPE lines, so when the daemon is down
        // the whole family must be absent, not just its sample.
        EXPECT_EQ(out.find("kovald_collect_error") != std::string::npos,
                  c.state != DaemonState::down)
            << out;
    }
}

TEST(MetricsFormat, IdsThatMeetOnceValidAreOneSeriesSummed)
{
    std::map<std::string, AppMetrics> apps;
    // The two ids are separate keys in the map, but the bytes \x80 and \xff both turn into U+FFFD.
    // Written one by one they would give two samples with the same name and label, which the
    // format does not allow, so they are added up: 1 + 2 processes, 1024 + 2048 bytes and 1.0 +
    // 0.5 cores.
    apps["id\x80"] = {1, 1024, 1.0};
    apps["id\xff"] = {2, 2048, 0.5};
    const std::string out = metrics_text(DaemonState::answered, apps);
    EXPECT_NE(out.find("kovald_app_processes{app=\"id\xef\xbf\xbd\"} 3\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("kovald_app_memory_bytes{app=\"id\xef\xbf\xbd\"} 3072\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("kovald_app_cpu_cores{app=\"id\xef\xbf\xbd\"} 1.5\n"), std::string::npos)
        << out;
    // The raw ids must not reach any part of the output, so the full text is validated and not
    // just the label values.
    EXPECT_TRUE(g_utf8_validate(out.data(), static_cast<gssize>(out.size()), nullptr));
}

} // namespace
