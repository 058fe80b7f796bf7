// The D-Bus service against a real private system bus.
#include <kovald-common.h>
#include <kovald/private-bus.h>
#include <kovald/process-call.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

using namespace kovald_test;

namespace
{

constexpr const char *path = "/Org/Quarn/KovalD/Process";
constexpr const char *iface = "org.quarn.kovald.process";
constexpr const char *test_iface = "org.quarn.kovald.test";

std::vector<std::string> pings;

int echo(GDBusMethodInvocation *invocation, GVariant *parameters)
{
    // Answered later from the event worker, as the plug-ins do.
    auto **req = g_new0(gpointer, 2);
    req[0] = invocation;
    req[1] = parameters;
    if (event_send("test", 7, req) < 0)
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_NO_MEMORY,
                                              "queue");
    return 0;
}

int nothing(GDBusMethodInvocation *invocation, GVariant *)
{
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", "nothing"));
    return 0;
}

int spin(GDBusMethodInvocation *invocation, GVariant *)
{
    auto **req = g_new0(gpointer, 2);
    req[0] = invocation;
    if (event_send("test", 8, req) < 0)
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_NO_MEMORY,
                                              "queue");
    return 0;
}

int test_events(const module_event *event)
{
    auto **req = static_cast<gpointer *>(event->data);
    auto *invocation = static_cast<GDBusMethodInvocation *>(req[0]);
    if (event->type == 8) {
        // Work without end, in pieces, as a long /proc scan is: it stops
        // when the queue says so, and answers why.
        int why;
        while ((why = event_abandoned()) == 0)
            g_usleep(1000);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(i)", why));
        return 1;
    }
    auto *parameters = static_cast<GVariant *>(req[1]);
    // The parameters live as long as the pending call.
    g_autoptr(GVariant) ids = g_variant_get_child_value(parameters, 0);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai)", ids));
    return 1;
}

void on_ping(GVariant *parameters)
{
    const char *text = nullptr;
    g_variant_get(parameters, "(&s)", &text);
    pings.push_back(text);
}

dbus_method_entry methods[] = {
    {"Echo", "ai", "ai", echo},
    {"Nothing", nullptr, "s", nothing},
    {"Spin", nullptr, "i", spin},
};
dbus_signal_entry signals[] = {{"Ping", on_ping, nullptr}};

int test_init()
{
    int r = dbus_register_methods(path, iface, methods, 3);
    if (r < 0)
        return r;
    return dbus_register_signals("/Org/Quarn/Test", test_iface, signals, 1);
}
int test_exit()
{
    return 0;
}

module_desc test_module = {"test", 0, test_init, test_exit, test_events, nullptr};

// Runs the default main context, where the library dispatches, until done
// says so or the time is up.
template <typename Done> bool iterate_until(Done done, int timeout_ms = 10000)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done() && std::chrono::steady_clock::now() < deadline)
        g_main_context_iteration(nullptr, FALSE), g_usleep(1000);
    return done();
}

// Calls from a client thread while the main context runs here.
GVariant *call(GDBusConnection *conn, const char *method, GVariant *args, GError **error,
               int timeout_ms = 10000)
{
    GVariant *reply = nullptr;
    bool done = false;
    GThread *t = g_thread_new(
        "client",
        [](gpointer d) -> gpointer {
            auto *job = static_cast<std::tuple<GDBusConnection *, const char *, GVariant *,
                                               GError **, GVariant **, bool *, int> *>(d);
            auto [c, m, a, e, r, flag, t] = *job;
            delete job;
            *r = call_process_method(c, m, a, e, t);
            __atomic_store_n(flag, true, __ATOMIC_RELEASE);
            return nullptr;
        },
        new std::tuple<GDBusConnection *, const char *, GVariant *, GError **, GVariant **, bool *,
                       int>(conn, method, args, error, &reply, &done, timeout_ms));
    iterate_until([&] { return __atomic_load_n(&done, __ATOMIC_ACQUIRE); }, timeout_ms + 5000);
    g_thread_join(t);
    return reply;
}

TEST(DBus, MethodsSignalsAndTheSenderCheck)
{
    EXPECT_EQ(dbus_exit(), 0); // harmless before init
    EXPECT_EQ(dbus_register_methods(path, iface, methods, 3), -ENOTCONN);

    PrivateBus bus;
    setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
    ASSERT_EQ(dbus_init(), 0);
    ASSERT_EQ(module_add(&test_module), 0);

    dbus_method_entry bad_sig[] = {{"Bad", "a", "s", nothing}};
    dbus_method_entry bad_member[] = {{"no-dash", nullptr, "s", nothing}};
    EXPECT_EQ(dbus_register_methods("/Org/Bad", iface, bad_sig, 1), -EINVAL);
    EXPECT_EQ(dbus_register_methods("/Org/Bad", iface, bad_member, 1), -EINVAL);
    EXPECT_EQ(dbus_register_methods("not a path", iface, methods, 2), -EINVAL);
    EXPECT_EQ(dbus_register_signals("/Org/Bad", "bad iface", signals, 1), -EINVAL);

    ASSERT_EQ(module_register(), 1);
    GDBusConnection *client = bus.connect();
    ASSERT_TRUE(client);

    GError *error = nullptr;
    GVariant *reply = call(client, "Echo", g_variant_new_parsed("([1, -2, 3],)"), &error);
    ASSERT_TRUE(reply) << error->message;
    g_autofree gchar *text = g_variant_print(reply, FALSE);
    EXPECT_STREQ(text, "([1, -2, 3],)");
    g_variant_unref(reply);

    reply = call(client, "Nothing", nullptr, &error);
    ASSERT_TRUE(reply) << error->message;
    g_variant_unref(reply);

    // A wrong signature never reaches the handler, and the service goes on.
    reply = call(client, "Echo", g_variant_new("(s)", "x"), &error);
    EXPECT_FALSE(reply);
    ASSERT_TRUE(error);
    g_autofree gchar *remote = g_dbus_error_get_remote_error(error);
    EXPECT_STREQ(remote, "org.freedesktop.DBus.Error.InvalidArgs");
    g_clear_error(&error);
    reply = call(client, "Echo", g_variant_new_parsed("(@ai [],)"), &error);
    ASSERT_TRUE(reply) << error->message;
    g_variant_unref(reply);

    // Work that would never end stops at the call's deadline, and the
    // handler learns that the deadline is the reason.
    const auto t0 = std::chrono::steady_clock::now();
    reply = call(client, "Spin", nullptr, &error, int(KOVALD_CALL_DEADLINE_MS) + 10000);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_TRUE(reply) << error->message;
    int32_t why = 0;
    g_variant_get(reply, "(i)", &why);
    g_variant_unref(reply);
    EXPECT_EQ(why, KOVALD_EVENT_DEADLINE);
    EXPECT_GE(took, KOVALD_CALL_DEADLINE_MS / 1000.0);

    // Signals: from root they arrive; from anybody else they are dropped.
    {
        SignalSender root(bus, "/Org/Quarn/Test", test_iface, "Ping", "('from root',)");
        ASSERT_TRUE(root.sent());
        EXPECT_TRUE(iterate_until([] { return !pings.empty(); }));
    }
    EXPECT_EQ(pings, std::vector<std::string>{"from root"});
    if (geteuid() == 0) {
        SignalSender nobody(bus, "/Org/Quarn/Test", test_iface, "Ping", "('from nobody',)", true);
        ASSERT_TRUE(nobody.sent());
        // Followed by one from root: once that one is in, the other had its
        // chance, since the bus keeps the order.
        SignalSender root(bus, "/Org/Quarn/Test", test_iface, "Ping", "('root again',)");
        EXPECT_TRUE(iterate_until([] { return pings.size() >= 2; }));
        iterate_until([] { return false; }, 300);
        EXPECT_EQ(pings, (std::vector<std::string>{"from root", "root again"}));
    }

    g_object_unref(client);
    EXPECT_EQ(dbus_exit(), 0);
    EXPECT_EQ(dbus_exit(), 0);
    EXPECT_EQ(module_unregister(), 0);
}

} // namespace
