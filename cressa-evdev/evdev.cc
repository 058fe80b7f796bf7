/* Evdev keyboards for libcressa: discovery under "/dev/input/", one input
 * device per keyboard, and key events from the device files. */
#include "evdev-internal.h"

#include <cressa-evdev.h>
#include <cressa/cressa.h>

#include <base/unique-dir.h>
#include <base/unique-fd.h>
#include <base/unique-handle.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/input.h>
#include <memory>
#include <new>
#include <sys/ioctl.h>
#include <unistd.h>
#include <wayland-server-core.h>

#define EVDEV_EXPORT __attribute__((visibility("default")))

namespace
{

using input_device_ptr = base::unique_handle<cressa_input_device, cressa_input_device_destroy>;

// Ends the watching of one device, and may run twice for it: a hang-up calls it from the read
// callback and destruction calls it again. Nulling the source and setting the descriptor to -1
// make the second call do nothing. The info itself stays allocated and in the device list, so
// queued events may still point to it.
void stop_watching(evdev_device_info *info)
{
    if (info->event_source) {
        wl_event_source_remove(info->event_source);
        info->event_source = nullptr;
    }
    if (info->fd >= 0) {
        close(info->fd);
        info->fd = -1;
    }
}

} // namespace

// One queue serves every device of the backend, so the synchronisation event of one keyboard also
// delivers what the others have queued. Newest first means that a press of 30 followed by one of
// 31 comes out as 31, then 30.
void _evdev_keyboard_event_flush(cressa_evdev *backend)
{
    evdev_key_event *event, *tmp;
    wl_list_for_each_safe(event, tmp, &backend->key_event_queue, link)
    {
        cressa_input_event record{};
        record.time = event->time;
        // The kernel sends 0 for a release, 1 for a press and 2 for an autorepeat; a repeat
        // therefore goes out as state 1, like a press.
        record.state = event->value ? 1 : 0;
        record.key = event->key;
        cressa_object_emit_event(cressa_input_device_get_object(event->input_device), key_event_id,
                                 &record);
        // A code is 16 bits wide and may lie past the bitmap. Such a key is still emitted but not
        // noted. Key 30 is noted in byte 3, bit 6.
        if (event->device && event->key < KEY_CNT) {
            const auto bit = static_cast<unsigned char>(1u << (event->key % 8));
            if (record.state)
                event->device->keys_down[event->key / 8] |= bit;
            else
                event->device->keys_down[event->key / 8] &= static_cast<unsigned char>(~bit);
        }
        wl_list_remove(&event->link);
        delete event;
    }
}

// The event borrows the info and its input device, so both must outlive the queue. A failed
// allocation loses just this record. A record at 1 s and 5000 microseconds gets the time 1005.
void _evdev_keyboard_event_queue(evdev_device_info *info, const input_event &ev)
{
    auto *event = new (std::nothrow) evdev_key_event{};
    if (!event) {
        EVDEV_LOG("Failed to allocate memory for key event.");
        return;
    }
    event->device = info;
    event->input_device = info->input_device;
    event->key = ev.code;
    event->value = ev.value;
    /* 32-bit milliseconds, wrapping like the kernel's 32-bit timestamps. */
    event->time = static_cast<uint32_t>(ev.input_event_sec) * 1000u +
                  static_cast<uint32_t>(static_cast<int32_t>(ev.input_event_usec) / 1000);
    wl_list_insert(&info->backend->key_event_queue, &event->link);
}

int _evdev_keyboard_event_fd_read(int fd, uint32_t mask, void *data)
{
    auto *info = static_cast<evdev_device_info *>(data);
    // This comes before the readable check, so input that arrives together with a hang-up is not
    // read. Events queued earlier stay queued for a later flush.
    if (mask & (WL_EVENT_HANGUP | WL_EVENT_ERROR)) {
        EVDEV_LOG("With the given fd, there is an error or it's been hung-up.");
        /* The condition stays, and the loop would report it on every turn. */
        stop_watching(info);
        return 0;
    }
    if (!(mask & WL_EVENT_READABLE))
        return 0;

    input_event events[max_events_per_read];
    ssize_t len = read(fd, events, sizeof events);
    if (len < 0) {
        char buf[128];
        // The GNU strerror_r may return a static string and leave buf untouched, so its return
        // value is what gets printed.
        const char *text = strerror_r(errno, buf, sizeof buf);
        EVDEV_LOG("Failed on reading given fd. (error : %s, fd:%d)", text, fd);
        return 0;
    }
    // The division rounds down: a trailing partial record is ignored, and a read of 0 bytes gives
    // no records.
    size_t count = static_cast<size_t>(len) / sizeof(input_event);
    /* Set once the state was read back: the kernel's state then already
     * holds the key records that this read brought after it (and the kernel
     * discards those it still had queued), so passing them on would repeat
     * them or undo the state. */
    bool stale_keys = false;
    for (size_t i = 0; i < count; i++) {
        const input_event &ev = events[i];
        // The flag lives in the device info because the SYN_REPORT that ends a drop may arrive in
        // a later read than the SYN_DROPPED.
        if (info->dropping) {
            if (ev.type == EV_SYN && ev.code == SYN_REPORT) {
                info->dropping = false;
                // The resync compares the device's state with keys_down and only queues; the flush
                // right after it brings keys_down up to date before another drop can be handled.
                _evdev_keyboard_resync(info, fd);
                _evdev_keyboard_event_flush(info->backend);
                stale_keys = true;
            }
            continue;
        }
        if (ev.type == EV_SYN) {
            /* What came before the drop is delivered as any frame is. */
            _evdev_keyboard_event_flush(info->backend);
            if (ev.code == SYN_DROPPED)
                info->dropping = true;
        } else if (ev.type == EV_KEY && !stale_keys) {
            _evdev_keyboard_event_queue(info, ev);
        }
    }
    return 0;
}

namespace
{

// Decides by which queries succeed and, last, by the name. A failed key query rejects the device.
// A failed relative-axis or name query accepts it at once, whatever it is called. Only when all
// three succeed does "mouse" in the name, in any case, reject it.
bool is_keyboard(int fd)
{
    unsigned char key_bits[96];
    if (ioctl(fd, EVIOCGBIT(EV_KEY, sizeof key_bits), key_bits) < 0)
        return false;
    unsigned char rel_bits[4];
    if (ioctl(fd, EVIOCGBIT(EV_REL, sizeof rel_bits), rel_bits) < 0)
        return true;
    // The query is given 255 of the 256 zeroed bytes, so the name stays terminated even when the
    // kernel cuts it.
    char name[256] = {};
    if (ioctl(fd, EVIOCGNAME(sizeof name - 1), name) < 0)
        return true;
    return strcasestr(name, "mouse") == nullptr;
}

// Returns 1 for a keyboard added and 0 otherwise, which the probe sums. Until the end, local
// owners hold the descriptor, the input device and the info, so an early return undoes the steps
// taken so far.
int _evdev_keyboard_device_open(cressa_evdev *backend, const char *path)
{
    base::unique_fd fd(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        EVDEV_LOG("Failed to open given path of device.");
        return 0;
    }
    if (!is_keyboard(fd.get()))
        return 0;

    input_device_ptr device(
        cressa_input_device_create(backend->compositor, keyboard_cap, nullptr, nullptr));
    if (!device) {
        EVDEV_LOG("Failed to create cressa input device.");
        return 0;
    }
    std::unique_ptr<evdev_device_info> info(new (std::nothrow) evdev_device_info{});
    if (!info) {
        EVDEV_LOG("Failed to allocate memory for device info...");
        return 0;
    }
    info->backend = backend;
    info->input_device = device.get();
    // The loop keeps the raw info pointer for the callback, so the info must stay at this address
    // until the source is removed.
    info->event_source = wl_event_loop_add_fd(backend->event_loop, fd.get(), WL_EVENT_READABLE,
                                              _evdev_keyboard_event_fd_read, info.get());
    if (!info->event_source) {
        EVDEV_LOG("Failed to add fd as an event source...");
        return 0;
    }
    // Nothing can fail from here on: ownership passes from the local owners to the info, and the
    // info to the device list.
    info->fd = fd.release();
    device.release();
    wl_list_insert(&backend->device_list, &info.release()->link);
    return 1;
}

} // namespace

extern "C" {

EVDEV_EXPORT cressa_evdev *cressa_evdev_create(cressa_compositor *compositor)
{
    auto *backend = new (std::nothrow) cressa_evdev{};
    if (!backend) {
        EVDEV_LOG("Failed to allocate memory for cressa evdev...");
        return nullptr;
    }
    backend->compositor = compositor;
    backend->display = cressa_compositor_get_display(compositor);
    backend->event_loop = wl_display_get_event_loop(backend->display);
    // An empty wl_list points to itself; without this, the first insertion or a destroy without
    // any probe would follow null links.
    wl_list_init(&backend->key_event_queue);
    wl_list_init(&backend->device_list);
    return backend;
}

EVDEV_EXPORT int cressa_evdev_device_probe(cressa_evdev *backend, uint32_t caps)
{
    base::unique_dir dir(opendir("/dev/input/"));
    if (!dir)
        return 0;
    int count = 0;
    while (dirent *entry = readdir(dir.get())) {
        if (std::strncmp(entry->d_name, "event", 5) != 0)
            continue;
        if (!(caps & keyboard_cap))
            continue;
        char path[32];
        // A name too long for the buffer does not make snprintf negative: the path is cut to 31
        // characters and opened as it stands.
        if (std::snprintf(path, sizeof path, "/dev/input/%s", entry->d_name) < 0)
            continue;
        count += _evdev_keyboard_device_open(backend, path);
    }
    return count;
}

EVDEV_EXPORT void cressa_evdev_destroy(cressa_evdev *backend)
{
    if (!backend)
        return;
    // This must precede the loop below, since queued events point to the infos and input devices
    // that it frees.
    if (!wl_list_empty(&backend->key_event_queue))
        _evdev_keyboard_event_flush(backend);
    evdev_device_info *info, *tmp;
    wl_list_for_each_safe(info, tmp, &backend->device_list, link)
    {
        cressa_input_device_destroy(info->input_device);
        stop_watching(info);
        wl_list_remove(&info->link);
        delete info;
    }
    delete backend;
}
}
