// The plug-in inside the real kovald-daemon on a private system bus, with
// the shipped sample configuration: launch signals set the OOM score
// adjustment of real processes.
#include <kovald/daemon-suite.h>
#include <kovald/private-bus.h>
#include <support/child-process.h>
#include <support/file-text.h>
#include <support/temp-dir.h>
#include <support/wait.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{

using namespace std::chrono_literals;
using kovald_test::DaemonRig;
using test_support::TempDir;

constexpr const char *invalid = "Receive invalid D-Bus message. Ignore it";
// Different from every score the plug-in writes, so a write is visible.
constexpr int sentinel = 7;
constexpr auto effect_timeout = 20s;

template <typename Pred> bool wait_until(Pred pred)
{
    return test_support::wait_until(pred, effect_timeout, 20ms);
}

// A real process standing in for a launched application.
class Child
{
  public:
    pid_t pid() const { return process_.pid(); }
    std::optional<int> osa() const
    {
        std::ifstream in("/proc/" + std::to_string(pid()) + "/oom_score_adj");
        int v;
        if (in >> v)
            return v;
        return std::nullopt;
    }
    bool set_osa(int v) const
    {
        std::ofstream out("/proc/" + std::to_string(pid()) + "/oom_score_adj");
        out << v;
        out.close();
        return out.good() && osa() == v;
    }
    bool wait_osa(int v) const
    {
        return wait_until([&] { return osa() == v; });
    }

  private:
    test_support::ChildProcess process_{{"sleep", "1000"}};
};

std::string launch(pid_t pid, const std::string &appid)
{
    // Appended, not concatenated: GCC 12 at -O3 warns falsely (restrict) on
    // a literal + temporary string.
    std::string text = "(";
    text += std::to_string(pid);
    return text + ", '" + appid + "', '" + appid + ".pkg', 'tpk')";
}

std::string prelaunch(const std::string &appid, int flags, int categories = 0)
{
    return "('" + appid + "', '" + appid + ".pkg', " + std::to_string(flags) + ", " +
           std::to_string(categories) + ")";
}

struct Signal {
    const char *member;
    std::string params;
};

const char *path_of(const char *member)
{
    return strcmp(member, "AppLaunch") == 0 ? "/Org/Quarn/Lumo/AppStatus"
                                            : "/Org/Quarn/KovalD/Process";
}

const char *interface_of(const char *member)
{
    return strcmp(member, "AppLaunch") == 0 ? "org.quarn.lumo.AppStatus"
                                            : "org.quarn.kovald.process";
}

void emit(GDBusConnection *conn, const Signal &s)
{
    g_autoptr(GError) error = nullptr;
    // Not floating: the emit takes a reference of its own.
    g_autoptr(GVariant) params =
        g_variant_parse(nullptr, s.params.c_str(), nullptr, nullptr, &error);
    ASSERT_NE(params, nullptr) << s.params << ": " << error->message;
    ASSERT_TRUE(g_dbus_connection_emit_signal(conn, nullptr, path_of(s.member),
                                              interface_of(s.member), s.member, params, &error))
        << error->message;
    ASSERT_TRUE(g_dbus_connection_flush_sync(conn, nullptr, nullptr));
}

kovald_test::Signal signal_of(const Signal &s)
{
    return {path_of(s.member), interface_of(s.member), s.member, s.params};
}

size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
        n++;
    return n;
}

using test_support::read_file;

// Bus policy of the test bus: every user may connect (a sender of another
// user is part of the test), plus, when asked, the policy kovald ships;
// without it root may still own the daemon's name but nothing else is
// restricted, so only the daemon's own sender check stands.
std::string make_policy_dir(const TempDir &dir, bool shipped)
{
    std::string extra =
        R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <policy context="default">
    <allow user="*"/>
  </policy>
)";
    if (!shipped)
        extra += "  <policy user=\"root\">\n    <allow own=\"org.quarn.kovald\"/>\n  </policy>\n";
    extra += "</busconfig>\n";
    dir.write("policy/test-connect.conf", extra);
    if (shipped)
        dir.write("policy/org.quarn.kovald.conf",
                  read_file(kovald_test::env_path("KOVALD_POLICY_DIR") + "/org.quarn.kovald.conf"));
    return dir.path() + "/policy";
}

// The daemon on a bus of its own: make_config lays out the configuration
// directory, wrapper is what the daemon runs under.
kovald_test::RigOptions manager_rig(bool shipped_policy,
                                    std::function<void(const TempDir &)> make_config,
                                    std::vector<std::string> wrapper = {})
{
    kovald_test::RigOptions options;
    options.policy = [shipped_policy](const TempDir &dir) {
        return make_policy_dir(dir, shipped_policy);
    };
    options.config = std::move(make_config);
    options.daemon.wrapper = std::move(wrapper);
    // Both plug-ins when both are built; this one alone otherwise.
    for (auto &e : kovald_test::default_stage())
        if (access(e.target.c_str(), F_OK) == 0)
            options.daemon.stage.push_back(e);
    return options;
}

// The same with this configuration, the sample one by default.
kovald_test::RigOptions manager_rig(bool shipped_policy, const std::string &config_text = "")
{
    return manager_rig(shipped_policy,
                       kovald_test::config_file(config_text.empty()
                                                    ? read_file(PROC_MANAGER_SAMPLE_CONFIG)
                                                    : config_text));
}

class ProcManagerDaemon : public kovald_test::DaemonSuite<ProcManagerDaemon>
{
  public:
    static kovald_test::RigOptions rig_options() { return manager_rig(true); }

  protected:
    static void TearDownTestSuite()
    {
        rig().stop();
        DaemonSuite::TearDownTestSuite();
    }
    void TearDown() override { EXPECT_TRUE(daemon().running()) << daemon().log(); }
};

struct ScoreCase {
    const char *appid;
    std::optional<int> flags;
    int expected;
};

TEST_F(ProcManagerDaemon, LaunchScores)
{
    const ScoreCase cases[] = {
        {"e2e.plain", std::nullopt, 100}, {"e2e.flags20", 0x20, 0},   {"e2e.flags21", 0x21, 0},
        {"e2e.flags60", 0x60, 0},         {"e2e.flags1f", 0x1f, 100},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.appid);
        Child child;
        ASSERT_GT(child.pid(), 0);
        ASSERT_TRUE(child.set_osa(sentinel));
        if (c.flags)
            emit(conn(), {"ProcPrelaunch", prelaunch(c.appid, *c.flags)});
        emit(conn(), {"AppLaunch", launch(child.pid(), c.appid)});
        EXPECT_TRUE(child.wait_osa(c.expected)) << "got " << child.osa().value_or(-9999);
    }
}

TEST_F(ProcManagerDaemon, AnnouncementServesOneLaunch)
{
    Child child;
    ASSERT_TRUE(child.set_osa(sentinel));
    emit(conn(), {"ProcPrelaunch", prelaunch("e2e.once", 0x20)});
    emit(conn(), {"AppLaunch", launch(child.pid(), "e2e.once")});
    EXPECT_TRUE(child.wait_osa(0));
    emit(conn(), {"AppLaunch", launch(child.pid(), "e2e.once")});
    EXPECT_TRUE(child.wait_osa(100));
}

// Every application of the sample configuration gets its listed value,
// whatever its flags say. This machine cannot lower a score below 0, so a
// negative value is checked in the daemon's decision only.
TEST_F(ProcManagerDaemon, SampleConfigurationApplications)
{
    g_autoptr(GKeyFile) kf = g_key_file_new();
    ASSERT_TRUE(
        g_key_file_load_from_file(kf, PROC_MANAGER_SAMPLE_CONFIG, G_KEY_FILE_NONE, nullptr));
    gsize n = 0;
    g_auto(GStrv) keys =
        g_key_file_get_keys(kf, "proc-manager.oom_score_predefined_app", &n, nullptr);
    ASSERT_GT(n, 0u);
    bool wrote_one = false;
    for (gsize i = 0; i < n; i++) {
        SCOPED_TRACE(keys[i]);
        g_autofree gchar *text =
            g_key_file_get_value(kf, "proc-manager.oom_score_predefined_app", keys[i], nullptr);
        const int value = atoi(text);
        Child child;
        ASSERT_TRUE(child.set_osa(sentinel));
        emit(conn(), {"ProcPrelaunch", prelaunch(keys[i], 0x20)});
        emit(conn(), {"AppLaunch", launch(child.pid(), keys[i])});
        EXPECT_TRUE(daemon().wait_for_log(std::string(keys[i]) +
                                          " is oom_score_adj predefined app. Set to " +
                                          std::to_string(value)));
        if (value >= 0) {
            EXPECT_TRUE(child.wait_osa(value)) << "got " << child.osa().value_or(-9999);
            wrote_one = true;
        }
    }
    EXPECT_TRUE(wrote_one) << "the sample lists no application this machine can check";
}

TEST_F(ProcManagerDaemon, InvalidSignalsAreIgnored)
{
    Child untouched, negflags, negcats, wrongtype;
    for (const Child *c : {&untouched, &negflags, &negcats, &wrongtype})
        ASSERT_TRUE(c->set_osa(sentinel));
    const size_t before = count(daemon().log(), invalid);

    const std::string pid = std::to_string(untouched.pid());
    const std::vector<Signal> bad = {
        {"AppLaunch", "(0, 'e2e.zero', 'p', 't')"},
        {"AppLaunch", "(uint32 " + pid + ", 'e2e.untouched', 'p', 't')"},
        {"AppLaunch", "(" + pid + ", 'e2e.untouched', 'p')"},
        {"AppLaunch", "('e2e.untouched',)"},
        {"ProcPrelaunch", prelaunch("e2e.negflags", -1)},
        {"ProcPrelaunch", prelaunch("e2e.negcats", 0x20, -1)},
        {"ProcPrelaunch", "('e2e.wrongtype', 'p', uint32 32, uint32 0)"},
    };
    for (const auto &s : bad)
        emit(conn(), s);
    EXPECT_TRUE(wait_until([&] { return count(daemon().log(), invalid) >= before + bad.size(); }))
        << daemon().log();

    // None of the announcements was stored: plain launches get 100.
    emit(conn(), {"AppLaunch", launch(negflags.pid(), "e2e.negflags")});
    emit(conn(), {"AppLaunch", launch(negcats.pid(), "e2e.negcats")});
    emit(conn(), {"AppLaunch", launch(wrongtype.pid(), "e2e.wrongtype")});
    EXPECT_TRUE(negflags.wait_osa(100));
    EXPECT_TRUE(negcats.wait_osa(100));
    EXPECT_TRUE(wrongtype.wait_osa(100));
    EXPECT_EQ(untouched.osa(), sentinel);
    EXPECT_EQ(count(daemon().log(), invalid), before + bad.size());
}

// "gdbus emit" from the command line: a sender that connects, emits one
// signal and leaves at once, before the daemon can ask the bus about it.
void emit_and_exit(const kovald_test::PrivateBus &bus, const Signal &s)
{
    std::string signal = std::string(interface_of(s.member)) + "." + s.member;
    std::vector<std::string> args = {"gdbus",           "emit",     "--system", "--object-path",
                                     path_of(s.member), "--signal", signal};
    // gdbus takes each argument of the signal as GVariant text of its own.
    GVariant *params = g_variant_parse(nullptr, s.params.c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(params, nullptr) << s.params;
    for (gsize i = 0; i < g_variant_n_children(params); i++) {
        GVariant *child = g_variant_get_child_value(params, i);
        gchar *text = g_variant_print(child, FALSE);
        args.push_back(text);
        g_free(text);
        g_variant_unref(child);
    }
    g_variant_unref(params);
    test_support::ChildOptions options;
    options.env = {{"DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str()}};
    test_support::ChildProcess gdbus(args, options);
    ASSERT_EQ(gdbus.wait_exit(), 0) << "gdbus emit " << s.params;
}

// Every launch the bus delivered from root is scored, even when its sender
// is gone before the daemon could look it up.
TEST_F(ProcManagerDaemon, EmitAndExitLaunchesAreAllScored)
{
    constexpr int launches = 40;
    std::vector<std::unique_ptr<Child>> children;
    for (int i = 0; i < launches; i++) {
        children.push_back(std::make_unique<Child>());
        ASSERT_TRUE(children.back()->set_osa(sentinel));
        emit_and_exit(
            bus(), {"AppLaunch", launch(children.back()->pid(), "e2e.emit." + std::to_string(i))});
    }
    for (int i = 0; i < launches; i++)
        EXPECT_TRUE(children[i]->wait_osa(100))
            << "launch " << i << " got " << children[i]->osa().value_or(-9999);
}

// An announcement and its launch, each from a sender that has already left,
// reach the plug-in in the order they were sent: the launch finds the flags.
TEST_F(ProcManagerDaemon, AnnouncementFromAGoneSenderPrecedesItsLaunch)
{
    for (int round = 0; round < 5; round++) {
        SCOPED_TRACE(round);
        const std::string appid = "e2e.gone." + std::to_string(round);
        Child child;
        ASSERT_TRUE(child.set_osa(sentinel));
        emit_and_exit(bus(), {"ProcPrelaunch", prelaunch(appid, 0x20)});
        emit_and_exit(bus(), {"AppLaunch", launch(child.pid(), appid)});
        EXPECT_TRUE(child.wait_osa(0)) << "got " << child.osa().value_or(-9999);
    }
}

// Signals of a sender that isn't root change nothing; a root launch sent
// afterwards shows they have been dealt with.
void check_nobody_is_ignored(DaemonRig &r, const std::string &tag)
{
    Child target, marker;
    ASSERT_TRUE(target.set_osa(sentinel));
    ASSERT_TRUE(marker.set_osa(sentinel));
    const std::string announced = "e2e.nobody." + tag;
    kovald_test::SignalSender sender(
        r.bus(),
        {signal_of({"AppLaunch", launch(target.pid(), "e2e.nobody.target")}),
         signal_of({"ProcPrelaunch", prelaunch(announced, 0x20)})},
        true);
    ASSERT_TRUE(sender.sent());
    emit(r.conn(), {"AppLaunch", launch(marker.pid(), announced)});
    EXPECT_TRUE(marker.wait_osa(100)) << "got " << marker.osa().value_or(-9999);
    EXPECT_EQ(target.osa(), sentinel);
    // The handlers never saw them. The log is read by a thread of the
    // fixture: once the marker's line is in, every earlier line is too.
    EXPECT_TRUE(
        r.daemon().wait_for_log("App launched : pid(" + std::to_string(marker.pid()) + ")"));
    const std::string log = r.daemon().log();
    EXPECT_EQ(log.find("appid(e2e.nobody.target)"), std::string::npos) << log;
    EXPECT_EQ(log.find("App prelaunched : appid(" + announced + ")"), std::string::npos) << log;
    EXPECT_TRUE(r.daemon().running()) << log;
}

// The shipped bus policy already keeps these signals from other users.
TEST_F(ProcManagerDaemon, NonRootSenderWithShippedPolicy)
{
    check_nobody_is_ignored(rig(), "policy");
}

// Without any bus policy, the daemon itself checks the sender.
TEST(ProcManagerDaemonNoPolicy, NonRootSenderIsDropped)
{
    DaemonRig r(manager_rig(false));
    ASSERT_TRUE(r.ready()) << r.daemon().log();
    check_nobody_is_ignored(r, "nopolicy");
    r.stop();
}

// A configuration as hands edit it: a byte-order mark, an entry before the
// group, a stray line. Each bad line is reported with its line number and
// skipped; every good entry still counts.
TEST(ProcManagerDaemonBadConfig, BadLinesCostOnlyThemselves)
{
    DaemonRig r(manager_rig(true, "\xEF\xBB\xBF# edited by hand\n"
                                  "e2e.cfg.early=10\n"
                                  "[proc-manager.oom_score_predefined_app]\n"
                                  "e2e.cfg.kept=300\n"
                                  "oops, a note\n"
                                  "e2e.cfg.after=200\n"));
    ASSERT_TRUE(r.ready()) << r.daemon().log();
    // Owning the bus name comes after reading the configuration, but the log
    // is read by a thread of the fixture: wait for the reading's last line.
    EXPECT_TRUE(r.daemon().wait_for_log("Total 2 app(s)"));
    const std::string log = r.daemon().log();
    const std::string file = "/etc/kovald/proc-manager.conf:";
    EXPECT_NE(log.find("<4>KOVALD: config-reader.cc: "), std::string::npos) << log;
    for (const char *warning :
         {"1: UTF-8 byte-order mark ignored", "2: key before the first group; line skipped",
          "5: not a group, a comment or key=value; line skipped"})
        EXPECT_NE(log.find(file + warning), std::string::npos) << warning << "\n" << log;
    EXPECT_NE(log.find("==========           Total 2 app(s)           =========="),
              std::string::npos)
        << log;

    const struct {
        const char *appid;
        int expected;
    } cases[] = {{"e2e.cfg.kept", 300}, {"e2e.cfg.after", 200}, {"e2e.cfg.early", 100}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.appid);
        Child child;
        ASSERT_TRUE(child.set_osa(sentinel));
        emit(r.conn(), {"AppLaunch", launch(child.pid(), c.appid)});
        EXPECT_TRUE(child.wait_osa(c.expected)) << "got " << child.osa().value_or(-9999);
    }
    r.stop();
}

// Whatever stands at the configuration's path, start-up ends within the
// fixture's bounded wait; what cannot be a configuration is named in a
// warning with its path and the reason, the plug-in starts with no
// predefined list, and SIGTERM stops the daemon as from any start.
TEST(ProcManagerDaemonConfigPath, EveryKindOfPathLetsTheDaemonStartAndStop)
{
    const std::string entry = "[proc-manager.oom_score_predefined_app]\ne2e.path=300\n";
    const std::string file = "proc-manager.conf";
    // Root reads any file: the daemon runs without the capabilities that
    // let it, as a reader without them would meet the file.
    const std::vector<std::string> no_dac = {"setpriv", "--inh-caps=-dac_override,-dac_read_search",
                                             "--bounding-set=-dac_override,-dac_read_search"};
    struct Case {
        const char *what;
        std::function<void(const TempDir &)> make;
        std::vector<std::string> wrapper;
        std::string reason; // empty: read as it is
    } cases[] = {
        {"regular file", [&](const TempDir &d) { d.write(file, entry); }, {}, ""},
        {"directory",
         [&](const TempDir &d) { ASSERT_EQ(mkdir((d.path() + "/" + file).c_str(), 0755), 0); },
         {},
         "a directory, not a regular file"},
        {"FIFO",
         [&](const TempDir &d) { ASSERT_EQ(mkfifo((d.path() + "/" + file).c_str(), 0644), 0); },
         {},
         "a FIFO, not a regular file"},
        {"link to /dev/zero",
         [&](const TempDir &d) {
             ASSERT_EQ(symlink("/dev/zero", (d.path() + "/" + file).c_str()), 0);
         },
         {},
         "a character device, not a regular file"},
        {"unreadable file",
         [&](const TempDir &d) { ASSERT_EQ(chmod(d.write(file, entry).c_str(), 0), 0); }, no_dac,
         "cannot be read: Permission denied"},
        {"file over 1 MiB",
         [&](const TempDir &d) { d.write(file, entry + std::string(1024 * 1024, '#') + "\n"); },
         {},
         "larger than 1048576 bytes"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        DaemonRig r(manager_rig(true, c.make, c.wrapper));
        ASSERT_TRUE(r.ready()) << r.daemon().log();
        // The name can be owned before the test has read all the daemon
        // wrote before it (an emulator, a busy machine): the list's total,
        // written after the configuration is read, is waited for.
        const std::string total = std::string("==========           Total ") +
                                  (c.reason.empty() ? "1" : "0") + " app(s)           ==========";
        EXPECT_TRUE(r.daemon().wait_for_log(total, 20000 * kovald_test::time_scale()))
            << r.daemon().log();
        const std::string log = r.daemon().log();
        const std::string warning = "<4>KOVALD: config.cc: read_file(";
        const std::string text =
            "/etc/kovald/proc-manager.conf: " + c.reason + "; no entries read from it";
        if (c.reason.empty())
            EXPECT_EQ(log.find(warning), std::string::npos) << log;
        else
            EXPECT_NE(log.find(text), std::string::npos) << log;
        Child child;
        ASSERT_TRUE(child.set_osa(sentinel));
        emit(r.conn(), {"AppLaunch", launch(child.pid(), "e2e.path")});
        EXPECT_TRUE(child.wait_osa(c.reason.empty() ? 300 : 100))
            << "got " << child.osa().value_or(-9999);
        r.stop();
    }
}

} // namespace

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    if (!kovald_test::can_use_namespaces()) {
        fprintf(stderr, "needs root for the daemon's mount namespace: skipped\n");
        return 77;
    }
    return RUN_ALL_TESTS();
}
