/* Input devices that backends create for their hardware. */
#include "internal.h"

#include <new>

extern "C" {

// Creates and frees input devices, which carry a capability mask and an object for listeners and
// events. A device with the keyboard bit is hooked to the seat by a listener on its own object, so
// events emitted there reach the seat directly. Each finished device is also linked into its
// compositor's list, which lets the compositor free those left over.
CRESSA_EXPORT cressa_input_device *cressa_input_device_create(cressa_compositor *compositor,
                                                              uint32_t caps, const void *backend,
                                                              void *data)
{
    if (!compositor || backend || data) {
        cressa_log("ERROR", 0, "cressa_input_device_create: invalid arguments");
        return nullptr;
    }
    auto *dev = new (std::nothrow) cressa_input_device;
    if (!dev) {
        cressa_log("ERROR", 0, "cressa_input_device_create: out of memory");
        return nullptr;
    }
    dev->compositor = compositor;
    dev->caps = caps;
    if ((caps & CRESSA_INPUT_DEVICE_CAP_KEYBOARD) &&
        !seat_add_keyboard_device(compositor->seat, dev)) {
        cressa_log("ERROR", 0, "cressa_input_device_create: out of memory");
        // The device is not in the compositor's list yet, so a plain delete is enough.
        delete dev;
        return nullptr;
    }
    // Inserting after the head's prev appends at the tail, keeping creation order.
    wl_list_insert(compositor->input_devices.prev, &dev->link);
    return dev;
}

CRESSA_EXPORT void cressa_input_device_destroy(cressa_input_device *device)
{
    if (!device)
        return;
    wl_list_remove(&device->link);
    /* The seat's listener goes with the object's other listeners. */
    delete device;
}

CRESSA_EXPORT cressa_object *cressa_input_device_get_object(cressa_input_device *device)
{
    return device ? &device->object : nullptr;
}

CRESSA_EXPORT uint32_t cressa_input_device_get_caps(cressa_input_device *device)
{
    return device ? device->caps : 0;
}
}
