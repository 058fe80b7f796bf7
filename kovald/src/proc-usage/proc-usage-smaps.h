// Memory map totals of one process, summed from the kernel's memory map
// report. Kept free of GLib types, so that the fuzz target can build it with
// the call log alone.
#ifndef PROC_USAGE_SMAPS_H
#define PROC_USAGE_SMAPS_H

#include <cstddef>
#include <cstdint>

struct smaps_totals {
    int32_t anon_huge_pages;
    int32_t anonymous;
    int32_t kernel_page_size;
    int32_t locked;
    int32_t mmu_page_size;
    int32_t ps_lines;
    int32_t private_clean;
    int32_t private_dirty;
    int32_t pss;
    int32_t referenced;
    int32_t rss;
    int32_t shared_clean;
    int32_t shared_dirty;
    // No line of the kernel's report feeds these two; they stay 0.
    int32_t spare_i;
    int32_t spare_w;
};

// What one read of a pid's totals gave, for the later copies of that pid in
// the same request: they take it from here, and log what the read logged,
// instead of reading the file again. known false: read, then fill it in.
// The report the totals were read from, in the order they are tried.
enum class smaps_source : uint8_t { totmaps, smaps_rollup, smaps };

struct smaps_memo {
    bool known;
    smaps_source source;
    int ret;
    struct smaps_totals totals;
};

// Fills *totals for pid from /proc/PID/totmaps, or when the kernel has no
// totmaps from its pre-summed /proc/PID/smaps_rollup, or else from the
// per-mapping /proc/PID/smaps. 0, or a negative errno value (totals
// untouched).
// abandoned, when given, is asked between the blocks of a long report: once
// it says so the read stops with -ECANCELED, logging nothing.
int proc_usage_smaps_get_total(int32_t pid, struct smaps_totals *totals,
                               struct smaps_memo *memo = nullptr, bool (*abandoned)() = nullptr);

// The longest piece handed to the line summing: a longer line arrives in
// pieces of this many characters, each summed as a line of its own, as a
// line read into a 1024-byte buffer would.
#define SMAPS_PIECE_MAX 1023u

// Adds one line (len characters, its line end included when it has one, no
// NUL needed), or one piece of a longer line, to the matching counter.
void proc_usage_smaps_add_line(const char *line, size_t len, struct smaps_totals *totals);

// Reads fd to its end, adding each line or piece to totals; 0, or
// -ECANCELED when abandoned (if given) said so between two blocks.
int proc_usage_smaps_sum(int fd, struct smaps_totals *totals, bool (*abandoned)() = nullptr);

#endif
