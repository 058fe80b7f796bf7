/* The backend's state and its read callback, for the library's own files
 * and its fuzz target, which drives the callback with any byte stream. */
#ifndef CRESSA_EVDEV_INTERNAL_H
#define CRESSA_EVDEV_INTERNAL_H

#include <cressa/cressa.h>

#include <cstdint>
#include <wayland-server-core.h>

struct cressa_evdev {
    cressa_compositor *compositor;
    wl_display *display;
    wl_event_loop *event_loop;
    wl_list key_event_queue; /* evdev_key_event, newest first */
    wl_list device_list;     /* evdev_device_info, newest first */
};

struct evdev_device_info {
    cressa_evdev *backend;
    cressa_input_device *input_device;
    wl_event_source *event_source;
    /* The event loop watches its own duplicate of this descriptor and closes
     * only that one, so ours stays open while watched and is closed when
     * watching stops. -1 once closed. */
    int fd;
    wl_list link;
};

struct evdev_key_event {
    cressa_input_device *input_device;
    uint32_t key;
    int32_t value;
    uint32_t time;
    wl_list link;
};

constexpr uint32_t keyboard_cap = 2;
constexpr uint32_t key_event_id = 0x21;
constexpr int max_events_per_read = 32;

/* The event loop's callback for one device: reads at most
 * max_events_per_read records, queues key records and flushes the queue at
 * each EV_SYN; a hang-up or error stops watching the device. Hidden: not
 * part of the library's interface. */
int _evdev_keyboard_event_fd_read(int fd, uint32_t mask, void *data);

#endif
