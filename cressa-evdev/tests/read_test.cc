/* Reading key events from emulated keyboards: queueing, the flush at each
 * synchronisation event, times, partial reads and hang-up. */
#include "read-fixture.h"

#include <cstring>

using emulated_evdev::event;
using evdev_test::emitted;
using evdev_test::Key;
using evdev_test::ReadTest;
using evdev_test::Record;

namespace
{

// The function name the hang-up test expects in the logged line. That line is compared whole, so
// this string has to match what the backend logs.
const char *read_fn = "_evdev_keyboard_event_fd_read";

// Keys queued before one report come out in reverse order, each with its own time. Key 48 is
// queued last at 10 s and 2000 µs, so it comes first, as 10002 ms, ahead of key 30 at 10001 ms.
TEST_F(ReadTest, FrameIsDeliveredNewestFirst)
{
    send("event0", {event(EV_KEY, 30, 1, 10, 1000), event(EV_KEY, 48, 1, 10, 2000),
                    event(EV_SYN, SYN_REPORT, 0, 10, 2000)});
    EXPECT_EQ(emitted(), (std::vector<Key>{{dev0, 10002, 1, 48}, {dev0, 10001, 1, 30}}));
    evdev_test::reset();
    send("event0", {event(EV_KEY, 30, 0, 11, 0), event(EV_KEY, 48, 0, 11, 7000),
                    event(EV_SYN, SYN_REPORT, 0, 11, 7000)});
    EXPECT_EQ(emitted(), (std::vector<Key>{{dev0, 11007, 0, 48}, {dev0, 11000, 0, 30}}));
}

// The state is 0 for a value of 0 and 1 for the other values tried, so a repeat (2) and even -5
// count as pressed.
TEST_F(ReadTest, PressRepeatReleaseGiveStates)
{
    const struct {
        int32_t value;
        uint32_t state;
    } cases[] = {{1, 1}, {2, 1}, {0, 0}, {-5, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        evdev_test::reset();
        // The report carries no time of its own, so the expected 2000 ms can only come from the
        // key record.
        send("event1", {event(EV_KEY, 28, c.value, 2, 0), event(EV_SYN, SYN_REPORT, 0)});
        EXPECT_EQ(emitted(), (std::vector<Key>{{dev1, 2000, c.state, 28}}));
    }
}

TEST_F(ReadTest, OnlyKeysAreQueuedAndEverySynFlushes)
{
    const struct {
        const char *what;
        std::vector<input_event> frame;
        // How many key events the frame must bring out, counting any release that follows a drop.
        size_t keys;
    } cases[] = {
        {"scan code only", {event(EV_MSC, MSC_SCAN, 0x1c), event(EV_SYN, SYN_REPORT, 0)}, 0},
        {"relative and absolute axes",
         {event(EV_REL, REL_X, 3), event(EV_ABS, ABS_X, 9), event(EV_LED, LED_CAPSL, 1),
          event(EV_SYN, SYN_REPORT, 0)},
         0},
        {"scan code with its key",
         {event(EV_MSC, MSC_SCAN, 0x1c), event(EV_KEY, 28, 1), event(EV_SYN, SYN_REPORT, 0)},
         1},
        /* The press before the drop is delivered; the records after it up
         * to the report are lost, and the state read back (nothing held)
         * releases the key again. */
        {"dropped events",
         {event(EV_KEY, 28, 1), event(EV_SYN, SYN_DROPPED, 0), event(EV_KEY, 29, 1),
          event(EV_SYN, SYN_REPORT, 0)},
         2},
        {"any other code", {event(EV_KEY, 28, 1), event(EV_SYN, SYN_MT_REPORT, 0)}, 1},
        {"two frames in one read",
         {event(EV_KEY, 28, 1), event(EV_SYN, SYN_REPORT, 0), event(EV_KEY, 29, 1),
          event(EV_SYN, SYN_REPORT, 0)},
         2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        evdev_test::reset();
        send("event0", c.frame);
        EXPECT_EQ(evdev_test::keys().size(), c.keys);
    }
    // The counts above don't show order. Here 28 precedes 29, although one flush would give the
    // newest first, so each report flushed its own key.
    evdev_test::reset();
    send("event0", {event(EV_KEY, 28, 1), event(EV_SYN, SYN_REPORT, 0), event(EV_KEY, 29, 1),
                    event(EV_SYN, SYN_REPORT, 0)});
    EXPECT_EQ(emitted(), (std::vector<Key>{{dev0, 0, 1, 28}, {dev0, 0, 1, 29}}));
}

// Keys of both keyboards wait in one queue: a report from event1 also delivers the key of event0,
// which never sent one. The order is newest first across devices, and each key keeps its own
// device and time.
TEST_F(ReadTest, KeysWaitForAnySynOfTheBackend)
{
    send("event0", {event(EV_KEY, 30, 1, 5, 0)});
    send("event1", {event(EV_KEY, 31, 1, 6, 0)});
    EXPECT_TRUE(evdev_test::keys().empty());
    send("event1", {event(EV_SYN, SYN_REPORT, 0)});
    EXPECT_EQ(emitted(), (std::vector<Key>{{dev1, 6000, 1, 31}, {dev0, 5000, 1, 30}}));
}

TEST_F(ReadTest, TimeIsTruncatedMillisecondsIn32Bits)
{
    // Microseconds are divided by 1000 and the rest is cut off: 999 adds nothing, 1999 adds 1.
    // 4294967 s and 295 ms make 4294967295, the largest 32-bit value.
    const struct {
        long sec, usec;
        uint32_t ms;
    } cases[] = {
        {3, 999, 3000},
        {0, 1999, 1},
        {1, 999999, 1999},
        {4294967, 295999, 4294967295u},
        /* 4294968 s is 4294968000 ms: 704 after wrapping. */
        {4294968, 1999, 705},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sec);
        evdev_test::reset();
        send("event0", {event(EV_KEY, 2, 1, c.sec, c.usec), event(EV_SYN, SYN_REPORT, 0)});
        EXPECT_EQ(emitted(), (std::vector<Key>{{dev0, c.ms, 1, 2}}));
    }
}

TEST(Record, SizeIsThatOfTheBuild)
{
    /* 16 bytes on the 32-bit target, 24 on a 64-bit host. */
    EXPECT_EQ(sizeof(input_event), sizeof(long) == 4 ? 16u : 24u);
}

TEST_F(ReadTest, TrailingPartOfARecordIsDropped)
{
    /* One whole record and a part of the next: the record counts, the part
     * is lost. */
    std::vector<unsigned char> bytes(sizeof(input_event) + 4, 0xee);
    input_event key = event(EV_KEY, 17, 1, 1, 0);
    std::memcpy(bytes.data(), &key, sizeof key);
    send_bytes("event0", bytes.data(), bytes.size());
    EXPECT_TRUE(evdev_test::keys().empty());
    // The next read starts on a record boundary again. Had the four stray bytes been kept, this
    // report would be misread and key 17 would stay queued.
    send("event0", {event(EV_SYN, SYN_REPORT, 0)});
    EXPECT_EQ(emitted(), (std::vector<Key>{{dev0, 1000, 1, 17}}));
}

TEST_F(ReadTest, ReadShorterThanARecordDoesNothing)
{
    input_event key = event(EV_KEY, 17, 1, 1, 0);
    // The two pieces add up to the size of one record. If the backend joined them, key 17 would be
    // queued and come out with the report below.
    send_bytes("event0", &key, sizeof key - 1);
    send_bytes("event0", &key, 1);
    EXPECT_TRUE(evdev_test::keys().empty());
    send("event0", {event(EV_KEY, 18, 0, 2, 0), event(EV_SYN, SYN_REPORT, 0)});
    EXPECT_EQ(emitted(), (std::vector<Key>{{dev0, 2000, 0, 18}}));
}

TEST_F(ReadTest, BurstLongerThanOneReadLosesNothing)
{
    std::vector<input_event> burst;
    // Code N is stamped N ms, so one number gives both the expected key and the expected time.
    for (uint16_t code = 1; code <= 70; code++)
        burst.push_back(event(EV_KEY, code, 1, 0, code * 1000));
    burst.push_back(event(EV_SYN, SYN_REPORT, 0));
    testbed.write_events("event0", burst);
    ASSERT_TRUE(wait_keys(70));
    auto keys = emitted();
    ASSERT_EQ(keys.size(), 70u);
    // The single report ends the burst, so the reversal spans all 70 keys: index 0 holds key 70
    // and index 69 holds key 1.
    for (size_t i = 0; i < keys.size(); i++)
        EXPECT_EQ(keys[i], (Key{dev0, uint32_t(70 - i), 1, uint32_t(70 - i)}));
}

TEST_F(ReadTest, HangUpIsLoggedOnceAndTheKeyboardIsNoLongerWatched)
{
    /* Pending input as well: the hang-up wins and nothing is read. */
    testbed.write_events("event0", {event(EV_KEY, 30, 1), event(EV_SYN, SYN_REPORT, 0)});
    // Waits without running the loop, so the input is still unread when the hang-up comes.
    ASSERT_TRUE(testbed.wait_input("event0", 10000));
    bool closed = false;
    const std::vector<std::string> lines = evdev_test::logged([&] {
        testbed.hang_up("event0");
        // No descriptor left on the node means that the backend has closed it.
        closed = compositor.dispatch_until([&] { return testbed.descriptors("event0").empty(); });
        if (!closed)
            return;
        // A few more rounds give a descriptor that is still watched the chance to log a second
        // line.
        for (int i = 0; i < 5; i++)
            compositor.dispatch(10);
    });
    ASSERT_TRUE(closed);
    EXPECT_EQ(lines, std::vector<std::string>{evdev_test::evdev_line(
                         read_fn, "With the given fd, there is an error or it's been hung-up.")});
    EXPECT_TRUE(evdev_test::keys().empty());
    // The hang-up closes the node but keeps its input device, which goes only with the backend:
    // both are counted as destroyed at the end.
    EXPECT_EQ(evdev_test::count(Record::destroyed), 0);

    send("event1", {event(EV_KEY, 57, 1, 3, 0), event(EV_SYN, SYN_REPORT, 0)});
    EXPECT_EQ(emitted(), (std::vector<Key>{{dev1, 3000, 1, 57}}));

    cressa_evdev_destroy(evdev);
    // The backend is gone, so the fixture's pointer must not be used or destroyed again.
    evdev = nullptr;
    EXPECT_EQ(evdev_test::count(Record::destroyed), 2);
}

} // namespace
