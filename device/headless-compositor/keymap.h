#pragma once

#include <cstdint>
#include <string>

// An xkb keymap (rules "evdev", US layout) as text in an anonymous file,
// ready to hand to wl_keyboard clients.
struct keymap_file {
    int fd = -1;
    uint32_t size = 0;
};

// Returns 0 with file set (caller closes), or a negative errno value:
// -ENOENT when the xkb data is missing (no data directory, or the keymap
// cannot be compiled from it), with what was looked for in *missing;
// other values when memory or the file cannot be had.
int keymap_file_create_xkb(keymap_file *file, std::string *missing);
