// Event queue: worker threads deliver events, so a slow /proc scan never
// holds up the main loop.
//
// Events that answer a method call are queued per caller (unique bus
// name), within bounds on what waits: each caller's share, its user's
// (uid, as the bus names it) and, for users other than root, the total.
// Root has room of its own, so that no other user's calls can get a root
// caller refused. A call beyond them is answered at once with
// LimitsExceeded, and a caller that leaves the bus takes its queued calls
// with it. Until the bus has named a caller's uid its calls wait unadmitted.
//
// Users take turns by what their calls cost to compute, as time: each user
// has a pass, charged with the time of each call once it is computed; the
// user with the smallest pass goes next, and a user who had nothing queued
// joins at the pass of the last one picked, so a user who has nothing
// queued is next however much others keep queued. Among a user's callers
// start-time fair queuing by the size of their calls decides. One call of a
// caller is delivered at a time, in the caller's order, and one of a user
// other than root.
//
// The main worker delivers every kind of event; a second one delivers only
// calls expected to be cheap to compute, so that a cheap call
// (GetMemoryList, a few ids) never waits for an expensive one, which may
// take seconds. What a call is expected to cost is the module's to say: a
// few ids of a process known to be slow to read are expensive, though their
// arguments are small. Without it, a call counts as cheap once its user's
// calls have been measured cheap. A call is computed for at most its
// deadline; its work then stops, as when its caller has left.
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
// A user's calls may hold twice a caller's share; all users but root
// together the total less root's room, so that root's calls always fit.
constexpr uint64_t user_share = KOVALD_QUEUE_USER_SHARE;
constexpr uint64_t root_room = KOVALD_QUEUE_ROOT_ROOM;
constexpr uint64_t others_share = total_share - root_room;
static_assert(root_room < total_share && user_share >= caller_share);
constexpr uint32_t root_uid = 0;
// The bus could not name the uid: such a caller counts as one more user
// that is not root.
constexpr uint32_t unknown_uid = UINT32_MAX;
// Calls expected to take longer than this are for the main worker only.
constexpr gint64 cheap_call_us = KOVALD_QUEUE_CHEAP_CALL_US;
// A call sent without what it is expected to cost.
constexpr gint64 cost_not_told = -1;
constexpr gint64 call_deadline_us = gint64(KOVALD_CALL_DEADLINE_MS) * 1000;

struct caller;

struct user {
    uint32_t uid;
    // What its callers' admitted calls hold, waiting and being computed.
    uint64_t held = 0;
    // Its calls being computed.
    unsigned serving = 0;
    // Microseconds of work charged to it, in the queue's virtual time.
    uint64_t pass = 0;
    // What its calls have cost to compute lately (microseconds; it rises
    // at once and falls by half with each cheaper call), once measured.
    gint64 cost_us = 0;
    bool measured = false;
};

struct queued_event {
    module_desc *module;
    module_event event;
    // The pending call whose method handler sent the event, which the
    // event answers; null for an event sent from anywhere else.
    GDBusMethodInvocation *call;
    caller *from;
    uint64_t cost;
    // What the module expects computing it to take, or cost_not_told.
    gint64 expected_us;
    // Counted against the bounds; false while the caller's uid is asked.
    bool admitted;
    // When its work must stop, once it is being computed.
    gint64 deadline;
    uint64_t start, finish;
    // Its caller left the bus while it was computed.
    std::atomic<bool> caller_gone;
};

struct caller {
    std::string name;
    // Null until the bus has named its uid.
    user *owner = nullptr;
    std::deque<queued_event *> waiting;
    // The call being computed, while in_service.
    queued_event *serving = nullptr;
    // What the caller's admitted calls hold, waiting and being computed,
    // and what its calls not admitted yet hold.
    uint64_t held = 0;
    uint64_t unadmitted = 0;
    bool in_service = false;
    // Where the caller's last queued call ends.
    uint64_t last_finish = 0;
    // A refusal was logged since the caller last got a call in.
    bool refused = false;
};

std::mutex worker_lock;
std::condition_variable work_ready;
// The queue takes events from event_queue_start to event_queue_stop. Each
// worker is started when first needed: the main one with the first event,
// the small one when a call waits while the main one is computing. An idle
// daemon holds neither thread's stack nor its allocator arena.
bool accepting;
GThread *worker;
GThread *small_worker;
// The main worker is delivering an event.
bool main_busy;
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
std::unordered_map<uint32_t, std::unique_ptr<user>> users;
// What the admitted calls of users other than root hold.
uint64_t others_held;
// The largest start tag taken so far (bytes, among a user's callers).
uint64_t virtual_time;
// The pass of the user picked last (microseconds).
uint64_t virtual_pass;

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

// Whether a worker may take a call of this user now.
bool may_serve(const user *u, const queued_event *head, bool small_only)
{
    if (u->uid != root_uid && u->serving > 0)
        return false;
    if (!small_only)
        return true;
    if (head->expected_us != cost_not_told)
        return head->expected_us <= cheap_call_us;
    return u->measured && u->cost_us <= cheap_call_us;
}

// The next event a worker may deliver, taken off its queue; null when none
// waits that it may take. The small worker takes only cheap calls.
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
        if (c->waiting.empty() || c->in_service || !c->owner)
            continue;
        const queued_event *head = c->waiting.front();
        if (!head->admitted || !may_serve(c->owner, head, small_only))
            continue;
        if (!best) {
            best = c;
            continue;
        }
        const queued_event *best_head = best->waiting.front();
        if (c->owner->pass != best->owner->pass) {
            if (c->owner->pass < best->owner->pass)
                best = c;
        } else if (head->start < best_head->start ||
                   (head->start == best_head->start && head->finish < best_head->finish)) {
            best = c;
        }
    }
    if (!best)
        return nullptr;
    queued_event *item = best->waiting.front();
    best->waiting.pop_front();
    best->in_service = true;
    best->serving = item;
    best->owner->serving++;
    virtual_time = std::max(virtual_time, item->start);
    virtual_pass = std::max(virtual_pass, best->owner->pass);
    return item;
}

// A user is kept while it holds anything, or while its calls are known to
// be expensive, so that leaving the bus and coming back forgets nothing.
void forget_user_if_idle(user *u)
{
    if (u && u->held == 0 && u->serving == 0 && (!u->measured || u->cost_us <= cheap_call_us)) {
        for (const auto &entry : callers)
            if (entry.second->owner == u)
                return;
        users.erase(u->uid);
    }
}

void forget_if_idle(caller *c)
{
    if (c->waiting.empty() && !c->in_service && c->held == 0 && c->unadmitted == 0) {
        user *u = c->owner;
        callers.erase(c->name);
        forget_user_if_idle(u);
    }
}

// Gives back what a delivered or released call held.
void settle(queued_event *item)
{
    caller *c = item->from;
    if (!c)
        return;
    if (!item->admitted) {
        c->unadmitted -= item->cost;
        return;
    }
    c->held -= item->cost;
    c->owner->held -= item->cost;
    if (c->owner->uid != root_uid)
        others_held -= item->cost;
}

// Charges a user with the time one of its calls took.
void charge(user *u, gint64 spent_us)
{
    u->pass += uint64_t(std::max<gint64>(spent_us, 1));
    u->cost_us = !u->measured || spent_us > u->cost_us ? spent_us : (u->cost_us + spent_us) / 2;
    u->measured = true;
}

void start_workers();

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
        if (!small_only) {
            main_busy = true;
            // What waits behind this one may need the other worker.
            if (anything_waiting())
                start_workers();
        }
        guard.unlock();
        const gint64 begun = g_get_monotonic_time();
        item->deadline = begun + call_deadline_us;
        delivering = item;
        busy_since[small_only] = g_get_monotonic_time();
        item->module->event_func(&item->event);
        busy_since[small_only] = 0;
        delivering = nullptr;
        const gint64 spent = g_get_monotonic_time() - begun;
        g_free(item->event.data);
        guard.lock();
        if (!small_only)
            main_busy = false;
        if (caller *c = item->from) {
            settle(item);
            user *u = c->owner;
            u->serving--;
            charge(u, spent);
            c->in_service = false;
            c->serving = nullptr;
            // Forgets its user too, once nothing holds it.
            forget_if_idle(c);
            // The caller's next call may now go, on either worker.
            work_ready.notify_all();
        }
        delete item;
    }
    return nullptr;
}

// Releases every waiting call of one caller.
void release_waiting(caller *c)
{
    while (!c->waiting.empty()) {
        queued_event *item = c->waiting.front();
        c->waiting.pop_front();
        settle(item);
        release(item);
    }
}

// Answers a call refused at admission.
void refuse(caller *c, uint64_t cost, GDBusMethodInvocation *call, bool own_room, bool user_room)
{
    const user *u = c->owner;
    const uint64_t user_bound = u->uid == root_uid ? root_room : user_share;
    if (!c->refused) {
        _W("Refuse calls of %s (uid %u): %" G_GUINT64_FORMAT
           " bytes of its calls wait, %" G_GUINT64_FORMAT " of its user's and %" G_GUINT64_FORMAT
           " of all users' but root's (at most %" G_GUINT64_FORMAT ", %" G_GUINT64_FORMAT
           " and %" G_GUINT64_FORMAT ")",
           c->name.c_str(), u->uid, c->held, u->held, others_held, caller_share, user_bound,
           others_share);
        c->refused = true;
    }
    if (c->held == 0 && cost > caller_share)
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
    else if (!user_room)
        g_dbus_method_invocation_return_error(
            call, G_DBUS_ERROR, G_DBUS_ERROR_LIMITS_EXCEEDED,
            "Too many calls waiting from this user (uid %u): %" G_GUINT64_FORMAT
            " KiB queued, at most %" G_GUINT64_FORMAT " KiB per user; try again once "
            "some are answered",
            u->uid, u->held / 1024, user_bound / 1024);
    else
        g_dbus_method_invocation_return_error(call, G_DBUS_ERROR, G_DBUS_ERROR_LIMITS_EXCEEDED,
                                              "The daemon's queue is full: %" G_GUINT64_FORMAT
                                              " KiB of calls waiting, at most %" G_GUINT64_FORMAT
                                              " KiB from all callers; "
                                              "try again later",
                                              others_held / 1024, others_share / 1024);
}

// Counts a call of a caller whose user is known against the bounds, or
// answers it with the refusal; false when refused.
bool admit(caller *c, queued_event *item)
{
    user *u = c->owner;
    const uint64_t cost = item->cost;
    const bool root = u->uid == root_uid;
    const bool own_room = c->held + cost <= caller_share;
    const bool first_small = c->held == 0 && cost <= first_call_allowance;
    const bool user_room = u->held + cost <= (root ? root_room : user_share) || first_small;
    const bool total_room = root || others_held + cost <= others_share || first_small;
    if (!own_room || !user_room || !total_room) {
        refuse(c, cost, item->call, own_room, user_room);
        return false;
    }
    c->refused = false;
    // A user with nothing queued joins at the pass of the one picked last.
    if (u->held == 0 && u->serving == 0)
        u->pass = std::max(u->pass, virtual_pass);
    item->admitted = true;
    item->start = c->held == 0 ? virtual_time : std::max(virtual_time, c->last_finish);
    item->finish = item->start + cost;
    c->last_finish = item->finish;
    c->held += cost;
    u->held += cost;
    if (!root)
        others_held += cost;
    return true;
}

gpointer small_worker_main(gpointer)
{
    static int small_marker;
    return worker_main(&small_marker);
}

// Starts the workers the queue needs now; under worker_lock.
void start_workers()
{
    if (stopping || off_bus)
        return;
    if (!worker)
        worker = g_thread_new("kovald-events", worker_main, nullptr);
    else if (!small_worker && main_busy)
        small_worker = g_thread_new("kovald-small", small_worker_main, nullptr);
}

user *user_of(uint32_t uid)
{
    std::unique_ptr<user> &slot = users[uid];
    if (!slot) {
        slot = std::make_unique<user>();
        slot->uid = uid;
    }
    return slot.get();
}

} // namespace

namespace kovald_common
{

void event_queue_start()
{
    std::lock_guard<std::mutex> guard(worker_lock);
    if (accepting)
        return;
    off_bus = false;
    stopping = false;
    main_busy = false;
    accepting = true;
}

void event_queue_stop()
{
    GThread *thread, *small;
    {
        std::lock_guard<std::mutex> guard(worker_lock);
        if (!accepting)
            return;
        thread = worker;
        small = small_worker;
        stopping = true;
    }
    work_ready.notify_all();
    // Joined without the lock: what the small one leaves, the main one
    // takes, and neither is started again once the queue is stopping.
    if (small)
        g_thread_join(small);
    if (thread)
        g_thread_join(thread);
    {
        std::lock_guard<std::mutex> guard(worker_lock);
        worker = small_worker = nullptr;
        accepting = false;
    }
    // Only left when the daemon left the bus while they waited, or when the
    // bus never named their callers' uids.
    std::lock_guard<std::mutex> guard(worker_lock);
    while (!plain.empty()) {
        release(plain.front());
        plain.pop_front();
    }
    for (auto &entry : callers)
        release_waiting(entry.second.get());
    callers.clear();
    users.clear();
    others_held = 0;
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

void event_queue_caller_uid(const char *name, uint32_t uid)
{
    {
        std::lock_guard<std::mutex> guard(worker_lock);
        auto it = callers.find(name);
        if (it == callers.end() || it->second->owner)
            return;
        caller *c = it->second.get();
        c->owner = user_of(uid);
        // Its calls, in their order, go through the bounds now.
        std::deque<queued_event *> asked;
        asked.swap(c->waiting);
        for (queued_event *item : asked) {
            c->unadmitted -= item->cost;
            item->admitted = false;
            if (admit(c, item)) {
                c->waiting.push_back(item);
            } else {
                g_free(item->event.data);
                delete item;
            }
        }
        if (!c->waiting.empty() && !stopping && !off_bus)
            start_workers();
        forget_if_idle(c);
    }
    work_ready.notify_all();
}

} // namespace kovald_common

namespace
{

int send_event(const char *module_name, uint32_t type, void *data, gint64 expected_us)
{
    if (!module_name)
        return -EINVAL;
    module_desc *module = kovald_common::find_event_module(module_name);
    if (!module)
        return -ENOENT;

    GDBusMethodInvocation *call = kovald_common::dbus_current_call();
    const char *sender = call ? g_dbus_method_invocation_get_sender(call) : nullptr;
    // Asked before the lock: a uid already known comes back at once, else
    // the bus is asked and the answer comes through event_queue_caller_uid.
    uint32_t uid = unknown_uid;
    const bool uid_known = call && (!sender || kovald_common::senders_caller_uid(sender, &uid));
    std::unique_lock<std::mutex> guard(worker_lock);
    if (!accepting || off_bus || stopping)
        return -ESHUTDOWN;
    auto *item = new queued_event{};
    item->module = module;
    item->event.type = type;
    item->event.data = data;
    item->call = call;
    if (!call) {
        plain.push_back(item);
        start_workers();
        guard.unlock();
        work_ready.notify_all();
        return 0;
    }

    std::unique_ptr<caller> &slot = callers[sender ? sender : ""];
    if (!slot) {
        slot = std::make_unique<caller>();
        slot->name = sender ? sender : "";
    }
    caller *c = slot.get();
    if (!c->owner && uid_known)
        c->owner = user_of(uid);
    GVariant *parameters = g_dbus_method_invocation_get_parameters(call);
    item->cost = call_overhead + (parameters ? g_variant_get_size(parameters) : 0);
    item->from = c;
    item->expected_us = expected_us;
    if (!c->owner) {
        // Waits for its uid; what it may hold meanwhile is the caller's
        // own share.
        if (c->unadmitted + item->cost > caller_share) {
            g_dbus_method_invocation_return_error(
                call, G_DBUS_ERROR, G_DBUS_ERROR_LIMITS_EXCEEDED,
                "Too many calls waiting from this caller: %" G_GUINT64_FORMAT
                " KiB queued, at most %" G_GUINT64_FORMAT " KiB per caller; try again once "
                "some are answered",
                c->unadmitted / 1024, caller_share / 1024);
            g_free(item->event.data);
            delete item;
            return 1;
        }
        c->unadmitted += item->cost;
        c->waiting.push_back(item);
        return 0;
    }
    if (!admit(c, item)) {
        // Answered already: the payload goes, as for a call released unanswered.
        g_free(item->event.data);
        delete item;
        forget_if_idle(c);
        return 1;
    }
    c->waiting.push_back(item);
    start_workers();
    guard.unlock();
    work_ready.notify_all();
    return 0;
}

} // namespace

extern "C" KC_EXPORT int event_send(const char *module_name, uint32_t type, void *data)
{
    return send_event(module_name, type, data, cost_not_told);
}

extern "C" KC_EXPORT int event_send_expected(const char *module_name, uint32_t type, void *data,
                                             uint64_t expected_us)
{
    return send_event(module_name, type, data,
                      gint64(std::min<uint64_t>(expected_us, uint64_t(G_MAXINT64))));
}

extern "C" KC_EXPORT int event_abandoned(void)
{
    const queued_event *item = delivering;
    if (!item || !item->call)
        return 0;
    if (off_bus.load(std::memory_order_relaxed) ||
        item->caller_gone.load(std::memory_order_relaxed))
        return KOVALD_EVENT_UNREAD;
    return g_get_monotonic_time() >= item->deadline ? KOVALD_EVENT_DEADLINE : 0;
}
