/* libcressa-evdev: the keyboards under "/dev/input/" for a libcressa
 * compositor.
 *
 *     struct cressa_evdev *evdev = cressa_evdev_create(compositor);
 *     cressa_evdev_device_probe(evdev, WL_SEAT_CAPABILITY_KEYBOARD);
 *     ... wl_display_run(cressa_compositor_get_display(compositor)) ...
 *     cressa_evdev_destroy(evdev);   before cressa_compositor_destroy
 *
 * Each keyboard found becomes a libcressa input device with the keyboard
 * capability whose descriptor the display's event loop watches; its keys
 * are emitted on that device as CRESSA_EVENT_INPUT_DEVICE_KEYBOARD_KEY at
 * every synchronisation event. All three calls, and the reading, run on the
 * thread that runs the display's event loop. Messages go through cressa_log.
 */
#ifndef CRESSA_EVDEV_H
#define CRESSA_EVDEV_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct cressa_compositor;
struct cressa_evdev;

/* The backend of one compositor, or null when out of memory. */
struct cressa_evdev *cressa_evdev_create(struct cressa_compositor *compositor);

/* Adds every event device under "/dev/input/" that looks like a keyboard,
 * when caps has the keyboard bit (2). Devices already added are added
 * again. Returns how many keyboards this call added. */
int cressa_evdev_device_probe(struct cressa_evdev *evdev, uint32_t caps);

/* Delivers the keys still queued, then destroys every input device and
 * stops watching and closes every keyboard. Accepts null. */
void cressa_evdev_destroy(struct cressa_evdev *evdev);

#ifdef __cplusplus
}
#endif

#endif
