// The host's allocator, counted: every global operator new and delete of the
// test process goes through it, so a test can see what a new-expression asked
// for and whether everything came back.
#pragma once

#include <cstddef>

namespace host_allocator
{

// Allocations not yet released.
long live();
// Records the size of the next allocation, and only that one.
void watch_next();
// Size of the allocation recorded after watch_next(), 0 if none came yet.
std::size_t watched_size();

} // namespace host_allocator
