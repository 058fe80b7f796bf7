// libFuzzer target: the read callback given any byte stream, cut into
// reads of any length and mixed with hang-up and error masks. Each read
// comes from one packet of a socket pair, so its length is the packet's
// (cut to what the callback asks for). Every whole EV_KEY record read must
// come out as one key event on the device, by a later EV_SYN or by the
// backend's destruction, with the state and time the record gives, except
// the records a SYN_DROPPED skips (up to the next SYN_REPORT) and those
// read in the same call after that report. The key state of a socket cannot
// be read, so the end of a drop releases, at some time, every key last
// delivered held.
//
// Input: chunks of [flags][length low][length high][length bytes], the
// last one possibly short. Flags 1: hang-up, 2: error, 4: not readable.
#include "evdev-internal.h"

#include <cressa-evdev.h>
#include <linux/input.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sys/socket.h>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace
{

uint32_t time_of(const input_event &ev)
{
    return static_cast<uint32_t>(ev.input_event_sec) * 1000u +
           static_cast<uint32_t>(static_cast<int32_t>(ev.input_event_usec) / 1000);
}

struct seen_key {
    uint32_t key, state, time;
    bool any_time = false;
};

/* What the backend must deliver, worked out record by record. */
struct model {
    std::vector<seen_key> expected;
    std::vector<seen_key> queued;
    std::vector<bool> down = std::vector<bool>(KEY_CNT);
    bool dropping = false;

    void flush()
    {
        for (auto it = queued.rbegin(); it != queued.rend(); ++it) {
            expected.push_back(*it);
            if (it->key < KEY_CNT)
                down[it->key] = it->state != 0;
        }
        queued.clear();
    }
    /* One call's worth of records. */
    void read(const std::vector<input_event> &records)
    {
        bool stale = false;
        for (const input_event &ev : records) {
            if (dropping) {
                if (ev.type == EV_SYN && ev.code == SYN_REPORT) {
                    dropping = false;
                    for (uint32_t key = 0; key < KEY_CNT; key++)
                        if (down[key])
                            queued.push_back({key, 0, 0, true});
                    flush();
                    stale = true;
                }
                continue;
            }
            if (ev.type == EV_SYN) {
                flush();
                dropping = ev.code == SYN_DROPPED;
            } else if (ev.type == EV_KEY && !stale) {
                queued.push_back({ev.code, ev.value ? 1u : 0u, time_of(ev)});
            }
        }
    }
};

std::vector<seen_key> emitted;

void on_key(cressa_event_listener *, cressa_object *, uint32_t, void *event, void *)
{
    const auto *ev = static_cast<const cressa_input_event *>(event);
    emitted.push_back({ev->key, ev->state, ev->time});
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The compositor needs a directory for its socket.
    static char dir[] = "/tmp/evdev-fuzz-XXXXXX";
    if (!mkdtemp(dir))
        abort();
    setenv("XDG_RUNTIME_DIR", dir, 1);
    std::atexit([] { std::filesystem::remove_all(dir); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) < 0)
        abort();
    cressa_compositor *compositor = cressa_compositor_create(nullptr);
    if (!compositor)
        abort();
    cressa_evdev *backend = cressa_evdev_create(compositor);
    cressa_input_device *device =
        cressa_input_device_create(compositor, keyboard_cap, nullptr, nullptr);
    cressa_object_add_event_listener(cressa_input_device_get_object(device), key_event_id, on_key,
                                     nullptr);
    evdev_device_info info{};
    info.backend = backend;
    info.input_device = device;
    info.fd = -1;

    emitted.clear();
    model want;
    size_t pos = 0;
    while (pos < size) {
        const uint8_t flags = data[pos++];
        size_t len = 0;
        if (pos < size)
            len = data[pos++];
        if (pos < size)
            len |= static_cast<size_t>(data[pos++] & 0x03) << 8;
        len = std::min(len, size - pos);
        if (send(sv[1], data + pos, len, 0) != static_cast<ssize_t>(len))
            abort();
        uint32_t mask = (flags & 4) ? 0 : WL_EVENT_READABLE;
        if (flags & 1)
            mask |= WL_EVENT_HANGUP;
        if (flags & 2)
            mask |= WL_EVENT_ERROR;
        if (mask == WL_EVENT_READABLE) {
            // What the callback is going to take: one read of its buffer.
            const size_t taken = std::min(len, sizeof(input_event) * max_events_per_read);
            std::vector<input_event> records(taken / sizeof(input_event));
            if (!records.empty())
                std::memcpy(records.data(), data + pos, records.size() * sizeof(input_event));
            want.read(records);
        } else {
            // Nothing is read: drop the packet like a reader would later.
            char sink[1024];
            (void)!recv(sv[0], sink, sizeof sink, 0);
        }
        _evdev_keyboard_event_fd_read(sv[0], mask, &info);
        // A packet left over (a failed read) must not feed the next call.
        char sink[1024];
        while (recv(sv[0], sink, sizeof sink, 0) >= 0) {
        }
        pos += len;
    }
    cressa_evdev_destroy(backend);

    want.flush();

    // Delivery order within a flush is newest first; the records are the
    // same whatever the order. Those timed at the release do not know the
    // time: they take whatever release of their key is left.
    auto key_order = [](const seen_key &a, const seen_key &b) {
        return std::tie(a.key, a.state, a.time) < std::tie(b.key, b.state, b.time);
    };
    std::vector<seen_key> exact, any_time;
    for (const seen_key &k : want.expected)
        (k.any_time ? any_time : exact).push_back(k);
    if (want.expected.size() != emitted.size())
        abort();
    std::sort(emitted.begin(), emitted.end(), key_order);
    for (const seen_key &k : exact) {
        auto it = std::find_if(emitted.begin(), emitted.end(), [&](const seen_key &e) {
            return e.key == k.key && e.state == k.state && e.time == k.time;
        });
        if (it == emitted.end())
            abort();
        emitted.erase(it);
    }
    for (const seen_key &k : any_time) {
        auto it = std::find_if(emitted.begin(), emitted.end(), [&](const seen_key &e) {
            return e.key == k.key && e.state == k.state;
        });
        if (it == emitted.end())
            abort();
        emitted.erase(it);
    }

    cressa_input_device_destroy(device);
    cressa_compositor_destroy(compositor);
    close(sv[0]);
    close(sv[1]);
    return 0;
}
