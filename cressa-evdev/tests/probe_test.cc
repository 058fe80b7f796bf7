/* Keyboard discovery, set-up failures and teardown of the evdev backend
 * against umockdev's emulated "/dev/input/". */
#include "harness.h"

using emulated_evdev::Device;
using emulated_evdev::event;
using evdev_test::Record;

namespace
{

const char *probe_fn = "_evdev_keyboard_device_open";

using ProbeTest = evdev_test::BackendTest;

// The testbed gets no device here, so opening the directory fails, which the probe treats as zero
// keyboards and not as an error.
TEST_F(ProbeTest, WithoutDevInputFindsNothingAndLogsNothing)
{
    make_backend();
    EXPECT_TRUE(
        evdev_test::logged([&] { EXPECT_EQ(cressa_evdev_device_probe(evdev, 2), 0); }).empty());
    EXPECT_EQ(evdev_test::count(Record::created), 0);
}

TEST_F(ProbeTest, MaskWithoutKeyboardBitOpensNothing)
{
    testbed.add_device({"event0", "gpio-keys"});
    make_backend();
    // The last mask has every bit set except the keyboard bit, 2.
    for (uint32_t caps : {0u, 1u, 4u, 5u, 0xfffffffdu}) {
        SCOPED_TRACE(caps);
        EXPECT_TRUE(evdev_test::logged([&] {
                        EXPECT_EQ(cressa_evdev_device_probe(evdev, caps), 0);
                    }).empty());
    }
    // No key query and no open descriptor: the probe gave the entry up before trying to open it.
    EXPECT_EQ(testbed.queries("event0").key, 0);
    EXPECT_TRUE(testbed.descriptors("event0").empty());
    EXPECT_EQ(evdev_test::count(Record::created), 0);
}

TEST_F(ProbeTest, OnlyEventEntriesAreOpened)
{
    testbed.add_device({"event0", "gpio-keys"});
    // These two carry a keyboard's name and would be accepted if they were opened, so their zero
    // queries show that the entry name alone kept them out.
    testbed.add_device({"mouse0", "gpio-keys"});
    testbed.add_device({"mice", "gpio-keys"});
    testbed.add_directory("by-id");
    make_backend();
    EXPECT_EQ(cressa_evdev_device_probe(evdev, 2), 1);
    EXPECT_EQ(testbed.queries("event0").key, 1);
    EXPECT_EQ(testbed.queries("mouse0").key, 0);
    EXPECT_EQ(testbed.queries("mice").key, 0);
    ASSERT_EQ(evdev_test::count(Record::created), 1);
    EXPECT_EQ(evdev_test::records()[0].caps, 2u);
}

/* The path buffer holds 31 characters: a longer entry name opens the node
 * whose name is its cut-off start. */
TEST_F(ProbeTest, LongEntryNameIsCutToThePathBuffer)
{
    const std::string cut = "event012345678901234"; /* "/dev/input/" + this is 31 */
    testbed.add_device({cut, "gpio-keys"});
    testbed.add_device({cut + "678901", "gpio-keys"});
    ASSERT_EQ(("/dev/input/" + cut).size(), 31u);
    make_backend();
    // Both entries count as keyboards, but both paths lead to the shorter node: it is queried
    // twice and the longer one never.
    EXPECT_EQ(cressa_evdev_device_probe(evdev, 2), 2);
    EXPECT_EQ(testbed.queries(cut).key, 2);
    EXPECT_EQ(testbed.queries(cut + "678901").key, 0);
}

// One device and how many keyboards a probe must add for it, 0 or 1.
struct Classification {
    const char *what;
    Device device;
    int added;
};

TEST(ProbeClassification, KeyboardTest)
{
    // The error numbers after a device's name make its key, relative-axis and name queries fail,
    // in that order; 0 lets a query succeed. The last two cases keep the mouse name to show that
    // it is ignored once a query before the comparison has failed.
    const Classification cases[] = {
        {"named like a mouse", {"event0", "USB Optical Mouse"}, 0},
        {"mouse in capitals", {"event0", "MOUSE"}, 0},
        {"mouse inside a word", {"event0", "Logimouser 9"}, 0},
        {"a keyboard", {"event0", "gpio-keys"}, 1},
        {"empty name", {"event0", ""}, 1},
        {"no key query", {"event0", "gpio-keys", ENOTTY}, 0},
        {"no relative-axis query, mouse name", {"event0", "USB Optical Mouse", 0, EINVAL}, 1},
        {"no name query", {"event0", "USB Optical Mouse", 0, 0, EINVAL}, 1},
    };
    for (const Classification &c : cases) {
        SCOPED_TRACE(c.what);
        // There is no fixture here, so each case clears the records itself and builds its own
        // compositor and testbed.
        evdev_test::reset();
        evdev_test::Compositor compositor;
        emulated_evdev::Testbed testbed;
        testbed.add_device(c.device);
        cressa_evdev *evdev = cressa_evdev_create(compositor.get());
        EXPECT_TRUE(evdev_test::logged([&] {
                        EXPECT_EQ(cressa_evdev_device_probe(evdev, 2), c.added);
                    }).empty());
        EXPECT_EQ(evdev_test::count(Record::created), c.added);
        /* A device that is not a keyboard is closed at once; a keyboard is
         * held and watched (the event loop's own duplicate). */
        EXPECT_EQ(testbed.descriptors("event0").size(), c.added ? 2u : 0u);
        cressa_evdev_destroy(evdev);
        EXPECT_TRUE(testbed.descriptors("event0").empty());
    }
    evdev_test::reset();
}

TEST_F(ProbeTest, UnreadableNodeIsLoggedOnceAndSkipped)
{
    testbed.add_device({"event0", "gpio-keys"});
    testbed.add_device({"event1", "gpio-keys"});
    testbed.add_device({"event2", "gpio-keys"});
    testbed.chmod_node("event1", 0);
    make_backend();
    int added;
    std::vector<std::string> lines;
    {
        // Mode 0 does not stop a process privileged to override file permissions, such as root, so
        // that privilege is given up, for this block only.
        emulated_evdev::DacCapsDropped no_dac;
        lines = evdev_test::logged([&] { added = cressa_evdev_device_probe(evdev, 2); });
    }
    EXPECT_EQ(added, 2);
    EXPECT_EQ(lines, std::vector<std::string>{
                         evdev_test::evdev_line(probe_fn, "Failed to open given path of device.")});
    // The open failed, so the classification was never reached.
    EXPECT_EQ(testbed.queries("event1").key, 0);
    EXPECT_EQ(testbed.queries("event0").key, 1);
    EXPECT_EQ(testbed.queries("event2").key, 1);
}

TEST_F(ProbeTest, ProbingTwiceAddsEveryKeyboardAgain)
{
    testbed.add_device({"event0", "gpio-keys"});
    testbed.add_device({"event1", "AT keyboard"});
    testbed.add_device({"event2", "USB Optical Mouse"});
    make_backend();
    EXPECT_EQ(cressa_evdev_device_probe(evdev, 2), 2);
    EXPECT_EQ(cressa_evdev_device_probe(evdev, 2), 2);
    EXPECT_EQ(evdev_test::count(Record::created), 4);
    EXPECT_EQ(testbed.queries("event0").key, 2);
    // Two probes, each leaving the backend's own descriptor and the event loop's duplicate.
    EXPECT_EQ(testbed.descriptors("event0").size(), 4u);
    EXPECT_TRUE(testbed.descriptors("event2").empty());

    cressa_evdev_destroy(evdev);
    // TearDown destroys whatever evdev points to; without this it would destroy the backend a
    // second time.
    evdev = nullptr;
    EXPECT_EQ(evdev_test::count(Record::destroyed), 4);
    /* Newest first: the second probe's devices go before the first's. */
    const auto &all = evdev_test::records();
    // No keys are written in this test, so every record that is not a creation is a destruction.
    // With creations A, B, C, D the destructions must read D, C, B, A.
    std::vector<cressa_input_device *> created, destroyed;
    for (const Record &r : all)
        (r.kind == Record::created ? created : destroyed).push_back(r.device);
    EXPECT_EQ(destroyed, std::vector<cressa_input_device *>(created.rbegin(), created.rend()));
}

/* libwayland-server watches a duplicate of the descriptor and closes only
 * that one when the source goes: the backend must close its own. */
TEST_F(ProbeTest, DescriptorsDoNotOutliveTheBackend)
{
    testbed.add_device({"event0", "gpio-keys"});
    testbed.add_device({"event1", "gpio-keys"});
    make_backend();
    // Each round adds both keyboards again without dropping the earlier ones, so each node has 2,
    // 4 and then 6 descriptors open.
    for (size_t round = 1; round <= 3; round++) {
        SCOPED_TRACE(round);
        EXPECT_EQ(cressa_evdev_device_probe(evdev, 2), 2);
        EXPECT_EQ(testbed.descriptors("event0").size(), 2 * round);
        EXPECT_EQ(testbed.descriptors("event1").size(), 2 * round);
    }
    cressa_evdev_destroy(evdev);
    evdev = nullptr;
    EXPECT_TRUE(testbed.descriptors("event0").empty());
    EXPECT_TRUE(testbed.descriptors("event1").empty());
}

/* One of two keyboards fails to be set up: the failure is logged, the other
 * keyboard stays, and the failed one's descriptor is closed. A failed
 * registration destroys the device it made again. */
struct SetUpFailure {
    const char *name;
    // Arms the failure in the harness; the argument is the number of calls that fail.
    void (*fail_next)(int n);
    const char *logged;
    // Whether the input device already existed when the step failed, and so must be seen
    // destroyed.
    bool device_made;
};

class ProbeSetUpFailure : public ProbeTest, public ::testing::WithParamInterface<SetUpFailure>
{
};

TEST_P(ProbeSetUpFailure, IsLoggedAndUndone)
{
    const SetUpFailure &c = GetParam();
    testbed.add_device({"event0", "gpio-keys"});
    testbed.add_device({"event1", "gpio-keys"});
    make_backend();
    // With a count of 1 the failure hits whichever keyboard the directory lists first, and the
    // second is set up normally.
    c.fail_next(1);
    int added;
    const std::vector<std::string> lines =
        evdev_test::logged([&] { added = cressa_evdev_device_probe(evdev, 2); });
    EXPECT_EQ(added, 1);
    EXPECT_EQ(lines, std::vector<std::string>{evdev_test::evdev_line(probe_fn, c.logged)});
    if (c.device_made) {
        const auto &all = evdev_test::records();
        // The failed keyboard's creation and destruction, then the creation of the one that stays.
        ASSERT_EQ(all.size(), 3u);
        EXPECT_EQ(all[1].kind, Record::destroyed);
        EXPECT_EQ(all[1].device, all[0].device);
    }
    // Either node may be the one that failed, so the sum is checked: two descriptors for the
    // keyboard that stays, none for the other.
    EXPECT_EQ(testbed.descriptors("event0").size() + testbed.descriptors("event1").size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Probe, ProbeSetUpFailure,
    ::testing::Values(SetUpFailure{"InputDevice", evdev_test::fail_next_device_creates,
                                   "Failed to create cressa input device.", false},
                      SetUpFailure{"Registration", evdev_test::fail_next_fd_sources,
                                   "Failed to add fd as an event source...", true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ProbeTest, DestroyDeliversQueuedKeysBeforeDestroyingDevices)
{
    testbed.add_device({"event0", "gpio-keys"});
    testbed.add_device({"event1", "gpio-keys"});
    make_backend();
    ASSERT_EQ(cressa_evdev_device_probe(evdev, 2), 2);
    // No synchronisation event follows these presses, so the backend reads and queues them but has
    // no reason to deliver them yet.
    testbed.write_events("event0", {event(EV_KEY, 30, 1, 1, 0), event(EV_KEY, 31, 1, 1, 5000)});
    ASSERT_TRUE(testbed.wait_input("event0", 10000));
    // Waits until the backend has taken the input; otherwise the empty key list below could just
    // mean that nothing had been read.
    ASSERT_TRUE(compositor.dispatch_until([&] { return !testbed.has_input("event0"); }));
    EXPECT_TRUE(evdev_test::keys().empty());

    cressa_evdev_destroy(evdev);
    evdev = nullptr;
    const auto &all = evdev_test::records();
    // Two creations, two keys and two destructions. The keys come newest first, 31 before 30, and
    // both before any device goes.
    ASSERT_EQ(all.size(), 6u);
    EXPECT_EQ(all[2].kind, Record::key);
    EXPECT_EQ(all[2].key_code, 31u);
    EXPECT_EQ(all[3].kind, Record::key);
    EXPECT_EQ(all[3].key_code, 30u);
    EXPECT_EQ(all[4].kind, Record::destroyed);
    EXPECT_EQ(all[5].kind, Record::destroyed);
}

// The fixture relies on this too: its TearDown passes null after a test that destroyed the backend
// itself.
TEST(ProbeDestroy, NullIsIgnored)
{
    cressa_evdev_destroy(nullptr);
}

} // namespace
