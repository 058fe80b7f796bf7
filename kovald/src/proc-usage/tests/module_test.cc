// The module as the daemon's common services see it: what it adds at load,
// what its init registers and creates, and how a queued call is answered.
#include "plugin-main.h"
#include "proc-usage.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace
{

// Tests force results through host(), such as event_send_result or abandoned, and may end with
// them still set. The reset after each test keeps them out of the next one.
class Module : public ::testing::Test
{
  protected:
    void TearDown() override { host_reset(); }
};

TEST_F(Module, LoadAddsTheModuleOnce)
{
    const kovald_test::PluginHost &h = host();
    EXPECT_EQ(h.added.size(), 1u);
    ASSERT_NE(h.module(), nullptr);
    EXPECT_STREQ(h.module()->name, "proc-usage");
    EXPECT_EQ(h.module()->priority, 0);
    EXPECT_NE(h.module()->init, nullptr);
    EXPECT_NE(h.module()->exit, nullptr);
    EXPECT_NE(h.module()->event_func, nullptr);
    EXPECT_EQ(h.module()->reserved, nullptr);
    LogCapture log;
    // Exit has nothing to report: it returns 0 and writes no well-formed log line.
    EXPECT_EQ(h.module()->exit(), 0);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(Module, InitRegistersTheFourMethods)
{
    const kovald_test::PluginHost &h = host();
    EXPECT_EQ(h.path, "/Org/Quarn/KovalD/Process");
    EXPECT_EQ(h.interface, "org.quarn.kovald.process");
    // A null "in" stands for a method that takes no arguments; its in_signature must then be null
    // too, not an empty string.
    struct row {
        const char *member, *in, *out;
    };
    const row want[] = {
        {"ProcMemoryUsage", "ai", "a(iiiiiii)"},
        {"ProcCpuUsage", "ai", "a(ii)"},
        {"GetMemoryList", nullptr, "a(su)"},
        {"GetCpuList", nullptr, "a(su)"},
    };
    // An assertion rather than an expectation, since the loop below indexes four entries. Rows are
    // compared by position, so the order of registration is checked as well.
    ASSERT_EQ(h.methods.size(), 4u);
    for (size_t i = 0; i < 4; i++) {
        SCOPED_TRACE(want[i].member);
        EXPECT_STREQ(h.methods[i].member, want[i].member);
        if (want[i].in)
            EXPECT_STREQ(h.methods[i].in_signature, want[i].in);
        else
            EXPECT_EQ(h.methods[i].in_signature, nullptr);
        EXPECT_STREQ(h.methods[i].out_signature, want[i].out);
        EXPECT_NE(h.methods[i].handler, nullptr);
    }
}

// Gives each test an empty tmpfs on /run, so that /run/kovald does not exist at its start and what
// init creates never reaches the machine's own /run. Without the private mount namespace the tests
// are skipped before anything is mounted.
class RunDir : public Module
{
  protected:
    void SetUp() override
    {
        if (!host_in_namespace)
            GTEST_SKIP() << "needs root for a private /run";
        // Drops the mount that an earlier test may have left. The result is not checked, because
        // there may be nothing to unmount.
        umount2("/run", MNT_DETACH);
        ASSERT_EQ(mount("tmpfs", "/run", "tmpfs", 0, "mode=0755"), 0);
    }
};

TEST_F(RunDir, InitCreatesItWithMode0750)
{
    // A umask of 022 takes nothing from 0750, which has no write bit for group or others, while
    // one of 077 would turn it into 0700. Fixing it here makes the expected mode independent of
    // the caller's umask, and it is restored before the first assertion that could leave the test.
    const mode_t old = umask(022);
    LogCapture log;
    EXPECT_EQ(host().module()->init(), 0);
    umask(old);
    struct stat st;
    ASSERT_EQ(stat("/run/kovald", &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask 07777 drops the file type but keeps the setuid, setgid and sticky bits, so an extra
    // one of those would fail the comparison too.
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_TRUE(log.lines().empty());
}

// mkdir reports EEXIST whatever kind of file holds the name, so init returns 0 for a plain file
// just as for a directory. The directory here has mode 0700, and init accepts it as it is.
TEST_F(RunDir, AnExistingDirectoryOrFileIsNoFailure)
{
    ASSERT_EQ(mkdir("/run/kovald", 0700), 0);
    EXPECT_EQ(host().module()->init(), 0);
    ASSERT_EQ(rmdir("/run/kovald"), 0);
    const int fd = open("/run/kovald", O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    LogCapture log;
    EXPECT_EQ(host().module()->init(), 0);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(RunDir, AnyOtherFailureGivesMinusOne)
{
    // The writable tmpfs is replaced by an empty read-only one. The name is then absent, so
    // creating it fails with EROFS instead of the tolerated EEXIST. Init returns a plain -1 in
    // this case, and the cause is found only in the log text.
    umount2("/run", MNT_DETACH);
    ASSERT_EQ(mount("tmpfs", "/run", "tmpfs", MS_RDONLY, nullptr), 0);
    LogCapture log;
    EXPECT_EQ(host().module()->init(), -1);
    EXPECT_EQ(log.summary(), std::vector<std::string>{"proc_usage_init: Failed to create "
                                                      "directory /run/kovald: Read-only file "
                                                      "system"});
}

TEST_F(RunDir, FailedRegistrationStopsInitBeforeTheDirectory)
{
    host().register_result = -EIO;
    LogCapture log;
    // Unlike a directory failure, a registration failure is passed on unchanged: EIO is 5, so both
    // log lines show -5, the inner function's line first.
    EXPECT_EQ(host().module()->init(), -EIO);
    EXPECT_EQ(log.summary(),
              (std::vector<std::string>{
                  "proc_usage_dbus_init: Failed to register proc-usage D-Bus methods (-5)",
                  "proc_usage_init: Failed to initialize proc-usage-dbus (-5)"}));
    struct stat st;
    // The directory must still be missing, which shows that registration comes first and that init
    // returns as soon as it fails.
    EXPECT_NE(stat("/run/kovald", &st), 0);
    // Init can be run again after a failure. With registration working it succeeds, and the host
    // holds four methods, not more.
    host().register_result = 0;
    EXPECT_EQ(host().module()->init(), 0);
    EXPECT_EQ(host().methods.size(), 4u);
}

TEST_F(Module, CallsWaitForTheirEventAndAreAnsweredOnce)
{
    for (const char *method : {"GetMemoryList", "GetCpuList", "ProcMemoryUsage", "ProcCpuUsage"}) {
        SCOPED_TRACE(method);
        // The first letter tells the two kinds of method apart: the names in "Proc" take a list of
        // ids, those in "Get" take no argument.
        const bool per_process = method[0] == 'P';
        call_result r;
        const int before = host().events_sent;
        host_call_async(method, per_process ? ids({}) : nullptr, &r);
        ASSERT_TRUE(host_iterate_until([&] { return host().events_sent == before + 1; }, false));
        // Nothing comes back while the event waits in the queue.
        host_iterate_until([] { return false; }, false, 100);
        EXPECT_FALSE(r.done);
        ASSERT_EQ(host().events.size(), 1u);
        const auto *request = static_cast<const proc_usage_request *>(host().events[0].data);
        EXPECT_NE(request->invocation, nullptr);
        // A queued request carries parameters only for the methods that take ids; for the list
        // methods the pointer is null, and that is no error.
        EXPECT_EQ(request->parameters != nullptr, per_process);
        EXPECT_EQ(host_deliver(), 1);
        ASSERT_TRUE(host_iterate_until([&] { return r.done; }, false));
        ASSERT_NE(r.reply, nullptr) << r.error->message;
        // Character 4 is 'M' in "ProcMemoryUsage" and 'C' in "ProcCpuUsage". The reply types have
        // one more pair of parentheses than the registered signatures, because a D-Bus reply body
        // is itself a tuple.
        EXPECT_STREQ(g_variant_get_type_string(r.reply),
                     per_process ? (method[4] == 'M' ? "(a(iiiiiii))" : "(a(ii))") : "(a(su))");
    }
}

// What a call is expected to cost decides whether it may take the
// cheap-call worker: many ids are expensive however few their bytes.
TEST_F(Module, CallsAreQueuedWithTheirExpectedCost)
{
    // The ids run from INT32_MAX down to INT32_MAX - 766, all different and far above any pid
    // Linux hands out. The cost therefore has to be judged from the number of ids, without a live
    // process behind them.
    std::vector<int32_t> many;
    for (int32_t i = 0; i < 767; i++)
        many.push_back(INT32_MAX - i);
    struct expectation {
        const char *method;
        std::vector<int32_t> ids;
        bool cheap;
    };
    const expectation cases[] = {
        {"GetMemoryList", {}, true},
        {"GetCpuList", {}, true},
        {"ProcMemoryUsage", {getpid()}, true},
        {"ProcMemoryUsage", many, false},
        // A stat read each.
        {"ProcCpuUsage", many, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.method) + " of " + std::to_string(c.ids.size()) + " ids");
        const bool per_process = c.method[0] == 'P';
        call_result r;
        const size_t before = host().expected_us.size();
        host_call_async(c.method, per_process ? ids(c.ids) : nullptr, &r);
        ASSERT_TRUE(
            host_iterate_until([&] { return host().expected_us.size() == before + 1; }, false));
        // The limit itself still counts as cheap. The same 767 ids fall on different sides of it:
        // over for ProcMemoryUsage, within for ProcCpuUsage.
        EXPECT_EQ(host().expected_us.back() <= KOVALD_QUEUE_CHEAP_CALL_US, c.cheap)
            << host().expected_us.back() << " us";
        // The cost is known once the call is queued, but the call is still delivered and answered,
        // so that r is finished before it goes out of scope and the queue is empty for the next
        // case.
        EXPECT_EQ(host_deliver(), 1);
        ASSERT_TRUE(host_iterate_until([&] { return r.done; }, false));
    }
}

TEST_F(Module, ManyQueuedCallsAreEachAnswered)
{
    constexpr int n = 60;
    // Sized once and never grown, because each pending call holds a pointer to its element until
    // the reply arrives. With 60 calls over four methods, each method is called 15 times.
    std::vector<call_result> results(n);
    const char *methods[] = {"GetMemoryList", "GetCpuList", "ProcMemoryUsage", "ProcCpuUsage"};
    const int before = host().events_sent;
    for (int i = 0; i < n; i++) {
        const char *m = methods[i % 4];
        // The same pid is named twice on purpose of the check: a repeated id must not keep a call
        // from being answered.
        host_call_async(m, m[0] == 'P' ? ids({getpid(), getpid()}) : nullptr, &results[i]);
    }
    ASSERT_TRUE(host_iterate_until([&] { return host().events_sent == before + n; }, false));
    EXPECT_EQ(host_deliver(), n);
    ASSERT_TRUE(host_iterate_until(
        [&] {
            for (const auto &r : results)
                if (!r.done)
                    return false;
            return true;
        },
        false));
    for (const auto &r : results)
        EXPECT_NE(r.reply, nullptr);
    EXPECT_TRUE(host().events.empty());
}

TEST_F(Module, RefusedEventAnswersAtOnce)
{
    host().event_send_result = -ENOENT;
    for (const char *method : {"GetMemoryList", "ProcCpuUsage"}) {
        call_result r;
        LogCapture log;
        // With the send refused there is no event to deliver, so the error has to come from the
        // code that tried to queue the call. ENOENT is 2, hence the -2 in the log line.
        host_call(method, method[0] == 'P' ? ids({1}) : nullptr, &r, false);
        ASSERT_TRUE(r.done);
        ASSERT_NE(r.error, nullptr);
        EXPECT_TRUE(g_error_matches(r.error, G_DBUS_ERROR, G_DBUS_ERROR_NO_MEMORY));
        [[maybe_unused]] g_autofree char *remote = g_dbus_error_get_remote_error(r.error);
        // Removes the prefix that GDBus puts before a remote error's text, so that the message can
        // be compared in full.
        g_dbus_error_strip_remote_error(r.error);
        EXPECT_STREQ(r.error->message, "Failed to push request");
        EXPECT_EQ(log.summary(), std::vector<std::string>{
                                     "proc_usage_dbus_push_event: Failed to push event (-2)"});
        EXPECT_TRUE(host().events.empty());
    }
}

// The message is searched, not compared whole, because it still has the GDBus prefix. A failed
// ASSERT here returns from this helper only, and the calling test goes on.
void expect_io_error(const call_result &r)
{
    ASSERT_TRUE(r.done);
    ASSERT_NE(r.error, nullptr);
    EXPECT_TRUE(g_error_matches(r.error, G_DBUS_ERROR, G_DBUS_ERROR_IO_ERROR));
    EXPECT_NE(strstr(r.error->message, "Failed to get usage information"), nullptr);
}

TEST_F(Module, FailedBuilderGivesIoError)
{
    host().pid_max_result = -EIO;
    {
        call_result r;
        LogCapture log;
        host_call("GetMemoryList", nullptr, &r);
        expect_io_error(r);
        EXPECT_EQ(log.summary(),
                  (std::vector<std::string>{
                      "proc_usage_application_get_list: Failed to get the maximum value of PID",
                      "proc_usage_application_get_all_memory_usages: Failed to get applist (-5)",
                      "proc_usage_event_func: Failed to get usage information"}));
    }
    // Set back to success so that the second failure can come from the uptime alone; the expected
    // log then has no line about the list of applications.
    host().pid_max_result = 0;
    host().uptime_result = -EIO;
    call_result r;
    LogCapture log;
    host_call("GetCpuList", nullptr, &r);
    expect_io_error(r);
    EXPECT_EQ(log.summary(), (std::vector<std::string>{
                                 "proc_usage_application_get_all_cpu_usages: Failed to get uptime",
                                 "proc_usage_event_func: Failed to get usage information"}));
}

TEST_F(Module, RequestWithoutParametersGivesIoError)
{
    for (const char *method : {"ProcMemoryUsage", "ProcCpuUsage"}) {
        SCOPED_TRACE(method);
        call_result r;
        host_call_async(method, ids({1}), &r);
        ASSERT_TRUE(host_iterate_until([] { return !host().events.empty(); }, false));
        // Changes the request while it waits in the queue, between the D-Bus handler and the event
        // function. A call over the bus brings its argument along, so this is how the builder gets
        // to see null.
        static_cast<proc_usage_request *>(host().events[0].data)->parameters = nullptr;
        LogCapture log;
        host_deliver();
        ASSERT_TRUE(host_iterate_until([&] { return r.done; }, false));
        expect_io_error(r);
        const std::string builder = method[4] == 'M' ? "proc_usage_process_get_memory_usages"
                                                     : "proc_usage_process_get_cpu_usages";
        EXPECT_EQ(log.summary(), (std::vector<std::string>{
                                     builder + ": Invalid parameter",
                                     "proc_usage_event_func: Failed to get usage information"}));
    }
}

// A call nobody will read (the daemon is stopping, or the caller left) is
// given up: answered with an error that says so, never half-filled, and
// with no error logged.
TEST_F(Module, AbandonedCallsAreAnsweredWithAnErrorAndNoRows)
{
    host().abandoned = 1;
    for (const char *method : {"ProcMemoryUsage", "ProcCpuUsage", "GetMemoryList", "GetCpuList"}) {
        SCOPED_TRACE(method);
        const bool takes_ids = method[0] == 'P';
        call_result r;
        LogCapture log;
        host_call(method, takes_ids ? ids({1, 2, 3}) : nullptr, &r);
        ASSERT_TRUE(r.done);
        ASSERT_NE(r.error, nullptr);
        // G_DBUS_ERROR_FAILED sets an abandoned call apart from one whose builder failed, which
        // gets G_DBUS_ERROR_IO_ERROR.
        EXPECT_TRUE(g_error_matches(r.error, G_DBUS_ERROR, G_DBUS_ERROR_FAILED));
        EXPECT_NE(strstr(r.error->message, "Call abandoned"), nullptr) << r.error->message;
        // Passing false leaves out lines of level 7, so a debug line about the abandoned call is
        // allowed and anything else fails the test.
        EXPECT_EQ(log.summary(false), std::vector<std::string>{});
    }
}

TEST_F(Module, EventsWithoutPayloadOrOfAnotherTypeAreIgnored)
{
    const auto func = host().module()->event_func;
    LogCapture log;
    EXPECT_EQ(func(nullptr), 1);
    // The type is one the handler takes, but there is no request behind it. That is logged as an
    // invalid parameter, like the null event before it.
    const module_event empty = {nullptr, 0x10000, nullptr};
    EXPECT_EQ(func(&empty), 1);
    // An invocation the handler must not touch for a type not its own.
    proc_usage_request request = {nullptr, nullptr};
    for (uint32_t type : {0u, 0xffffu, 0x10004u, 0x20000u}) {
        const module_event other = {nullptr, type, &request};
        EXPECT_EQ(func(&other), 1);
    }
    // Two lines for six events: the null event and the missing payload are logged, while the four
    // foreign types pass in silence. All six return 1.
    EXPECT_EQ(log.summary(),
              (std::vector<std::string>{"proc_usage_event_func: Invalid parameter",
                                        "proc_usage_event_func: Invalid parameter"}));
}

} // namespace
