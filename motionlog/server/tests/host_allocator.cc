#include "host_allocator.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace
{
std::atomic<long> live_count{0};
std::atomic<bool> watching{false};
std::atomic<std::size_t> watched{0};

void *allocate(std::size_t size)
{
    void *p = std::malloc(size ? size : 1);
    if (!p)
        throw std::bad_alloc();
    ++live_count;
    if (watching.exchange(false))
        watched = size;
    return p;
}

void release(void *p) noexcept
{
    if (!p)
        return;
    --live_count;
    std::free(p);
}
} // namespace

namespace host_allocator
{
long live()
{
    return live_count;
}
void watch_next()
{
    watched = 0;
    watching = true;
}
std::size_t watched_size()
{
    return watched;
}
} // namespace host_allocator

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
