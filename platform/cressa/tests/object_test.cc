/* Objects, listeners, input devices and the log line. */
#include <cressa/cressa.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "runtime-dir.h"
#include <support/stderr-capture.h>

namespace
{

// Tests listeners, input devices and the log through the public interface alone. The fixture makes
// a compositor with one keyboard device and uses that device's object to emit on. Listeners share
// one callback, record, whose data is a Tag naming the listener and the Recorder it writes to, so
// a test can compare the order of calls afterwards. Recorders and tags live on the test's stack,
// so a listener must not be emitted to once they are gone. The log tests need no fixture and
// compare captured standard error.
struct Call {
    int listener;
    uint32_t id;
    void *event;
};

struct Recorder {
    std::vector<Call> calls;
    // When set, the next recorded call removes this listener and clears the field.
    cressa_event_listener *to_remove = nullptr;
};

struct Tag {
    Recorder *recorder;
    int n;
};

void record(cressa_event_listener *, cressa_object *, uint32_t id, void *event, void *data)
{
    auto *tag = static_cast<Tag *>(data);
    tag->recorder->calls.push_back({tag->n, id, event});
    // Removal happens inside the callback, while the emit is still walking the list. Clearing the
    // pointer makes it happen once, so later callbacks do not pass on a listener that is already
    // marked or freed.
    if (tag->recorder->to_remove) {
        cressa_event_listener_remove(tag->recorder->to_remove);
        tag->recorder->to_remove = nullptr;
    }
}

class ObjectTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        compositor = cressa_compositor_create(nullptr);
        ASSERT_NE(compositor, nullptr);
        device = cressa_input_device_create(compositor, CRESSA_INPUT_DEVICE_CAP_KEYBOARD, nullptr,
                                            nullptr);
        ASSERT_NE(device, nullptr);
        object = cressa_input_device_get_object(device);
    }
    // Also runs when an assertion in SetUp fails; the pointers start as null and both destroy
    // calls accept null. The device goes first because destroying the compositor would free it
    // too.
    void TearDown() override
    {
        cressa_input_device_destroy(device);
        cressa_compositor_destroy(compositor);
    }

    // Declared first, so it exists before SetUp creates the socket and outlasts TearDown.
    cressa_test::RuntimeDir runtime;
    cressa_compositor *compositor = nullptr;
    cressa_input_device *device = nullptr;
    cressa_object *object = nullptr;
};

TEST_F(ObjectTest, ListenersGetTheirIdInOrderWithTheEventUntouched)
{
    Recorder rec;
    Tag a{&rec, 1}, b{&rec, 2}, c{&rec, 3};
    /* Not the keyboard-key id: the seat would read the payload as a key. */
    ASSERT_NE(cressa_object_add_event_listener(object, 0x100, record, &a), nullptr);
    // Sits between the two 0x100 listeners to show that a different id is skipped without
    // disturbing their order.
    ASSERT_NE(cressa_object_add_event_listener(object, 7, record, &b), nullptr);
    ASSERT_NE(cressa_object_add_event_listener(object, 0x100, record, &c), nullptr);
    int payload = 0;
    cressa_object_emit_event(object, 0x100, &payload);
    // No listener has id 8, so this emit must add nothing: the three calls expected below are 1
    // and 3 from the first emit and 2 from the last.
    cressa_object_emit_event(object, 8, &payload);
    cressa_object_emit_event(object, 7, nullptr);
    ASSERT_EQ(rec.calls.size(), 3u);
    EXPECT_EQ(rec.calls[0].listener, 1);
    EXPECT_EQ(rec.calls[0].event, &payload);
    EXPECT_EQ(rec.calls[1].listener, 3);
    EXPECT_EQ(rec.calls[2].listener, 2);
    EXPECT_EQ(rec.calls[2].id, 7u);
}

// Listener 1 always does the removing, as it runs first. In the case "the next one" it marks
// listener 2, which the same walk then reaches and skips, giving 1, 3 in both rounds. When it
// removes itself, its own call is already recorded, so the first round is 1, 2, 3 and the second
// 2, 3.
TEST_F(ObjectTest, ListenersMayBeRemovedWhileEmitting)
{
    const struct {
        const char *what;
        int removed; /* which listener the first call removes */
        std::vector<int> first, second;
    } cases[] = {
        {"itself", 1, {1, 2, 3}, {2, 3}},
        {"a later one", 3, {1, 2}, {1, 2}},
        {"the next one", 2, {1, 3}, {1, 3}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Recorder rec;
        Tag tags[3] = {{&rec, 1}, {&rec, 2}, {&rec, 3}};
        cressa_event_listener *l[3];
        for (int i = 0; i < 3; i++)
            l[i] = cressa_object_add_event_listener(object, 1, record, &tags[i]);
        // The table counts listeners from 1, the array from 0.
        rec.to_remove = l[c.removed - 1];
        cressa_object_emit_event(object, 1, nullptr);
        std::vector<int> got;
        for (const Call &call : rec.calls)
            got.push_back(call.listener);
        EXPECT_EQ(got, c.first);
        rec.calls.clear();
        // By now the first emit has swept the marked listener out of the list, so this round shows
        // that the removal lasts.
        cressa_object_emit_event(object, 1, nullptr);
        got.clear();
        for (const Call &call : rec.calls)
            got.push_back(call.listener);
        EXPECT_EQ(got, c.second);
        // The cases share one object, so the survivors must go before rec and tags leave scope.
        // The removed listener was freed by the first emit and must not be touched again.
        for (int i = 0; i < 3; i++)
            if (i != c.removed - 1)
                cressa_event_listener_remove(l[i]);
    }
}

// The add calls report refusal by returning null; the other four return nothing, so the test is
// that they come back without crashing.
TEST_F(ObjectTest, NullArgumentsAreRefused)
{
    EXPECT_EQ(cressa_object_add_event_listener(nullptr, 1, record, nullptr), nullptr);
    EXPECT_EQ(cressa_object_add_event_listener(object, 1, nullptr, nullptr), nullptr);
    cressa_object_emit_event(nullptr, 1, nullptr);
    cressa_event_listener_remove(nullptr);
    cressa_input_device_destroy(nullptr);
    cressa_compositor_destroy(nullptr);
}

TEST_F(ObjectTest, InputDevicesKeepTheirCapabilities)
{
    EXPECT_EQ(cressa_input_device_get_caps(device), 2u);
    cressa_input_device *pointer =
        cressa_input_device_create(compositor, CRESSA_INPUT_DEVICE_CAP_POINTER, nullptr, nullptr);
    ASSERT_NE(pointer, nullptr);
    EXPECT_EQ(cressa_input_device_get_caps(pointer), 1u);
    /* Listeners left on a device go with it. */
    Recorder rec;
    Tag tag{&rec, 1};
    // This listener is left attached on purpose, to be freed by the destroy call that follows.
    cressa_object_add_event_listener(cressa_input_device_get_object(pointer), 1, record, &tag);
    cressa_input_device_destroy(pointer);
    /* Devices still alive are destroyed with the compositor. */
    ASSERT_NE(cressa_input_device_create(compositor, 0, nullptr, nullptr), nullptr);
}

// One argument is wrong per call, so each of the three checks is exercised on its own. The value
// of x does not matter, only that its address is not null.
TEST_F(ObjectTest, ReservedPointersMustBeNull)
{
    int x = 0;
    EXPECT_EQ(cressa_input_device_create(compositor, 2, &x, nullptr), nullptr);
    EXPECT_EQ(cressa_input_device_create(compositor, 2, nullptr, &x), nullptr);
    EXPECT_EQ(cressa_input_device_create(nullptr, 2, nullptr, nullptr), nullptr);
}

using test_support::capture_stderr;

// The cases cover a message without a line end, which gains one, a message that brings its own,
// which must not get a second, and an empty message, which still yields the prefix and a line end.
// The lambdas capture nothing, so they convert to the plain function pointer in the table.
TEST(Log, OneLinePerCallWithDomainAndLevel)
{
    const struct {
        void (*write_it)();
        const char *line;
    } cases[] = {
        {[] { cressa_log("ERROR", 0, "%s:%s: [%s] Failed.", "evdev.cc", "f", "f"); },
         "cressa[ERROR:0] evdev.cc:f: [f] Failed.\n"},
        {[] { cressa_log("INFO", 3, "ends with its own line end %d\n", 5); },
         "cressa[INFO:3] ends with its own line end 5\n"},
        {[] { cressa_log("X", -1, "%s", ""); }, "cressa[X:-1] \n"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(capture_stderr(c.write_it), c.line);
}

TEST(Log, KeepsErrno)
{
    errno = EACCES;
    capture_stderr([] { cressa_log("ERROR", 0, "x"); });
    // Read after the capture has finished, so the capture helper has to leave errno alone as well.
    EXPECT_EQ(errno, EACCES);
}

} // namespace
