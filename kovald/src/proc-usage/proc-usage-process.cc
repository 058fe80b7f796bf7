#include "proc-usage-call-log.h"
#include "proc-usage-smaps.h"
#include "proc-usage.h"

#include <algorithm>
#include <base/unique-handle.h>
#include <cerrno>
#include <kovald-log.h>
#include <utility>

namespace
{

// The ids of an "(ai)" request, or false for anything else.
bool request_ids(GVariant *parameters, GVariant **array, const gint32 **ids, gsize *count)
{
    if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ai)")))
        return false;
    *array = g_variant_get_child_value(parameters, 0);
    *ids = static_cast<const gint32 *>(g_variant_get_fixed_array(*array, count, sizeof(gint32)));
    return true;
}

template <typename T> using g_array_ptr = base::unique_handle<T[], g_free>;

// Finds the first copy of each positive id in a request, so that a pid
// named many times is read once. The (pid, row) pairs are sorted, which
// costs O(n log n) for every list of ids: no choice of ids can make a call
// slower, where a hash table keyed on the pid lets a caller who knows the
// function pick ids that all land in one cluster. Each pair then becomes
// (row, row of the first copy) and is put back at its row, in place.
// Without memory for the pairs every row counts as a first copy, which
// costs time but gives the same reply.
class first_copies
{
  public:
    first_copies(const gint32 *ids, gsize count)
    {
        pairs_.reset(g_try_new(uint64_t, count));
        if (!pairs_)
            return;
        uint64_t *const pairs = pairs_.get();
        for (gsize row = 0; row < count; row++)
            pairs[row] = uint64_t(uint32_t(ids[row])) << 32 | row;
        // Equal pids come together, their rows rising.
        std::sort(pairs, pairs + count);
        for (gsize i = 0; i < count;) {
            const uint32_t pid = uint32_t(pairs[i] >> 32);
            const uint32_t first = uint32_t(pairs[i]);
            for (; i < count && uint32_t(pairs[i] >> 32) == pid; i++) {
                const uint32_t row = uint32_t(pairs[i]);
                pairs[i] = uint64_t(row) << 32 | (int32_t(pid) > 0 ? first : row);
            }
        }
        // The rows are a permutation: each swap puts one pair at its row.
        for (gsize i = 0; i < count; i++)
            while (gsize(pairs[i] >> 32) != i)
                std::swap(pairs[i], pairs[pairs[i] >> 32]);
    }

    // The row of the first copy of ids[row]: row itself for a first copy.
    gsize first_of(gsize row) const { return pairs_ ? gsize(uint32_t(pairs_[row])) : row; }

  private:
    g_array_ptr<uint64_t> pairs_;
};

// Replies are arrays of fixed-size tuples of int32: their serialised form
// is the rows back to back in the host's byte order, and the one-element
// tuple around the array adds nothing. So the rows are handed to GVariant
// in one piece, without a heap object per element.
template <typename Row> GVariant *packed_reply(const char *type, g_array_ptr<Row> rows, gsize count)
{
    GBytes *bytes = g_bytes_new_take(rows.release(), count * sizeof(Row));
    GVariant *reply = g_variant_new_from_bytes(G_VARIANT_TYPE(type), bytes, TRUE);
    g_bytes_unref(bytes);
    return reply;
}

struct memory_row {
    gint32 v[7];
};
static_assert(sizeof(memory_row) == 28);

struct cpu_row {
    gint32 utime, stime;
};
static_assert(sizeof(cpu_row) == 8);

// Reads the stat into the memo unless an earlier copy of the pid did.
const proc_usage_stat_memo &stat_once(int32_t pid, proc_usage_stat_memo *memo)
{
    if (!memo->known) {
        memo->ret = procfs_get_pid_stat(pid, &memo->stat);
        memo->known = true;
    }
    return *memo;
}

// What reading a first copy gave, for the later copies of its pid.
struct memory_outcome {
    int stat_ret;
    int smaps_ret;
    smaps_source source;
    // What reading it took (microseconds), as the cost of its group.
    gint64 spent_us;
};

// The totals a row was given, as a memo for a later id that shares them.
smaps_memo totals_of(const memory_row &seen, const memory_outcome &how)
{
    smaps_memo memo = {true, how.source, how.smaps_ret, {}};
    memo.totals.rss = seen.v[1];
    memo.totals.pss = seen.v[2];
    memo.totals.shared_clean = seen.v[3];
    memo.totals.shared_dirty = seen.v[4];
    memo.totals.private_clean = seen.v[5];
    memo.totals.private_dirty = seen.v[6];
    return memo;
}

bool abandoned()
{
    return event_abandoned() != 0;
}

} // namespace

gsize proc_usage_request_ids(GVariant *parameters)
{
    if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ai)")))
        return 0;
    g_autoptr(GVariant) array = g_variant_get_child_value(parameters, 0);
    return g_variant_n_children(array);
}

int proc_usage_process_get_virtual_memory_size(int32_t pid, uint32_t *vsz,
                                               proc_usage_stat_memo *memo)
{
    if (pid <= 0 || !vsz) {
        CALL_LOG(call_line::invalid_id, _E, "Invalid parameter");
        return -EINVAL;
    }
    proc_usage_stat_memo read = {};
    const proc_usage_stat_memo &st = stat_once(pid, memo ? memo : &read);
    if (st.ret < 0) {
        CALL_LOG(call_line::stat_failed, _E, "Failed to get the stat of pid %d (%d)", pid, st.ret);
        return st.ret;
    }
    *vsz = static_cast<uint32_t>(st.stat.vsize >> 10);
    return 0;
}

int proc_usage_process_get_cpu_usage(int32_t pid, int32_t *utime, int32_t *stime,
                                     proc_usage_stat_memo *memo)
{
    if (pid <= 0 || !utime || !stime) {
        CALL_LOG(call_line::invalid_id, _E, "Invalid parameter");
        return -EINVAL;
    }
    proc_usage_stat_memo read = {};
    const proc_usage_stat_memo &st = stat_once(pid, memo ? memo : &read);
    if (st.ret < 0) {
        CALL_LOG(call_line::stat_failed, _E, "Failed to get the stat of pid %d (%d)", pid, st.ret);
        return st.ret;
    }
    *utime = st.stat.utime;
    *stime = st.stat.stime;
    return 0;
}

GVariant *proc_usage_process_get_memory_usages(GVariant *parameters)
{
    g_autoptr(GVariant) array = nullptr;
    const gint32 *ids = nullptr;
    gsize count = 0;
    if (!request_ids(parameters, &array, &ids, &count)) {
        _E("Invalid parameter");
        return nullptr;
    }

    g_array_ptr<memory_row> rows(g_try_new(memory_row, count));
    g_array_ptr<memory_outcome> outcomes(g_try_new(memory_outcome, count));
    g_array_ptr<int32_t> groups(g_try_new(int32_t, count));
    g_array_ptr<int32_t> read_rows(g_try_new(int32_t, count));
    if (count && (!rows || !outcomes || !groups || !read_rows))
        return nullptr;
    first_copies firsts(ids, count);
    // The threads of a process share its memory map, and /proc/TID gives
    // the process's figures: ids are grouped by their process, each
    // distinct id at the cost of its status report, so that a group is
    // read once however many of its ids a request names.
    for (gsize i = 0; i < count; i++) {
        if (event_abandoned())
            return nullptr;
        const gsize first = firsts.first_of(i);
        const int32_t group = first == i ? proc_usage_thread_group(ids[i]) : groups[first];
        groups[i] = group > 0 ? group : ids[i];
    }
    first_copies group_firsts(groups.get(), count);
    // From here on, at the row of a group's first id: the row that was
    // read in full for the group, the first one unless its read failed.
    for (gsize i = 0; i < count; i++)
        read_rows[i] = int32_t(i);

    for (gsize i = 0; i < count; i++) {
        if (event_abandoned())
            return nullptr;
        const int32_t pid = ids[i];
        const gsize first = firsts.first_of(i);
        memory_row &row = rows[i];
        proc_usage_stat_memo stat_memo = {};
        smaps_memo totals_memo = {};
        const gsize group = group_firsts.first_of(i);
        const gsize read_for_group = gsize(read_rows[group]);
        const memory_outcome *seen = nullptr;
        if (first != i)
            // A later copy: the first copy's figures and log, without /proc.
            seen = &outcomes[first];
        else if (group != i && outcomes[read_for_group].stat_ret >= 0 &&
                 outcomes[read_for_group].smaps_ret >= 0)
            // Another id of a process already read.
            seen = &outcomes[read_for_group];
        if (seen) {
            const memory_row &seen_row = rows[seen - outcomes.get()];
            stat_memo = {true, seen->stat_ret, {}};
            stat_memo.stat.vsize = uint64_t(uint32_t(seen_row.v[0])) << 10;
            totals_memo = totals_of(seen_row, *seen);
        }
        const gint64 begun = g_get_monotonic_time();
        int32_t vsz = -1;
        uint32_t kib = 0;
        if (proc_usage_process_get_virtual_memory_size(pid, &kib, &stat_memo) < 0)
            CALL_LOG(call_line::vsz_unknown, _E, "Write the VSZ of pid %d to %d", pid, -1);
        else
            vsz = static_cast<int32_t>(kib);

        struct smaps_totals totals = {};
        const int totals_ret = proc_usage_smaps_get_total(pid, &totals, &totals_memo, abandoned);
        if (totals_ret == -ECANCELED)
            return nullptr;
        if (totals_ret < 0) {
            CALL_LOG(call_line::usage_unknown, _E,
                     "Write the memory usage (except VSZ) of pid %d to %d", pid, -1);
            totals.rss = totals.pss = totals.shared_clean = totals.shared_dirty =
                totals.private_clean = totals.private_dirty = -1;
        }

        row = {{vsz, totals.rss, totals.pss, totals.shared_clean, totals.shared_dirty,
                totals.private_clean, totals.private_dirty}};
        // A later copy or another id of the group costs what the group's
        // read did, for the next call that names it.
        const gint64 spent = seen ? seen->spent_us : g_get_monotonic_time() - begun;
        outcomes[i] = {stat_memo.ret, totals_memo.ret, totals_memo.source, spent};
        proc_usage_cost_note(pid, groups[i], spent);
        const memory_outcome &group_read = outcomes[read_for_group];
        if (!seen && (group_read.stat_ret < 0 || group_read.smaps_ret < 0))
            read_rows[group] = int32_t(i);
    }
    outcomes.reset();
    return packed_reply("(a(iiiiiii))", std::move(rows), count);
}

GVariant *proc_usage_process_get_cpu_usages(GVariant *parameters)
{
    g_autoptr(GVariant) array = nullptr;
    const gint32 *ids = nullptr;
    gsize count = 0;
    if (!request_ids(parameters, &array, &ids, &count)) {
        _E("Invalid parameter");
        return nullptr;
    }

    g_array_ptr<cpu_row> rows(g_try_new(cpu_row, count));
    g_array_ptr<int> stat_rets(g_try_new(int, count));
    if (count && (!rows || !stat_rets))
        return nullptr;
    first_copies firsts(ids, count);

    for (gsize i = 0; i < count; i++) {
        if (event_abandoned())
            return nullptr;
        const int32_t pid = ids[i];
        const gsize first = firsts.first_of(i);
        proc_usage_stat_memo memo = {};
        if (first != i) {
            memo = {true, stat_rets[first], {}};
            memo.stat.utime = rows[first].utime;
            memo.stat.stime = rows[first].stime;
        }
        int32_t utime = -1;
        int32_t stime = -1;
        if (proc_usage_process_get_cpu_usage(pid, &utime, &stime, &memo) < 0) {
            CALL_LOG(call_line::cpu_unknown, _E, "Write the CPU time of pid %d to %d", pid, -1);
            utime = stime = -1;
        }
        rows[i] = {utime, stime};
        stat_rets[i] = memo.ret;
    }
    stat_rets.reset();
    return packed_reply("(a(ii))", std::move(rows), count);
}
