/*
 * Counts allocations on top of malloc and free, and records one of them on request. watch_next()
 * arms a flag, the next allocate() takes it and notes address and size, and release() of that
 * address saves the first bytes before freeing them. Results are therefore read after the watched
 * storage is back.
 */
#include "host_allocator.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace
{
std::atomic<long> live_count{0};
std::atomic<bool> watching{false};
std::atomic<void *> watched{nullptr};
std::size_t watched_bytes = 0;
bool released = false;
std::array<unsigned char, 32> snapshot{};

void *allocate(std::size_t size)
{
    void *p = std::malloc(size ? size : 1);
    if (!p)
        throw std::bad_alloc();
    std::memset(p, motionlog_test::fill_byte, size);
    ++live_count;
    // exchange() tests and clears the flag in one step, so only one allocation takes it even when
    // threads allocate together.
    if (watching.exchange(false)) {
        watched_bytes = size;
        watched = p;
    }
    return p;
}

void release(void *p) noexcept
{
    if (!p)
        return;
    if (watched.load() == p) {
        // Must precede free(). A 16-byte object fills 16 of the 32 bytes; the rest keep the zeros
        // from watch_next().
        std::memcpy(snapshot.data(), p, std::min(watched_bytes, snapshot.size()));
        released = true;
        // malloc may hand the same address out again, and that block's release must not overwrite
        // the snapshot.
        watched = nullptr;
    }
    --live_count;
    std::free(p);
}
} // namespace

namespace motionlog_test
{
long live()
{
    return live_count;
}
void watch_next()
{
    watched = nullptr;
    watched_bytes = 0;
    released = false;
    snapshot.fill(0);
    // Armed last, so that the resets above cannot wipe what a new allocation has just recorded.
    watching = true;
}
std::size_t watched_size()
{
    return watched_bytes;
}
bool watched_released()
{
    return released;
}
const std::array<unsigned char, 32> &watched_bytes_at_release()
{
    return snapshot;
}
} // namespace motionlog_test

void *operator new(std::size_t size)
{
    return allocate(size);
}
void *operator new[](std::size_t size)
{
    return allocate(size);
}
void operator delete(void *p) noexcept
{
    release(p);
}
void operator delete[](void *p) noexcept
{
    release(p);
}
void operator delete(void *p, std::size_t) noexcept
{
    release(p);
}
void operator delete[](void *p, std::size_t) noexcept
{
    release(p);
}
