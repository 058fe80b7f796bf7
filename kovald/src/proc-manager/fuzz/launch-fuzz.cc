// libFuzzer target: the launch signals' parameters, of any type. The input
// is a GVariant type string, a NUL, and serialised data of that type (GVariant
// takes any bytes for any type, in normal form or not); the value goes to
// both handlers, as the bus would deliver it to the plug-in.
#include <kovald/plugin-host/plugin-host.h>

#include <cstdint>
#include <cstring>

using kovald_test::host;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool ready = [] {
        host().config_text = "[proc-manager.oom_score_predefined_app]\norg.example.fixed=300\n";
        return host().module()->init() == 0;
    }();
    if (!ready)
        __builtin_trap();

    const void *nul = memchr(data, '\0', size);
    if (!nul)
        return 0;
    const char *type = reinterpret_cast<const char *>(data);
    // A value has a definite type: no '*', '?', 'r' in it.
    if (!g_variant_type_string_is_valid(type) || !g_variant_type_is_definite(G_VARIANT_TYPE(type)))
        return 0;
    const size_t type_len = static_cast<size_t>(static_cast<const uint8_t *>(nul) - data);
    // A copy of its own, so a read past the value's end is caught.
    GBytes *bytes = g_bytes_new(data + type_len + 1, size - type_len - 1);
    GVariant *value =
        g_variant_ref_sink(g_variant_new_from_bytes(G_VARIANT_TYPE(type), bytes, FALSE));
    g_bytes_unref(bytes);
    for (const char *member : {"ProcPrelaunch", "AppLaunch"})
        kovald_test::host_signal_handler(member)(value);
    g_variant_unref(value);
    // The host checks each score as it is written; the list is of this
    // input only.
    host().writes.clear();
    return 0;
}
