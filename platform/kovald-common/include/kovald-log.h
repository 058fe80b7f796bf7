/* The log macros of kovald-daemon, its common library and its plug-ins:
 * one __vesk_print call per message, on the system log buffer with the
 * daemon's tag, prefixed by the source file's base name, the function and
 * the line. */
#ifndef KOVALD_LOG_H
#define KOVALD_LOG_H

#include <vesk.h>

#define KOVALD_LOG_TAG "KOVALD"

#define KOVALD_LOG(prio, fmt, ...)                                                                 \
    __vesk_print(VESK_LOG_ID_SYSTEM, (prio), KOVALD_LOG_TAG, "%s: %s(%d) > " fmt, __FILE_NAME__,   \
                 __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

#define _D(fmt, ...) KOVALD_LOG(VESK_PRIO_DEBUG, fmt __VA_OPT__(, ) __VA_ARGS__)
#define _I(fmt, ...) KOVALD_LOG(VESK_PRIO_INFO, fmt __VA_OPT__(, ) __VA_ARGS__)
#define _W(fmt, ...) KOVALD_LOG(VESK_PRIO_WARN, fmt __VA_OPT__(, ) __VA_ARGS__)
#define _E(fmt, ...) KOVALD_LOG(VESK_PRIO_ERROR, fmt __VA_OPT__(, ) __VA_ARGS__)

#endif
