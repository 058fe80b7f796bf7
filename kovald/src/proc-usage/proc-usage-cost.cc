// What a call is expected to cost, for the event queue's choice of worker.
// Processes whose figures were slow to read are remembered by each id that
// named them, with their thread group and what the read took; any other id
// is expected to cost one ordinary read. So a few ids of a process known to
// be slow are an expensive call, and a few ids of anything else a cheap one.
#include "proc-usage.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

namespace
{

// A read of a thread group that took at least this long is remembered.
constexpr gint64 slow_read_us = 1000;
// An id not remembered: its status report and the read of an ordinary
// process's figures on a slow device.
constexpr uint64_t unknown_id_us = 500;
// An id of a remembered group: its status report; the group's read is
// counted once per call, however many of its ids the call names.
constexpr uint64_t known_id_us = 50;
// What one stat read costs, each id of a CPU call.
constexpr uint64_t stat_read_us = 50;
// The most ids remembered: a new slow one then takes the place of the
// cheapest, if it is slower.
constexpr size_t most_remembered = 1024;

struct slow_read {
    int32_t group;
    uint32_t cost_us;
};

std::mutex remembered_lock;
std::unordered_map<int32_t, slow_read> remembered;
// Whether anything is remembered, read without the lock: a cheap read of
// an id forgets nothing when nothing is remembered.
std::atomic<bool> any_remembered;

} // namespace

void proc_usage_cost_note(int32_t id, int32_t group, gint64 spent_us)
{
    const bool slow = spent_us >= slow_read_us;
    if (!slow && !any_remembered.load(std::memory_order_relaxed))
        return;
    std::lock_guard<std::mutex> guard(remembered_lock);
    if (!slow) {
        remembered.erase(id);
    } else {
        const slow_read read = {group, uint32_t(std::min<gint64>(spent_us, G_MAXUINT32))};
        auto it = remembered.find(id);
        if (it != remembered.end()) {
            it->second = read;
        } else if (remembered.size() < most_remembered) {
            remembered.emplace(id, read);
        } else {
            auto cheapest = std::min_element(
                remembered.begin(), remembered.end(),
                [](const auto &a, const auto &b) { return a.second.cost_us < b.second.cost_us; });
            if (cheapest->second.cost_us < read.cost_us) {
                remembered.erase(cheapest);
                remembered.emplace(id, read);
            }
        }
    }
    any_remembered.store(!remembered.empty(), std::memory_order_relaxed);
}

uint64_t proc_usage_cost_expected(uint32_t type, GVariant *parameters)
{
    if (type == PROC_USAGE_EVENT_GET_MEMORY_LIST || type == PROC_USAGE_EVENT_GET_CPU_LIST)
        // What every caller needs: the applications' processes, few.
        return 0;
    g_autoptr(GVariant) array =
        parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ai)"))
            ? g_variant_get_child_value(parameters, 0)
            : nullptr;
    gsize count = 0;
    const auto *ids =
        array
            ? static_cast<const gint32 *>(g_variant_get_fixed_array(array, &count, sizeof(gint32)))
            : nullptr;
    if (type == PROC_USAGE_EVENT_PROC_CPU_USAGE)
        return uint64_t(count) * stat_read_us;
    // Counted until the call is known to be expensive: the main thread
    // spends no more on a large call than on a cheap one.
    uint64_t expected = 0;
    std::unordered_set<int32_t> groups;
    std::lock_guard<std::mutex> guard(remembered_lock);
    for (gsize i = 0; i < count && expected <= KOVALD_QUEUE_CHEAP_CALL_US; i++) {
        const auto it = remembered.find(ids[i]);
        if (it == remembered.end()) {
            expected += unknown_id_us;
            continue;
        }
        expected += known_id_us;
        if (groups.insert(it->second.group).second)
            expected += it->second.cost_us;
    }
    return expected;
}
