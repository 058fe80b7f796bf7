/* Records behind libcressa's opaque handles, shared by its sources. */
#ifndef CRESSA_INTERNAL_H
#define CRESSA_INTERNAL_H

#include <cressa/cressa.h>

#include <string>
#include <wayland-server-core.h>

/* Only what the version script lists leaves the library; the rest is hidden. */
#define CRESSA_EXPORT __attribute__((visibility("default")))

struct cressa_event_listener {
    cressa_object *object;
    uint32_t id;
    cressa_event_callback_t callback;
    void *data;
    wl_list link;
    /* Set when removed during an emit; freed once no emit runs. */
    bool removed;
};

struct cressa_object {
    wl_list listeners;
    int emitting;

    cressa_object();
    ~cressa_object();
    cressa_object(const cressa_object &) = delete;
    cressa_object &operator=(const cressa_object &) = delete;
};

struct cressa_input_device {
    cressa_object object;
    cressa_compositor *compositor;
    uint32_t caps;
    wl_list link;
};

struct cressa_compositor {
    wl_display *display = nullptr;
    std::string socket_name;
    cressa_seat *seat = nullptr;
    wl_list input_devices;
};

cressa_seat *seat_create(cressa_compositor *compositor);
void seat_destroy(cressa_seat *seat);
/* Starts forwarding the keys of a new keyboard input device; false when
 * out of memory. */
bool seat_add_keyboard_device(cressa_seat *seat, cressa_input_device *device);

#endif
