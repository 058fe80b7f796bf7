// keygrab-probe: grabs five keys through the key router and prints every
// keyboard and key-router event the compositor sends. Always exits with 0;
// its printed lines tell success from failure.
#include "headless-info.h"

#include <base/unique-handle.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace
{

using info_ptr = base::unique_handle<headless_info, std::free>;
using display_ptr = base::unique_handle<wl_display, wl_display_disconnect>;

// The grab list: key code, grab mode, error (sent as 0) for every key.
constexpr uint32_t grab_entries[][3] = {
    {169, 3, 0}, // KEY_PHONE
    {139, 3, 0}, // KEY_MENU
    {158, 3, 0}, // KEY_BACK
    {28, 3, 0},  // KEY_ENTER
    {57, 3, 0},  // KEY_SPACE
};

class grab_list
{
  public:
    grab_list() { wl_array_init(&array_); }
    ~grab_list() { release(); }
    grab_list(const grab_list &) = delete;
    grab_list &operator=(const grab_list &) = delete;

    void append(uint32_t value)
    {
        if (void *slot = wl_array_add(&array_, sizeof(value)))
            std::memcpy(slot, &value, sizeof(value));
    }
    void release()
    {
        wl_array_release(&array_);
        wl_array_init(&array_);
    }
    wl_array *get() { return &array_; }

  private:
    wl_array array_;
};

void print_socket_error(const char *func, int err)
{
    HEADLESS_LOG(func, "Wayland socket error ! (errno=%d)\n", err);
}

// After a fatal connection error libwayland fails every later call with
// the same errno, so no retry can succeed any more.
bool connection_dead(const headless_info *info)
{
    return wl_display_get_error(info->display) != 0;
}

// A roundtrip gets whatever the compositor has sent so far. When that
// leaves the condition unmet, nothing can change it until the compositor
// sends more, so the wait blocks in a dispatch before it tests again
// instead of asking for roundtrip after roundtrip. Both calls fail alike.
template <typename Cond, typename Failed>
bool serve_until(headless_info *info, Cond cond, Failed failed)
{
    for (bool blocking = false; !cond(); blocking = !blocking) {
        const int r =
            blocking ? wl_display_dispatch(info->display) : wl_display_roundtrip(info->display);
        if (r < 0 && failed(errno))
            return false;
    }
    return true;
}

// One start-up wait. Returns false when the connection died while waiting.
template <typename Cond> bool wait_for(headless_info *info, const char *line, Cond cond)
{
    HEADLESS_LOG("main", "%s", line);
    const bool met = serve_until(info, cond, [info](int err) {
        if (!connection_dead(info))
            return false;
        print_socket_error("main", err);
        return true;
    });
    if (!met)
        return false;
    HEADLESS_LOG("main", "...done...\n");
    return true;
}

bool startup_waits(headless_info *info)
{
    return wait_for(info, "Waiting for quarn_keyrouter interface ...\n",
                    [&] { return info->keyrouter != nullptr; }) &&
           wait_for(info, "Waiting wl_seat interface ...\n",
                    [&] { return info->seat != nullptr; }) &&
           wait_for(info, "Waiting for capabilities to be updated...\n",
                    [&] { return has_flag(info, caps_updated); }) &&
           wait_for(info, "Waiting wl_keyboard interface ...\n",
                    [&] { return info->keyboard != nullptr; });
}

void grab_keys(headless_info *info, grab_list &list)
{
    for (const auto &entry : grab_entries)
        for (uint32_t value : entry)
            list.append(value);
    HEADLESS_LOG(__func__, "Waiting for requesting grab for keys...\n");
    clear_flag(info, grab_done);
    static_assert(QUARN_KEYROUTER_SET_KEYGRAB_LIST == 3);
    wl_proxy_marshal(reinterpret_cast<wl_proxy *>(info->keyrouter),
                     QUARN_KEYROUTER_SET_KEYGRAB_LIST, nullptr, list.get());
}

void _grab_wait(headless_info *info, grab_list &list)
{
    int err = 0;
    const bool answered = serve_until(
        info, [info] { return has_flag(info, grab_done); },
        [info, &err](int e) {
            err = e;
            return !((e == EAGAIN || e == EINVAL) && !connection_dead(info));
        });
    if (answered) {
        HEADLESS_LOG("grab_keys", "...done...\n");
        list.release();
        return;
    }
    print_socket_error(__func__, err);
    HEADLESS_LOG("grab_keys", "...done...\n");
    list.release();
    std::puts("Failed to grab keys...");
    set_flag(info, grab_failed);
}

void dispatch_loop(headless_info *info)
{
    while (wl_display_dispatch(info->display) != -1) {
        if (has_flag(info, grab_failed))
            break;
    }
}

void teardown(headless_info *info, wl_registry *registry)
{
    if (info->keyboard) {
        release_keyboard(info->keyboard);
        info->keyboard = nullptr;
    }
    if (info->seat) {
        wl_proxy_destroy(reinterpret_cast<wl_proxy *>(info->seat));
        info->seat = nullptr;
    }
    if (info->keyrouter) {
        destroy_keyrouter(info->keyrouter);
        info->keyrouter = nullptr;
    }
    wl_proxy_destroy(reinterpret_cast<wl_proxy *>(registry));
}

} // namespace

int main()
{
    // Whoever watches the probe reads its lines as they come.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    info_ptr info(static_cast<headless_info *>(std::calloc(1, sizeof(headless_info))));
    if (!info) {
        std::puts("Failed to allocate memory for headless info...");
        return 0;
    }

    const char *env_display = std::getenv("WAYLAND_DISPLAY");
    const char *socket_name = env_display ? env_display : "headless-0";
    if (!std::getenv("XDG_RUNTIME_DIR"))
        setenv("XDG_RUNTIME_DIR", "/run", 1);

    display_ptr display(wl_display_connect(socket_name));
    if (!display) {
        std::printf("Failed to connect wayland display ! (socket_name : %s)\n", socket_name);
        return 0;
    }
    info->display = display.get();

    auto *registry = reinterpret_cast<wl_registry *>(
        wl_proxy_marshal_constructor(reinterpret_cast<wl_proxy *>(display.get()),
                                     WL_DISPLAY_GET_REGISTRY, &wl_registry_interface, nullptr));
    if (!registry) {
        std::puts("Failed to get registry...");
        return 0;
    }
    wl_proxy_add_listener(
        reinterpret_cast<wl_proxy *>(registry),
        reinterpret_cast<void (**)(void)>(const_cast<wl_registry_listener *>(&registry_listener)),
        info.get());

    if (startup_waits(info.get())) {
        grab_list list;
        grab_keys(info.get(), list);
        _grab_wait(info.get(), list);
        dispatch_loop(info.get());
    }

    teardown(info.get(), registry);
    display.reset();
    info.reset();
    return 0;
}
