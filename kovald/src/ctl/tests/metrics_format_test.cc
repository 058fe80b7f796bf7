// The exposition text of kovaldctl metrics, from figures made up here:
// label escaping, ids that are not UTF-8, families and units.
#include "metrics.h"

#include <glib.h>
#include <gtest/gtest.h>

namespace
{

using kovaldctl::AppMetrics;
using kovaldctl::metric_label_value;
using kovaldctl::metrics_text;

TEST(MetricsFormat, LabelValuesAreEscapedAsTheFormatRequires)
{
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
        EXPECT_TRUE(g_utf8_validate(out.data(), static_cast<gssize>(out.size()), nullptr));
    }
}

TEST(MetricsFormat, FamiliesWithHelpTypeAndBaseUnits)
{
    std::map<std::string, AppMetrics> apps;
    apps["org.example.a"] = {2, 3 * 1024 * 1024, 250};
    apps["org.example.b"] = {1, 4096, std::nullopt};
    EXPECT_EQ(metrics_text(true, apps, 100),
              "# HELP kovald_up Whether the resource daemon answered on the system bus (1) or "
              "not (0).\n"
              "# TYPE kovald_up gauge\n"
              "kovald_up 1\n"
              "# HELP kovald_app_processes Processes of the application, from the resource "
              "daemon's lists.\n"
              "# TYPE kovald_app_processes gauge\n"
              "kovald_app_processes{app=\"org.example.a\"} 2\n"
              "kovald_app_processes{app=\"org.example.b\"} 1\n"
              "# HELP kovald_app_memory_bytes Memory the application's processes hold, resident "
              "and not shared, in bytes.\n"
              "# TYPE kovald_app_memory_bytes gauge\n"
              "kovald_app_memory_bytes{app=\"org.example.a\"} 3145728\n"
              "kovald_app_memory_bytes{app=\"org.example.b\"} 4096\n"
              "# HELP kovald_app_cpu_seconds_total User and system CPU time of the "
              "application's running processes, in seconds; it drops when one of them ends.\n"
              "# TYPE kovald_app_cpu_seconds_total counter\n"
              "kovald_app_cpu_seconds_total{app=\"org.example.a\"} 2.5\n");
}

TEST(MetricsFormat, DownDaemonIsOnlyTheUpGauge)
{
    std::map<std::string, AppMetrics> apps;
    apps["org.example.a"] = {1, 1, 1};
    const std::string out = metrics_text(false, apps, 100);
    EXPECT_NE(out.find("\nkovald_up 0\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("kovald_app_"), std::string::npos) << out;
}

TEST(MetricsFormat, IdsThatMeetOnceValidAreOneSeriesSummed)
{
    std::map<std::string, AppMetrics> apps;
    apps["id\x80"] = {1, 1024, 100};
    apps["id\xff"] = {2, 2048, 50};
    const std::string out = metrics_text(true, apps, 100);
    EXPECT_NE(out.find("kovald_app_processes{app=\"id\xef\xbf\xbd\"} 3\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("kovald_app_memory_bytes{app=\"id\xef\xbf\xbd\"} 3072\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("kovald_app_cpu_seconds_total{app=\"id\xef\xbf\xbd\"} 1.5\n"),
              std::string::npos)
        << out;
    EXPECT_TRUE(g_utf8_validate(out.data(), static_cast<gssize>(out.size()), nullptr));
}

} // namespace
