// The whole input path: umockdev keyboards, libcressa-evdev, this
// compositor, the key router and two keygrab-probe clients.
#include "child_process.h"
#include "probe_lines.h"

#include <evdev-fixture.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <linux/input-event-codes.h>
#include <unistd.h>

using namespace probe_lines;

namespace
{

struct key_event {
    const char *node;
    uint32_t key;
    uint32_t state;
    long sec, usec;
    uint32_t time_ms() const { return static_cast<uint32_t>(sec * 1000 + usec / 1000); }
};

// What a probe prints for one key event.
lines printed(const key_event &k, bool keymap)
{
    if (!keymap)
        return {no_keymap_key(k.key)};
    lines l = {key_line(k.key, k.state, k.time_ms())};
    if (k.state)
        l.push_back(do_action(k.key));
    return l;
}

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
    void SetUp() override
    {
        const char *tmp = std::getenv("TMPDIR");
        dir_ = std::string(tmp && *tmp ? tmp : "/tmp") + "/headless-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(dir_.data()), nullptr) << std::strerror(errno);
    }
    void TearDown() override
    {
        // The compositor removes its socket and lock file when it stops.
        EXPECT_EQ(rmdir(dir_.c_str()), 0) << dir_ << ": " << std::strerror(errno);
    }

    std::map<std::string, const char *> env() const
    {
        // Both sides use the default socket name, headless-0.
        return {{"XDG_RUNTIME_DIR", dir_.c_str()},
                {"WAYLAND_DISPLAY", nullptr},
                {"WAYLAND_SOCKET", nullptr},
                {"WAYLAND_DEBUG", nullptr}};
    }

    std::string dir_;
};

TEST_P(EndToEnd, GrabbedKeysGoToTheGrabbingClientOnly)
{
    const e2e_case &c = GetParam();
    evdev_fixture::Testbed testbed;
    testbed.add_device({"event0", "Scripted keyboard one"});
    testbed.add_device({"event1", "Scripted keyboard two"});

    std::vector<std::string> argv = {HEADLESS_COMPOSITOR};
    argv.insert(argv.end(), c.compositor_args.begin(), c.compositor_args.end());
    child_process compositor(argv, env(), child_process::stream::err);
    ASSERT_TRUE(compositor.wait_for("listening on " + dir_ + "/headless-0"));
    const auto &log = compositor.lines();
    EXPECT_NE(std::find(log.begin(), log.end(), "cressa[headless:2] 2 keyboard(s) found"),
              log.end());

    const lines keymap_printed =
        c.keymap ? lines{keymap_announced, has_keymap_true} : lines{has_keymap_false};
    const lines connected =
        startup() + keymap_printed + lines{tagged("keyboard_repeat_setup", "...")};
    lines expect_first = connected + grab_answer(0);
    // The second client's grabs all meet the first one's exclusive grabs.
    lines expect_second = connected + grab_answer(3);

    const std::string probe = KEYGRAB_PROBE;
    child_process first({probe}, env(), child_process::stream::out);
    ASSERT_TRUE(first.wait_lines(expect_first.size()));
    child_process second({probe}, env(), child_process::stream::out);
    ASSERT_TRUE(second.wait_lines(expect_second.size()));

    auto send = [&](const key_event &k) {
        testbed.write_events(k.node,
                             {evdev_fixture::event(EV_KEY, static_cast<uint16_t>(k.key),
                                                   static_cast<int32_t>(k.state), k.sec, k.usec),
                              evdev_fixture::event(EV_SYN, SYN_REPORT, 0, k.sec, k.usec)});
    };
    // A grabbed key, pressed on one keyboard and released on the other.
    for (const key_event &k : {key_event{"event0", KEY_ENTER, 1, 1, 500000},
                               key_event{"event1", KEY_ENTER, 0, 1, 620000}}) {
        send(k);
        expect_first = expect_first + printed(k, c.keymap);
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

    compositor.signal(SIGTERM);
    EXPECT_EQ(compositor.finish(), 0);
    EXPECT_EQ(first.finish(), 0);
    EXPECT_EQ(second.finish(), 0);
    EXPECT_EQ(first.lines(), expect_first);
    EXPECT_EQ(second.lines(), expect_second);
    EXPECT_NE(std::find(log.begin(), log.end(), "cressa[headless:2] stopped"), log.end());
}

INSTANTIATE_TEST_SUITE_P(Keymaps, EndToEnd,
                         ::testing::Values(e2e_case{"xkb", {}, true},
                                           e2e_case{"none", {"--no-keymap"}, false}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
