// keygrab-probe against a scripted compositor: the probe runs as a child
// process and its standard output is compared line by line.
#include "probe_lines.h"
#include "scripted_server.h"

#include <support/temp-dir.h>

#include "quarn-keyrouter-server-protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unistd.h>

using namespace probe_test;

namespace
{

// Gives each test a fresh directory and at most one compositor in it. The order is the same
// throughout: create the server and offer its globals, install hooks, call run, then compare the
// returned lines and exit status with what the server recorded. The server has to outlive those
// checks, because the recorded requests are its members.
class Probe : public ::testing::Test
{
  protected:
    void TearDown() override
    {
        // The server removes its socket: the directory is empty again.
        server_.reset();
        // rmdir refuses a directory that still has entries, so a socket or other file left behind
        // fails the test here.
        EXPECT_EQ(rmdir(dir_.c_str()), 0) << dir_ << ": " << std::strerror(errno);
    }

    // A compositor with the globals the probe needs, listening as socket.
    scripted_server &serve(const std::string &socket = "headless-0")
    {
        // The new server is built before the old pointer is released. With the same socket name
        // its bind would find the old socket file still there, so a loop must reset server_ before
        // it calls this again.
        server_ = std::make_unique<scripted_server>(dir_, socket);
        server_->offer("wl_seat", 7);
        server_->offer("quarn_keyrouter", 1);
        return *server_;
    }

    // Ends the run once the probe has printed its grab result.
    static void drop_after_grab(scripted_server &s)
    {
        // The closure is stored in the very server it refers to, so the reference cannot outlive
        // its target. drop_client only queues the disconnect, which makes it fit to call while
        // output is still being read.
        s.on_line = [&s](const std::string &line) {
            if (line == grab_done)
                s.drop_client();
        };
    }

    // Ends the run once the probe has printed count lines after its grab.
    static void drop_after_lines(
        scripted_server &s, size_t count, std::function<void()> at_end = [] {})
    {
        // The counters live on the heap because the closure's call operator is const and
        // std::function may copy it; the copies then share one count.
        auto seen = std::make_shared<size_t>(0);
        auto grabbed = std::make_shared<bool>(false);
        s.on_line = [&s, count, seen, grabbed, at_end](const std::string &line) {
            // The flag is tested before the code below sets it, so the grab line itself is not
            // counted. With count 2, the second line after it ends the run. A count of 0 would
            // never match, since the first comparison is already with 1.
            if (*grabbed && ++*seen == count) {
                // Runs at once, while the probe is still connected and its /proc entries can be
                // read; the disconnect follows later in the round.
                at_end();
                s.drop_client();
            }
            if (line == grab_done)
                *grabbed = true;
        };
    }

    // Fills in only the variables a case leaves out. The test is for the key, not the value, so a
    // null entry given by the caller is kept and not replaced by the directory.
    probe_result run(std::map<std::string, const char *> env = {})
    {
        if (!env.count("XDG_RUNTIME_DIR"))
            env["XDG_RUNTIME_DIR"] = dir_.c_str();
        if (!env.count("WAYLAND_DISPLAY"))
            env["WAYLAND_DISPLAY"] = nullptr;
        // run_probe is a member of the server and needs its event loop, so even a case without a
        // compositor has to have a server object. The idle one is destroyed on return and unlinks
        // its socket, which keeps the directory empty for TearDown.
        scripted_server *s = server_.get();
        std::unique_ptr<scripted_server> idle;
        if (!s) {
            // Nothing listens on the probe's socket; a server under another
            // name only runs the probe.
            idle = std::make_unique<scripted_server>(dir_, "unused-socket");
            s = idle.get();
        }
        return s->run_probe(env);
    }

    // Members are initialised in this order, and dir_ is computed from tmp_. Destruction runs
    // backwards, so the server goes before the directory object.
    test_support::TempDir tmp_{"keygrab-probe"};
    const std::string dir_ = tmp_.path();
    std::unique_ptr<scripted_server> server_;
};

// Expected output for one keymap event of format 1. An event of format 0 gives has_keymap_false
// alone, as the keymap cases below show.
const lines keymap_lines = {keymap_announced, has_keymap_true};

TEST_F(Probe, BindsSeatAndKeyRouterAndGrabsFiveKeys)
{
    // Built by hand because the order of the offers matters: libwayland numbers globals from 1 as
    // they are created, so wl_compositor is 1 and wl_output is 4, the numbers expected in the two
    // unbound lines.
    server_ = std::make_unique<scripted_server>(dir_, "headless-0");
    server_->offer("wl_compositor", 4);
    server_->offer("wl_seat", 7);
    server_->offer("quarn_keyrouter", 1);
    server_->offer("wl_output", 3);
    drop_after_grab(*server_);

    probe_result r = run();
    EXPECT_EQ(r.lines, startup({unbound(1, "wl_compositor", 4), unbound(4, "wl_output", 3)}) +
                           keymap_lines + granted_grab());
    EXPECT_EQ(r.status, 0);
    // The seat is offered at version 7, but the probe is expected to bind it once and at version
    // 4.
    EXPECT_EQ(server_->seat_bind_versions, std::vector<uint32_t>{4});

    // 15 integers in host byte order: 60 bytes.
    ASSERT_EQ(server_->grab_requests.size(), 1u);
    const std::vector<uint8_t> &sent = server_->grab_requests[0];
    // This has to stop the test on a mismatch: the copy below takes its length from sent and
    // writes into exactly 15 integers, so a longer request would run past them.
    ASSERT_EQ(sent.size(), 60u);
    std::vector<uint32_t> values(15);
    std::memcpy(values.data(), sent.data(), sent.size());
    EXPECT_EQ(values, grab_list);
}

// Two globals of the same interface are offered and the probe binds both. The output must equal
// that of a single key router, the first object must receive no request at all, not even a
// destroy, and the grab list must go once to the second.
TEST_F(Probe, ASecondKeyRouterReplacesTheFirstWithoutARequest)
{
    server_ = std::make_unique<scripted_server>(dir_, "headless-0");
    server_->offer("wl_seat", 7);
    server_->offer("quarn_keyrouter", 1);
    server_->offer("quarn_keyrouter", 1);
    drop_after_grab(*server_);

    probe_result r = run();
    EXPECT_EQ(r.lines, startup() + keymap_lines + granted_grab());
    ASSERT_EQ(server_->keyrouter_ids.size(), 2u);
    // Appended, not concatenated: GCC 12 at -O3 warns falsely (restrict) on
    // a literal + temporary string.
    std::string first = "@", second = "@";
    // The ids are stored in bind order, so index 0 is the replaced object. Keeping the @ in the
    // suffix makes the match exact: a request ending in @14 does not end in @4, although 14 ends
    // in 4.
    first += std::to_string(server_->keyrouter_ids[0]);
    second += std::to_string(server_->keyrouter_ids[1]);
    for (const auto &req : server_->object_requests)
        EXPECT_FALSE(req.ends_with(first)) << req << " on the replaced key router";
    EXPECT_EQ(std::count(server_->object_requests.begin(), server_->object_requests.end(),
                         "quarn_keyrouter.set_keygrab_list" + second),
              1);
}

// script changes the hooks of a server that already offers seat and key router. expected is the
// complete output of the run, and releases is how many wl_keyboard.release requests the server
// must have logged.
struct caps_case {
    const char *name;
    std::function<void(scripted_server &)> script;
    lines expected;
    int releases;
};

TEST_F(Probe, FollowsTheSeatCapabilities)
{
    const lines after_caps = {done_main, wait_keyboard, done_main, grab_request};
    const lines before_caps = {wait_keyrouter, done_main, wait_seat, done_main, wait_caps};
    caps_case cases[] = {
        {"pointer only, then a keyboard after a roundtrip",
         [](scripted_server &s) {
             // The seat resource exists only once the probe binds it, long after this script has
             // run, so both hooks share a slot that is filled in at bind time.
             auto seat = std::make_shared<wl_resource *>(nullptr);
             auto syncs = std::make_shared<int>(0);
             s.on_seat_bound = [seat](wl_resource *r) {
                 *seat = r;
                 scripted_server::send_capabilities(r, WL_SEAT_CAPABILITY_POINTER);
             };
             // The keyboard comes unasked, once the roundtrip that brought
             // the pointer is over.
             s.on_request = [&s, seat, syncs](const std::string &req) {
                 // The null check comes first and short-circuits, so roundtrips made before the
                 // seat was bound do not advance the counter. The first sync after the bind starts
                 // the timer, and the keyboard follows 100 ms later.
                 if (*seat && req == "wl_display.sync" && ++*syncs == 1)
                     s.after(100, [seat] {
                         scripted_server::send_capabilities(*seat, WL_SEAT_CAPABILITY_KEYBOARD);
                     });
             };
             drop_after_grab(s);
         },
         before_caps + lines{keyboard_added} + after_caps + keymap_lines + granted_grab(), 0},
        {"keyboard announced twice",
         [](scripted_server &s) {
             // Both events are queued inside the bind, before the probe can react to the first. It
             // must then replace its keyboard, which gives two added lines but one release.
             s.on_seat_bound = [](wl_resource *r) {
                 scripted_server::send_capabilities(r, WL_SEAT_CAPABILITY_KEYBOARD);
                 scripted_server::send_capabilities(r, WL_SEAT_CAPABILITY_KEYBOARD);
             };
             drop_after_grab(s);
         },
         before_caps + lines{keyboard_added, keyboard_added} + after_caps + keymap_lines +
             granted_grab(),
         1},
        {"keyboard removed while dispatching",
         [](scripted_server &s) {
             auto seat = std::make_shared<wl_resource *>(nullptr);
             s.on_seat_bound = [seat](wl_resource *r) {
                 *seat = r;
                 scripted_server::send_capabilities(r, WL_SEAT_CAPABILITY_KEYBOARD);
             };
             // The grab line shows that the probe has reached its dispatch loop. Pointer only
             // takes the keyboard away and must cause the one release; the following 0 must not
             // cause another.
             s.on_line = [seat](const std::string &line) {
                 if (line != grab_done)
                     return;
                 scripted_server::send_capabilities(*seat, WL_SEAT_CAPABILITY_POINTER);
                 // Without a keyboard there is nothing left to release.
                 scripted_server::send_capabilities(*seat, 0);
             };
             // This hook runs while libwayland is handling the client's request, so the client
             // must not be destroyed on the spot; drop_client puts that off until the dispatch is
             // over.
             s.on_request = [&s](const std::string &req) {
                 if (req == "wl_keyboard.release")
                     s.drop_client();
             };
         },
         before_caps + lines{keyboard_added} + after_caps + keymap_lines + granted_grab(), 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The script runs after serve, so its hooks replace the defaults that the constructor
        // installed.
        c.script(serve());
        probe_result r = run();
        EXPECT_EQ(r.lines, c.expected);
        EXPECT_EQ(r.status, 0);
        const auto &req = server_->requests;
        EXPECT_EQ(std::count(req.begin(), req.end(), "wl_keyboard.release"), c.releases);
        // Picks out the case announced twice. The removal case also has one release, but its
        // expected output holds keyboard_added only once.
        if (c.releases == 1 && c.expected.size() > 0 &&
            std::count(c.expected.begin(), c.expected.end(), keyboard_added) == 2) {
            // The first keyboard goes before the second is asked for.
            auto first = std::find(req.begin(), req.end(), "wl_seat.get_keyboard");
            auto release = std::find(req.begin(), req.end(), "wl_keyboard.release");
            auto second = std::find(first + 1, req.end(), "wl_seat.get_keyboard");
            EXPECT_TRUE(first < release && release < second);
        }
        // Frees the socket path for the next case, whose server would otherwise fail to bind it.
        server_.reset();
    }
}

// formats are sent in order as soon as the keyboard is created. keys_printed is the expected tail
// of the output, and its length also decides when the run ends.
struct keymap_case {
    const char *name;
    std::vector<uint32_t> formats;
    lines keymap_printed;
    lines keys_printed;
};

TEST_F(Probe, PrintsKeysOnlyWithAKeymapAndClosesEveryKeymapDescriptor)
{
    // One press at 1000 and one release at 1010 are sent for key 28. With a keymap the press gives
    // two lines and the release one, so the run ends after three lines; without one it ends after
    // two.
    const lines with_keymap = {key_line(28, 1, 1000), do_action(28), key_line(28, 0, 1010)};
    const lines without_keymap = {no_keymap_key(28), no_keymap_key(28)};
    keymap_case cases[] = {
        {"xkb keymap", {1}, keymap_lines, with_keymap},
        {"no keymap", {0}, {has_keymap_false}, without_keymap},
        {"keymap withdrawn", {1, 0}, keymap_lines + lines{has_keymap_false}, without_keymap},
        {"keymap after none",
         {0, 0, 1},
         lines{has_keymap_false, has_keymap_false} + keymap_lines,
         with_keymap},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        scripted_server &s = serve();
        s.on_keyboard = [&s, formats = c.formats](wl_resource *kbd) {
            for (uint32_t f : formats)
                s.send_keymap(kbd, f);
        };
        // Stays -1 if the count never takes place, and the count itself gives -1 when the
        // descriptor directory cannot be opened. Either way the comparison with 0 fails instead of
        // passing by accident.
        int leaked = -1;
        drop_after_lines(s, c.keys_printed.size(),
                         [&s, &leaked] { leaked = s.probe_keymap_fds(); });
        // Takes a copy of the hook that drop_after_lines installed, because the next statement
        // overwrites it. The wrapper sends the keys on the grab line and then forwards each line,
        // so counting and disconnecting still work.
        auto dispatching = s.on_line;
        s.on_line = [&s, dispatching](const std::string &line) {
            if (line == grab_done) {
                scripted_server::send_key(s.last_keyboard(), 1000, 28, 1);
                scripted_server::send_key(s.last_keyboard(), 1010, 28, 0);
            }
            dispatching(line);
        };
        probe_result r = run();
        EXPECT_EQ(r.lines, startup() + c.keymap_printed + granted_grab() + c.keys_printed);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(leaked, 0) << "keymap descriptors still open in the probe";
        server_.reset();
    }
}

// answer stands in for the server's default reply to the grab list. With ends_with_grab the probe
// stays connected and is dropped after its grab line; otherwise answer has to break the connection
// itself, or the run would not end.
struct grab_case {
    const char *name;
    std::function<void(scripted_server &, wl_resource *)> answer;
    lines printed;
    bool ends_with_grab = true;
    // libwayland handles a fatal error before the other events it read
    // with it.
    bool keymap_printed = true;
};

TEST_F(Probe, GrabWaitEndsOnTheListAnswerOrOnADeadConnection)
{
    const lines failed_on_hangup = {socket_error("_grab_wait", EPIPE), grab_done, grab_failed};
    // Builds an answer that posts a wl_display error. The post is deferred, so it happens after
    // the dispatch that delivered the grab request has returned.
    auto display_error = [](uint32_t code) {
        return [code](scripted_server &s, wl_resource *) {
            s.later([&s, code] { s.post_display_error(code); });
        };
    };
    auto failed_with = [](int err) {
        return lines{socket_error("_grab_wait", err), grab_done, grab_failed};
    };
    grab_case cases[] = {
        {"answer in its own order, with errors",
         [](scripted_server &, wl_resource *kr) {
             // Entries are triples, given here in another order than in the request and with 3 and
             // 1 among the results. The probe must print them in the order of the answer.
             scripted_server::send_grab_answer(
                 kr, {57, 3, 0, 28, 3, 3, 158, 3, 0, 139, 3, 1, 169, 3, 0});
         },
         {grab_result(57, 3, 0), grab_result(28, 3, 3), grab_result(158, 3, 0),
          grab_result(139, 3, 1), grab_result(169, 3, 0), grab_done}},
        {"empty answer",
         [](scripted_server &, wl_resource *kr) { scripted_server::send_grab_answer(kr, {}); },
         {grab_done}},
        {"answer with a partial entry",
         [](scripted_server &, wl_resource *kr) {
             // Four integers make one whole triple and one left over. Only 169 may be printed; the
             // lone 139 is ignored and the wait still ends.
             scripted_server::send_grab_answer(kr, {169, 3, 0, 139});
         },
         {grab_result(169, 3, 0), grab_done}},
        {"single notifications only, then a hang-up",
         [](scripted_server &s, wl_resource *kr) {
             // Steps through the triples at indexes 0, 3, 6, 9 and 12 and takes the first integer
             // of each, so one notification goes out per requested key.
             for (size_t i = 0; i < grab_list.size(); i += 3)
                 quarn_keyrouter_send_keygrab_notify(kr, nullptr, grab_list[i], 3, 0);
             // The probe still waits a while later.
             s.after(200, [&s] { s.hang_up(); });
         },
         lines{key_notify(169, 3, 0), key_notify(139, 3, 0), key_notify(158, 3, 0),
               key_notify(28, 3, 0), key_notify(57, 3, 0)} +
             failed_on_hangup,
         false},
        {"hang-up before the answer", [](scripted_server &s, wl_resource *) { s.hang_up(); },
         failed_on_hangup, false, false},
        // libwayland turns these into EINVAL: a retry would never end.
        {"invalid object error", display_error(WL_DISPLAY_ERROR_INVALID_OBJECT),
         failed_with(EINVAL), false, false},
        {"invalid method error", display_error(WL_DISPLAY_ERROR_INVALID_METHOD),
         failed_with(EINVAL), false, false},
        {"no memory error", display_error(WL_DISPLAY_ERROR_NO_MEMORY), failed_with(ENOMEM), false,
         false},
        {"key router protocol error",
         [](scripted_server &s, wl_resource *kr) {
             // For an error on an object other than wl_display, libwayland's client side reports
             // EPROTO whatever the code is.
             s.later([kr] {
                 wl_resource_post_error(kr, QUARN_KEYROUTER_ERROR_INVALID_ARRAY, "scripted");
             });
         },
         failed_with(EPROTO), false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        scripted_server &s = serve();
        s.on_grab_list = [&s, answer = c.answer](wl_resource *kr, const std::vector<uint32_t> &) {
            answer(s, kr);
        };
        if (c.ends_with_grab)
            drop_after_grab(s);
        probe_result r = run();
        EXPECT_EQ(r.lines, startup() + (c.keymap_printed ? keymap_lines : lines{}) + c.printed);
        EXPECT_EQ(r.status, 0);
        // A failing case must at least have got as far as sending its list; otherwise the
        // connection would have died in an earlier wait than the one meant.
        if (!c.ends_with_grab) {
            const auto &req = s.requests;
            auto grab = std::find(req.begin(), req.end(), "quarn_keyrouter.set_keygrab_list");
            EXPECT_NE(grab, req.end());
        }
        server_.reset();
    }
}

// Unlike in the tables above, script starts from a server without globals and offers just those
// that its case needs.
struct startup_case {
    const char *name;
    std::function<void(scripted_server &)> script;
    lines printed;
};

TEST_F(Probe, StartupWaitsEndOnADeadConnection)
{
    startup_case cases[] = {
        {"no key router, then a hang-up",
         [](scripted_server &s) {
             // Nothing can be bound here, so the hang-up relies on the server having noted the
             // client when it connected. The 200 ms let the probe finish its first roundtrip and
             // settle into the wait.
             auto syncs = std::make_shared<int>(0);
             s.on_request = [&s, syncs](const std::string &req) {
                 if (req == "wl_display.sync" && ++*syncs == 1)
                     s.after(200, [&s] { s.hang_up(); });
             };
         },
         {wait_keyrouter, socket_error("main", EPIPE)}},
        {"no capabilities, then a fatal error",
         [](scripted_server &s) {
             s.offer("wl_seat", 7);
             s.offer("quarn_keyrouter", 1);
             auto syncs = std::make_shared<int>(0);
             // Replaces the default hook, which would announce a keyboard and so end the wait
             // under test.
             s.on_seat_bound = [](wl_resource *) {};
             s.on_request = [&s, syncs](const std::string &req) {
                 if (req == "wl_display.sync" && ++*syncs == 2)
                     s.after(200, [&s] { s.post_display_error(WL_DISPLAY_ERROR_INVALID_METHOD); });
             };
         },
         {wait_keyrouter, done_main, wait_seat, done_main, wait_caps,
          socket_error("main", EINVAL)}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        server_ = std::make_unique<scripted_server>(dir_, "headless-0");
        c.script(*server_);
        probe_result r = run();
        EXPECT_EQ(r.lines, c.printed);
        EXPECT_EQ(r.status, 0);
        server_.reset();
    }
}

// The measurement starts when wait_line is printed. That line should occur once in a run, because
// each match takes a new start value and arms another hang-up.
struct idle_wait_case {
    const char *name;
    std::function<void(scripted_server &)> script;
    std::string wait_line; // printed as the wait starts
    lines printed;         // up to the compositor going away
};

// A compositor that never meets a wait's condition but stays connected:
// the probe sleeps until it sends something, and still ends as before when
// the compositor goes away.
TEST_F(Probe, WaitsSleepWhileTheCompositorSendsNothing)
{
    const lines before_caps = {wait_keyrouter, done_main, wait_seat, done_main, wait_caps};
    const auto quiet_seat = [](scripted_server &s) { s.on_seat_bound = [](wl_resource *) {}; };
    idle_wait_case cases[] = {
        {"no key router",
         [&](scripted_server &s) {
             s.offer("wl_seat", 7);
             quiet_seat(s);
         },
         wait_keyrouter,
         {wait_keyrouter, socket_error("main", EPIPE)}},
        {"no seat",
         [](scripted_server &s) { s.offer("quarn_keyrouter", 1); },
         wait_seat,
         {wait_keyrouter, done_main, wait_seat, socket_error("main", EPIPE)}},
        {"no capabilities",
         [&](scripted_server &s) {
             s.offer("wl_seat", 7);
             s.offer("quarn_keyrouter", 1);
             quiet_seat(s);
         },
         wait_caps, before_caps + lines{socket_error("main", EPIPE)}},
        {"keyboard gone again",
         [](scripted_server &s) {
             s.offer("wl_seat", 7);
             s.offer("quarn_keyrouter", 1);
             // The first event satisfies the wait for capabilities and the second takes the
             // keyboard away before the next wait, which then has nothing to end it.
             s.on_seat_bound = [](wl_resource *r) {
                 scripted_server::send_capabilities(r, WL_SEAT_CAPABILITY_KEYBOARD);
                 scripted_server::send_capabilities(r, 0);
             };
             // A keyboard may still be requested; the default hook would answer with a keymap and
             // add lines to the output.
             s.on_keyboard = [](wl_resource *) {};
         },
         wait_keyboard,
         before_caps +
             lines{keyboard_added, done_main, wait_keyboard, socket_error("main", EPIPE)}},
        {"single grab notifications only",
         [](scripted_server &s) {
             s.offer("wl_seat", 7);
             s.offer("quarn_keyrouter", 1);
             // Sends a single notification and withholds the list answer, which is what the grab
             // wait needs in order to end.
             s.on_grab_list = [](wl_resource *kr, const std::vector<uint32_t> &) {
                 quarn_keyrouter_send_keygrab_notify(kr, nullptr, 169, 3, 0);
             };
         },
         grab_request,
         startup() + keymap_lines +
             lines{key_notify(169, 3, 0), socket_error("_grab_wait", EPIPE), grab_done,
                   grab_failed}},
    };
    // Ticks are 10 ms here; a probe repeating roundtrips burns most of
    // the window.
    constexpr int window_ms = 3000;
    // The limit amounts to 50 ms of processor time in a window of 3000 ms, under two percent, and
    // the comparison is strict, so four ticks are the most that pass.
    constexpr long max_ticks = 5;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        server_ = std::make_unique<scripted_server>(dir_, "headless-0");
        scripted_server &s = *server_;
        c.script(s);
        long start = -1, end = -1;
        s.on_line = [&s, &c, &start, &end](const std::string &line) {
            if (line != c.wait_line)
                return;
            // Taken when the line arrives, which leaves the cost of starting the probe out of the
            // difference.
            start = s.probe_cpu_ticks();
            s.after(window_ms, [&s, &end] {
                // Read before the hang-up, because the probe exits after it and its /proc entry
                // goes away.
                end = s.probe_cpu_ticks();
                s.hang_up();
            });
        };
        probe_result r = run();
        EXPECT_EQ(r.lines, c.printed);
        EXPECT_EQ(r.status, 0);
        // Both values must be real before they are subtracted. With start 3 and end still -1 the
        // difference would be -4, which is below the limit and would pass.
        ASSERT_GE(start, 0);
        ASSERT_GE(end, 0);
        EXPECT_LT(end - start, max_ticks) << "CPU ticks used in " << window_ms << " ms";
        server_.reset();
    }
}

// connects selects which output is expected. socket_named is the name the probe must report when
// it cannot connect, so it is null in the cases that do connect.
struct env_case {
    const char *name;
    const char *server_socket; // null: no compositor
    std::map<std::string, const char *> env;
    bool connects;
    const char *socket_named;
};

TEST_F(Probe, FindsTheCompositorFromTheEnvironment)
{
    // The table keeps only the pointer from c_str, so this string has to live as long as the
    // cases. It names the file that a server called absolute-socket creates in the same directory.
    std::string absolute = dir_ + "/absolute-socket";
    env_case cases[] = {
        {"defaults to headless-0", "headless-0", {}, true, nullptr},
        {"WAYLAND_DISPLAY names the socket",
         "probe-socket",
         {{"WAYLAND_DISPLAY", "probe-socket"}},
         true,
         nullptr},
        {"empty WAYLAND_DISPLAY is passed on", "headless-0", {{"WAYLAND_DISPLAY", ""}}, false, ""},
        {"empty XDG_RUNTIME_DIR stays empty",
         "headless-0",
         {{"XDG_RUNTIME_DIR", ""}},
         false,
         "headless-0"},
        {"unset XDG_RUNTIME_DIR with an absolute socket path",
         "absolute-socket",
         {{"XDG_RUNTIME_DIR", nullptr}, {"WAYLAND_DISPLAY", absolute.c_str()}},
         true,
         nullptr},
        {"no compositor at all", nullptr, {}, false, "headless-0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Without a server here, run makes one under an unrelated name, so the probe finds nobody
        // listening.
        if (c.server_socket) {
            serve(c.server_socket);
            drop_after_grab(*server_);
        }
        probe_result r = run(c.env);
        if (c.connects) {
            EXPECT_EQ(r.lines, startup() + keymap_lines + granted_grab());
        } else {
            EXPECT_EQ(r.lines, lines{connect_failed(c.socket_named)});
        }
        // The probe is expected to exit with 0 even when it could not connect, so the failure
        // shows in the output alone.
        EXPECT_EQ(r.status, 0);
        server_.reset();
    }
}

} // namespace
