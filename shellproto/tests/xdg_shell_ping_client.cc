// A plain xdg-shell client: it finds xdg_wm_base in the registry, checks that
// version 1 is offered, binds it and answers the first ping. Exits 0 only when
// all of that happened.
#include "xdg-shell-client-protocol.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <wayland-client.h>

namespace
{

// The deleters let the early returns in main release everything. The registry is declared after
// the display there, so it is destroyed first, while the connection still exists.
struct DisplayDeleter {
    void operator()(wl_display *d) const { wl_display_disconnect(d); }
};
struct RegistryDeleter {
    void operator()(wl_registry *r) const { wl_registry_destroy(r); }
};

struct State {
    std::uint32_t wm_base_name = 0;
    std::uint32_t wm_base_version = 0;
    int globals_named_wm_base = 0;
    bool pinged = false;
};

// Runs inside the first roundtrip, once per announced global. A repeated xdg_wm_base overwrites
// name and version, so the stored pair is used only when the count is exactly 1.
void on_global(void *data, wl_registry *, std::uint32_t name, const char *interface,
               std::uint32_t version)
{
    auto *state = static_cast<State *>(data);
    if (std::strcmp(interface, xdg_wm_base_interface.name) == 0) {
        ++state->globals_named_wm_base;
        state->wm_base_name = name;
        state->wm_base_version = version;
    }
}

// Does nothing, but the slot must be filled: libwayland aborts when an event reaches a null
// listener entry.
void on_global_remove(void *, wl_registry *, std::uint32_t) {}

const wl_registry_listener registry_listener = {on_global, on_global_remove};

void on_ping(void *data, xdg_wm_base *wm_base, std::uint32_t serial)
{
    static_cast<State *>(data)->pinged = true;
    xdg_wm_base_pong(wm_base, serial);
}

const xdg_wm_base_listener wm_base_listener = {on_ping};

int fail(wl_display *display, const char *what)
{
    // A failed connect leaves its reason in errno, as there is no display to ask. It is read
    // before fprintf, which may change errno.
    const int err = display ? wl_display_get_error(display) : errno;
    std::fprintf(stderr, "xdg-shell-ping-client: %s (%s)\n", what, std::strerror(err));
    return 1;
}

} // namespace

int main()
{
    std::unique_ptr<wl_display, DisplayDeleter> display(wl_display_connect(nullptr));
    if (!display)
        return fail(nullptr, "cannot connect");

    State state;
    std::unique_ptr<wl_registry, RegistryDeleter> registry(wl_display_get_registry(display.get()));
    wl_registry_add_listener(registry.get(), &registry_listener, &state);
    // The initial globals are announced ahead of the roundtrip's reply, so the count is complete
    // when this returns.
    if (wl_display_roundtrip(display.get()) < 0)
        return fail(display.get(), "registry roundtrip failed");
    if (state.globals_named_wm_base != 1) {
        std::fprintf(stderr, "xdg-shell-ping-client: %d xdg_wm_base globals\n",
                     state.globals_named_wm_base);
        return 1;
    }
    if (state.wm_base_version != 1) {
        std::fprintf(stderr, "xdg-shell-ping-client: xdg_wm_base offered at version %u\n",
                     state.wm_base_version);
        return 1;
    }

    auto *wm_base = static_cast<xdg_wm_base *>(
        wl_registry_bind(registry.get(), state.wm_base_name, &xdg_wm_base_interface, 1));
    xdg_wm_base_add_listener(wm_base, &wm_base_listener, &state);
    // Each dispatch flushes the bind and blocks until events arrive. There is no timeout: only a
    // ping or a connection error ends the loop.
    while (!state.pinged) {
        if (wl_display_dispatch(display.get()) < 0)
            return fail(display.get(), "dispatch failed before the ping");
    }
    // The server has handled the pong once this roundtrip returns.
    if (wl_display_roundtrip(display.get()) < 0)
        return fail(display.get(), "roundtrip after the pong failed");
    // Sends the request and frees the proxy, so the roundtrip that follows can only report a
    // protocol error through the display.
    xdg_wm_base_destroy(wm_base);
    if (wl_display_roundtrip(display.get()) < 0)
        return fail(display.get(), "roundtrip after destroy failed");
    return 0;
}
