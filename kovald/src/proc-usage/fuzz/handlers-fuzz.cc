// libFuzzer target: arbitrary GVariants, of any type and in any (untrusted)
// serialised form, given to the per-process result builders directly and
// to the four method handlers through a real GDBus peer connection, whose
// queued events are then delivered to the module's event handler. Every
// call must be answered exactly once, with the reply type of its method or
// a D-Bus error; the builders must give one element per requested id.
//
// Input: one selector byte, a type string ending in NUL, then the value's
// serialised data. The plug-in's objects are built in; the host stands in
// for the common services' module, D-Bus and event functions, and the log
// is formatted, then dropped; the /proc readers are the real ones.
#include "proc-usage.h"

#include <kovald/plugin-host/peer-bus.h>
#include <kovald/plugin-host/plugin-host.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using kovald_test::host;

namespace
{

int handled;

[[noreturn]] void fail(const char *what)
{
    fprintf(stderr, "handlers-fuzz: %s\n", what);
    abort();
}

void method_call(GDBusConnection *, const char *, const char *, const char *, const char *member,
                 GVariant *parameters, GDBusMethodInvocation *invocation, gpointer)
{
    for (const auto &m : host().methods) {
        if (strcmp(m.member, member) == 0) {
            handled++;
            m.handler(invocation, parameters);
            return;
        }
    }
    fail("call of an unknown member");
}

const GDBusInterfaceVTable vtable = {method_call, nullptr, nullptr, {}};

struct pending_reply {
    bool done = false;
    GDBusMessage *reply = nullptr;
};

void reply_done(GObject *source, GAsyncResult *res, gpointer data)
{
    auto *p = static_cast<pending_reply *>(data);
    p->reply =
        g_dbus_connection_send_message_with_reply_finish(G_DBUS_CONNECTION(source), res, nullptr);
    p->done = true;
}

const char *const reply_types[] = {"a(iiiiiii)", "a(ii)", "a(su)", "a(su)"};

// The method as GDBus will check it: the in-arguments are whatever this
// body holds, so that any body reaches the handler, as it would if the
// common services' own checks were gone. The reply type is the method's,
// so a wrong one is a GDBus warning, fatal here.
guint register_for(int i, GVariant *body)
{
    std::string xml = "<node><interface name='org.quarn.kovald.process'><method name='";
    xml += host().methods[i].member;
    xml += "'>";
    for (gsize k = 0; k < g_variant_n_children(body); k++) {
        g_autoptr(GVariant) child = g_variant_get_child_value(body, k);
        xml += std::string("<arg type='") + g_variant_get_type_string(child) + "' direction='in'/>";
    }
    xml += std::string("<arg type='") + reply_types[i] + "' direction='out'/></method>";
    xml += "</interface></node>";
    GDBusNodeInfo *node = g_dbus_node_info_new_for_xml(xml.c_str(), nullptr);
    if (!node)
        fail(xml.c_str());
    const guint id = g_dbus_connection_register_object(
        kovald_test::host_server_connection(), "/Org/Quarn/KovalD/Process", node->interfaces[0],
        &vtable, nullptr, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    return id;
}

// One call of method i with body through the peer connection.
void call_handler(int i, GVariant *body)
{
    // Not every GVariant can travel on D-Bus (maybe types, empty tuples).
    const std::string type = g_variant_get_type_string(body);
    if (!g_variant_is_signature(type.substr(1, type.size() - 2).c_str()))
        return;
    GDBusMessage *call = g_dbus_message_new_method_call(
        nullptr, "/Org/Quarn/KovalD/Process", "org.quarn.kovald.process", host().methods[i].member);
    g_dbus_message_set_body(call, body);
    // GDBus writes some bodies it then refuses to read (a signature value
    // longer than D-Bus allows): the peer would drop the connection.
    gsize size = 0;
    guchar *blob = g_dbus_message_to_blob(call, &size, G_DBUS_CAPABILITY_FLAGS_NONE, nullptr);
    GDBusMessage *parsed =
        blob ? g_dbus_message_new_from_blob(blob, size, G_DBUS_CAPABILITY_FLAGS_NONE, nullptr)
             : nullptr;
    const guint id = parsed ? register_for(i, body) : 0;
    if (parsed)
        g_object_unref(parsed);
    g_free(blob);
    if (!id) {
        g_object_unref(call);
        return;
    }
    pending_reply p;
    const int before = handled;
    g_dbus_connection_send_message_with_reply(kovald_test::host_client_connection(), call,
                                              G_DBUS_SEND_MESSAGE_FLAGS_NONE, -1, nullptr, nullptr,
                                              reply_done, &p);
    g_object_unref(call);
    while (!p.done) {
        g_main_context_iteration(nullptr, TRUE);
        kovald_test::host_deliver();
    }
    g_dbus_connection_unregister_object(kovald_test::host_server_connection(), id);
    if (!p.reply)
        fail("no reply");
    if (handled != before + 1)
        fail("the call did not reach its handler");
    if (g_dbus_message_get_message_type(p.reply) == G_DBUS_MESSAGE_TYPE_METHOD_RETURN) {
        GVariant *v = g_dbus_message_get_body(p.reply);
        if (!v || strcmp(g_variant_get_type_string(v),
                         (std::string("(") + reply_types[i] + ")").c_str()) != 0)
            fail("reply of the wrong type");
    } else if (g_dbus_message_get_message_type(p.reply) != G_DBUS_MESSAGE_TYPE_ERROR) {
        fail("neither a reply nor an error");
    }
    g_object_unref(p.reply);
}

void check_builder(GVariant *(*builder)(GVariant *), GVariant *v, const char *type)
{
    GVariant *r = builder(v);
    const bool request = g_variant_is_of_type(v, G_VARIANT_TYPE("(ai)"));
    if (!r) {
        if (request)
            fail("no reply value for a request");
        return;
    }
    if (!request)
        fail("a reply value for something that is not a request");
    g_variant_ref_sink(r);
    if (strcmp(g_variant_get_type_string(r), type) != 0)
        fail("builder reply of the wrong type");
    g_autoptr(GVariant) array = g_variant_get_child_value(r, 0);
    if (g_variant_n_children(array) != proc_usage_request_ids(v))
        fail("not one element per id");
    g_variant_unref(r);
}

} // namespace

extern "C" {

int LLVMFuzzerInitialize(int *, char ***)
{
    // Registers the methods only: the run directory is none of this test's.
    if (!host().module() || proc_usage_dbus_init() != 0 || host().methods.size() != 4)
        fail("set-up");
    if (!kovald_test::host_start_peer_bus(false))
        fail("peer connection");
    g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL |
                                                       G_LOG_LEVEL_ERROR));
    return 0;
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const uint8_t selector = data[0];
    const char *type = reinterpret_cast<const char *>(data + 1);
    const size_t type_len = strnlen(type, size - 1);
    if (type_len == size - 1 || !g_variant_type_string_is_valid(type))
        return 0;
    const uint8_t *bytes = data + 1 + type_len + 1;
    const size_t n = size - 1 - type_len - 1;
    if (!g_variant_type_is_definite(G_VARIANT_TYPE(type)))
        return 0;
    GBytes *copy = g_bytes_new(bytes, n);
    GVariant *v = g_variant_ref_sink(g_variant_new_from_bytes(G_VARIANT_TYPE(type), copy, FALSE));
    g_bytes_unref(copy);
    check_builder(proc_usage_process_get_memory_usages, v, "(a(iiiiiii))");
    check_builder(proc_usage_process_get_cpu_usages, v, "(a(ii))");

    // A D-Bus body is a tuple: anything else travels inside one.
    GVariant *body = g_variant_is_of_type(v, G_VARIANT_TYPE_TUPLE)
                         ? g_variant_ref(v)
                         : g_variant_ref_sink(g_variant_new_tuple(&v, 1));
    const int method = selector & 3;
    // The list methods walk all of /proc: few of their inputs are tried.
    if (method < 2 || (selector & 0xfc) == 0)
        call_handler(method, body);
    g_variant_unref(body);

    // The event handler with an unknown type or without a payload answers
    // nothing and leaves the payload alone.
    const module_event odd = {nullptr, 0x10004u + selector, nullptr};
    host().module()->event_func(&odd);
    host().module()->event_func(nullptr);
    g_variant_unref(v);
    return 0;
}

} // extern "C"
