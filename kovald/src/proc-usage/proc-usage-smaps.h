// Memory map totals of one process, summed from the kernel's per-mapping
// report. Kept free of GLib so that the fuzz target can build it alone.
#ifndef PROC_USAGE_SMAPS_H
#define PROC_USAGE_SMAPS_H

#include <cstdint>
#include <cstdio>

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

// Fills *totals for pid from /proc/PID/totmaps, or /proc/PID/smaps when the
// kernel has no totmaps. 0, or a negative errno value (totals untouched).
int proc_usage_smaps_get_total(int32_t pid, struct smaps_totals *totals);

// Adds one line, or one piece of a line longer than the read buffer, to the
// matching counter.
void proc_usage_smaps_add_line(const char *line, struct smaps_totals *totals);

// Reads fp to its end through buf (size bytes, at least 2), one line or
// piece at a time, adding each to totals.
void proc_usage_smaps_sum(FILE *fp, char *buf, int size, struct smaps_totals *totals);

#endif
