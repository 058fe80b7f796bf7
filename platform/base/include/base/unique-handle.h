// An owned handle of a C library, given back to that library's own free
// function when its owner goes, unless released. A null handle is never
// passed to that function.
#ifndef BASE_UNIQUE_HANDLE_H
#define BASE_UNIQUE_HANDLE_H

#include <memory>

namespace base
{

// Stateless, so that an owner is no larger than the pointer it holds.
template <auto Free> struct free_with {
    template <typename T> void operator()(T *handle) const noexcept { Free(handle); }
};

// unique_handle<T[], Free> owns an array, as std::unique_ptr<T[]> does.
template <typename T, auto Free> using unique_handle = std::unique_ptr<T, free_with<Free>>;

} // namespace base

#endif
