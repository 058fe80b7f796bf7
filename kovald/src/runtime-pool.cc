// The daemon's plug-ins carry their own copy of the C++ runtime, and with
// it, where they use exceptions, their own emergency exception pool. The
// shared runtime hands its pool back when the process ends (for leak
// checkers); a plug-in's copy must do so when the plug-in is closed, or
// each close loses the pool. Weak: an object that never pulled the pool
// in does not get it for this, and hidden: only the object's own copy
// is ever called, never another object's runtime.
namespace __gnu_cxx
{
__attribute__((weak, visibility("hidden"))) void __freeres() noexcept;
}

namespace
{

__attribute__((destructor)) void free_runtime_pool()
{
    if (&__gnu_cxx::__freeres != nullptr)
        __gnu_cxx::__freeres();
}

} // namespace
