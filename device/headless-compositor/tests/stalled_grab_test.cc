// A grabbing client that stops reading its socket while a flood of its
// grabbed keys comes in: the compositor goes on serving everyone else, its
// memory stays bounded, and the stalled client, once it reads again, gets
// what libwayland 1.21 gives such a client: the start of its events, then
// the end of its connection.
#include "probe_lines.h"
#include "runtime.h"

#include <emulated-evdev.h>

#include <gtest/gtest.h>
#include <wayland-client.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <linux/input-event-codes.h>
#include <memory>
#include <string>

using namespace probe_test;
using namespace compositor_test;

namespace
{

constexpr int flood = 10000; // key events: Enter, grabbed, pressed and released in turn
// Grabbed events written between two keys of the other client: few enough
// that the emulated node, a pseudo-terminal, never fills and cuts a record.
constexpr int window = 32;
// Not a speed bound: only long enough that the stalled client's socket
// fills while it sleeps.
constexpr auto stall = std::chrono::seconds(2);
constexpr int wait_ms = 20000;

struct stamped_key {
    uint32_t key;
    uint32_t state;
    uint32_t time_ms; // distinct for every event, so that order shows
};

void write_key(emulated_evdev::Testbed &testbed, const stamped_key &k)
{
    const long sec = k.time_ms / 1000, usec = k.time_ms % 1000 * 1000L;
    testbed.write_events("event0", {emulated_evdev::event(EV_KEY, static_cast<uint16_t>(k.key),
                                                          static_cast<int32_t>(k.state), sec, usec),
                                    emulated_evdev::event(EV_SYN, SYN_REPORT, 0, sec, usec)});
}

lines printed(const stamped_key &k)
{
    lines l = {key_line(k.key, k.state, k.time_ms)};
    if (k.state)
        l.push_back(do_action(k.key));
    return l;
}

void append(lines &to, const lines &more)
{
    to.insert(to.end(), more.begin(), more.end());
}

// A field of /proc/PID/status in kB (VmHWM: the peak resident set).
long status_kb(pid_t pid, const std::string &field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string name;
    long value = -1;
    while (in >> name) {
        if (name == field + ":") {
            in >> value;
            break;
        }
        in.ignore(4096, '\n');
    }
    return value;
}

using display_ptr = std::unique_ptr<wl_display, decltype(&wl_display_disconnect)>;

class StalledGrab : public ::testing::Test
{
  protected:
    test_support::TempDir dir_{"headless-stalled-grab"};
};

TEST_F(StalledGrab, FloodWhileTheGrabbingClientSleeps)
{
    emulated_evdev::Testbed testbed;
    testbed.add_device({"event0", "Flooded keyboard"});
    // AddressSanitizer keeps freed memory aside (256 MB of it) to catch
    // late uses: every event's freed closure would count in the peak. A
    // smaller reserve still catches the uses a flood could make.
    const char *asan = std::getenv("ASAN_OPTIONS");
    const std::string asan_options =
        (asan && *asan ? std::string(asan) + ":" : std::string()) + "quarantine_size_mb=1";
    test_support::EnvChanges compositor_env = runtime_env(dir_);
    compositor_env["ASAN_OPTIONS"] = asan_options.c_str();
    ChildProcess compositor({HEADLESS_COMPOSITOR}, capturing(Capture::err, compositor_env));
    ASSERT_TRUE(compositor.wait_for("listening on", wait_ms));

    const lines connected = startup() + lines{keymap_announced, has_keymap_true,
                                              tagged("keyboard_repeat_setup", "...")};
    lines expect_grabber = connected + granted_grab();
    ChildProcess grabber({KEYGRAB_PROBE}, capturing(Capture::out, runtime_env(dir_)));
    ASSERT_TRUE(grabber.wait_lines(expect_grabber.size(), wait_ms));
    ASSERT_EQ(grabber.lines(), expect_grabber);
    // The other client: its grabs meet the first one's, so it gets only the
    // keys nobody grabbed.
    ChildProcess other({KEYGRAB_PROBE}, capturing(Capture::out, runtime_env(dir_)));
    ASSERT_TRUE(other.wait_for(grab_done, wait_ms));
    size_t other_seen = other.lines().size();
    // And a plain client that only asks for round trips.
    display_ptr watcher(wl_display_connect((dir_.path() + "/headless-0").c_str()),
                        wl_display_disconnect);
    ASSERT_TRUE(watcher);
    ASSERT_GE(wl_display_roundtrip(watcher.get()), 0);

    const long baseline_kb = status_kb(compositor.pid(), "VmHWM");
    ASSERT_GT(baseline_kb, 0);

    grabber.signal(SIGSTOP);
    const auto stopped_at = std::chrono::steady_clock::now();
    // Everything the grabber would print if nothing were lost: the flood,
    // and the other client's key, which reaches every keyboard.
    lines all_keys;
    uint32_t time_ms = 1000;
    int roundtrips = 0;
    for (int start = 0; start < flood; start += window) {
        for (int i = start; i < std::min(start + window, flood); i++) {
            const stamped_key k{KEY_ENTER, i % 2 == 0 ? 1u : 0u, time_ms++};
            write_key(testbed, k);
            append(all_keys, printed(k));
        }
        for (uint32_t state : {1u, 0u}) {
            const stamped_key k{KEY_A, state, time_ms++};
            write_key(testbed, k);
            append(all_keys, printed(k));
            // The other client gets each of its keys while the grabber
            // sleeps: the compositor never waits for the stalled socket.
            const lines want = printed(k);
            ASSERT_TRUE(other.wait_lines(other_seen + want.size(), wait_ms))
                << "the other client's key " << k.time_ms << " after " << start
                << " flooded events";
            EXPECT_EQ(
                lines(other.lines().begin() + static_cast<long>(other_seen), other.lines().end()),
                want);
            other_seen = other.lines().size();
        }
        ASSERT_GE(wl_display_roundtrip(watcher.get()), 0);
        roundtrips++;
    }
    const auto flooded_in = std::chrono::steady_clock::now() - stopped_at;
    while (std::chrono::steady_clock::now() - stopped_at < stall) {
        ASSERT_GE(wl_display_roundtrip(watcher.get()), 0);
        roundtrips++;
    }
    const long peak_kb = status_kb(compositor.pid(), "VmHWM");
    std::printf("flood of %d events in %.0f ms, %d round trips answered during the stall; "
                "compositor peak RSS %ld kB before, %ld kB after\n",
                flood, std::chrono::duration<double, std::milli>(flooded_in).count(), roundtrips,
                baseline_kb, peak_kb);
    // What libwayland holds for a stalled client is its socket's buffer and
    // 4 kB of its own: no growth is measured natively, under 4 MB of
    // AddressSanitizer's bookkeeping with it. The bound is generous room
    // above either.
    EXPECT_LE(peak_kb, baseline_kb + 8 * 1024);

    // libwayland 1.21 gives a client a socket's buffer and a ring of 4 kB of
    // its own. An event that fits neither marks the client as failed and is
    // dropped, as is every later one; the compositor goes on. When the
    // client reads again and its socket drains, libwayland logs "error in
    // client communication" and closes the connection: the client gets the
    // events that fitted, in order, and then its connection ends.
    EXPECT_FALSE(compositor.wait_for("error in client communication", 200))
        << "the stalled client dropped before it read again";
    grabber.signal(SIGCONT);
    EXPECT_EQ(grabber.finish(wait_ms), 0) << "keygrab-probe ends when its connection does";
    EXPECT_TRUE(compositor.wait_for(
        "error in client communication (pid " + std::to_string(grabber.pid()) + ")", wait_ms));
    const lines &got = grabber.lines();
    ASSERT_GE(got.size(), expect_grabber.size());
    const size_t keys_got = got.size() - expect_grabber.size();
    EXPECT_GT(keys_got, 0u);
    EXPECT_LT(keys_got, all_keys.size()) << "every key fitted in the socket's buffer";
    ASSERT_LE(keys_got, all_keys.size());
    EXPECT_TRUE(std::equal(got.begin() + static_cast<long>(expect_grabber.size()), got.end(),
                           all_keys.begin()))
        << "what the stalled client got is the start of what it was sent";
    std::printf("the stalled client printed %zu of the %zu key lines before its connection "
                "ended\n",
                keys_got, all_keys.size());

    // Its grab went with it: Enter now reaches the other client.
    for (uint32_t state : {1u, 0u}) {
        const stamped_key k{KEY_ENTER, state, time_ms++};
        write_key(testbed, k);
        const lines want = printed(k);
        ASSERT_TRUE(other.wait_lines(other_seen + want.size(), wait_ms));
        EXPECT_EQ(lines(other.lines().begin() + static_cast<long>(other_seen), other.lines().end()),
                  want);
        other_seen = other.lines().size();
    }
    EXPECT_GE(wl_display_roundtrip(watcher.get()), 0);

    compositor.signal(SIGTERM);
    EXPECT_EQ(compositor.finish(wait_ms), 0);
}

} // namespace
