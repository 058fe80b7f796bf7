/* libcressa: the compositor library of the headless device.
 *
 * The least a headless Wayland compositor needs: a compositor that owns a
 * wl_display with a listening socket, objects that carry event listeners,
 * input devices made by input backends, one seat that sends the keys of
 * those input devices to its wl_keyboard clients, and a log.
 *
 * Typical use:
 *
 *     struct cressa_compositor *c = cressa_compositor_create("headless-0");
 *     struct wl_display *d = cressa_compositor_get_display(c);
 *     cressa_seat_set_keymap(cressa_compositor_get_seat(c), 1, fd, size);
 *     wl_global_create(d, &other_interface, 1, state, bind_other);
 *     ... create an input backend, e.g. libcressa-evdev ...
 *     wl_display_run(d);
 *     ... destroy the backend ...
 *     cressa_compositor_destroy(c);
 *
 * Further globals are added with libwayland's wl_global_create on the
 * display; the event loop is the display's (wl_display_get_event_loop,
 * wl_display_run, wl_display_terminate).
 *
 * Everything here runs on the thread that runs the display's event loop,
 * except cressa_log, which any thread may call. Pointers handed out stay
 * owned by the library unless a function says otherwise.
 */
#ifndef CRESSA_CRESSA_H
#define CRESSA_CRESSA_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct wl_client;
struct wl_display;

struct cressa_compositor;
struct cressa_object;
struct cressa_event_listener;
struct cressa_input_device;
struct cressa_seat;

/* Capability bits of an input device; the same values as wl_seat's. */
enum cressa_input_device_cap {
    CRESSA_INPUT_DEVICE_CAP_POINTER = 1,
    CRESSA_INPUT_DEVICE_CAP_KEYBOARD = 2,
    CRESSA_INPUT_DEVICE_CAP_TOUCH = 4,
};

/* Event ids of cressa_object_emit_event. */
enum cressa_event_id {
    /* Emitted on an input device for one key press, repeat or release;
     * the event argument is a struct cressa_input_event. */
    CRESSA_EVENT_INPUT_DEVICE_KEYBOARD_KEY = 0x21,
};

enum cressa_key_state {
    CRESSA_KEY_STATE_RELEASED = 0,
    CRESSA_KEY_STATE_PRESSED = 1,
};

/* The record of an input event. Backends fill it on the stack and set only
 * the fields that the event id uses; listeners must copy what they keep,
 * since the record does not outlive the emit call. Words 1 and 3 are
 * unused by keyboard-key events and may hold anything. */
struct cressa_input_event {
    uint32_t time; /* word 0: milliseconds, wrapping at 2^32 */
    uint32_t unused_1;
    uint32_t state; /* word 2: enum cressa_key_state */
    uint32_t unused_3;
    uint32_t key; /* word 4: Linux key code (linux/input-event-codes.h) */
};

#ifdef __cplusplus
static_assert(offsetof(cressa_input_event, state) == 8, "state is word 2");
static_assert(offsetof(cressa_input_event, key) == 16, "key is word 4");
#else
_Static_assert(offsetof(struct cressa_input_event, state) == 8, "state is word 2");
_Static_assert(offsetof(struct cressa_input_event, key) == 16, "key is word 4");
#endif

/* ---- compositor ---------------------------------------------------- */

/* Creates a wl_display and adds its listening socket: socket_name is handed
 * to wl_display_add_socket (so a relative name lives in $XDG_RUNTIME_DIR),
 * or null picks a free "wayland-N" there (wl_display_add_socket_auto).
 * Also creates the compositor's seat and its wl_seat global. Returns null
 * and logs when any step fails. */
struct cressa_compositor *cressa_compositor_create(const char *socket_name);

/* Destroys the seat, every input device still alive, the clients and the
 * display. Input backends must be destroyed before. Accepts null. */
void cressa_compositor_destroy(struct cressa_compositor *compositor);

struct wl_display *cressa_compositor_get_display(struct cressa_compositor *compositor);

/* The socket's name as wl_display_add_socket* took it. */
const char *cressa_compositor_get_socket_name(struct cressa_compositor *compositor);

struct cressa_seat *cressa_compositor_get_seat(struct cressa_compositor *compositor);

/* ---- objects and events -------------------------------------------- */

/* Called for each event with the listener's id emitted on its object.
 * A callback may remove any listener, its own included. */
typedef void (*cressa_event_callback_t)(struct cressa_event_listener *listener,
                                        struct cressa_object *object, uint32_t id, void *event,
                                        void *data);

/* Adds a listener for events with the given id; listeners run in the order
 * they were added. Returns null when out of memory. */
struct cressa_event_listener *cressa_object_add_event_listener(struct cressa_object *object,
                                                               uint32_t id,
                                                               cressa_event_callback_t callback,
                                                               void *data);

/* Removes and frees a listener. Accepts null. Listeners still attached when
 * their object is destroyed are freed with it. */
void cressa_event_listener_remove(struct cressa_event_listener *listener);

/* Calls every listener of the object registered for id, with event passed
 * through untouched. */
void cressa_object_emit_event(struct cressa_object *object, uint32_t id, void *event);

/* ---- input devices ------------------------------------------------- */

/* Creates an input device with the capability mask caps
 * (enum cressa_input_device_cap). backend and data are reserved for
 * backends that need calls back from the library; pass null for both.
 * A device with the keyboard bit feeds its keyboard-key events to the
 * seat. Returns null and logs when out of memory or when backend or data
 * is not null. */
struct cressa_input_device *cressa_input_device_create(struct cressa_compositor *compositor,
                                                       uint32_t caps, const void *backend,
                                                       void *data);

/* Frees the device and its listeners; the seat stops listening to it.
 * Accepts null. */
void cressa_input_device_destroy(struct cressa_input_device *device);

/* The device as an object, to add listeners and emit events on. */
struct cressa_object *cressa_input_device_get_object(struct cressa_input_device *device);

uint32_t cressa_input_device_get_caps(struct cressa_input_device *device);

/* ---- seat ---------------------------------------------------------- */

/* The seat "seat0" is the wl_seat global (version 7), always announced with
 * the keyboard capability (the device is headless: there is no pointer or
 * surface, so no enter, leave or modifiers events are sent).
 *
 * Each wl_keyboard gets, at creation, the keymap last given with
 * cressa_seat_set_keymap (the no-keymap format with an empty descriptor
 * until then) and repeat info with rate 0: repeats come from the devices
 * as presses. Every keyboard-key event of a keyboard input device is then
 * sent as wl_keyboard.key with a new display serial. A key's press goes to
 * the keyboards bound at that moment (or those of the route's client); its
 * repeats and its release go to the same keyboards, those still bound,
 * even when the route would now choose others. A release whose press was
 * not seen goes nowhere. */

/* Replaces the keymap that new wl_keyboards receive. format is a
 * wl_keyboard keymap_format value (0 no keymap, 1 xkb v1); fd a descriptor
 * of size bytes to map read-only. The seat keeps its own duplicate, the
 * caller still owns fd. Returns 0 or a negative errno value. */
int cressa_seat_set_keymap(struct cressa_seat *seat, uint32_t format, int fd, uint32_t size);

/* Decides where a key's press goes: return a client to send the key only
 * to that client's wl_keyboards (a key-router grab), or null for the
 * default, every bound wl_keyboard. Asked once for each press; not for the
 * repeats and the release that follow it. */
typedef struct wl_client *(*cressa_seat_key_route_func_t)(struct cressa_seat *seat,
                                                          struct cressa_input_device *device,
                                                          const struct cressa_input_event *event,
                                                          void *data);

/* Installs the key route; null restores the default. One route at a time. */
void cressa_seat_set_key_route(struct cressa_seat *seat, cressa_seat_key_route_func_t route,
                               void *data);

/* ---- log ----------------------------------------------------------- */

/* Writes one line "cressa[DOMAIN:LEVEL] MESSAGE" to standard error with a
 * single write(2), adding the line end when the message has none. Lower
 * levels are more severe (0 error). Keeps errno. */
void cressa_log(const char *domain, int level, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

#ifdef __cplusplus
}
#endif

#endif
