// libFuzzer target: any text as proc-manager.conf, read by the real INI
// reader and turned into the predefined list by the plug-in's own init and
// value conversion, then released by its exit.
#include <kovald/plugin-host/plugin-host.h>

#include <cstdint>

using kovald_test::host;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    host().config_text.emplace(reinterpret_cast<const char *>(data), size);
    module_desc *m = host().module();
    if (m->init() == 0)
        m->exit();
    // Each init subscribes anew: what the host saw is of this input only.
    host().subscriptions.clear();
    host().config_calls.clear();
    return 0;
}
