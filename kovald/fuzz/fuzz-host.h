// The side of libkovald-common that the process-manager plug-in calls,
// for fuzz targets built from the plug-in's own sources: the real INI reader
// over the fuzzer's text, and signal tables kept for the target to call.
#ifndef KOVALD_FUZZ_HOST_H
#define KOVALD_FUZZ_HOST_H

#include <kovald-common.h>

#include <cstddef>
#include <string>

namespace fuzz_host
{

// The module the plug-in's constructor added.
module_desc *module();
// The text that config_parser_open reads as "proc-manager".
void set_config(const char *text, size_t size);
// The handler subscribed to a signal member, or null.
void (*signal_handler(const std::string &member))(GVariant *);

} // namespace fuzz_host

#endif
