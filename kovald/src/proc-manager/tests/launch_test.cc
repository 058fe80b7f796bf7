// The launch signals, delivered to the loaded plug-in's handlers as the
// common library delivers them.
#include <kovald/plugin-host/log-capture.h>
#include <kovald/plugin-host/plugin-host.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace
{

using namespace kovald_test;

// Compared with the whole message in expect_scores, so a refusal line with anything added to it
// would not be counted.
constexpr const char *invalid = "Receive invalid D-Bus message. Ignore it";

// One signal to deliver. The struct holds plain pointers, so text built at run time has to outlive
// the steps that use it.
struct Step {
    const char *member;
    const char *params; // GVariant text; null for a signal without parameters
};

constexpr const char *L = "AppLaunch";
constexpr const char *P = "ProcPrelaunch";

// The steps run in order on one plug-in instance, and writes lists the expected (pid, score) pairs
// in that same order.
struct LaunchCase {
    const char *name;
    std::vector<ConfigEntry> predefined;
    std::vector<Step> steps;
    std::vector<Write> writes;
    int invalid_messages;
};

// The rows pin down the choice of score: a predefined value comes first, then 0 if the latest
// announcement of that application has bit 0x20, otherwise 100. A launch uses the announcement up,
// so in the second row the first launch of 'a' writes 0 and the next writes 100. Parameters have
// to be exactly (ssii) for a prelaunch and (isss) for a launch. A uint32, a missing or extra
// member, an object path or a boxed tuple is refused and leaves no write. Pid 0 is refused as
// well, without touching the announcement, while -5 goes through.
const LaunchCase launch_cases[] = {
    {"no announcement", {}, {{L, "(10, 'a', 'p', 't')"}}, {{10, 100}}, 0},
    {"0x20 protects one launch",
     {},
     {{P, "('a', 'p', 0x20, 0)"}, {L, "(10, 'a', 'p', 't')"}, {L, "(10, 'a', 'p', 't')"}},
     {{10, 0}, {10, 100}},
     0},
    {"predefined wins over 0x20",
     {{"a", "-500"}},
     {{P, "('a', 'p', 0x20, 0)"}, {L, "(10, 'a', 'p', 't')"}, {L, "(11, 'a', 'p', 't')"}},
     {{10, -500}, {11, -500}},
     0},
    {"predefined without announcement",
     {{"a", "-1000"}},
     {{L, "(10, 'a', 'p', 't')"}},
     {{10, -1000}},
     0},
    {"predefined 0 over default", {{"a", "0"}}, {{L, "(10, 'a', 'p', 't')"}}, {{10, 0}}, 0},
    {"later announcement wins, bit cleared",
     {},
     {{P, "('a', 'p', 0x20, 0)"}, {P, "('a', 'p', 0, 0)"}, {L, "(10, 'a', 'p', 't')"}},
     {{10, 100}},
     0},
    {"later announcement wins, bit set",
     {},
     {{P, "('a', 'p', 0, 0)"}, {P, "('a', 'p', 0x20, 0)"}, {L, "(10, 'a', 'p', 't')"}},
     {{10, 0}},
     0},
    {"announcement of another application",
     {},
     {{P, "('b', 'p', 0x20, 0)"}, {L, "(10, 'a', 'p', 't')"}, {L, "(11, 'b', 'p', 't')"}},
     {{10, 100}, {11, 0}},
     0},
    {"empty application id", {}, {{P, "('', '', 0x20, 0)"}, {L, "(10, '', '', '')"}}, {{10, 0}}, 0},
    {"zero pid ignored, announcement kept",
     {},
     {{P, "('a', 'p', 0x20, 0)"}, {L, "(0, 'a', 'p', 't')"}, {L, "(10, 'a', 'p', 't')"}},
     {{10, 0}},
     1},
    {"negative pid passed on", {}, {{L, "(-5, 'a', 'p', 't')"}}, {{-5, 100}}, 0},
    {"prelaunch of other types ignored",
     {},
     {{P, "('a', 'p', uint32 32, 0)"},
      {P, "('a', 'p', 32)"},
      {P, "('a', 'p', 32, 0, 0)"},
      {P, "(objectpath '/a', 'p', 32, 0)"},
      {P, "[32]"},
      {P, "()"},
      {P, nullptr},
      {L, "(10, 'a', 'p', 't')"}},
     {{10, 100}},
     7},
    {"launch of other types ignored",
     {},
     {{L, "(uint32 10, 'a', 'p', 't')"},
      {L, "(int64 10, 'a', 'p', 't')"},
      {L, "(10, 'a', 'p')"},
      {L, "('10', 'a', 'p', 't')"},
      {L, "<(10, 'a', 'p', 't')>"},
      {L, nullptr}},
     {},
     6},
};

class ProcManagerLaunch : public testing::Test
{
  protected:
    // Each test starts from default host settings, with no writes or predefined entries left by
    // the test before it.
    void SetUp() override { host() = {}; }
};

// Runs the steps on a freshly loaded plug-in with the predefined list:
// the scores written, and how many signals were refused as invalid.
void expect_scores(const LaunchCase &c)
{
    SCOPED_TRACE(c.name);
    // The table loops call this many times within one test, where SetUp has run just once. Without
    // the reset, writes of earlier cases would show up in this one.
    host() = {};
    // Filled in before the plug-in is created and initialised, so the list is in place whenever
    // start-up reads it.
    host().entries = c.predefined;
    Plugin plugin;
    // Whatever init logs is captured separately and stays out of the log examined below.
    capture_log([&] { ASSERT_EQ(plugin.init(), 0); });

    // A true result only says that a handler took the signal. Refused parameters give true as
    // well, so refusals are counted from the log instead.
    auto log = capture_log([&] {
        for (const auto &s : c.steps)
            EXPECT_TRUE(plugin.signal(s.member, s.params)) << s.member;
    });
    // The whole vector is compared, so an extra, missing or reordered write fails too. That is how
    // the refused rows prove that nothing was written for them.
    EXPECT_EQ(host().writes, c.writes);
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const LogLine &l) { return l.message == invalid; }),
              c.invalid_messages);
    // Marker -1 is what parse_line gives a line that does not have the log format, so stray output
    // on stderr fails the case.
    for (const auto &l : log)
        EXPECT_NE(l.marker, -1) << l.message;
    EXPECT_EQ(plugin.exit(), 0);
}

TEST_F(ProcManagerLaunch, Scores)
{
    for (const auto &c : launch_cases)
        expect_scores(c);
}

// One announcement of 'a' with these flags and categories, then one launch
// of it: the score written, and whether the announcement was refused.
struct AnnouncementCase {
    // Pasted as it stands into the announcement's tuple, so it holds both numbers with their
    // comma. It also serves as the case name in failure traces.
    const char *flags_and_categories;
    int score;
    int invalid_messages;
};

// Only bit 0x20 decides: 0x21 and 0x60 contain it, 0x1f has just the bits below it, and 0x7fffffdf
// is every non-negative bit except it. As a signed 32-bit number -1 has the bit set too, so its
// score of 100 shows that the sign is checked before the bit counts.
const AnnouncementCase announcement_cases[] = {
    {"0x21, 0", 0, 0},
    {"0x60, 0", 0, 0},
    {"0x1f, 0", 100, 0},
    {"0x7fffffdf, 7", 100, 0},
    // Negative flags or categories: ignored.
    {"-1, 0", 100, 1},
    {"0x20, -1", 100, 1},
};

TEST_F(ProcManagerLaunch, OneAnnouncementThenALaunch)
{
    for (const auto &a : announcement_cases) {
        // Kept in a named string because Step stores only the pointer, which has to stay valid
        // until expect_scores returns. For "0x21, 0" the text becomes ('a', 'p', 0x21, 0).
        const std::string announcement = std::string("('a', 'p', ") + a.flags_and_categories + ")";
        expect_scores({a.flags_and_categories,
                       {},
                       {{P, announcement.c_str()}, {L, "(10, 'a', 'p', 't')"}},
                       {{10, a.score}},
                       a.invalid_messages});
    }
}

// Builds an expected line for the one source file these tests look at; only marker, function and
// message vary.
LogLine dbus(int marker, const char *func, const std::string &message)
{
    return {marker, "proc-manager-dbus.cc", func, message};
}

TEST_F(ProcManagerLaunch, LogLines)
{
    host().entries = {{"org.example.fixed", "-500"}};
    Plugin plugin;
    capture_log([&] { ASSERT_EQ(plugin.init(), 0); });

    // Five signals give six lines: the launch of the predefined id adds a second one naming its
    // score, while the plain launch, which gets the default, adds none. The two refused signals
    // log only the refusal, without their parameters.
    auto log = capture_log([&] {
        plugin.signal(P, "('org.example.fixed', 'org.example.pkg', 0x21, 0x3)");
        plugin.signal(L, "(4242, 'org.example.fixed', 'org.example.pkg', 'tpk')");
        plugin.signal(L, "(4243, 'org.example.plain', 'org.example.pkg2', 'wgt')");
        plugin.signal(P, "('a', 'p', -1, 0)");
        plugin.signal(L, "(0, 'a', 'p', 't')");
    });
    const char *pre = "proc_manager_dbus_app_prelaunch";
    const char *launch = "proc_manager_dbus_app_launch";
    EXPECT_EQ(log,
              (std::vector<LogLine>{
                  dbus(7, pre,
                       "App prelaunched : appid(org.example.fixed), pkgid(org.example.pkg), "
                       "flags(0x21), categories(0x3)"),
                  dbus(7, launch,
                       "App launched : pid(4242), appid(org.example.fixed), "
                       "pkgid(org.example.pkg), pkgtype(tpk)"),
                  dbus(7, launch, "org.example.fixed is oom_score_adj predefined app. Set to -500"),
                  dbus(7, launch,
                       "App launched : pid(4243), appid(org.example.plain), "
                       "pkgid(org.example.pkg2), pkgtype(wgt)"),
                  dbus(7, pre, invalid),
                  dbus(7, launch, invalid),
              }));
    EXPECT_EQ(plugin.exit(), 0);
}

// An id is logged on one line whatever it holds: control characters come
// out escaped, everything else as it came.
TEST_F(ProcManagerLaunch, PeerStringsCannotForgeLogLines)
{
    struct Case {
        const char *sent; // GVariant text of the string
        const char *logged;
    };
    const Case cases[] = {
        {R"('a\nKOVALD: forged')", R"(a\nKOVALD: forged)"},
        {R"('\u001b[31mred\u001b[0m')", R"(\x1b[31mred\x1b[0m)"},
        {R"('tab\there\rcr')", R"(tab\there\rcr)"},
        {R"('\u0001\u007f')", R"(\x01\x7f)"},
        {R"('csi\u009b2J next\u0085')", R"(csi\u009b2J next\u0085)"},
        {R"('caf\u00e9 \u00a0 back\\slash')", "caf\u00e9 \u00a0 back\\slash"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sent);
        // Needed for each case because the writes are compared in full at the end of the loop
        // body.
        host() = {};
        Plugin plugin;
        capture_log([&] { ASSERT_EQ(plugin.init(), 0); });
        const std::string id = c.sent;
        auto log = capture_log([&] {
            // The temporary string lives until the end of the full expression, so its c_str() is
            // valid for the whole call.
            plugin.signal(P, ("(" + id + ", " + id + ", 0x20, 0)").c_str());
            plugin.signal(L, ("(10, " + id + ", " + id + ", " + id + ")").c_str());
        });
        const std::string t = c.logged;
        EXPECT_EQ(log, (std::vector<LogLine>{
                           dbus(7, "proc_manager_dbus_app_prelaunch",
                                "App prelaunched : appid(" + t + "), pkgid(" + t +
                                    "), flags(0x20), categories(0x0)"),
                           dbus(7, "proc_manager_dbus_app_launch",
                                "App launched : pid(10), appid(" + t + "), pkgid(" + t +
                                    "), pkgtype(" + t + ")"),
                       }));
        // The id itself is used unchanged.
        EXPECT_EQ(host().writes, (std::vector<Write>{{10, 0}}));
        EXPECT_EQ(plugin.exit(), 0);
    }
}

TEST_F(ProcManagerLaunch, PredefinedIdIsEscapedInItsLine)
{
    // Here the compiler makes \n a real newline, while in the raw string sent below the GVariant
    // parser does. Both give the same three-character id, so the launch matches the entry.
    host().entries = {{"x\ny", "-5"}};
    Plugin plugin;
    capture_log([&] { ASSERT_EQ(plugin.init(), 0); });
    auto log = capture_log([&] { plugin.signal(L, R"((10, 'x\ny', 'p', 't'))"); });
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1], dbus(7, "proc_manager_dbus_app_launch",
                           R"(x\ny is oom_score_adj predefined app. Set to -5)"));
    EXPECT_EQ(host().writes, (std::vector<Write>{{10, -5}}));
    EXPECT_EQ(plugin.exit(), 0);
}

TEST_F(ProcManagerLaunch, WriteFailureIsLoggedAndConsumesTheAnnouncement)
{
    Plugin plugin;
    capture_log([&] { ASSERT_EQ(plugin.init(), 0); });
    // Set after init, so only the score writes made by the launches below can fail.
    host().set_result = -ESRCH;

    auto log = capture_log([&] {
        plugin.signal(P, "('a', 'p', 0x20, 0)");
        plugin.signal(L, "(-5, 'a', 'p', 't')");
    });
    const char *launch = "proc_manager_dbus_app_launch";
    // The log prints the pid as an unsigned 32-bit number: -5 becomes 4294967296 - 5 = 4294967291.
    // The recorded write further down still holds -5. The -3 in brackets is -ESRCH.
    EXPECT_EQ(log,
              (std::vector<LogLine>{
                  dbus(7, "proc_manager_dbus_app_prelaunch",
                       "App prelaunched : appid(a), pkgid(p), flags(0x20), categories(0x0)"),
                  dbus(7, launch, "App launched : pid(4294967291), appid(a), pkgid(p), pkgtype(t)"),
                  dbus(3, launch, "Failed to set oom_score_adj for PID 4294967291 (-3)"),
              }));

    // With writes succeeding again, the second launch of 'a' gets 100 and not 0, because the
    // failed launch had already used the announcement up.
    host().set_result = 0;
    capture_log([&] { plugin.signal(L, "(10, 'a', 'p', 't')"); });
    EXPECT_EQ(host().writes, (std::vector<Write>{{-5, 0}, {10, 100}}));
    EXPECT_EQ(plugin.exit(), 0);
}

// Always sets 0x20, so a launch that finds the announcement writes 0 and one that does not writes
// 100. The id is placed between quotes unescaped and must not hold quotes or backslashes.
std::string announce(const std::string &appid)
{
    return "('" + appid + "', 'p', 0x20, 0)";
}

std::string launch(int pid, const std::string &appid)
{
    std::string text = "(";
    text += std::to_string(pid) + ", '" + appid + "', 'p', 't')";
    return text;
}

// Keeps the drop messages in log order and leaves out the lines that each announcement logs
// anyway.
std::vector<std::string> dropped(const std::vector<LogLine> &log)
{
    std::vector<std::string> out;
    for (const auto &l : log) {
        if (l.message.starts_with("Drop "))
            out.push_back(l.message);
    }
    return out;
}

// Announcements that no launch follows are bounded: past 256 the oldest goes,
// and an announcement made again counts as the newest.
TEST_F(ProcManagerLaunch, PrelaunchTableKeepsTheNewest256)
{
    Plugin plugin;
    capture_log([&] { ASSERT_EQ(plugin.init(), 0); });
    auto app = [](int i) { return "org.example.app" + std::to_string(i); };

    auto log = capture_log([&] {
        // Fills the table to exactly 256, which drops nothing yet. Announcing app0 again then
        // moves it behind app255 without adding an entry.
        for (int i = 0; i < 256; i++)
            plugin.signal(P, announce(app(i)).c_str());
        plugin.signal(P, announce(app(0)).c_str());
        for (int i = 256; i < 300; i++)
            plugin.signal(P, announce(app(i)).c_str());
    });
    std::vector<std::string> want;
    // 300 distinct ids against 256 places means 44 drops. As app0 was renewed, they are app1 to
    // app44, oldest first.
    for (int i = 1; i <= 44; i++)
        want.push_back("Drop prelaunch flags of appid(" + app(i) + ") : over 256 apps announced");
    EXPECT_EQ(dropped(log), want);

    capture_log([&] {
        for (int i = 0; i < 300; i++)
            plugin.signal(L, launch(1000 + i, app(i)).c_str());
    });
    std::vector<Write> writes;
    // The score shows what the table still held: 100 for the 44 dropped ids, 0 for the 256 kept
    // ones, app0 among them.
    for (int i = 0; i < 300; i++)
        writes.push_back({1000 + i, i >= 1 && i <= 44 ? 100 : 0});
    EXPECT_EQ(host().writes, writes);
    EXPECT_EQ(plugin.exit(), 0);
}

// An announcement older than a minute goes when the next one comes; until
// then a launch still finds it, as it always did.
TEST_F(ProcManagerLaunch, PrelaunchOlderThanAMinuteIsDropped)
{
    Plugin plugin;
    capture_log([&] { ASSERT_EQ(plugin.init(), 0); });
    // A reference to the offset added to the monotonic clock, so the additions below move time on
    // at once.
    auto &clock = host().clock_advance_us;

    // "old" comes at 0 s, "recent" at 59 s and "new" at 61 s. When "new" arrives, "old" is 61 s
    // old and goes, while "recent" is only 2 s old. At 181 s both remaining ones are past a
    // minute, but no further announcement has come to remove them, so their launches still write
    // 0.
    auto log = capture_log([&] {
        plugin.signal(P, announce("old").c_str());
        clock += 59 * G_USEC_PER_SEC;
        plugin.signal(P, announce("recent").c_str());
        clock += 2 * G_USEC_PER_SEC;
        plugin.signal(P, announce("new").c_str());
        clock += 120 * G_USEC_PER_SEC;
        plugin.signal(L, launch(10, "old").c_str());
        plugin.signal(L, launch(11, "recent").c_str());
        plugin.signal(L, launch(12, "new").c_str());
    });
    EXPECT_EQ(dropped(log), std::vector<std::string>{
                                "Drop prelaunch flags of appid(old) : not launched in 60 s"});
    EXPECT_EQ(host().writes, (std::vector<Write>{{10, 100}, {11, 0}, {12, 0}}));
    EXPECT_EQ(plugin.exit(), 0);
}

// The signal side outlives exit: announcements stay, and the next init
// finds them.
TEST_F(ProcManagerLaunch, AnnouncementsSurviveExit)
{
    Plugin plugin;
    capture_log([&] { ASSERT_EQ(plugin.init(), 0); });
    capture_log([&] { plugin.signal(P, "('a', 'p', 0x20, 0)"); });
    EXPECT_EQ(plugin.exit(), 0);
    // Sent after exit and with no second init. The score of 0 shows that the handler still runs
    // and still finds the announcement.
    capture_log([&] { plugin.signal(L, "(10, 'a', 'p', 't')"); });
    EXPECT_EQ(host().writes, (std::vector<Write>{{10, 0}}));
}

} // namespace
