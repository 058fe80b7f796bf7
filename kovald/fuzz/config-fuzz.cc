// libFuzzer target: any text as proc-manager.conf, read by the real INI
// reader and turned into the predefined list by the plug-in's own init and
// value conversion, then released by its exit.
#include "fuzz-host.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_host::set_config(reinterpret_cast<const char *>(data), size);
    module_desc *m = fuzz_host::module();
    if (m->init() == 0)
        m->exit();
    return 0;
}
