#include "proc-usage-call-log.h"

#include <vesk.h>

namespace
{

// Two workers may compute calls at once: each counts its own. Initial-exec:
// a few bytes of the static TLS that the loader keeps for plug-ins, so that
// no lookup ties the plug-in to the dynamic loader's own symbols, and
// nothing is allocated that would outlive the plug-in once it is closed.
thread_local call_log *current __attribute__((tls_model("initial-exec")));

call_log *current_log()
{
    return current;
}

struct kind_desc {
    int prio;
    const char *what;
};

// In call_line's order: the level of the lines, and what the count line
// says they were about.
constexpr kind_desc kinds[call_line_kinds] = {
    {VESK_PRIO_ERROR, "Invalid parameter (a pid of 0 or less)"},
    {VESK_PRIO_ERROR, "Failed to get the stat of a pid"},
    {VESK_PRIO_ERROR, "Write the VSZ of a pid to -1"},
    {VESK_PRIO_ERROR, "Failed to open the memory map report of a pid"},
    {VESK_PRIO_ERROR, "Write the memory usage (except VSZ) of a pid to -1"},
    {VESK_PRIO_ERROR, "Write the CPU time of a pid to -1"},
    {VESK_PRIO_DEBUG, "Read the memory map report of a pid"},
};

} // namespace

call_log::call_log() : outer_(current_log())
{
    current = this;
}

call_log::~call_log()
{
    current = outer_;
    for (std::size_t k = 0; k < call_line_kinds; k++) {
        const uint32_t n = counts_[k];
        if (n <= as_is_lines)
            continue;
        const uint32_t debug = n - as_is_lines < debug_lines ? n - as_is_lines : debug_lines;
        KOVALD_LOG(
            kinds[k].prio,
            "%s: %u times in this call (%u lines as they came, %u at debug level, %u not logged)",
            kinds[k].what, n, as_is_lines, debug, n - as_is_lines - debug);
    }
}

call_say call_log::next(call_line kind)
{
    call_log *log = current_log();
    if (!log)
        return call_say::as_is;
    uint32_t &n = log->counts_[std::size_t(kind)];
    if (n < UINT32_MAX)
        n++;
    if (n <= as_is_lines)
        return call_say::as_is;
    if (n <= as_is_lines + debug_lines)
        return call_say::debug;
    return call_say::no;
}
