#include "test-env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

namespace kovald_test
{

bool can_use_namespaces()
{
    return geteuid() == 0;
}

int time_scale()
{
    const char *s = getenv("KOVALD_TIME_SCALE");
    const int v = s ? atoi(s) : 1;
    return (v > 0 ? v : 1) * (getenv("KOVALD_VALGRIND") ? 30 : 1);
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
