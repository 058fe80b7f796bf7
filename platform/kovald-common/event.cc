// Event queue: worker threads deliver events, so a slow /proc scan never
// holds up the main loop.
//
// Events that answer a method call are queued per caller (unique bus
// name), within two bounds on what waits: each caller's share and the
// total. A call beyond them is answered at once with LimitsExceeded, and a
// caller that leaves the bus takes its queued calls with it. Callers are
// picked by start-time fair queuing: a call's start tag is where the
// caller's previous call ended, or the current start when the caller had
// nothing waiting; the smallest start goes first, the smaller call among
// equal starts. So a caller that has nothing queued is next, however many
// calls other callers keep queued. One call of a caller is delivered at a
// time, in the caller's order.
//
// The main worker delivers every kind of event; a second one delivers only
// small calls, so that a small call (GetMemoryList, a few ids) never waits
// for a large one being computed, which may take seconds.
#include "internal.h"
#include "kovald-common.h"

#include <glib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace
{

// What waiting calls may hold, counted as the bytes of their arguments
// plus a fixed part for the message and invocation around them. A caller
// may have three calls of 131,072 ids (512 KiB each) waiting, all callers 8
// MiB: with the call being computed (its arguments, the reply rows and the
// reply message, about 10 MiB for the largest) the daemon stays within 32
// MiB of its idle size under any load. A caller with nothing waiting may
// always queue one small call, so that a queue filled by others never turns
// away a caller's first GetMemoryList; the bus bounds how many connections
// hold such a call.
constexpr uint64_t call_overhead = KOVALD_QUEUE_CALL_OVERHEAD;
constexpr uint64_t caller_share = KOVALD_QUEUE_CALLER_SHARE;
constexpr uint64_t total_share = KOVALD_QUEUE_TOTAL_SHARE;
constexpr uint64_t first_call_allowance = KOVALD_QUEUE_FIRST_CALL;

struct caller;

struct queued_event {
    module_desc *module;
    module_event event;
    // The pending call whose method handler sent the event, which the
    // event answers; null for an event sent from anywhere else.
    GDBusMethodInvocation *call;
    caller *from;
    uint64_t cost;
    uint64_t start, finish;
    // Its caller left the bus while it was computed.
    std::atomic<bool> caller_gone;
};

struct caller {
    std::string name;
    std::deque<queued_event *> waiting;
    // The call being computed, while in_service.
    queued_event *serving = nullptr;
    // What the caller holds, waiting and being computed.
    uint64_t held = 0;
    bool in_service = false;
    // Where the caller's last queued call ends.
    uint64_t last_finish = 0;
    // A refusal was logged since the caller last got a call in.
    bool refused = false;
};

std::mutex worker_lock;
std::condition_variable work_ready;
GThread *worker;
GThread *small_worker;
bool stopping;
// Set once the daemon has left the bus: nobody is left to answer, so what
// is still queued is released instead of computed, and what is being
// computed is abandoned at its next check.
std::atomic<bool> off_bus;
// The event this worker thread is delivering.
thread_local queued_event *delivering;
// When each worker (main, small) began the event it delivers, 0 while it
// waits: what the watchdog sees of a worker that never comes back.
std::atomic<gint64> busy_since[2];
// Events that answer no call: delivered in order by the main worker, ahead
// of calls; nobody on the bus can add to them.
std::deque<queued_event *> plain;
std::unordered_map<std::string, std::unique_ptr<caller>> callers;
uint64_t total_held;
// The largest start tag taken so far.
uint64_t virtual_time;

// An event that will never be delivered: its payload, and the call it was
// to answer, are released once.
void release(queued_event *item)
{
    g_free(item->event.data);
    if (item->call)
        g_object_unref(item->call);
    delete item;
}

bool anything_waiting()
{
    if (!plain.empty())
        return true;
    for (const auto &entry : callers)
        if (!entry.second->waiting.empty())
            return true;
    return false;
}

// The next event a worker may deliver, taken off its queue; null when none
// waits that it may take. The small worker takes only small calls.
queued_event *take_next(bool small_only)
{
    if (!small_only && !plain.empty()) {
        queued_event *item = plain.front();
        plain.pop_front();
        return item;
    }
    caller *best = nullptr;
    for (const auto &entry : callers) {
        caller *c = entry.second.get();
        if (c->waiting.empty() || c->in_service)
            continue;
        const queued_event *head = c->waiting.front();
        if (small_only && head->cost > first_call_allowance)
            continue;
        const queued_event *best_head = best ? best->waiting.front() : nullptr;
        if (!best_head || head->start < best_head->start ||
            (head->start == best_head->start && head->finish < best_head->finish))
            best = c;
    }
    if (!best)
        return nullptr;
    queued_event *item = best->waiting.front();
    best->waiting.pop_front();
    best->in_service = true;
    best->serving = item;
    virtual_time = std::max(virtual_time, item->start);
    return item;
}

void forget_if_idle(caller *c)
{
    if (c->waiting.empty() && !c->in_service && c->held == 0)
        callers.erase(c->name);
}

// Gives back what a delivered or released call held.
void settle(queued_event *item)
{
    caller *c = item->from;
    if (!c)
        return;
    c->held -= item->cost;
    total_held -= item->cost;
}

gpointer worker_main(gpointer data)
{
    const bool small_only = data != nullptr;
    std::unique_lock<std::mutex> guard(worker_lock);
    for (;;) {
        if (off_bus)
            break;
        queued_event *item = take_next(small_only);
        if (!item) {
            // The main worker stops once all is delivered; what the small
            // one leaves, the main one takes.
            if (stopping && (small_only || !anything_waiting()))
                break;
            work_ready.wait(guard);
            continue;
        }
        guard.unlock();
        delivering = item;
        busy_since[small_only] = g_get_monotonic_time();
        item->module->event_func(&item->event);
        busy_since[small_only] = 0;
        delivering = nullptr;
        g_free(item->event.data);
        guard.lock();
        if (caller *c = item->from) {
            settle(item);
            c->in_service = false;
            c->serving = nullptr;
            forget_if_idle(c);
            // The caller's next call may now go, on either worker.
            work_ready.notify_all();
        }
        delete item;
    }
    return nullptr;
}

// Releases every waiting call of one caller (all callers when c is null).
void release_waiting(caller *c)
{
    while (!c->waiting.empty()) {
        queued_event *item = c->waiting.front();
        c->waiting.pop_front();
        settle(item);
        release(item);
    }
}

// Whether a call of this cost may wait; logs the first refusal of a run.
bool admit(caller *c, uint64_t cost, GDBusMethodInvocation *call)
{
    const bool own_room = c->held + cost <= caller_share;
    const bool first_small = c->held == 0 && cost <= first_call_allowance;
    const bool total_room = total_held + cost <= total_share || first_small;
    if (own_room && total_room) {
        c->refused = false;
        return true;
    }
    if (!c->refused) {
        _W("Refuse calls of %s: %" G_GUINT64_FORMAT
           " bytes of its calls wait and %" G_GUINT64_FORMAT
           " of all callers' (at most %" G_GUINT64_FORMAT " and %" G_GUINT64_FORMAT ")",
           c->name.c_str(), c->held, total_held, caller_share, total_share);
        c->refused = true;
    }
    if (c->held == 0 && !own_room)
        g_dbus_method_invocation_return_error(call, G_DBUS_ERROR, G_DBUS_ERROR_LIMITS_EXCEEDED,
                                              "Call too large to queue: %" G_GUINT64_FORMAT
                                              " KiB, at most %" G_GUINT64_FORMAT " KiB per caller",
                                              cost / 1024, caller_share / 1024);
    else if (!own_room)
        g_dbus_method_invocation_return_error(
            call, G_DBUS_ERROR, G_DBUS_ERROR_LIMITS_EXCEEDED,
            "Too many calls waiting from this caller: %" G_GUINT64_FORMAT
            " KiB queued, at most %" G_GUINT64_FORMAT " KiB per caller; try again once "
            "some are answered",
            c->held / 1024, caller_share / 1024);
    else
        g_dbus_method_invocation_return_error(call, G_DBUS_ERROR, G_DBUS_ERROR_LIMITS_EXCEEDED,
                                              "The daemon's queue is full: %" G_GUINT64_FORMAT
                                              " KiB of calls waiting, at most %" G_GUINT64_FORMAT
                                              " KiB from all callers; "
                                              "try again later",
                                              total_held / 1024, total_share / 1024);
    return false;
}

} // namespace

namespace kovald_common
{

void event_queue_start()
{
    std::lock_guard<std::mutex> guard(worker_lock);
    if (worker)
        return;
    off_bus = false;
    stopping = false;
    worker = g_thread_new("kovald-events", worker_main, nullptr);
    static int small_marker;
    small_worker = g_thread_new("kovald-small", worker_main, &small_marker);
}

void event_queue_stop()
{
    GThread *thread, *small;
    {
        std::lock_guard<std::mutex> guard(worker_lock);
        thread = worker;
        small = small_worker;
        worker = small_worker = nullptr;
        if (!thread)
            return;
        stopping = true;
    }
    work_ready.notify_all();
    g_thread_join(small);
    g_thread_join(thread);
    // Only left when the daemon left the bus while they waited.
    std::lock_guard<std::mutex> guard(worker_lock);
    while (!plain.empty()) {
        release(plain.front());
        plain.pop_front();
    }
    for (auto &entry : callers)
        release_waiting(entry.second.get());
    callers.clear();
    total_held = 0;
}

void event_queue_leave_bus()
{
    {
        std::lock_guard<std::mutex> guard(worker_lock);
        off_bus = true;
        // The one being computed may finish; the rest go now.
        while (!plain.empty()) {
            release(plain.front());
            plain.pop_front();
        }
        for (auto it = callers.begin(); it != callers.end();) {
            caller *c = it->second.get();
            release_waiting(c);
            if (!c->in_service)
                it = callers.erase(it);
            else
                ++it;
        }
    }
    work_ready.notify_all();
}

gint64 event_queue_busy_since()
{
    gint64 oldest = 0;
    for (const auto &since : busy_since) {
        const gint64 t = since.load();
        if (t && (!oldest || t < oldest))
            oldest = t;
    }
    return oldest;
}

void event_queue_caller_left(const char *name)
{
    std::lock_guard<std::mutex> guard(worker_lock);
    auto it = callers.find(name);
    if (it == callers.end())
        return;
    caller *c = it->second.get();
    const size_t dropped = c->waiting.size();
    release_waiting(c);
    if (c->serving)
        c->serving->caller_gone = true;
    if (dropped)
        _D("%s left the bus: %zu of its calls released unanswered", name, dropped);
    forget_if_idle(c);
}

} // namespace kovald_common

extern "C" KC_EXPORT int event_send(const char *module_name, uint32_t type, void *data)
{
    if (!module_name)
        return -EINVAL;
    module_desc *module = kovald_common::find_event_module(module_name);
    if (!module)
        return -ENOENT;

    GDBusMethodInvocation *call = kovald_common::dbus_current_call();
    std::unique_lock<std::mutex> guard(worker_lock);
    if (!worker || off_bus || stopping)
        return -ESHUTDOWN;
    auto *item = new queued_event{};
    item->module = module;
    item->event.type = type;
    item->event.data = data;
    item->call = call;
    if (!call) {
        plain.push_back(item);
        guard.unlock();
        work_ready.notify_all();
        return 0;
    }

    const char *sender = g_dbus_method_invocation_get_sender(call);
    std::unique_ptr<caller> &slot = callers[sender ? sender : ""];
    if (!slot) {
        slot = std::make_unique<caller>();
        slot->name = sender ? sender : "";
    }
    caller *c = slot.get();
    GVariant *parameters = g_dbus_method_invocation_get_parameters(call);
    item->cost = call_overhead + (parameters ? g_variant_get_size(parameters) : 0);
    if (!admit(c, item->cost, call)) {
        // Answered already: the payload goes, as for a call released unanswered.
        g_free(item->event.data);
        delete item;
        forget_if_idle(c);
        return 1;
    }
    item->from = c;
    item->start = c->held == 0 ? virtual_time : std::max(virtual_time, c->last_finish);
    item->finish = item->start + item->cost;
    c->last_finish = item->finish;
    c->held += item->cost;
    total_held += item->cost;
    c->waiting.push_back(item);
    guard.unlock();
    work_ready.notify_all();
    return 0;
}

extern "C" KC_EXPORT int event_abandoned(void)
{
    const queued_event *item = delivering;
    if (!item || !item->call)
        return 0;
    return off_bus.load(std::memory_order_relaxed) ||
           item->caller_gone.load(std::memory_order_relaxed);
}
