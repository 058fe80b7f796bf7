#include "test-env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sched.h>
#include <unistd.h>

namespace kovald_test
{

bool can_use_namespaces()
{
    return geteuid() == 0;
}

int machine_scale()
{
    if (const char *s = getenv("KOVALD_MACHINE_SCALE"); s && atoi(s) > 0)
        return atoi(s);
    // The cores this process may run on, not the machine's: a run under
    // taskset is as slow as the machine it stands for.
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    const int cores = CPU_COUNT(&set);
    return cores >= 8 ? 1 : 8 / (cores > 0 ? cores : 1);
}

int time_scale()
{
    const char *s = getenv("KOVALD_TIME_SCALE");
    const int v = s ? atoi(s) : 1;
    return (v > 0 ? v : 1) * (getenv("KOVALD_VALGRIND") ? 30 : 1) * machine_scale();
}

std::string env_path(const char *name)
{
    const char *v = getenv(name);
    if (!v || !*v) {
        ADD_FAILURE() << name << " is not set: run the test through meson";
        return "";
    }
    return v;
}

} // namespace kovald_test
