// The whole input path: umockdev keyboards, libcressa-evdev, this
// compositor, the key router and two keygrab-probe clients.
#include "probe_lines.h"
#include "runtime.h"

#include <emulated-evdev.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <linux/input-event-codes.h>
#include <memory>
#include <unistd.h>

using namespace probe_test;
using namespace compositor_test;

namespace
{

// One scripted key event: the emulated node it is written to, the key code, the evdev value (0
// release, 1 press, 2 autorepeat) and the event's own timestamp.
struct key_event {
    const char *node;
    uint32_t key;
    uint32_t state;
    long sec, usec;
    // The probe prints milliseconds, so 1 s and 620000 us must come out as 1620.
    uint32_t time_ms() const { return static_cast<uint32_t>(sec * 1000 + usec / 1000); }
};

// What a probe prints for one key event.
lines printed(const key_event &k, bool keymap)
{
    // Without a keymap a press and a release each give a single line, and that line carries
    // neither state nor time.
    if (!keymap)
        return {no_keymap_key(k.key)};
    // With a keymap a press gives two lines, the key and its action, and a release gives one. The
    // tests wait for line counts, so these numbers must match the probe exactly.
    lines l = {key_line(k.key, k.state, k.time_ms())};
    if (k.state)
        l.push_back(do_action(k.key));
    return l;
}

// The probe's lines for its grab requests when each gets the same error. grab_list is flat with
// three entries to a grab, of which the first two appear in the result line; grab_done closes the
// list.
lines grab_answer(uint32_t error)
{
    lines l;
    for (size_t i = 0; i < grab_list.size(); i += 3)
        l.push_back(grab_result(grab_list[i], grab_list[i + 1], error));
    l.push_back(grab_done);
    return l;
}

struct e2e_case {
    const char *name;
    std::vector<std::string> compositor_args;
    bool keymap;
};

class EndToEnd : public ::testing::TestWithParam<e2e_case>
{
  protected:
    // The test body's local processes are destroyed before this runs, while dir_ still exists.
    // rmdir() refuses a directory that has entries, so a leftover socket or lock file fails the
    // test.
    void TearDown() override
    {
        // The compositor removes its socket and lock file when it stops:
        // the directory is empty again.
        EXPECT_EQ(rmdir(dir_.path().c_str()), 0) << dir_.path() << ": " << std::strerror(errno);
    }

    test_support::EnvChanges env() const { return runtime_env(dir_); }

    test_support::TempDir dir_{"headless-e2e"};
};

TEST_P(EndToEnd, GrabbedKeysGoToTheGrabbingClientOnly)
{
    const e2e_case &c = GetParam();
    emulated_evdev::Testbed testbed;
    testbed.add_device({"event0", "Scripted keyboard one"});
    testbed.add_device({"event1", "Scripted keyboard two"});

    std::vector<std::string> argv = {HEADLESS_COMPOSITOR};
    argv.insert(argv.end(), c.compositor_args.begin(), c.compositor_args.end());
    ChildProcess compositor(argv, capturing(Capture::err, env()));
    // Clients start only after this line has appeared, because a probe started earlier could find
    // no socket to connect to.
    ASSERT_TRUE(compositor.wait_for("listening on " + dir_.path() + "/headless-0"));
    const auto &log = compositor.lines();
    EXPECT_NE(std::find(log.begin(), log.end(), "cressa[headless:2] 2 keyboard(s) found"),
              log.end());

    // The startup output differs in length between the cases: two keymap lines with xkb, one
    // without.
    const lines keymap_printed =
        c.keymap ? lines{keymap_announced, has_keymap_true} : lines{has_keymap_false};
    const lines connected =
        startup() + keymap_printed + lines{tagged("keyboard_repeat_setup", "...")};
    lines expect_first = connected + grab_answer(0);
    // The second client's grabs all meet the first one's exclusive grabs.
    lines expect_second = connected + grab_answer(3);

    const std::string probe = KEYGRAB_PROBE;
    ChildProcess first({probe}, capturing(Capture::out, env()));
    // The first client must have all its grab answers before the second starts; otherwise the
    // second could win some grabs and the expected errors would be wrong.
    ASSERT_TRUE(first.wait_lines(expect_first.size()));
    ChildProcess second({probe}, capturing(Capture::out, env()));
    ASSERT_TRUE(second.wait_lines(expect_second.size()));

    // Writes the key and then a SYN_REPORT with the same timestamp, which marks the end of an
    // evdev packet.
    auto send = [&](const key_event &k) {
        testbed.write_events(k.node,
                             {emulated_evdev::event(EV_KEY, static_cast<uint16_t>(k.key),
                                                    static_cast<int32_t>(k.state), k.sec, k.usec),
                              emulated_evdev::event(EV_SYN, SYN_REPORT, 0, k.sec, k.usec)});
    };
    // A grabbed key, pressed on one keyboard and released on the other.
    for (const key_event &k : {key_event{"event0", KEY_ENTER, 1, 1, 500000},
                               key_event{"event1", KEY_ENTER, 0, 1, 620000}}) {
        send(k);
        expect_first = expect_first + printed(k, c.keymap);
        // Waiting after each event fixes the order: press and release come from different nodes,
        // and nothing else would make the compositor read event0 before event1.
        ASSERT_TRUE(first.wait_lines(expect_first.size())) << k.key;
    }
    // A key nobody grabbed goes to every keyboard.
    for (const key_event &k :
         {key_event{"event0", KEY_A, 1, 2, 0}, key_event{"event0", KEY_A, 0, 2, 90000}}) {
        send(k);
        expect_first = expect_first + printed(k, c.keymap);
        expect_second = expect_second + printed(k, c.keymap);
        ASSERT_TRUE(first.wait_lines(expect_first.size())) << k.key;
        ASSERT_TRUE(second.wait_lines(expect_second.size())) << k.key;
    }

    // The compositor has to stop first, since the probes run until their connection ends and
    // finish() on them would otherwise block.
    compositor.signal(SIGTERM);
    EXPECT_EQ(compositor.finish(), 0);
    EXPECT_EQ(first.finish(), 0);
    EXPECT_EQ(second.finish(), 0);
    // wait_lines() only counts, so the contents are compared here, once the streams have ended.
    // This is also where an Enter that wrongly reached the second client would show up as an extra
    // line.
    EXPECT_EQ(first.lines(), expect_first);
    EXPECT_EQ(second.lines(), expect_second);
    EXPECT_NE(std::find(log.begin(), log.end(), "cressa[headless:2] stopped"), log.end());
}

// The case name becomes the last part of the test name, as in
// Keymaps/EndToEnd.GrabbedKeysGoToTheGrabbingClientOnly/xkb.
INSTANTIATE_TEST_SUITE_P(Keymaps, EndToEnd,
                         ::testing::Values(e2e_case{"xkb", {}, true},
                                           e2e_case{"none", {"--no-keymap"}, false}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace

namespace
{

const std::string hang_up_logged = "cressa[ERROR:0] evdev.cc:_evdev_keyboard_event_fd_read: "
                                   "[_evdev_keyboard_event_fd_read] With the given fd, there is "
                                   "an error or it's been hung-up.";

// The device's keyboards and mouse: what keyboard-sim emulates.
class Keyboards : public EndToEnd
{
  protected:
    void SetUp() override
    {
        EndToEnd::SetUp();
        testbed_.add_device({"event0", "gpio-keys"});
        testbed_.add_device({"event1", "USB Optical Mouse"});
        testbed_.add_device({"event2", "AT Translated Set 2 keyboard"});
        // A directory among the event nodes must not disturb the device scan: start_compositor()
        // still expects two keyboards, with the mouse not counted.
        testbed_.add_directory("by-id");
    }

    std::unique_ptr<ChildProcess> start_compositor()
    {
        auto c = std::make_unique<ChildProcess>(std::vector<std::string>{HEADLESS_COMPOSITOR},
                                                capturing(Capture::err, env()));
        // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and
        // cannot be used in a function that returns one.
        EXPECT_TRUE(c->wait_for("listening on " + dir_.path() + "/headless-0"));
        const auto &log = c->lines();
        EXPECT_NE(std::find(log.begin(), log.end(), "cressa[headless:2] 2 keyboard(s) found"),
                  log.end());
        return c;
    }

    // A probe that has its grabs: error 0 for all five, or 3 for all.
    std::unique_ptr<ChildProcess> start_probe(lines &expect, uint32_t grab_error)
    {
        auto p = std::make_unique<ChildProcess>(std::vector<std::string>{KEYGRAB_PROBE},
                                                capturing(Capture::out, env()));
        // Replaces whatever expect held, so the caller can pass an empty list and go on appending
        // to it through type().
        expect = startup() +
                 lines{keymap_announced, has_keymap_true, tagged("keyboard_repeat_setup", "...")} +
                 grab_answer(grab_error);
        EXPECT_TRUE(p->wait_lines(expect.size()));
        return p;
    }

    // Puts a scan code event before the key, as real keyboards commonly do. It must not produce
    // any output of its own.
    void send(const key_event &k)
    {
        testbed_.write_events(
            k.node,
            {emulated_evdev::event(EV_MSC, MSC_SCAN, static_cast<int32_t>(k.key), k.sec, k.usec),
             emulated_evdev::event(EV_KEY, static_cast<uint16_t>(k.key),
                                   static_cast<int32_t>(k.state), k.sec, k.usec),
             emulated_evdev::event(EV_SYN, SYN_REPORT, 0, k.sec, k.usec)});
    }

    // Sends keys and waits until the probe has printed what they give.
    void type(ChildProcess &probe, lines &expect, const std::vector<key_event> &keys)
    {
        for (const key_event &k : keys) {
            send(k);
            // An autorepeat (2) reaches clients as a press.
            key_event seen = k;
            // For example, KEY_C with state 2 at 12.5 s is expected as a press at 12500 ms, which
            // gives a key line and an action line like the first press.
            seen.state = k.state ? 1 : 0;
            expect = expect + printed(seen, true);
            ASSERT_TRUE(probe.wait_lines(expect.size())) << k.node << " " << k.key;
        }
    }

    emulated_evdev::Testbed testbed_;
};

TEST_F(Keyboards, TwoKeyboardsTypeAndOneUnpluggedLeavesTheOther)
{
    auto compositor = start_compositor();
    lines expect;
    auto probe = start_probe(expect, 0);

    // Keys of both keyboards interleaved; the mouse moves and clicks in
    // between and gives nothing.
    type(*probe, expect, {{"event0", KEY_A, 1, 10, 0}, {"event2", KEY_B, 1, 10, 100000}});
    // Nothing is added to expect for these events. A line caused by the mouse would shift the
    // later ones and fail the final comparison.
    testbed_.write_events("event1", {emulated_evdev::event(EV_REL, REL_X, 5, 10, 150000),
                                     emulated_evdev::event(EV_SYN, SYN_REPORT, 0, 10, 150000),
                                     emulated_evdev::event(EV_KEY, BTN_LEFT, 1, 10, 160000),
                                     emulated_evdev::event(EV_SYN, SYN_REPORT, 0, 10, 160000)});
    type(*probe, expect,
         {{"event2", KEY_B, 0, 10, 200000},
          {"event0", KEY_A, 0, 10, 300000},
          {"event0", KEY_ENTER, 1, 11, 0},
          {"event0", KEY_ENTER, 0, 11, 50000}});

    // event2 goes away while event0 types on.
    testbed_.hang_up("event2");
    // The keys that follow are sent only once the compositor has noticed the loss, so they test
    // the state after the unplugging and not a race with it.
    ASSERT_TRUE(compositor->wait_for(hang_up_logged));
    type(*probe, expect,
         {{"event0", KEY_C, 1, 12, 0},
          {"event0", KEY_C, 2, 12, 500000},
          {"event0", KEY_C, 0, 12, 600000},
          {"event0", KEY_SPACE, 1, 13, 0},
          {"event0", KEY_SPACE, 0, 13, 1000}});

    compositor->signal(SIGTERM);
    EXPECT_EQ(compositor->finish(), 0);
    EXPECT_EQ(probe->finish(), 0);
    EXPECT_EQ(probe->lines(), expect);
    const auto &log = compositor->lines();
    // Exactly one report shows that the dead descriptor is dropped; one still being polled would
    // be reported again and again.
    EXPECT_EQ(std::count(log.begin(), log.end(), hang_up_logged), 1);
}

TEST_F(Keyboards, AKeyHeldAcrossAGrabChangeStaysWithTheClientThatGotItsPress)
{
    auto compositor = start_compositor();
    lines expect_first;
    auto first = start_probe(expect_first, 0);
    // Enter goes down in the first client's grab, and the first client
    // goes away with the key down: the grab passes to the second.
    type(*first, expect_first, {{"event0", KEY_ENTER, 1, 20, 0}});
    // SIGKILL gives the client no chance to release its grabs, and finish() waits until it is gone
    // before the second one asks for the same keys. Its exit status says nothing here and is
    // ignored.
    first->signal(SIGKILL);
    first->finish();
    lines expect_second;
    auto second = start_probe(expect_second, 0);

    // Enter's release belongs to the press the second client never got;
    // it gets its own keys only, from either keyboard.
    send({"event0", KEY_ENTER, 0, 21, 0});
    type(*second, expect_second,
         {{"event2", KEY_SPACE, 1, 22, 0},
          {"event0", KEY_SPACE, 0, 22, 100000},
          {"event2", KEY_ENTER, 1, 23, 0},
          {"event2", KEY_ENTER, 0, 23, 100000}});

    compositor->signal(SIGTERM);
    EXPECT_EQ(compositor->finish(), 0);
    EXPECT_EQ(second->finish(), 0);
    EXPECT_EQ(second->lines(), expect_second);
}

// One run of the compositor that ends by itself: its arguments, changes to the usual environment,
// the expected exit status and the stream to search.
struct start_case {
    const char *name;
    std::vector<std::string> args;
    test_support::EnvChanges env;
    int status;
    Capture capture;
    std::vector<std::string> wanted; // each must appear in some line
};

// Takes over the runtime directory and the check that it is left empty, also after a failed start.
// Its tests use TEST_F and have no parameter, so GetParam() must not be called in them.
class CompositorStart : public EndToEnd
{
};

TEST_F(CompositorStart, ReportsWhyItCannotStartAndDescribesItself)
{
    const start_case cases[] = {
        {"no xkb data",
         {},
         {{"XKB_CONFIG_ROOT", "/nonexistent/xkb"}},
         1,
         Capture::err,
         {"cressa[headless:0] no xkb keymap data: ", "/nonexistent/xkb",
          " ; start with --no-keymap"}},
        {"empty WAYLAND_DISPLAY",
         {},
         {{"WAYLAND_DISPLAY", ""}},
         1,
         Capture::err,
         {"WAYLAND_DISPLAY is set but empty"}},
        {"help",
         {"--help"},
         {},
         0,
         Capture::out,
         {"NAME", "SYNOPSIS", "    headless-compositor [--no-keymap]", "DESCRIPTION", "OPTIONS",
          "ENVIRONMENT", "PERMISSIONS", "/dev/input/event*", "input group", "EXIT STATUS"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto vars = env();
        // The case's entries override those from runtime_env(): WAYLAND_DISPLAY goes from unset to
        // set but empty, which the compositor must treat as an error and not as a request for the
        // default name.
        for (const auto &[k, v] : c.env)
            vars[k] = v;
        std::vector<std::string> argv = {HEADLESS_COMPOSITOR};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ChildProcess compositor(argv, capturing(c.capture, vars));
        // No signal is sent, so a compositor that started in spite of the case would keep this
        // call waiting.
        EXPECT_EQ(compositor.finish(), c.status);
        std::string all;
        // The newline keeps a wanted text from matching across the end of one line and the start
        // of the next.
        for (const auto &l : compositor.lines())
            all += l + "\n";
        for (const auto &w : c.wanted)
            EXPECT_NE(all.find(w), std::string::npos) << w << " in:\n" << all;
    }
    // With an empty WAYLAND_DISPLAY the client does not fall back to
    // headless-0 either: the two agree that there is no socket.
    auto vars = env();
    vars["WAYLAND_DISPLAY"] = "";
    ChildProcess probe({KEYGRAB_PROBE}, capturing(Capture::out, vars));
    // The probe exits with 0 even when it cannot connect, so its single printed line is what shows
    // the failure.
    EXPECT_EQ(probe.finish(), 0);
    EXPECT_EQ(probe.lines(), lines{connect_failed("")});
}

} // namespace
