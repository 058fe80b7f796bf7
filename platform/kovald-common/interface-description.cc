// Interface descriptions that plug-ins carry as GResources: the method
// tables say only the members' signatures, the description adds what tools
// show (argument names, documentation, the signals sent to the object), so
// the live introspection data and the installed interface file are one.
#include "internal.h"

#include <gio/gio.h>

#include <string>

namespace
{

std::string signature_of(GDBusArgInfo **args)
{
    std::string out;
    for (GDBusArgInfo **a = args; a && *a; a++)
        out += (*a)->signature;
    return out;
}

// Why the description does not describe the table, or empty when it does:
// the same members with the same arguments, and no properties, which no
// table can serve.
std::string mismatch(GDBusInterfaceInfo *described, const dbus_method_entry *methods, int count)
{
    int described_methods = 0;
    for (GDBusMethodInfo **m = described->methods; m && *m; m++)
        described_methods++;
    if (described_methods != count)
        return std::to_string(described_methods) + " methods described, " + std::to_string(count) +
               " in the table";
    if (described->properties && described->properties[0])
        return "properties described";
    for (int i = 0; i < count; i++) {
        GDBusMethodInfo *m = g_dbus_interface_info_lookup_method(described, methods[i].member);
        if (!m)
            return std::string(methods[i].member) + " not described";
        const char *in = methods[i].in_signature ? methods[i].in_signature : "";
        const char *out = methods[i].out_signature ? methods[i].out_signature : "";
        if (signature_of(m->in_args) != in || signature_of(m->out_args) != out)
            return std::string(methods[i].member) + " described (" + signature_of(m->in_args) +
                   ") -> (" + signature_of(m->out_args) + "), the table has (" + in + ") -> (" +
                   out + ")";
    }
    return {};
}

} // namespace

namespace kovald_common
{

GDBusNodeInfo *described_interface(const char *interface, const dbus_method_entry *methods,
                                   int count)
{
    const std::string path = std::string(KOVALD_INTERFACE_RESOURCE_DIR) + interface + ".xml";
    g_autoptr(GError) error = nullptr;
    g_autoptr(GBytes) data =
        g_resources_lookup_data(path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, &error);
    if (!data)
        return nullptr;
    gsize size = 0;
    const auto *bytes = static_cast<const char *>(g_bytes_get_data(data, &size));
    const std::string xml(bytes, size);
    GDBusNodeInfo *node = g_dbus_node_info_new_for_xml(xml.c_str(), &error);
    if (!node) {
        _W("Unreadable description %s, arguments left unnamed: %s", path.c_str(), error->message);
        return nullptr;
    }
    GDBusInterfaceInfo *described = g_dbus_node_info_lookup_interface(node, interface);
    const std::string why =
        described ? mismatch(described, methods, count) : "it does not describe " + path;
    if (!why.empty()) {
        // A plug-in whose description went stale still serves its methods.
        _W("The description %s does not match the method table, arguments left unnamed: %s",
           path.c_str(), why.c_str());
        g_dbus_node_info_unref(node);
        return nullptr;
    }
    return node;
}

} // namespace kovald_common
