// The bus interface as tools see it: the real daemon with both plug-ins on
// a private system bus serves the installed interface description as its
// introspection data, every argument named, and the installed launch
// signals are those of the interfaces' descriptions.
#include <kovald/daemon.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace kovald_test;

namespace
{

constexpr const char *process_path = "/Org/Quarn/KovalD/Process";
constexpr const char *process_interface = "org.quarn.kovald.process";

// Parses an introspection file into a node that the caller must unref. A file that cannot be read
// or parsed records a non-fatal failure and gives null, so each caller decides whether to go on
// without the node.
GDBusNodeInfo *read_description(const std::string &file)
{
    g_autoptr(GError) error = nullptr;
    g_autofree gchar *xml = nullptr;
    if (!g_file_get_contents(file.c_str(), &xml, nullptr, &error)) {
        ADD_FAILURE() << file << ": " << error->message;
        return nullptr;
    }
    // error is still null here because a failed read has already returned; GLib requires that of
    // an error it is to fill.
    GDBusNodeInfo *node = g_dbus_node_info_new_for_xml(xml, &error);
    if (!node)
        ADD_FAILURE() << file << ": " << error->message;
    return node;
}

// GDBus's own rendering of an interface: what a client of the
// introspection data sees, in one comparable text.
std::string rendered(GDBusNodeInfo *node, const char *interface)
{
    GDBusInterfaceInfo *info = node ? g_dbus_node_info_lookup_interface(node, interface) : nullptr;
    // A missing interface becomes a text no XML rendering equals, so the comparison fails
    // readably. Missing on both sides, the texts would match; the test's ASSERT on the live
    // interface catches that.
    if (!info)
        return std::string("no ") + interface;
    g_autoptr(GString) out = g_string_new(nullptr);
    g_dbus_interface_info_generate_xml(info, 0, out);
    // The result copies the text before out frees its buffer.
    return out->str;
}

// "Method(arg_0)" for each argument without a name of its own.
std::string unnamed_args(GDBusInterfaceInfo *info)
{
    std::string out;
    // When GDBus parses an argument without a name it makes one up from arg_ and the position, so
    // a null check alone would miss it. The lists end with a null entry, and a null list counts as
    // empty.
    auto check = [&out](const char *member, GDBusArgInfo **args) {
        for (GDBusArgInfo **a = args; a && *a; a++)
            if (!(*a)->name || g_str_has_prefix((*a)->name, "arg_"))
                out += std::string(member) + "(" + ((*a)->name ? (*a)->name : "") + ") ";
    };
    for (GDBusMethodInfo **m = info->methods; m && *m; m++) {
        check((*m)->name, (*m)->in_args);
        check((*m)->name, (*m)->out_args);
    }
    for (GDBusSignalInfo **s = info->signals; s && *s; s++)
        check((*s)->name, (*s)->args);
    return out;
}

TEST(Interface, LiveIntrospectionIsTheInstalledDescription)
{
    if (!can_use_namespaces())
        GTEST_SKIP() << "needs root for a mount namespace";
    // Declared before the daemon, which is given its address, so that the bus is destroyed after
    // it.
    PrivateBus bus;
    DaemonOptions options;
    options.stage = default_stage();
    options.config_dir = KOVALD_SAMPLE_CONFIG_DIR;
    Daemon daemon(&bus, options);
    ASSERT_TRUE(daemon.wait_for_name()) << daemon.log();

    g_autoptr(GDBusConnection) conn = bus.connect();
    ASSERT_TRUE(conn);
    g_autoptr(GError) error = nullptr;
    // With the expected type (s), GDBus fails the call on any other reply, so the g_variant_get()
    // below can rely on one string.
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        conn, "org.quarn.kovald", process_path, "org.freedesktop.DBus.Introspectable", "Introspect",
        nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 10000 * time_scale(), nullptr,
        &error);
    ASSERT_TRUE(reply) << error->message;
    const char *xml = nullptr;
    // &s borrows the string from reply, so xml is valid only while reply lives.
    g_variant_get(reply, "(&s)", &xml);
    GDBusNodeInfo *live = g_dbus_node_info_new_for_xml(xml, &error);
    ASSERT_TRUE(live) << error->message << "\n" << xml;
    GDBusNodeInfo *installed = read_description(env_path("KOVALD_PROCESS_INTERFACE"));

    // Both sides pass through the same renderer, so the layout of the installed file does not
    // count, nor do other interfaces of the live object. installed may be null here, which fails
    // the comparison instead of crashing.
    EXPECT_EQ(rendered(live, process_interface), rendered(installed, process_interface)) << xml;
    GDBusInterfaceInfo *info = g_dbus_node_info_lookup_interface(live, process_interface);
    ASSERT_TRUE(info) << xml;
    EXPECT_EQ(unnamed_args(info), "") << xml;
    EXPECT_EQ(daemon.stop(), 2) << daemon.log();
    g_dbus_node_info_unref(live);
    if (installed)
        g_dbus_node_info_unref(installed);
}

TEST(Interface, LaunchSignalsAreThoseOfTheirInterfaces)
{
    GDBusNodeInfo *launch = read_description(env_path("KOVALD_LAUNCH_SIGNALS"));
    ASSERT_TRUE(launch);
    struct Case {
        const char *interface;
        const char *source;
        const char *signal;
    } cases[] = {
        {process_interface, "KOVALD_PROCESS_INTERFACE", "ProcPrelaunch"},
        {"org.quarn.lumo.AppStatus", "KOVALD_APP_STATUS_INTERFACE", "AppLaunch"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.interface);
        GDBusNodeInfo *source = read_description(env_path(c.source));
        ASSERT_TRUE(source);
        // Both belong to their nodes, as do the signals looked up in them, so source is released
        // only after the arguments are compared.
        GDBusInterfaceInfo *info = g_dbus_node_info_lookup_interface(launch, c.interface);
        GDBusInterfaceInfo *full = g_dbus_node_info_lookup_interface(source, c.interface);
        ASSERT_TRUE(info && full);
        GDBusSignalInfo *signal = g_dbus_interface_info_lookup_signal(info, c.signal);
        GDBusSignalInfo *described = g_dbus_interface_info_lookup_signal(full, c.signal);
        ASSERT_TRUE(signal && described);
        EXPECT_EQ(unnamed_args(info), "");
        // Only the signals, each as its interface describes it.
        EXPECT_EQ(info->methods ? info->methods[0] : nullptr, nullptr);
        GDBusArgInfo **a = signal->args, **b = described->args;
        // Walks both lists in step up to the end of the shorter. With two arguments against three,
        // b still points at the third afterwards and the count check below fails.
        for (; a && *a && b && *b; a++, b++) {
            EXPECT_STREQ((*a)->name, (*b)->name);
            EXPECT_STREQ((*a)->signature, (*b)->signature);
        }
        EXPECT_FALSE((a && *a) || (b && *b)) << "argument counts differ";
        g_dbus_node_info_unref(source);
    }
    g_dbus_node_info_unref(launch);
}

} // namespace
