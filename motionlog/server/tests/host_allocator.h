// The host's allocator, counted: every global operator new and delete of the
// test process goes through it, so a test can see what a new-expression asked
// for, what the storage held when it came back, and whether everything did.
#pragma once

#include <array>
#include <cstddef>

namespace motionlog_test
{

// Allocations not yet released.
long live();

// Watches the next allocation, and only that one.
void watch_next();
// Its size; 0 while none came.
std::size_t watched_size();
// Whether it was released, and its first bytes at that moment. New storage
// is filled with fill_byte, so a byte still equal to it was never written.
constexpr unsigned char fill_byte = 0xa5;
bool watched_released();
const std::array<unsigned char, 32> &watched_bytes_at_release();

} // namespace motionlog_test
