#pragma once

#include <wayland-client.h>

#include "quarn-keyrouter-client-protocol.h"

#include <cstdint>
#include <cstdio>

// Every line the client prints names the function that prints it.
#define HEADLESS_LOG(func, fmt, ...)                                                               \
    std::printf("[headless-client : %s] " fmt, func __VA_OPT__(, ) __VA_ARGS__)

enum headless_flag : uint8_t {
    has_keymap = 0x01,
    keyboard_focus = 0x02,
    caps_updated = 0x04,
    grab_done = 0x08,
    grab_failed = 0x10,
};

// The client state; the user data of every proxy and listener.
struct headless_info {
    wl_display *display;
    wl_seat *seat;
    wl_keyboard *keyboard;
    quarn_keyrouter *keyrouter;
    uint8_t flags;
    wl_array grab_result;
};

inline bool has_flag(const headless_info *info, headless_flag f)
{
    return (info->flags & f) != 0;
}
inline void set_flag(headless_info *info, headless_flag f)
{
    info->flags |= f;
}
inline void clear_flag(headless_info *info, headless_flag f)
{
    info->flags = static_cast<uint8_t>(info->flags & ~f);
}

extern const wl_registry_listener registry_listener;
extern const wl_seat_listener seat_listener;
extern const wl_keyboard_listener keyboard_listener;
extern const quarn_keyrouter_listener keyrouter_listener;

// Sends the keyboard's release request and destroys its proxy.
void release_keyboard(wl_keyboard *keyboard);
// Sends the key router's destructor request and destroys its proxy.
void destroy_keyrouter(quarn_keyrouter *keyrouter);
