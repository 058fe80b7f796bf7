/* Bringing the keys back in line with a keyboard after the kernel dropped
 * some of its events: a release lost in the overflow would otherwise leave
 * the key held for every client. */
#include "evdev-internal.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <sys/ioctl.h>

namespace
{

bool has_key(const unsigned char *bits, uint32_t key)
{
    return (bits[key / 8] >> (key % 8)) & 1u;
}

/* A key record stamped now on the clock of the device's own records: the
 * backend never changes an evdev clock, so that is the kernel's default,
 * CLOCK_REALTIME. */
input_event key_record_now(uint32_t key, int32_t value)
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    input_event ev{};
    ev.input_event_sec = now.tv_sec;
    ev.input_event_usec = now.tv_nsec / 1000;
    ev.type = EV_KEY;
    ev.code = static_cast<uint16_t>(key);
    ev.value = value;
    return ev;
}

} // namespace

void _evdev_keyboard_resync(evdev_device_info *info, int fd)
{
    unsigned char held[sizeof info->keys_down] = {};
    if (ioctl(fd, EVIOCGKEY(sizeof held), held) < 0) {
        if (!info->state_failure_logged) {
            char buf[128];
            const char *text = strerror_r(errno, buf, sizeof buf);
            EVDEV_LOG("Failed to read the key state after dropped events, releasing every held "
                      "key. (error : %s, fd:%d)",
                      text, fd);
            info->state_failure_logged = true;
        }
        /* A key left held is worse than a press lost. */
        std::memset(held, 0, sizeof held);
    }
    /* A flush delivers newest first: queued presses first, then releases,
     * each from the highest code down, so that the releases come out
     * before the presses, each in ascending code order. */
    for (uint32_t key = KEY_CNT; key-- > 0;)
        if (has_key(held, key) && !has_key(info->keys_down, key))
            _evdev_keyboard_event_queue(info, key_record_now(key, 1));
    for (uint32_t key = KEY_CNT; key-- > 0;)
        if (!has_key(held, key) && has_key(info->keys_down, key))
            _evdev_keyboard_event_queue(info, key_record_now(key, 0));
}
