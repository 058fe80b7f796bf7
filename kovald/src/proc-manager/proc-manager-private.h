// State and entry points shared by the two halves of the process-manager
// plug-in: the module frame with its predefined list, and the launch signals.
#ifndef PROC_MANAGER_PRIVATE_H
#define PROC_MANAGER_PRIVATE_H

#include <glib.h>

// Application id -> heap gint32 oom_score_adj (-1000..1000). Filled at init,
// read-only afterwards; null while the module is not initialised.
extern GHashTable *proc_manager_predefined_osa_list;

// Subscribes to the launch signals; 0 or the failed subscription's result.
int proc_manager_dbus_init(void);

// Releases what the signal side keeps for the lifetime of the library.
void proc_manager_dbus_release(void);

#endif
