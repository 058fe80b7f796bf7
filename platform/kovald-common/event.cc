// Event queue: one worker thread delivers events in order, one at a time,
// so a slow /proc scan never holds up the main loop.
#include "internal.h"
#include "kovald-common.h"

#include <glib.h>

#include <cerrno>
#include <mutex>

namespace kovald_common
{
module_desc *find_event_module(const char *name);
}

namespace
{

struct queued_event {
    module_desc *module;
    module_event event;
    // The pending call whose method handler sent the event, which the
    // event answers; null for an event sent from anywhere else.
    GDBusMethodInvocation *call;
};

std::mutex worker_lock;
GAsyncQueue *queue;
GThread *worker;
// Set once the daemon has left the bus: nobody is left to answer, so what
// is still queued is released instead of computed.
bool off_bus;
// Stands for "stop" in the queue; never delivered.
queued_event stop_marker;

// An event that will never be delivered: its payload, and the call it was
// to answer, are released once.
void release(queued_event *item)
{
    g_free(item->event.data);
    if (item->call)
        g_object_unref(item->call);
    g_free(item);
}

gpointer worker_main(gpointer data)
{
    auto *q = static_cast<GAsyncQueue *>(data);
    for (;;) {
        auto *item = static_cast<queued_event *>(g_async_queue_pop(q));
        if (item == &stop_marker)
            break;
        bool deliver;
        {
            std::lock_guard<std::mutex> guard(worker_lock);
            deliver = !off_bus;
        }
        if (!deliver) {
            release(item);
            continue;
        }
        item->module->event_func(&item->event);
        g_free(item->event.data);
        g_free(item);
    }
    return nullptr;
}

} // namespace

namespace kovald_common
{

void event_queue_start()
{
    std::lock_guard<std::mutex> guard(worker_lock);
    if (worker)
        return;
    if (!queue)
        queue = g_async_queue_new();
    off_bus = false;
    worker = g_thread_new("kovald-events", worker_main, g_async_queue_ref(queue));
}

void event_queue_stop()
{
    GThread *thread;
    {
        std::lock_guard<std::mutex> guard(worker_lock);
        thread = worker;
        worker = nullptr;
        if (!thread)
            return;
        g_async_queue_push(queue, &stop_marker);
    }
    g_thread_join(thread);
    g_async_queue_unref(queue);
}

void event_queue_leave_bus()
{
    std::lock_guard<std::mutex> guard(worker_lock);
    off_bus = true;
    if (!queue)
        return;
    // The one being computed may finish; the rest go now.
    while (auto *item = static_cast<queued_event *>(g_async_queue_try_pop(queue))) {
        if (item == &stop_marker) {
            g_async_queue_push(queue, item);
            break;
        }
        release(item);
    }
}

} // namespace kovald_common

extern "C" KC_EXPORT int event_send(const char *module_name, uint32_t type, void *data)
{
    if (!module_name)
        return -EINVAL;
    module_desc *module = kovald_common::find_event_module(module_name);
    if (!module)
        return -ENOENT;

    std::lock_guard<std::mutex> guard(worker_lock);
    if (!worker || off_bus)
        return -ESHUTDOWN;
    auto *item = g_new0(queued_event, 1);
    item->module = module;
    item->event.type = type;
    item->event.data = data;
    item->call = kovald_common::dbus_current_call();
    g_async_queue_push(queue, item);
    return 0;
}
