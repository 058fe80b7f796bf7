// One check that the per-process methods give a process the figures of
// its own /proc files, for every caller that reaches them (the plug-in in
// a host, the daemon on a bus).
#ifndef PROC_USAGE_TEST_OWN_FIGURES_H
#define PROC_USAGE_TEST_OWN_FIGURES_H

#include "test-support.h"

#include <array>
#include <cstdint>
#include <gtest/gtest.h>
#include <vector>

// memory(ids) and cpu(ids) call ProcMemoryUsage and ProcCpuUsage and give
// their rows.
template <typename Memory, typename Cpu> void expect_own_proc_figures(Memory memory, Cpu cpu)
{
    // Busy for a moment, then asleep: its CPU times are non-zero and still.
    Child busy = Child::exec({"sh", "-c",
                              "i=0; while [ $i -lt 30000 ]; do i=$((i+1)); done; "
                              "exec sleep 600"});
    ASSERT_TRUE(wait_sleeping(busy.pid(), "sleep"));
    kernel_stat st;
    ASSERT_TRUE(read_kernel_stat(busy.pid(), &st));
    std::vector<mem_row> got, want;
    EXPECT_TRUE(with_settled_memory(
        {busy.pid()}, [&] { got = memory({busy.pid()}); }, &want,
        [&](const std::vector<mem_row> &w) { return got == w; }));
    EXPECT_GT(want[0][1], 0);
    EXPECT_EQ(got, want);
    // Clock ticks exactly as the kernel counts them, not divided by the rate.
    EXPECT_EQ(cpu({busy.pid()}),
              (std::vector<std::array<int32_t, 2>>{{int32_t(st.utime), int32_t(st.stime)}}));
}

#endif
