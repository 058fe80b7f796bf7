// The real kovald-daemon in a private mount namespace, against a private
// system bus, with test plug-ins staged in /usr/lib.
#include <kovald/daemon.h>
#include <kovald/log-lines.h>
#include <support/child-process.h>
#include <support/temp-dir.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

using namespace kovald_test;

namespace
{

// Runs the built daemon as a child process and judges it by its exit status and its log. The
// fixture supplies a private bus, two test plug-ins and a scratch directory; a test stages
// plug-ins through options(), waits for a log line, the bus name or the exit, and then takes the
// log apart. messages_of() picks messages by the daemon function that logged them, lines_with()
// picks the lines of the test plug-ins, and unmapped() counts the dynamic linker's reports, which
// need LD_DEBUG=files in the daemon's environment. The command-line test at the end needs neither
// the fixture nor a mount namespace.
class DaemonTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The skip returns from SetUp before bus_ is made, and gtest then leaves out the test
        // body, so no body meets a null bus_.
        if (!can_use_namespaces())
            GTEST_SKIP() << "needs root for a mount namespace";
        bus_ = std::make_unique<PrivateBus>();
        plugin_a_ = env_path("KOVALD_TEST_PLUGIN_A");
        plugin_b_ = env_path("KOVALD_TEST_PLUGIN_B");
    }

    std::unique_ptr<PrivateBus> bus_;
    std::string plugin_a_, plugin_b_;
    test_support::TempDir files_;
};

// A stage entry pairs a name in the plug-in directory with what it stands for: the path of a built
// plug-in or, for a link, another staged name, as in {soname, file}.
DaemonOptions options(std::vector<StageEntry> stage, std::vector<std::string> env = {},
                      std::string bus_address = "")
{
    DaemonOptions o;
    o.stage = std::move(stage);
    o.env = std::move(env);
    o.bus_address_override = std::move(bus_address);
    return o;
}

// Keeps the order of the log, so a test can compare whole sequences of events. With the prefix
// "test-plugin ", the line "test-plugin load test-a" comes back as "load test-a"; a line with the
// prefix further in is passed over.
std::vector<std::string> lines_with(const std::string &log, const std::string &prefix)
{
    std::vector<std::string> out;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0)
            out.push_back(line.substr(prefix.size()));
    return out;
}

size_t count_of(const std::vector<std::string> &v, const std::string &x)
{
    return static_cast<size_t>(std::count(v.begin(), v.end(), x));
}

// The dynamic linker's own report that an object's last handle was closed;
// the object is named by whichever of its names was opened first.
size_t unmapped(const std::string &log, const std::string &file_name)
{
    // Appended, not concatenated: GCC 12 at -O3 warns falsely (restrict) on
    // a literal + temporary string.
    std::string stem = "/";
    // Cuts the version off, so that any alias matches: "libkovald-test-a.so.0.0.0" becomes
    // "/libkovald-test-a.so". The slash ties the match to the start of a file name. The name
    // passed in must contain ".so", since the cut is measured from there.
    stem.append(file_name, 0, file_name.find(".so") + 3);
    size_t n = 0;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line))
        if (line.find("destroying link map") != std::string::npos &&
            line.find(stem) != std::string::npos)
            n++;
    return n;
}

std::string base_name(const std::string &path)
{
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so a bare name comes back whole.
    return path.substr(path.rfind('/') + 1);
}

TEST_F(DaemonTest, NoPluginMeansNoModuleAndStatusZero)
{
    Daemon daemon(bus_.get(), {});
    // module_register() returned 0 and main returns that count, so a daemon without modules ends
    // with status 0 although it logs an error.
    EXPECT_EQ(daemon.wait_exit(), 0);
    std::string log = daemon.log();
    EXPECT_EQ(messages_of(log, "main"), (std::vector<std::string>{"There is no initialized module",
                                                                  "Start to terminate daemon"}))
        << log;
    EXPECT_TRUE(messages_of(log, "base_mainloop_run").empty());
    EXPECT_EQ(messages_of(log, "base_load_library"),
              std::vector<std::string>{"Loaded 0 plug-ins from /usr/lib"})
        << log;
    for (const auto &l : parse_log(log))
        if (l.func == "main") {
            EXPECT_EQ(l.file, "main.cc");
            // The markers are syslog priorities: 6 (info) for the _I line that opens the stop
            // sequence, 3 (error) for the _E line about the missing modules.
            EXPECT_EQ(l.marker, l.message == "Start to terminate daemon" ? 6 : 3);
        }
}

TEST_F(DaemonTest, SigtermStopsInOrderAndExitsWithTheModuleCount)
{
    Daemon daemon(bus_.get(),
                  options({{base_name(plugin_a_), plugin_a_}, {base_name(plugin_b_), plugin_b_}},
                          {"LD_DEBUG=files"}));
    ASSERT_TRUE(daemon.wait_for_name()) << daemon.log();
    // The name is owned a moment before the loop runs; a SIGTERM in that
    // moment rightly skips the loop. The stop from a running loop is this
    // test's.
    ASSERT_TRUE(daemon.wait_for_log("Start to run daemon")) << daemon.log();
    // The status is the value module_register() left in main's ret, here two modules; dbus_exit()
    // replaces it only with a negative value.
    EXPECT_EQ(daemon.stop(), 2);
    std::string log = daemon.log();
    EXPECT_EQ(messages_of(log, "base_mainloop_run"),
              std::vector<std::string>{"Start to run daemon"});
    EXPECT_EQ(messages_of(log, "main"), std::vector<std::string>{"Start to terminate daemon"});

    // Modules are initialised in load order and stopped the other way round,
    // before their libraries are closed.
    auto events = lines_with(log, "test-plugin ");
    // readdir() promises no order, so the expected sequence is built from the order the staged
    // directory really gave, not from the order of the options.
    auto order = lines_with(log, "stage-order: ");
    ASSERT_EQ(order.size(), 2u);
    std::string first = order[0].find("test-a") != std::string::npos ? "test-a" : "test-b";
    std::string second = first == "test-a" ? "test-b" : "test-a";
    // The journal names what was loaded, in the order it was loaded.
    EXPECT_EQ(messages_of(log, "base_load_library"),
              std::vector<std::string>{"Loaded 2 plug-ins from /usr/lib: libkovald-" + first +
                                       ", libkovald-" + second})
        << log;
    for (const auto &l : parse_log(log))
        if (l.func == "base_load_library") {
            EXPECT_EQ(l.marker, 6);
        }
    // The exits run backwards but the unloads run forwards: base_load_library() appends handles to
    // its list and base_unload_library() closes them from the head. Both exits must come before
    // the first unload, because a module's exit code lives in the library that is about to be
    // unmapped.
    EXPECT_EQ(events, (std::vector<std::string>{"load " + first, "load " + second, "init " + first,
                                                "init " + second, "exit " + second, "exit " + first,
                                                "unload " + first, "unload " + second}))
        << log;
    EXPECT_EQ(unmapped(log, base_name(plugin_a_)), 1u) << log;
    EXPECT_EQ(unmapped(log, base_name(plugin_b_)), 1u) << log;
}

TEST_F(DaemonTest, VersionAliasesOpenOneObjectThatIsClosedOncePerName)
{
    std::string file = base_name(plugin_a_); // libkovald-test-a.so.0.0.0
    // Dropping the four characters ".0.0" leaves "libkovald-test-a.so.0"; dropping two more for
    // devname leaves "libkovald-test-a.so".
    std::string soname = file.substr(0, file.size() - 4);
    std::string devname = soname.substr(0, soname.size() - 2);
    // The names form a chain of links, devname to soname to file. All three match the daemon's
    // prefix, so each is opened and adds a handle, but the linker maps one object and the
    // plug-in's load event appears once.
    Daemon daemon(bus_.get(), options({{file, plugin_a_}, {soname, file}, {devname, soname}},
                                      {"LD_DEBUG=files"}));
    ASSERT_TRUE(daemon.wait_for_name()) << daemon.log();
    EXPECT_EQ(daemon.stop(), 1);
    std::string log = daemon.log();
    auto events = lines_with(log, "test-plugin ");
    EXPECT_EQ(events, (std::vector<std::string>{"load test-a", "init test-a", "exit test-a",
                                                "unload test-a"}))
        << log;
    // One plug-in under three names, counted once.
    EXPECT_EQ(messages_of(log, "base_load_library"),
              std::vector<std::string>{"Loaded 1 plug-in from /usr/lib: libkovald-test-a"})
        << log;
    // The link map goes only when the third handle is closed, before exit.
    EXPECT_EQ(unmapped(log, file), 1u) << log;
}

TEST_F(DaemonTest, AFailingModuleInitIsNotCounted)
{
    Daemon daemon(bus_.get(),
                  options({{base_name(plugin_a_), plugin_a_}, {base_name(plugin_b_), plugin_b_}},
                          {"KOVALD_TEST_FAIL_INIT=test-b"}));
    ASSERT_TRUE(daemon.wait_for_name()) << daemon.log();
    // Only test-a counts towards the status. A module whose init failed is not asked to exit
    // either, which the count of zero for "exit test-b" checks.
    EXPECT_EQ(daemon.stop(), 1);
    auto events = lines_with(daemon.log(), "test-plugin ");
    EXPECT_EQ(count_of(events, "exit test-a"), 1u);
    EXPECT_EQ(count_of(events, "exit test-b"), 0u);
}

TEST_F(DaemonTest, AnEntryThatCannotBeOpenedEndsTheStart)
{
    std::string not_elf = files_.write("not-a-library", "just text\n");
    struct Case {
        const char *what;
        StageEntry bad;
    } cases[] = {
        {"directory", {"libkovald-bad", ""}},
        {"broken link", {"libkovald-bad", files_.path() + "/missing.so"}},
        {"not a shared object", {"libkovald-bad", not_elf}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Daemon daemon(
            bus_.get(),
            options({{base_name(plugin_a_), plugin_a_}, c.bad, {base_name(plugin_b_), plugin_b_}},
                    {"LD_DEBUG=files"}));
        // base_load_library() returns -EIO, and the low byte of -5 is 256 - 5 = 251.
        EXPECT_EQ(daemon.wait_exit(), 251);
        std::string log = daemon.log();
        auto failures = messages_of(log, "base_load_library");
        // One message in all: the failure returns before the "Loaded ..." summary is logged.
        ASSERT_EQ(failures.size(), 1u) << log;
        EXPECT_EQ(failures[0].rfind("Failed to open libkovald-bad : ", 0), 0u) << failures[0];
        // Checks that some dlerror() text follows the prefix; its wording differs between the
        // cases and is left open.
        EXPECT_GT(failures[0].size(), std::string("Failed to open libkovald-bad : ").size());
        EXPECT_EQ(
            messages_of(log, "main"),
            (std::vector<std::string>{"Failed to load library (-5)", "Start to terminate daemon"}));

        // What the listing gave before the bad entry was opened and closed
        // again; what came after was never opened; nothing was initialised.
        auto events = lines_with(log, "test-plugin ");
        bool before = true;
        // Follows the real listing, since the bad entry may come first, in the middle or last. For
        // test-a, bad, test-b, the first must be loaded and unloaded once and the last not at all.
        for (const auto &entry : lines_with(log, "stage-order: ")) {
            if (entry == "libkovald-bad") {
                before = false;
                continue;
            }
            std::string name = entry.find("test-a") != std::string::npos ? "test-a" : "test-b";
            EXPECT_EQ(count_of(events, "load " + name), before ? 1u : 0u) << entry;
            EXPECT_EQ(count_of(events, "unload " + name), before ? 1u : 0u) << entry;
            EXPECT_EQ(unmapped(log, entry), before ? 1u : 0u) << entry;
        }
        EXPECT_EQ(count_of(events, "init test-a") + count_of(events, "init test-b"), 0u);
    }
}

TEST_F(DaemonTest, NoBusStillStopsModulesAndClosesLibraries)
{
    Daemon daemon(bus_.get(), options({{base_name(plugin_a_), plugin_a_}}, {"LD_DEBUG=files"},
                                      "unix:path=" + files_.path() + "/no-bus-here"));
    int status = daemon.wait_exit();
    std::string log = daemon.log();
    auto main_lines = messages_of(log, "main");
    ASSERT_EQ(main_lines.size(), 2u) << log;
    int code = 0;
    // The cause is read from the message instead of being fixed here; the exit status must then be
    // its low byte, so -5 would give 251.
    ASSERT_EQ(sscanf(main_lines[0].c_str(), "Failed to initialize D-Bus (%d)", &code), 1);
    EXPECT_LT(code, 0);
    EXPECT_EQ(status, code & 0xff);
    EXPECT_EQ(main_lines[1], "Start to terminate daemon");
    auto events = lines_with(log, "test-plugin ");
    // Libraries are opened before the bus is tried, so the plug-in is loaded and unloaded but
    // never initialised.
    EXPECT_EQ(events, (std::vector<std::string>{"load test-a", "unload test-a"})) << log;
    EXPECT_EQ(unmapped(log, base_name(plugin_a_)), 1u);
}

TEST_F(DaemonTest, SigtermBeforeTheLoopRunsIsNotLost)
{
    // The signal may land anywhere in start-up; the daemon must still stop.
    Daemon daemon(bus_.get(), options({{base_name(plugin_a_), plugin_a_}}));
    ASSERT_TRUE(daemon.wait_for_log("test-plugin init test-a"));
    // The signal may come while module_register() runs, before the loop or inside it. The
    // handler's write stays in the eventfd until the loop reads it, and ret holds the module count
    // by then, so each path ends with 1.
    EXPECT_EQ(daemon.stop(), 1);
}

// A bus that takes the connection and never says a word: the daemon's
// connection waits in its authentication for good.
class SilentBus
{
  public:
    explicit SilentBus(const std::string &path) : path_(path)
    {
        listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // addr starts zeroed and the last byte is not copied to, so the path stays terminated even
        // when it is cut.
        strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        // A failed socket() stops the chain before bind(). The constructor records a plain failure
        // because gtest's fatal assertions return from the function, which a constructor does not
        // allow.
        if (listener_ < 0 ||
            bind(listener_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) < 0 ||
            listen(listener_, 4) < 0)
            ADD_FAILURE() << "silent bus at " << path << ": " << strerror(errno);
    }
    ~SilentBus()
    {
        for (int fd : {client_, listener_})
            if (fd >= 0)
                close(fd);
        // Closing a Unix socket leaves its file behind, and bind() fails on an existing path; the
        // next case binds the same one.
        unlink(path_.c_str());
    }
    SilentBus(const SilentBus &) = delete;
    SilentBus &operator=(const SilentBus &) = delete;
    std::string address() const { return "unix:path=" + path_; }
    // True once a client has connected.
    bool accepted(int timeout_ms)
    {
        struct pollfd fd = {listener_, POLLIN, 0};
        if (poll(&fd, 1, timeout_ms) != 1)
            return false;
        // The connection is held open until destruction. Closing it here would give the daemon an
        // end of file, and its wait would end with an error instead of lasting.
        client_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        return client_ >= 0;
    }

  private:
    std::string path_;
    int listener_ = -1;
    int client_ = -1;
};

// SIGTERM while a start-up step is under way: a step that returns soon is
// let finish, the rest of start-up is skipped and the stop sequence runs,
// with the status of what was initialised; a step that does not return is
// left, and the daemon ends by itself with -EINTR (252).
TEST_F(DaemonTest, SigtermStopsEveryStartupStep)
{
    const std::string stuck = " did not return within 3000 ms of SIGTERM: exiting without the "
                              "stop sequence (-4)";
    // The statuses follow from who ends the process: the guard exits with 256 - 4 = 252, while a
    // step that returns within the grace period lets main finish with its module count, 1.
    struct Case {
        const char *what;
        bool silent_bus;
        std::string init_wait;
        int status;
        std::string guard_message;
        std::string skipped_message;
    } cases[] = {
        {"bus that never answers", true, "", 252, "dbus_init" + stuck, ""},
        {"module init that never returns", false, "test-a:forever", 252, "module_register" + stuck,
         ""},
        {"module init that returns soon", false, "test-a:500", 1, "",
         "SIGTERM during start-up: base_mainloop_run and what follows skipped"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Declared before the daemon, so it is destroyed after it and the silent connection lasts
        // as long as the daemon does.
        SilentBus silent(files_.path() + "/silent-bus");
        std::vector<std::string> env;
        if (!c.init_wait.empty())
            env.push_back("KOVALD_TEST_INIT_WAIT=" + c.init_wait);
        Daemon daemon(bus_.get(), options({{base_name(plugin_a_), plugin_a_}}, env,
                                          c.silent_bus ? silent.address() : ""));
        // Makes sure the step under test has been entered before SIGTERM is sent: the accepted
        // connection shows dbus_init, the init line shows module_register. A signal sent earlier
        // could be caught between two steps and the guard would have nothing to report.
        if (c.silent_bus)
            ASSERT_TRUE(silent.accepted(20000)) << daemon.log();
        else
            ASSERT_TRUE(daemon.wait_for_log("test-plugin init test-a")) << daemon.log();
        EXPECT_EQ(daemon.stop(), c.status) << daemon.log();
        const std::string log = daemon.log();
        const auto guard = messages_of(log, "base_startup_guard");
        const auto skipped = messages_of(log, "base_stop_requested");
        const auto events = lines_with(log, "test-plugin ");
        if (c.guard_message.empty()) {
            EXPECT_TRUE(guard.empty()) << log;
            // The guard polls the eventfd without reading it, so the check before the next step
            // still finds the request and logs the skip.
            EXPECT_EQ(skipped, std::vector<std::string>{c.skipped_message}) << log;
            EXPECT_EQ(messages_of(log, "main"),
                      std::vector<std::string>{"Start to terminate daemon"});
            // The loop never ran, yet the module had been initialised, so the stop sequence must
            // still end it.
            EXPECT_EQ(count_of(events, "exit test-a"), 1u) << log;
        } else {
            EXPECT_EQ(guard, std::vector<std::string>{c.guard_message}) << log;
            for (const auto &l : parse_log(log)) {
                if (l.func == "base_startup_guard") {
                    EXPECT_EQ(l.marker, 3);
                }
            }
            // Nothing ran after the step that hung.
            EXPECT_TRUE(messages_of(log, "main").empty()) << log;
            // The guard leaves through _exit(), so main's stop sequence, and with it the module's
            // exit, does not run.
            EXPECT_EQ(count_of(events, "exit test-a"), 0u) << log;
        }
    }
}

// What the daemon prints without starting: its usage and its version, and
// status 1 with a message when that text cannot be written.
TEST(DaemonCommandLine, HelpAndVersionAndTheirWriteErrors)
{
    const struct {
        // first_line is a regular expression, so the literal brackets and the bar of the usage
        // line are escaped.
        const char *arg, *first_line;
    } cases[] = {
        {"--help", "^Usage: kovald-daemon \\[--help \\| --version\\]$"},
        {"-h", "^Usage: kovald-daemon \\[--help \\| --version\\]$"},
        {"--version", "^kovald-daemon [0-9]+\\.[0-9]+\\.[0-9]+$"},
    };
    const std::string daemon = env_path("KOVALD_DAEMON");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arg);
        test_support::ChildOptions to_pipe;
        to_pipe.capture = test_support::ChildOptions::Capture::out;
        test_support::ChildProcess shown({daemon, c.arg}, to_pipe);
        EXPECT_EQ(shown.finish(10000 * time_scale()), 0);
        ASSERT_FALSE(shown.lines().empty());
        EXPECT_TRUE(g_regex_match_simple(c.first_line, shown.lines()[0].c_str(), G_REGEX_DEFAULT,
                                         G_REGEX_MATCH_DEFAULT))
            << shown.lines()[0];

        test_support::ChildOptions errors;
        errors.capture = test_support::ChildOptions::Capture::err;
        // The daemon's path and the option arrive as $0 and $1, so neither needs quoting inside
        // the script, and exec puts the daemon in the shell's place, so the status seen is its
        // own. Writes to /dev/full fail with ENOSPC, which close_stdout() turns into status 1 and
        // one line on stderr.
        test_support::ChildProcess full(
            {"sh", "-c", "exec \"$0\" \"$1\" >/dev/full", daemon, c.arg}, errors);
        EXPECT_EQ(full.finish(10000 * time_scale()), 1);
        EXPECT_EQ(full.lines(),
                  std::vector<std::string>{"kovald-daemon: write error: No space left on device"});
    }
}

} // namespace
