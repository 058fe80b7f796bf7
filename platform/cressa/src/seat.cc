/* The seat: wl_seat and wl_keyboard for the keys of every keyboard device. */
#include "internal.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <new>
#include <unistd.h>
#include <vector>
#include <wayland-server-protocol.h>

namespace
{

constexpr int seat_version = 7;

/* A key that is down, and the keyboards its press was sent to: its repeats
 * and its release go there too, whatever the route says by then. A
 * wl_keyboard knows one state per key code, so the key is the seat's, not
 * one device's: the same key on a second keyboard repeats it, and the first
 * release ends it. */
struct held_key {
    uint32_t key;
    std::vector<wl_resource *> keyboards;
};

} // namespace

struct cressa_seat {
    cressa_compositor *compositor = nullptr;
    wl_global *global = nullptr;
    wl_list seat_resources;
    wl_list keyboards;
    int keymap_fd = -1;
    uint32_t keymap_format = WL_KEYBOARD_KEYMAP_FORMAT_NO_KEYMAP;
    uint32_t keymap_size = 0;
    cressa_seat_key_route_func_t route = nullptr;
    void *route_data = nullptr;
    std::vector<held_key> held;
};

namespace
{

void unlink_resource(wl_resource *resource)
{
    wl_list_remove(wl_resource_get_link(resource));
}

void keyboard_release(wl_client *, wl_resource *resource)
{
    wl_resource_destroy(resource);
}

const struct wl_keyboard_interface keyboard_impl = {keyboard_release};

/* A keyboard that goes away, with its client or alone, loses the keys it
 * holds: nothing more is sent to it for them. */
void keyboard_gone(wl_resource *resource)
{
    auto *seat = static_cast<cressa_seat *>(wl_resource_get_user_data(resource));
    for (held_key &h : seat->held)
        std::erase(h.keyboards, resource);
    wl_list_remove(wl_resource_get_link(resource));
}

void send_keymap(cressa_seat *seat, wl_resource *keyboard)
{
    if (seat->keymap_fd >= 0) {
        wl_keyboard_send_keymap(keyboard, seat->keymap_format, seat->keymap_fd, seat->keymap_size);
        return;
    }
    /* The event needs a descriptor even when it announces no keymap. */
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        cressa_log("ERROR", 0, "seat: cannot open /dev/null for the keymap event");
        return;
    }
    wl_keyboard_send_keymap(keyboard, WL_KEYBOARD_KEYMAP_FORMAT_NO_KEYMAP, fd, 0);
    close(fd);
}

void seat_get_pointer(wl_client *, wl_resource *resource, uint32_t)
{
    wl_resource_post_error(resource, WL_SEAT_ERROR_MISSING_CAPABILITY, "this seat has no pointer");
}

void seat_get_touch(wl_client *, wl_resource *resource, uint32_t)
{
    wl_resource_post_error(resource, WL_SEAT_ERROR_MISSING_CAPABILITY, "this seat has no touch");
}

void seat_get_keyboard(wl_client *client, wl_resource *resource, uint32_t id)
{
    auto *seat = static_cast<cressa_seat *>(wl_resource_get_user_data(resource));
    int version = wl_resource_get_version(resource);
    wl_resource *keyboard = wl_resource_create(client, &wl_keyboard_interface, version, id);
    if (!keyboard) {
        wl_client_post_no_memory(client);
        return;
    }
    wl_resource_set_implementation(keyboard, &keyboard_impl, seat, keyboard_gone);
    wl_list_insert(seat->keyboards.prev, wl_resource_get_link(keyboard));
    send_keymap(seat, keyboard);
    /* Devices deliver their own repeats as presses; a client repeating as
     * well would double them. */
    if (version >= WL_KEYBOARD_REPEAT_INFO_SINCE_VERSION)
        wl_keyboard_send_repeat_info(keyboard, 0, 0);
}

void seat_release(wl_client *, wl_resource *resource)
{
    wl_resource_destroy(resource);
}

const struct wl_seat_interface seat_impl = {seat_get_pointer, seat_get_keyboard, seat_get_touch,
                                            seat_release};

void seat_bind(wl_client *client, void *data, uint32_t version, uint32_t id)
{
    auto *seat = static_cast<cressa_seat *>(data);
    wl_resource *resource = wl_resource_create(client, &wl_seat_interface, version, id);
    if (!resource) {
        wl_client_post_no_memory(client);
        return;
    }
    wl_resource_set_implementation(resource, &seat_impl, seat, unlink_resource);
    wl_list_insert(seat->seat_resources.prev, wl_resource_get_link(resource));
    wl_seat_send_capabilities(resource, WL_SEAT_CAPABILITY_KEYBOARD);
    if (version >= WL_SEAT_NAME_SINCE_VERSION)
        wl_seat_send_name(resource, "seat0");
}

void send_key(cressa_seat *seat, const std::vector<wl_resource *> &keyboards,
              const cressa_input_event *ev)
{
    uint32_t state = ev->state ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED;
    uint32_t serial = wl_display_next_serial(seat->compositor->display);
    for (wl_resource *keyboard : keyboards)
        wl_keyboard_send_key(keyboard, serial, ev->time, ev->key, state);
}

void forward_key(cressa_event_listener *, cressa_object *object, uint32_t, void *event, void *data)
{
    auto *seat = static_cast<cressa_seat *>(data);
    cressa_input_device *device = wl_container_of(object, device, object);
    const auto *ev = static_cast<const cressa_input_event *>(event);
    auto held = std::find_if(seat->held.begin(), seat->held.end(),
                             [ev](const held_key &h) { return h.key == ev->key; });
    if (held != seat->held.end()) {
        send_key(seat, held->keyboards, ev);
        if (!ev->state)
            seat->held.erase(held);
        return;
    }
    /* A release whose press was not seen (the key was down before the
     * device was watched, or another keyboard released it first) has
     * nobody to go to. */
    if (!ev->state)
        return;
    wl_client *target = seat->route ? seat->route(seat, device, ev, seat->route_data) : nullptr;
    held_key pressed{ev->key, {}};
    wl_resource *keyboard;
    wl_resource_for_each(keyboard, &seat->keyboards)
    {
        if (!target || wl_resource_get_client(keyboard) == target)
            pressed.keyboards.push_back(keyboard);
    }
    send_key(seat, pressed.keyboards, ev);
    seat->held.push_back(std::move(pressed));
}

} // namespace

cressa_seat *seat_create(cressa_compositor *compositor)
{
    auto *seat = new (std::nothrow) cressa_seat;
    if (!seat) {
        cressa_log("ERROR", 0, "seat: out of memory");
        return nullptr;
    }
    seat->compositor = compositor;
    wl_list_init(&seat->seat_resources);
    wl_list_init(&seat->keyboards);
    seat->global =
        wl_global_create(compositor->display, &wl_seat_interface, seat_version, seat, seat_bind);
    if (!seat->global) {
        cressa_log("ERROR", 0, "seat: cannot create the wl_seat global");
        delete seat;
        return nullptr;
    }
    return seat;
}

/* Runs after the display's clients are gone, so no resource points here. */
void seat_destroy(cressa_seat *seat)
{
    if (!seat)
        return;
    wl_global_destroy(seat->global);
    if (seat->keymap_fd >= 0)
        close(seat->keymap_fd);
    delete seat;
}

bool seat_add_keyboard_device(cressa_seat *seat, cressa_input_device *device)
{
    return cressa_object_add_event_listener(&device->object, CRESSA_EVENT_INPUT_DEVICE_KEYBOARD_KEY,
                                            forward_key, seat) != nullptr;
}

extern "C" {

CRESSA_EXPORT int cressa_seat_set_keymap(cressa_seat *seat, uint32_t format, int fd, uint32_t size)
{
    if (!seat || fd < 0)
        return -EINVAL;
    int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        return -errno;
    if (seat->keymap_fd >= 0)
        close(seat->keymap_fd);
    seat->keymap_fd = copy;
    seat->keymap_format = format;
    seat->keymap_size = size;
    return 0;
}

CRESSA_EXPORT void cressa_seat_set_key_route(cressa_seat *seat, cressa_seat_key_route_func_t route,
                                             void *data)
{
    if (!seat)
        return;
    seat->route = route;
    seat->route_data = data;
}
}
