// Module registry: plug-ins add their descriptors while the daemon loads
// them; registration initialises them, unregistration stops them.
#include "internal.h"
#include "kovald-common.h"

#include <glib.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

namespace
{

struct module_slot {
    module_desc *desc;
    bool initialised;
};

std::mutex registry_lock;
// A deque keeps the slots in place when a module is added while others are
// being initialised.
std::deque<module_slot> modules;

} // namespace

namespace kovald_common
{

// Looks a module up for the event queue; the registry only grows while the
// daemon loads plug-ins, before any event can be sent.
module_desc *find_event_module(const char *name)
{
    std::lock_guard<std::mutex> guard(registry_lock);
    for (auto &slot : modules)
        if (slot.desc->name && strcmp(slot.desc->name, name) == 0 && slot.desc->event_func)
            return slot.desc;
    return nullptr;
}

} // namespace kovald_common

extern "C" KC_EXPORT int module_add(struct module_desc *desc)
{
    if (!desc || !desc->name)
        return -EINVAL;
    std::lock_guard<std::mutex> guard(registry_lock);
    for (auto &slot : modules)
        if (slot.desc == desc)
            return -EEXIST;
    modules.push_back({desc, false});
    return 0;
}

extern "C" KC_EXPORT int module_register(void)
{
    std::vector<module_slot *> pending;
    {
        std::lock_guard<std::mutex> guard(registry_lock);
        for (auto &slot : modules)
            if (!slot.initialised)
                pending.push_back(&slot);
    }
    kovald_common::event_queue_start();

    int count = 0;
    for (auto *slot : pending) {
        const gint64 begun = g_get_monotonic_time();
        int r = slot->desc->init ? slot->desc->init() : 0;
        _D("Module %s initialised in %" G_GINT64_FORMAT " us", slot->desc->name,
           g_get_monotonic_time() - begun);
        if (r < 0) {
            _E("Failed to initialize module %s (%d)", slot->desc->name, r);
            continue;
        }
        slot->initialised = true;
        count++;
    }
    if (count > 0) {
        kovald_common::dbus_own_name();
        kovald_common::watchdog_start();
    }
    return count;
}

extern "C" KC_EXPORT int module_unregister(void)
{
    // The modules' code must outlive the event being delivered; dbus_exit
    // has released the ones still queued.
    kovald_common::event_queue_stop();

    std::vector<module_slot *> initialised;
    {
        std::lock_guard<std::mutex> guard(registry_lock);
        for (auto &slot : modules)
            if (slot.initialised)
                initialised.push_back(&slot);
    }
    for (auto it = initialised.rbegin(); it != initialised.rend(); ++it) {
        if ((*it)->desc->exit)
            (*it)->desc->exit();
        (*it)->initialised = false;
    }
    return 0;
}
