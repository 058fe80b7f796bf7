/* The compositor: the display, its socket and its seat. */
#include "internal.h"

#include <base/unique-handle.h>
#include <memory>
#include <new>

extern "C" {

// Builds and tears down the record that ties one Wayland display to its listening socket, its seat
// and its list of input devices. Creation goes display, socket, seat, because the seat puts its
// global on the display; a step that fails is logged and yields null, with what was built so far
// released. Destruction takes the devices, the clients, the seat and the display in that order,
// then the record. The getters lend pointers the compositor still owns.
CRESSA_EXPORT cressa_compositor *cressa_compositor_create(const char *socket_name)
{
    std::unique_ptr<cressa_compositor> c(new (std::nothrow) cressa_compositor);
    if (!c) {
        cressa_log("ERROR", 0, "cressa_compositor_create: out of memory");
        return nullptr;
    }
    // The head must point to itself before a device is linked in or the destroy loop walks the
    // list.
    wl_list_init(&c->input_devices);
    // Destroyed with the compositor once that is complete, and here until then.
    base::unique_handle<wl_display, wl_display_destroy> display(wl_display_create());
    if (!display) {
        cressa_log("ERROR", 0, "cressa_compositor_create: cannot create the display");
        return nullptr;
    }
    c->display = display.get();
    if (socket_name) {
        if (wl_display_add_socket(c->display, socket_name) < 0) {
            cressa_log("ERROR", 0, "cressa_compositor_create: cannot add the socket %s",
                       socket_name);
            return nullptr;
        }
        c->socket_name = socket_name;
    } else {
        const char *name = wl_display_add_socket_auto(c->display);
        if (!name) {
            cressa_log("ERROR", 0, "cressa_compositor_create: cannot add a socket");
            return nullptr;
        }
        // The name belongs to the display's socket, so the string keeps a copy.
        c->socket_name = name;
    }
    c->seat = seat_create(c.get());
    if (!c->seat)
        return nullptr;
    // Nothing can fail from here on, so the guard lets go and cressa_compositor_destroy becomes
    // responsible for the display.
    display.release();
    return c.release();
}

CRESSA_EXPORT void cressa_compositor_destroy(cressa_compositor *compositor)
{
    if (!compositor)
        return;
    cressa_input_device *dev, *tmp;
    // Each call unlinks and frees dev, so the safe walk fetches the next entry beforehand.
    wl_list_for_each_safe(dev, tmp, &compositor->input_devices, link)
    {
        cressa_input_device_destroy(dev);
    }
    /* Clients go first: their keyboard resources unlink from the seat. */
    wl_display_destroy_clients(compositor->display);
    seat_destroy(compositor->seat);
    wl_display_destroy(compositor->display);
    delete compositor;
}

CRESSA_EXPORT wl_display *cressa_compositor_get_display(cressa_compositor *compositor)
{
    return compositor ? compositor->display : nullptr;
}

CRESSA_EXPORT const char *cressa_compositor_get_socket_name(cressa_compositor *compositor)
{
    return compositor ? compositor->socket_name.c_str() : nullptr;
}

CRESSA_EXPORT cressa_seat *cressa_compositor_get_seat(cressa_compositor *compositor)
{
    return compositor ? compositor->seat : nullptr;
}
}
