/* Two emulated keyboards under a probed backend, and what their key
 * events came out as: the fixture of the tests that read key events. */
#ifndef CRESSA_EVDEV_TESTS_READ_FIXTURE_H
#define CRESSA_EVDEV_TESTS_READ_FIXTURE_H

#include "harness.h"

#include <ostream>

namespace evdev_test
{

class ReadTest : public BackendTest
{
  protected:
    void SetUp() override
    {
        BackendTest::SetUp();
        testbed.add_device({"event0", "gpio-keys"});
        testbed.add_device({"event1", "AT Translated Set 2 keyboard"});
        ASSERT_NO_FATAL_FAILURE(make_backend());
        ASSERT_EQ(cressa_evdev_device_probe(evdev, 2), 2);
        dev0 = device_of("event0");
        dev1 = device_of("event1");
        ASSERT_NE(dev0, dev1);
        /* The probing keys went down: up again, so that the keyboards
         * start with nothing held. */
        send("event0",
             {emulated_evdev::event(EV_KEY, 1, 0), emulated_evdev::event(EV_SYN, SYN_REPORT, 0)});
        send("event1",
             {emulated_evdev::event(EV_KEY, 1, 0), emulated_evdev::event(EV_SYN, SYN_REPORT, 0)});
        reset();
    }

    /* Which input device a node feeds: send it a key and see. */
    cressa_input_device *device_of(const std::string &node)
    {
        size_t before = keys().size();
        send(node,
             {emulated_evdev::event(EV_KEY, 1, 1), emulated_evdev::event(EV_SYN, SYN_REPORT, 0)});
        EXPECT_TRUE(wait_keys(before + 1));
        auto all = keys();
        return all.size() > before ? all.back().device : nullptr;
    }

    /* Writes the records and runs the loop until the backend took them. */
    void send(const std::string &node, const std::vector<input_event> &events)
    {
        testbed.write_events(node, events);
        settle(node);
    }
    void send_bytes(const std::string &node, const void *data, size_t size)
    {
        testbed.write_bytes(node, data, size);
        settle(node);
    }
    void settle(const std::string &node)
    {
        ASSERT_TRUE(testbed.wait_input(node, 10000));
        ASSERT_TRUE(compositor.dispatch_until([&] { return !testbed.has_input(node); }));
    }
    bool wait_keys(size_t n)
    {
        return compositor.dispatch_until([&] { return keys().size() >= n; });
    }

    cressa_input_device *dev0 = nullptr;
    cressa_input_device *dev1 = nullptr;
};

/* One emitted key event. */
struct Key {
    cressa_input_device *device;
    uint32_t time, state, key;
    bool operator==(const Key &) const = default;
};

inline std::ostream &operator<<(std::ostream &os, const Key &k)
{
    return os << "{" << k.device << " t=" << k.time << " s=" << k.state << " k=" << k.key << "}";
}

/* The key events emitted since the last reset(), in order. */
inline std::vector<Key> emitted()
{
    std::vector<Key> out;
    for (const Record &r : keys())
        out.push_back({r.device, r.time, r.state, r.key_code});
    return out;
}

} // namespace evdev_test

#endif
