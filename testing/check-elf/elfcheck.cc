// check-elf's test library. Built as it should be, and with
// ELFCHECK_FAULT: one function of the header left undefined, and one
// exported that the header does not declare.
#include "elfcheck.h"

extern "C" ELFCHECK_EXPORT int elfcheck_sum(int a, int b)
{
    return a + b;
}

extern "C" ELFCHECK_EXPORT const int elfcheck_limits[2] = {0, 1};

#ifndef ELFCHECK_FAULT
extern "C" ELFCHECK_EXPORT const char *elfcheck_version(void)
{
    return "1";
}
#else
extern "C" ELFCHECK_EXPORT int elfcheck_undeclared(void)
{
    return 0;
}
#endif

namespace elfcheck
{

int twice(unsigned value)
{
    return static_cast<int>(value * 2);
}

Counter::Counter() : count_(0) {}

Counter::~Counter() = default;

int Counter::next(const Counter *other)
{
    return other ? other->count_ : ++count_;
}

} // namespace elfcheck
