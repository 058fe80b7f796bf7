#pragma once

#include <cstdint>

// An xkb keymap (rules "evdev", US layout) as text in an anonymous file,
// ready to hand to wl_keyboard clients.
struct keymap_file {
    int fd = -1;
    uint32_t size = 0;
};

// Returns a negative errno value when libxkbcommon cannot build the keymap
// or the file cannot be made; otherwise 0, with file set (caller closes).
int keymap_file_create_xkb(keymap_file *file);
