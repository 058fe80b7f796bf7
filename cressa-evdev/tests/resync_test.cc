/* After the kernel dropped events (SYN_DROPPED): the torn remainder up to
 * the next report is skipped, and the key state read back from the device
 * (EVIOCGKEY) releases what was lost held and presses what was lost
 * unheld, timed now. */
#include "read-fixture.h"

#include <gmock/gmock.h>

#include <cerrno>
#include <ctime>

using emulated_evdev::event;
using evdev_test::emitted;
using evdev_test::Key;
using evdev_test::ReadTest;

namespace
{

const char *resync_fn = "_evdev_keyboard_resync";

/* Milliseconds on the clock of the records, as the backend counts them. */
uint32_t now_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint32_t>(ts.tv_sec) * 1000u + static_cast<uint32_t>(ts.tv_nsec / 1000000);
}

std::string state_failure_line(const std::string &error, int fd)
{
    return evdev_test::evdev_line(resync_fn,
                                  "Failed to read the key state after dropped events, releasing "
                                  "every held key. (error : " +
                                      error + ", fd:" + std::to_string(fd) + ")",
                                  "resync.cc");
}

/* Keys that were emitted at a time in [from, to], wrapping. */
void expect_timed_now(const std::vector<Key> &keys, uint32_t from, uint32_t to)
{
    for (const Key &k : keys)
        EXPECT_LE(k.time - from, to - from) << k << " not in [" << from << ", " << to << "]";
}

/* Each case: a frame delivered before the drop, the drop with what is left
 * of the lost events, the state the device then reports, and what comes out
 * after the frame. */
struct Resync {
    const char *name;
    std::vector<uint16_t> held;
    int state_errno;
    std::vector<std::pair<uint32_t, uint32_t>> after; /* key, state */
};

class ResyncTest : public ReadTest, public ::testing::WithParamInterface<Resync>
{
};

TEST_P(ResyncTest, StateReadBackIsDelivered)
{
    const Resync &c = GetParam();
    /* A (30) and Shift (42) held, delivered newest first with their times. */
    send("event0", {event(EV_KEY, 30, 1, 7, 1000), event(EV_KEY, 42, 1, 7, 2000),
                    event(EV_SYN, SYN_REPORT, 0, 7, 2000)});
    evdev_test::reset();
    testbed.set_key_state("event0", c.held, c.state_errno);
    const uint32_t from = now_ms();
    std::vector<std::string> lines = evdev_test::logged([&] {
        /* One read: a frame, then the drop. The press of B (48) and the
         * release after the drop are the torn rest of the lost events. */
        send("event0", {event(EV_KEY, 30, 2, 8, 0), event(EV_SYN, SYN_REPORT, 0, 8, 0),
                        event(EV_SYN, SYN_DROPPED, 0, 9, 0), event(EV_KEY, 48, 1, 9, 0),
                        event(EV_KEY, 30, 0, 9, 0), event(EV_SYN, SYN_REPORT, 0, 9, 0)});
    });
    const uint32_t to = now_ms();
    std::vector<Key> keys = emitted();
    ASSERT_GE(keys.size(), 1u);
    EXPECT_EQ(keys[0], (Key{dev0, 8000, 1, 30}));
    std::vector<Key> resynced(keys.begin() + 1, keys.end());
    std::vector<std::pair<uint32_t, uint32_t>> got;
    for (const Key &k : resynced) {
        EXPECT_EQ(k.device, dev0);
        got.emplace_back(k.key, k.state);
    }
    EXPECT_EQ(got, c.after);
    expect_timed_now(resynced, from, to);
    EXPECT_EQ(testbed.queries("event0").state, 1);
    if (c.state_errno) {
        /* Whichever of the node's descriptors the event loop reads. */
        std::vector<std::string> expected;
        for (int fd : testbed.descriptors("event0"))
            expected.push_back(state_failure_line("Input/output error", fd));
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_THAT(expected, ::testing::Contains(lines[0]));
    } else
        EXPECT_TRUE(lines.empty());

    /* The keyboard is read as before afterwards. */
    evdev_test::reset();
    send("event0", {event(EV_KEY, 57, 1, 10, 0), event(EV_SYN, SYN_REPORT, 0, 10, 0)});
    EXPECT_EQ(emitted(), (std::vector<Key>{{dev0, 10000, 1, 57}}));
}

INSTANTIATE_TEST_SUITE_P(Resync, ResyncTest,
                         ::testing::Values(
                             /* Releases first, then presses, each in ascending code order. */
                             Resync{"ReleaseLost", {42}, 0, {{30, 0}}},
                             Resync{"PressLost", {30, 42, 48}, 0, {{48, 1}}},
                             Resync{"BothLost", {42, 48}, 0, {{30, 0}, {48, 1}}},
                             Resync{"StateAgrees", {30, 42}, 0, {}},
                             Resync{"StateUnreadable", {30, 42, 48}, EIO, {{30, 0}, {42, 0}}}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ReadTest, KeysReadWithTheStateAreNotRepeated)
{
    /* The kernel's state already holds what the same read brought after the
     * report ending the drop. */
    testbed.set_key_state("event0", {30});
    send("event0", {event(EV_SYN, SYN_DROPPED, 0), event(EV_SYN, SYN_REPORT, 0),
                    event(EV_KEY, 30, 1, 3, 0), event(EV_SYN, SYN_REPORT, 0, 3, 0)});
    std::vector<Key> keys = emitted();
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].key, 30u);
    EXPECT_EQ(keys[0].state, 1u);
    EXPECT_NE(keys[0].time, 3000u);
    evdev_test::reset();
    send("event0", {event(EV_KEY, 30, 0, 4, 0), event(EV_SYN, SYN_REPORT, 0, 4, 0)});
    EXPECT_EQ(emitted(), (std::vector<Key>{{dev0, 4000, 0, 30}}));
}

TEST_F(ReadTest, DropOverSeveralReadsLeavesOtherKeyboardsAlone)
{
    send("event0", {event(EV_KEY, 30, 1, 1, 0), event(EV_SYN, SYN_REPORT, 0, 1, 0)});
    evdev_test::reset();
    send("event0",
         {event(EV_SYN, SYN_DROPPED, 0), event(EV_KEY, 30, 0), event(EV_SYN, SYN_DROPPED, 0)});
    send("event1", {event(EV_KEY, 31, 1, 2, 0), event(EV_SYN, SYN_REPORT, 0, 2, 0)});
    send("event0", {event(EV_KEY, 48, 1), event(EV_SYN, SYN_MT_REPORT, 0)});
    EXPECT_EQ(emitted(), (std::vector<Key>{{dev1, 2000, 1, 31}}));
    EXPECT_EQ(testbed.queries("event0").state, 0);
    const uint32_t from = now_ms();
    send("event0", {event(EV_KEY, 48, 0), event(EV_SYN, SYN_REPORT, 0)});
    const uint32_t to = now_ms();
    std::vector<Key> keys = emitted();
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[1].device, dev0);
    EXPECT_EQ(keys[1].key, 30u);
    EXPECT_EQ(keys[1].state, 0u);
    expect_timed_now({keys[1]}, from, to);
    EXPECT_EQ(testbed.queries("event0").state, 1);
    EXPECT_EQ(testbed.queries("event1").state, 0);
}

TEST_F(ReadTest, UnreadableStateIsLoggedOncePerKeyboard)
{
    const std::vector<input_event> drop = {event(EV_KEY, 30, 1), event(EV_SYN, SYN_REPORT, 0),
                                           event(EV_SYN, SYN_DROPPED, 0),
                                           event(EV_SYN, SYN_REPORT, 0)};
    testbed.set_key_state("event0", {}, ENOTTY);
    testbed.set_key_state("event1", {}, ENOTTY);
    std::vector<std::string> lines = evdev_test::logged([&] {
        send("event0", drop);
        send("event0", drop);
        send("event1", drop);
    });
    std::vector<std::string> expected0, expected1;
    for (int fd : testbed.descriptors("event0"))
        expected0.push_back(state_failure_line("Inappropriate ioctl for device", fd));
    for (int fd : testbed.descriptors("event1"))
        expected1.push_back(state_failure_line("Inappropriate ioctl for device", fd));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(expected0, ::testing::Contains(lines[0]));
    EXPECT_THAT(expected1, ::testing::Contains(lines[1]));
    std::vector<std::pair<cressa_input_device *, uint32_t>> states;
    for (const Key &k : emitted())
        states.emplace_back(k.device, k.state);
    EXPECT_EQ(states, (std::vector<std::pair<cressa_input_device *, uint32_t>>{
                          {dev0, 1}, {dev0, 0}, {dev0, 1}, {dev0, 0}, {dev1, 1}, {dev1, 0}}));
}

} // namespace
