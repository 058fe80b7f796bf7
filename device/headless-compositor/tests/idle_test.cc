// An idle input path costs nothing: over ten seconds without input the
// compositor and the key-grab client are not woken once (their threads'
// context switches do not move), before and after a keyboard is unplugged.
#include "probe_lines.h"
#include "runtime.h"

#include <emulated-evdev.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <linux/input-event-codes.h>
#include <string>
#include <unistd.h>

using namespace probe_test;
using namespace compositor_test;

namespace
{

// Voluntary plus non-voluntary context switches of every thread of pid;
// -1 when they cannot be read.
long wake_ups(pid_t pid)
{
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR *dir = opendir(tasks.c_str());
    if (!dir)
        return -1;
    long total = 0;
    int threads = 0;
    while (dirent *e = readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream status(tasks + "/" + e->d_name + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
                line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                total += std::atol(line.substr(line.find(':') + 1).c_str());
        }
        threads++;
    }
    closedir(dir);
    return threads ? total : -1;
}

constexpr unsigned idle_seconds = 10;

class Idle : public ::testing::Test
{
  protected:
    test_support::EnvChanges env() const { return runtime_env(dir_); }

    // Both processes' wake-ups over the idle time.
    void expect_no_wake_ups(const ChildProcess &compositor, const ChildProcess &probe,
                            const char *when)
    {
        // What the last key set going has settled once neither side woke
        // for a while; a slow machine (or an emulator) takes longer to get
        // there than any fixed pause would allow for.
        long c0 = wake_ups(compositor.pid()), p0 = wake_ups(probe.pid());
        for (int i = 0; i < 100; i++) {
            usleep(200 * 1000);
            const long c = wake_ups(compositor.pid()), p = wake_ups(probe.pid());
            const bool still = c == c0 && p == p0;
            c0 = c;
            p0 = p;
            if (still)
                break;
        }
        ASSERT_GE(c0, 0);
        ASSERT_GE(p0, 0);
        sleep(idle_seconds);
        EXPECT_EQ(wake_ups(compositor.pid()) - c0, 0) << "compositor, " << when;
        EXPECT_EQ(wake_ups(probe.pid()) - p0, 0) << "keygrab-probe, " << when;
    }

    test_support::TempDir dir_{"headless-idle"};
};

TEST_F(Idle, NeitherSideWakesWithoutInput)
{
    emulated_evdev::Testbed testbed;
    testbed.add_device({"event0", "gpio-keys"});
    testbed.add_device({"event1", "USB Optical Mouse"});
    testbed.add_device({"event2", "AT Translated Set 2 keyboard"});

    ChildProcess compositor({HEADLESS_COMPOSITOR}, capturing(Capture::err, env()));
    ASSERT_TRUE(compositor.wait_for("listening on " + dir_.path() + "/headless-0"));
    ChildProcess probe({KEYGRAB_PROBE}, capturing(Capture::out, env()));
    ASSERT_TRUE(probe.wait_for(grab_done));

    auto press_and_release = [&](const char *node, uint16_t key) {
        testbed.write_events(node, {emulated_evdev::event(EV_KEY, key, 1, 30, 0),
                                    emulated_evdev::event(EV_SYN, SYN_REPORT, 0, 30, 0),
                                    emulated_evdev::event(EV_KEY, key, 0, 30, 1000),
                                    emulated_evdev::event(EV_SYN, SYN_REPORT, 0, 30, 1000)});
        ASSERT_TRUE(probe.wait_for(key_line(key, 0, 30001)));
    };
    press_and_release("event2", KEY_A);
    expect_no_wake_ups(compositor, probe, "all keyboards plugged");

    testbed.hang_up("event2");
    ASSERT_TRUE(compositor.wait_for("it's been hung-up."));
    press_and_release("event0", KEY_B);
    expect_no_wake_ups(compositor, probe, "a keyboard unplugged");

    compositor.signal(SIGTERM);
    EXPECT_EQ(compositor.finish(), 0);
    EXPECT_EQ(probe.finish(), 0);
}

} // namespace
