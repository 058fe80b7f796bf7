// The status file as kernels write it: the fields kept, and files that
// lack one of them refused.
#include "process-status.h"

#include <gtest/gtest.h>

namespace
{

using kovaldctl::parse_process_status;

TEST(ProcessStatus, FieldsOfTheKernelsFile)
{
    // The values after parsed count only where it is true; for refused texts they are fillers that
    // nothing compares. 4294967295 is the largest id 32 bits can hold and has to parse, while
    // 4294967296, one more, has to be refused rather than wrap round to 0.
    const struct {
        const char *what, *text;
        bool parsed;
        const char *command;
        char state;
        uint32_t uid;
        int64_t swap; // -1: none
    } cases[] = {
        {"a user process",
         "Name:\tdemo-app\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t42\nUid:\t1000\t1000\t1000\t"
         "1000\nGid:\t1000\t1000\t1000\t1000\nVmRSS:\t  1200 kB\nVmSwap:\t     16 kB\n",
         true, "demo-app", 'S', 1000, 16},
        {"a kernel thread, no VmSwap", "Name:\tkworker/0:1\nState:\tI (idle)\nUid:\t0\t0\t0\t0\n",
         true, "kworker/0:1", 'I', 0, -1},
        {"a name with blanks, kept whole",
         "Name:\ta b\\nc\nState:\tR (running)\nUid:\t4294967295\n", true, "a b\\nc", 'R',
         4294967295u, -1},
        {"no Uid", "Name:\tx\nState:\tS (sleeping)\n", false, "", 0, 0, 0},
        {"a Uid beyond 32 bits", "Name:\tx\nState:\tS (sleeping)\nUid:\t4294967296\n", false, "", 0,
         0, 0},
        {"empty", "", false, "", 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const auto s = parse_process_status(c.text);
        ASSERT_EQ(s.has_value(), c.parsed);
        // A refused text leaves no value to dereference below, and the assertion above has already
        // established that refusal was expected.
        if (!s)
            continue;
        EXPECT_EQ(s->command, c.command);
        EXPECT_EQ(s->state, c.state);
        EXPECT_EQ(s->uid, c.uid);
        // Swap is optional even in a file that parses: an expected -1 asks for no value, while 16,
        // or even 0, would ask for one.
        EXPECT_EQ(s->swap_kib.has_value(), c.swap >= 0);
        if (s->swap_kib) {
            EXPECT_EQ(int64_t(*s->swap_kib), c.swap);
        }
    }
}

TEST(ProcessStatus, UserNames)
{
    EXPECT_EQ(kovaldctl::user_name(0), "root");
    // An id without an entry in the user database is shown as the number.
    EXPECT_EQ(kovaldctl::user_name(4000000000u), "4000000000");
}

} // namespace
