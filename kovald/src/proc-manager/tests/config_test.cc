// The module frame and the predefined list, through the loaded plug-in.
#include <kovald/plugin-host/log-capture.h>
#include <kovald/plugin-host/plugin-host.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <string>

namespace
{

using namespace kovald_test;

constexpr const char *section = "proc-manager.oom_score_predefined_app";
constexpr const char *header = "========== Predefined oom_score_adj app list ==========";
constexpr pid_t pid = 4242;

// The marker is the level of the line: 7 where the plug-in logs with _D, 3 where it logs with _E.
// File and function names are spelled out in these helpers, so a rename in the plug-in has to be
// followed here.
LogLine config(int marker, const std::string &message)
{
    return {marker, "proc-manager.cc", "proc_manager_read_config", message};
}

// Takes the level as a parameter because the same function logs both outcomes: 7 for an entry that
// was included, 3 for one left out.
LogLine entry_line(int marker, const std::string &message)
{
    return {marker, "proc-manager.cc", "proc_manager_make_predefined_osa_app_list", message};
}

// The level is fixed at 3 because proc_manager_init logs nothing but failures.
LogLine init_line(const std::string &message)
{
    return {3, "proc-manager.cc", "proc_manager_init", message};
}

// The spacing has to match the plug-in's format string exactly. The number is the size of the
// table, so a name listed twice counts once.
std::string total(int n)
{
    return "==========           Total " + std::to_string(n) + " app(s)           ==========";
}

// Builds GVariant text of type (isss), the one type the AppLaunch handler accepts; a bare number
// parses as int32. The id goes between quotes unescaped, so it must not contain a quote itself.
std::string launch(const char *appid)
{
    return std::string("(") + std::to_string(pid) + ", '" + appid + "', 'pkg', 'ui')";
}

class ProcManagerConfig : public testing::Test
{
  protected:
    // The host's state outlives a test, so entries, forced results and recorded calls are reset
    // here. This has to come before a Plugin is made, because loading already records its
    // module_add in the host.
    void SetUp() override { host() = {}; }
};

TEST_F(ProcManagerConfig, ConstructorAddsTheModule)
{
    // The Plugin goes out of scope after each round, so the second round has to run the library's
    // constructor function again, which makes two records in added.
    for (int load = 0; load < 2; load++) {
        Plugin plugin;
        ASSERT_NE(plugin.module(), nullptr);
        const module_desc *m = plugin.module();
        EXPECT_STREQ(m->name, "proc-manager");
        EXPECT_EQ(m->priority, 1);
        EXPECT_NE(m->init, nullptr);
        EXPECT_NE(m->exit, nullptr);
        EXPECT_EQ(m->event_func, nullptr);
        EXPECT_EQ(m->reserved, nullptr);
    }
    EXPECT_EQ(host().added.size(), 2u) << "one module_add per load";
    EXPECT_TRUE(host().config_calls.empty()) << "nothing is read before init";
    EXPECT_TRUE(host().subscriptions.empty());
}

TEST_F(ProcManagerConfig, InitReadsTheSectionAndSubscribes)
{
    // One negative and one positive value, given in the order in which the log lines are expected:
    // the plug-in logs each entry as the parser hands it over.
    host().entries = {{"org.example.a", "-500"}, {"org.example.b", "7"}};
    Plugin plugin;
    int ret = -1;
    auto log = capture_log([&] { ret = plugin.init(); });
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(log, (std::vector<LogLine>{
                       config(7, header), entry_line(7, "org.example.a : included (-500)"),
                       entry_line(7, "org.example.b : included (7)"), config(7, total(2))}));
    // The list holds no close: a successful init leaves the configuration open, and
    // proc_manager_exit closes it.
    EXPECT_EQ(host().config_calls,
              (std::vector<std::string>{"open proc-manager",
                                        std::string("foreach proc-manager ") + section}));

    const auto &subs = host().subscriptions;
    // An assertion that ends the test, because subs[0] and subs[1] are indexed below. AppStatus
    // comes first since proc_manager_dbus_init registers it first, an order that
    // SubscriptionFailures relies on too.
    ASSERT_EQ(subs.size(), 2u);
    EXPECT_EQ(subs[0].path, "/Org/Quarn/Lumo/AppStatus");
    EXPECT_EQ(subs[0].interface, "org.quarn.lumo.AppStatus");
    EXPECT_EQ(subs[1].path, "/Org/Quarn/KovalD/Process");
    EXPECT_EQ(subs[1].interface, "org.quarn.kovald.process");
    const char *members[] = {"AppLaunch", "ProcPrelaunch"};
    for (size_t i = 0; i < subs.size(); i++) {
        // Checked before entries[0] is read; it also pins the count of 1 that the plug-in passes
        // by hand next to each signal array.
        ASSERT_EQ(subs[i].count, 1);
        EXPECT_STREQ(subs[i].entries[0].member, members[i]);
        EXPECT_NE(subs[i].entries[0].handler, nullptr);
        EXPECT_EQ(subs[i].entries[0].reserved, nullptr);
    }

    EXPECT_EQ(plugin.exit(), 0);
}

// Each value text as the only entry of the section, then a launch of that
// application: what the log says and what gets written.
struct ValueCase {
    // The text is handed to the plug-in unchanged, so blanks, signs and trailing characters reach
    // strtol as written.
    const char *text;
    bool included;
    int stored;          // when included
    std::string printed; // when left out: the number as converted
};

std::string long_text(long v)
{
    return std::to_string(v);
}

// Decides what strtol returns for values between the two widths. 2147483648 is exact in a 64-bit
// long but becomes LONG_MAX, 2147483647, in a 32-bit one; both exceed 1000, so only the printed
// number differs.
const bool long_is_64 = sizeof(long) == 8;

// The limits are inclusive: 1000 is kept and 1001 is not. Conversion stops at the first character
// that is no digit, so "50abc" gives 50, and "abc", with no digits at all, gives 0 and is still
// included.
const ValueCase value_cases[] = {
    {"-500", true, -500, ""},
    {"-1000", true, -1000, ""},
    {"1000", true, 1000, ""},
    {"0", true, 0, ""},
    {"+25", true, 25, ""},
    {"1001", false, 0, "1001"},
    {"-1001", false, 0, "-1001"},
    {"abc", true, 0, ""},
    {"", true, 0, ""},
    {"50abc", true, 50, ""},
    {"  50", true, 50, ""},
    {"\t-7 ", true, -7, ""},
    // Beyond int: printed as the long it is, saturated where long is 32-bit.
    {"2147483648", false, 0, long_is_64 ? "2147483648" : long_text(LONG_MAX)},
    {"4294967296", false, 0, long_is_64 ? "4294967296" : long_text(LONG_MAX)},
    {"-4294967296", false, 0, long_is_64 ? "-4294967296" : long_text(LONG_MIN)},
    // Beyond long everywhere: saturated.
    {"99999999999999999999", false, 0, long_text(LONG_MAX)},
    {"-99999999999999999999", false, 0, long_text(LONG_MIN)},
};

TEST_F(ProcManagerConfig, ValueTexts)
{
    for (const auto &c : value_cases) {
        SCOPED_TRACE(std::string("value \"") + c.text + "\"");
        // SetUp runs once for the whole test, so each case resets the host itself; otherwise
        // writes and entries of the previous case would leak into this one.
        host() = {};
        host().entries = {{"org.example.app", c.text}};
        Plugin plugin;
        int ret = -1;
        auto log = capture_log([&] { ret = plugin.init(); });
        EXPECT_EQ(ret, 0);
        const LogLine entry =
            c.included
                ? entry_line(7, "org.example.app : included (" + std::to_string(c.stored) + ")")
                : entry_line(3, "org.example.app : NOT included (invalid value " + c.printed + ")");
        // A value left out is no failure: init still returns 0 and the total line reads 0 instead
        // of 1.
        EXPECT_EQ(log, (std::vector<LogLine>{config(7, header), entry,
                                             config(7, total(c.included ? 1 : 0))}));

        capture_log(
            [&] { EXPECT_TRUE(plugin.signal("AppLaunch", launch("org.example.app").c_str())); });
        // The write tells a stored 0 from a missing entry: "abc" is included and writes 0, while
        // "1001" is left out and the launch falls back to the default of 100.
        EXPECT_EQ(host().writes, (std::vector<Write>{{pid, c.included ? c.stored : 100}}));
        EXPECT_EQ(plugin.exit(), 0);
    }
}

TEST_F(ProcManagerConfig, AppListedTwiceKeepsTheLastValue)
{
    // Another name stands between the two, so the later value must win wherever the repeat occurs.
    // Three entries are logged as included, but the table holds two names.
    host().entries = {
        {"org.example.twice", "10"}, {"org.example.other", "20"}, {"org.example.twice", "30"}};
    Plugin plugin;
    auto log = capture_log([&] { EXPECT_EQ(plugin.init(), 0); });
    EXPECT_EQ(log, (std::vector<LogLine>{
                       config(7, header), entry_line(7, "org.example.twice : included (10)"),
                       entry_line(7, "org.example.other : included (20)"),
                       entry_line(7, "org.example.twice : included (30)"), config(7, total(2))}));
    capture_log([&] { plugin.signal("AppLaunch", launch("org.example.twice").c_str()); });
    EXPECT_EQ(host().writes, (std::vector<Write>{{pid, 30}}));
    EXPECT_EQ(plugin.exit(), 0);
}

TEST_F(ProcManagerConfig, EmptySectionStillSubscribes)
{
    // The host was just reset, so the section has no entries. The list then exists but is empty,
    // and the lookup at launch falls through to the default.
    Plugin plugin;
    int ret = -1;
    auto log = capture_log([&] { ret = plugin.init(); });
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(log, (std::vector<LogLine>{config(7, header), config(7, total(0))}));
    EXPECT_EQ(host().subscriptions.size(), 2u);
    capture_log([&] { plugin.signal("AppLaunch", launch("org.example.app").c_str()); });
    EXPECT_EQ(host().writes, (std::vector<Write>{{pid, 100}}));
    EXPECT_EQ(plugin.exit(), 0);
}

TEST_F(ProcManagerConfig, EntryWithoutNameOrValueIsLeftOut)
{
    // The valid entry comes last to show that the plug-in carries on after a bad one. Without its
    // null check, a missing name would end in the g_assert after g_strdup and abort the daemon.
    host().entries = {{nullptr, "5"}, {"org.example.novalue", nullptr}, {"org.example.ok", "5"}};
    Plugin plugin;
    auto log = capture_log([&] { EXPECT_EQ(plugin.init(), 0); });
    EXPECT_EQ(log, (std::vector<LogLine>{
                       config(7, header),
                       {3, "proc-manager.cc", "proc_manager_make_predefined_osa_app_list",
                        "Config entry without name : NOT included"},
                       {3, "proc-manager.cc", "proc_manager_make_predefined_osa_app_list",
                        "Config entry without value : NOT included"},
                       entry_line(7, "org.example.ok : included (5)"),
                       config(7, total(1))}));
    EXPECT_EQ(plugin.exit(), 0);
}

TEST_F(ProcManagerConfig, OpenFailureStopsBeforeAnything)
{
    // An entry is supplied all the same, so reading on after the failed open would show up in the
    // log and in config_calls.
    host().open_result = -ENOENT;
    host().entries = {{"org.example.app", "5"}};
    Plugin plugin;
    int ret = 0;
    auto log = capture_log([&] { ret = plugin.init(); });
    EXPECT_EQ(ret, -ENOENT);
    // The inner function logs first and init then adds its own line, both with the same code; -2
    // is -ENOENT on Linux.
    EXPECT_EQ(log, (std::vector<LogLine>{config(3, "Failed to open proc-manager config file (-2)"),
                                         init_line("Failed to read config file (-2)")}));
    EXPECT_EQ(host().config_calls, (std::vector<std::string>{"open proc-manager"}));
    EXPECT_TRUE(host().subscriptions.empty());

    // Exit finds no list and only closes the configuration.
    log = capture_log([&] { ret = plugin.exit(); });
    EXPECT_EQ(ret, 0);
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(host().config_calls,
              (std::vector<std::string>{"open proc-manager", "close proc-manager"}));
}

// Each subscription failing in turn.
struct SubscriptionCase {
    // Results of the registrations in call order: {0, -EIO} lets AppLaunch through and fails
    // ProcPrelaunch.
    std::vector<int> results;
    int code;
    const char *message;
    // Counts the failed call as well. A first failure returns at once, so the second registration
    // is not tried and the count stays 1.
    size_t attempts;
};

TEST_F(ProcManagerConfig, SubscriptionFailures)
{
    const SubscriptionCase cases[] = {
        {{-ENOMEM}, -ENOMEM, "Failed to register proc-manager PRAX D-Bus signals (-12)", 1},
        {{0, -EIO}, -EIO, "Failed to register proc-manager Kovald D-Bus signals (-5)", 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        host() = {};
        host().signal_results = c.results;
        host().entries = {{"org.example.app", "5"}};
        Plugin plugin;
        int ret = 0;
        auto log = capture_log([&] { ret = plugin.init(); });
        EXPECT_EQ(ret, c.code);
        EXPECT_EQ(log, (std::vector<LogLine>{
                           config(7, header),
                           entry_line(7, "org.example.app : included (5)"),
                           config(7, total(1)),
                           {3, "proc-manager-dbus.cc", "proc_manager_dbus_init", c.message},
                           init_line("Failed to initialize proc-manager-dbus (" +
                                     std::to_string(c.code) + ")")}));
        EXPECT_EQ(host().subscriptions.size(), c.attempts);
        // The configuration stays open until exit.
        EXPECT_EQ(host().config_calls.back(), std::string("foreach proc-manager ") + section);

        // An AppLaunch subscription that was made still delivers, but the
        // list is gone: the predefined application gets the default.
        const bool delivered = plugin.signal("AppLaunch", launch("org.example.app").c_str());
        // AppLaunch is registered first, so it has a subscriber only in the case where the second
        // call is the one that fails.
        EXPECT_EQ(delivered, c.attempts == 2);
        // 100 and not the configured 5, because proc_manager_init destroys the list when the
        // signal side fails.
        const std::vector<Write> expected_writes =
            delivered ? std::vector<Write>{{pid, 100}} : std::vector<Write>{};
        EXPECT_EQ(host().writes, expected_writes);
        // Neither case gets as far as a working ProcPrelaunch subscription, so there is no handler
        // to deliver to.
        EXPECT_FALSE(plugin.signal("ProcPrelaunch", "('org.example.app', 'pkg', 32, 0)"));

        // Exit has to work after a failed init too: the list pointer is already null, which
        // g_clear_pointer accepts, and the configuration still needs closing.
        EXPECT_EQ(plugin.exit(), 0);
        EXPECT_EQ(host().config_calls.back(), "close proc-manager");
    }
}

TEST_F(ProcManagerConfig, ExitDropsTheListAndInitReadsItAgain)
{
    host().entries = {{"org.example.app", "5"}};
    Plugin plugin;
    capture_log([&] { EXPECT_EQ(plugin.init(), 0); });
    EXPECT_EQ(plugin.exit(), 0);
    EXPECT_EQ(host().config_calls.back(), "close proc-manager");

    // Exit does not unsubscribe, so the handler still runs. It finds a null list and has to skip
    // the lookup, which leaves the default.
    capture_log([&] { plugin.signal("AppLaunch", launch("org.example.app").c_str()); });
    EXPECT_EQ(host().writes, (std::vector<Write>{{pid, 100}}));

    // Forgets the first init's subscriptions, so the next launch can arrive only through those
    // that the second init makes.
    host().subscriptions.clear();
    capture_log([&] { EXPECT_EQ(plugin.init(), 0); });
    capture_log([&] { plugin.signal("AppLaunch", launch("org.example.app").c_str()); });
    // Writes add up over the test: 100 from the launch after exit, then 5 once the second init has
    // read the entry again.
    EXPECT_EQ(host().writes, (std::vector<Write>{{pid, 100}, {pid, 5}}));
    EXPECT_EQ(plugin.exit(), 0);
}

} // namespace
