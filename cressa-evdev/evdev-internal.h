/* The backend's state and its read callback, for the library's own files
 * and its fuzz target, which drives the callback with any byte stream. */
#ifndef CRESSA_EVDEV_INTERNAL_H
#define CRESSA_EVDEV_INTERNAL_H

#include <cressa/cressa.h>

#include <cstdint>
#include <linux/input.h>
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
    /* The keys whose last delivered event on this device was a press or a
     * repeat: what the compositor's clients believe is held. */
    unsigned char keys_down[KEY_CNT / 8];
    /* A SYN_DROPPED was read: the events up to the next SYN_REPORT are a
     * torn remainder and are skipped, then the state is read back. */
    bool dropping;
    /* The state could not be read back once: said once per device. */
    bool state_failure_logged;
    wl_list link;
};

struct evdev_key_event {
    evdev_device_info *device;
    cressa_input_device *input_device;
    uint32_t key;
    int32_t value;
    uint32_t time;
    wl_list link;
};

/* Every message: one cressa_log call, domain "ERROR", level 0, prefixed
 * with the source file and the logging function. */
#define EVDEV_LOG(fmt, ...)                                                                        \
    cressa_log("ERROR", 0, "%s:%s: [%s] " fmt, __FILE_NAME__, __func__,                            \
               __func__ __VA_OPT__(, ) __VA_ARGS__)

constexpr uint32_t keyboard_cap = 2;
constexpr uint32_t key_event_id = 0x21;
constexpr int max_events_per_read = 32;

/* The event loop's callback for one device: reads at most
 * max_events_per_read records, queues key records and flushes the queue at
 * each EV_SYN; a hang-up or error stops watching the device. Hidden: not
 * part of the library's interface. */
int _evdev_keyboard_event_fd_read(int fd, uint32_t mask, void *data);

/* Queues one EV_KEY record of the device. */
void _evdev_keyboard_event_queue(evdev_device_info *info, const input_event &ev);

/* Delivers everything queued, newest first, and notes on each event's
 * device which keys its clients now see held. */
void _evdev_keyboard_event_flush(cressa_evdev *backend);

/* After the events lost to a SYN_DROPPED: reads the device's key state on
 * fd and queues, timed now, a release for each key delivered as held that
 * the device no longer holds and a press for each key it holds that was
 * not delivered as held. When the state cannot be read, every key
 * delivered as held is released. The caller flushes. */
void _evdev_keyboard_resync(evdev_device_info *info, int fd);

#endif
