// A caller that sends faster than the main loop turns: what GDBus has read
// for it and the loop not yet taken stays within its share, the rest is
// answered at once, and what was let through is answered once the loop
// turns again.
#include <kovald-common.h>
#include <kovald/private-bus.h>
#include <kovald/test-env.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace kovald_test;

namespace
{

constexpr const char *path = "/Org/Quarn/KovalD/Process";
constexpr const char *iface = "org.quarn.kovald.process";

int count(GDBusMethodInvocation *invocation, GVariant *parameters)
{
    g_autoptr(GVariant) ids = g_variant_get_child_value(parameters, 0);
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(i)", int32_t(g_variant_n_children(ids))));
    return 0;
}

dbus_method_entry methods[] = {{"Count", "ai", "i", count}};

int backlog_init()
{
    return dbus_register_methods(path, iface, methods, 1);
}
int backlog_exit()
{
    return 0;
}
int no_events(const module_event *)
{
    return 0;
}

module_desc backlog_module = {"backlog", 0, backlog_init, backlog_exit, no_events, nullptr};

struct outcomes {
    std::atomic<int> answered{0}, refused{0}, other{0};
    std::string other_text;
    int done() const { return answered + refused + other; }
};

// Sends CALLS calls of IDS ids each from a thread and a main context of its
// own, and counts how each ends.
void flood(GDBusConnection *client, int calls, size_t ids, outcomes *out)
{
    GMainContext *context = g_main_context_new();
    g_main_context_push_thread_default(context);
    const std::vector<int32_t> payload(ids, 1);
    for (int i = 0; i < calls; i++)
        g_dbus_connection_call(
            client, "org.quarn.kovald", path, iface, "Count",
            g_variant_new("(@ai)", g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, payload.data(),
                                                             payload.size(), sizeof(int32_t))),
            G_VARIANT_TYPE("(i)"), G_DBUS_CALL_FLAGS_NONE, 120000, nullptr,
            [](GObject *source, GAsyncResult *result, gpointer data) {
                auto *o = static_cast<outcomes *>(data);
                g_autoptr(GError) error = nullptr;
                g_autoptr(GVariant) r =
                    g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
                if (r)
                    o->answered++;
                else if (g_dbus_error_is_remote_error(error) &&
                         strstr(error->message, "not yet read by the daemon"))
                    o->refused++;
                else if (o->other++ == 0)
                    o->other_text = error->message;
            },
            out);
    while (out->done() < calls)
        g_main_context_iteration(context, TRUE);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
}

TEST(Backlog, ACallerFasterThanTheLoopIsAnsweredBeyondItsShare)
{
    PrivateBus bus;
    setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
    ASSERT_EQ(dbus_init(), 0);
    ASSERT_EQ(module_add(&backlog_module), 0);
    ASSERT_EQ(module_register(), 1);
    // The name is owned once the loop has turned.
    GDBusConnection *client = bus.connect();
    ASSERT_TRUE(client);
    const auto until = [](auto done, double seconds) {
        const auto end = std::chrono::steady_clock::now() +
                         std::chrono::duration<double>(seconds * time_scale());
        while (!done() && std::chrono::steady_clock::now() < end)
            g_main_context_iteration(nullptr, FALSE), g_usleep(1000);
        return done();
    };
    ASSERT_TRUE(until(
        [&] {
            g_autoptr(GVariant) owner = g_dbus_connection_call_sync(
                client, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "NameHasOwner", g_variant_new("(s)", "org.quarn.kovald"), nullptr,
                G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
            gboolean has = FALSE;
            if (owner)
                g_variant_get(owner, "(b)", &has);
            return has != FALSE;
        },
        10));

    // Calls of 512 KiB: a few fit in a caller's share of what waits.
    constexpr int calls = 40;
    constexpr size_t ids = 131072;
    const int fit =
        int(KOVALD_QUEUE_CALLER_SHARE / (ids * sizeof(int32_t) + KOVALD_QUEUE_CALL_OVERHEAD));
    outcomes out;
    std::thread sender(flood, client, calls, ids, &out);
    // The main loop stands still: the refusals come from GDBus's worker.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30 * time_scale());
    while (out.refused < calls - fit && std::chrono::steady_clock::now() < end)
        g_usleep(10000);
    const int refused_while_still = out.refused;
    EXPECT_EQ(out.answered, 0);
    EXPECT_GE(refused_while_still, calls - fit) << "the daemon read them all into memory";
    // Once it turns, what was let through is answered.
    EXPECT_TRUE(until([&] { return out.done() == calls; }, 30));
    sender.join();
    EXPECT_EQ(out.other, 0) << out.other_text;
    EXPECT_EQ(out.answered + out.refused, calls);
    EXPECT_GE(out.answered, 1);
    EXPECT_LE(out.answered, fit);

    // A caller with nothing waiting always gets its call through.
    outcomes one;
    std::thread single(flood, client, 1, ids, &one);
    EXPECT_TRUE(until([&] { return one.done() == 1; }, 30));
    single.join();
    EXPECT_EQ(one.answered, 1);

    g_object_unref(client);
    EXPECT_EQ(dbus_exit(), 0);
    EXPECT_EQ(module_unregister(), 0);
}

} // namespace
