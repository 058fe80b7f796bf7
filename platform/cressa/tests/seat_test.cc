/* The seat through the Wayland socket: real clients bind wl_seat, get
 * keyboards and receive the keys that input devices emit. */
#include <cressa/cressa.h>

#include <cstring>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>
#include <wayland-client.h>
#include <wayland-server-core.h>

#include "runtime-dir.h"

namespace
{

// One wl_keyboard.key event as the client received it. The fields stand in the order of the
// event's arguments because kb_key fills them by position.
struct Key {
    uint32_t serial, time, key, state;
};

struct Keyboard {
    wl_keyboard *proxy = nullptr;
    // The 99s and the -1 repeat values mean that no event has arrived yet, so a test can tell a
    // missing event from a received keymap size or repeat rate of 0.
    uint32_t keymap_format = 99;
    uint32_t keymap_size = 99;
    std::string keymap;
    int repeat_rate = -1, repeat_delay = -1;
    std::vector<Key> keys;
    int other_events = 0;
};

struct Client {
    wl_display *display = nullptr;
    wl_registry *registry = nullptr;
    wl_seat *seat = nullptr;
    uint32_t seat_version_announced = 0;
    uint32_t caps = 0;
    std::string name;
    std::vector<Keyboard *> keyboards;
    // The proxies go before the display connection they belong to, so the disconnect comes last. A
    // keyboard that a test has already released has a null proxy, and just its record is freed.
    ~Client()
    {
        for (Keyboard *k : keyboards) {
            if (k->proxy)
                wl_keyboard_destroy(k->proxy);
            delete k;
        }
        if (seat)
            wl_seat_destroy(seat);
        if (registry)
            wl_registry_destroy(registry);
        if (display)
            wl_display_disconnect(display);
    }
};

// Copies the keymap out so that tests can compare it after the descriptor is closed. The string
// takes all size bytes, a trailing NUL included; if the mapping fails it stays empty.
void kb_keymap(void *data, wl_keyboard *, uint32_t format, int32_t fd, uint32_t size)
{
    auto *k = static_cast<Keyboard *>(data);
    k->keymap_format = format;
    k->keymap_size = size;
    // A keyboard without a keymap is announced with size 0, and mmap rejects a zero length.
    if (size > 0) {
        // From wl_seat version 7 on, the protocol requires clients to map the keymap with
        // MAP_PRIVATE.
        void *map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (map != MAP_FAILED) {
            k->keymap.assign(static_cast<char *>(map), size);
            munmap(map, size);
        }
    }
    // The client owns the received descriptor whether or not it carries a keymap, so skipping this
    // would leak one per keymap event.
    close(fd);
}
// Enter, leave and modifiers are merely counted, so that a test can check that a new keyboard
// received none of them.
void kb_enter(void *data, wl_keyboard *, uint32_t, wl_surface *, wl_array *)
{
    static_cast<Keyboard *>(data)->other_events++;
}
void kb_leave(void *data, wl_keyboard *, uint32_t, wl_surface *)
{
    static_cast<Keyboard *>(data)->other_events++;
}
void kb_key(void *data, wl_keyboard *, uint32_t serial, uint32_t time, uint32_t key, uint32_t state)
{
    static_cast<Keyboard *>(data)->keys.push_back({serial, time, key, state});
}
void kb_modifiers(void *data, wl_keyboard *, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t)
{
    static_cast<Keyboard *>(data)->other_events++;
}
void kb_repeat(void *data, wl_keyboard *, int32_t rate, int32_t delay)
{
    auto *k = static_cast<Keyboard *>(data);
    k->repeat_rate = rate;
    k->repeat_delay = delay;
}
// Filled by position, so the handlers must keep the protocol's event order: keymap, enter, leave,
// key, modifiers, repeat_info.
const wl_keyboard_listener keyboard_listener = {kb_keymap, kb_enter,     kb_leave,
                                                kb_key,    kb_modifiers, kb_repeat};

void seat_caps(void *data, wl_seat *, uint32_t caps)
{
    static_cast<Client *>(data)->caps = caps;
}
void seat_name(void *data, wl_seat *, const char *name)
{
    static_cast<Client *>(data)->name = name;
}
const wl_seat_listener seat_listener = {seat_caps, seat_name};

// Handed to the registry listener: the client to fill in, and the version to bind, which may be
// lower than the one announced.
struct Bind {
    Client *client;
    uint32_t version;
};

// Runs in connect's first roundtrip. It records the announced version but binds the requested one,
// so connect(3) behaves as a version 3 client although 7 is on offer.
void global(void *data, wl_registry *registry, uint32_t name, const char *iface, uint32_t version)
{
    auto *b = static_cast<Bind *>(data);
    if (std::strcmp(iface, "wl_seat") != 0)
        return;
    b->client->seat_version_announced = version;
    b->client->seat =
        static_cast<wl_seat *>(wl_registry_bind(registry, name, &wl_seat_interface, b->version));
    wl_seat_add_listener(b->client->seat, &seat_listener, b->client);
}
void global_remove(void *, wl_registry *, uint32_t) {}
const wl_registry_listener registry_listener = {global, global_remove};

class SeatTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        compositor = cressa_compositor_create(nullptr);
        ASSERT_NE(compositor, nullptr);
        display = cressa_compositor_get_display(compositor);
        seat = cressa_compositor_get_seat(compositor);
        ASSERT_NE(seat, nullptr);
    }
    void TearDown() override
    {
        // The clients disconnect while the compositor still exists;
        // DestroyWithClientsAndDevicesLeftOver covers the opposite order.
        clients.clear();
        cressa_compositor_destroy(compositor);
    }

    /* Runs both sides until the client's roundtrip completes. */
    bool roundtrip(Client &c)
    {
        bool done = false;
        wl_callback *cb = wl_display_sync(c.display);
        static const wl_callback_listener l = {
            [](void *data, wl_callback *, uint32_t) { *static_cast<bool *>(data) = true; }};
        wl_callback_add_listener(cb, &l, &done);
        // Client and compositor share this thread, so a blocking wl_display_roundtrip would wait
        // for a compositor that gets no turn. A pass flushes the client's requests, lets the
        // compositor handle and answer them, then reads the answers. With 1000 passes polling up
        // to 10 ms, an unanswered sync gives up after about 10 seconds.
        for (int i = 0; i < 1000 && !done; i++) {
            if (wl_display_flush(c.display) < 0)
                break;
            wl_event_loop_dispatch(wl_display_get_event_loop(display), 0);
            wl_display_flush_clients(display);
            // Preparing to read fails while events are still queued, so those are dispatched
            // first. Once it succeeds, a read or a cancel must follow, which is why the timeout
            // branch cancels.
            while (wl_display_prepare_read(c.display) != 0)
                wl_display_dispatch_pending(c.display);
            pollfd p{wl_display_get_fd(c.display), POLLIN, 0};
            if (poll(&p, 1, 10) > 0)
                wl_display_read_events(c.display);
            else
                wl_display_cancel_read(c.display);
            if (wl_display_dispatch_pending(c.display) < 0)
                break;
        }
        // The callback points at the local variable done, so it must be gone before the return
        // even when it was not answered.
        wl_callback_destroy(cb);
        return done;
    }

    // The returned reference stays valid when more clients connect, because the vector holds
    // pointers and not the clients themselves. The same keeps the Bind in place that the registry
    // listener points to.
    Client &connect(uint32_t version = 7)
    {
        auto c = std::make_unique<Client>();
        c->display = wl_display_connect(cressa_compositor_get_socket_name(compositor));
        EXPECT_NE(c->display, nullptr);
        binds.push_back(std::make_unique<Bind>(Bind{c.get(), version}));
        c->registry = wl_display_get_registry(c->display);
        wl_registry_add_listener(c->registry, &registry_listener, binds.back().get());
        clients.push_back(std::move(c));
        Client &ref = *clients.back();
        // The first roundtrip brings the globals, and the global handler issues the bind. The
        // second one sends that bind and brings the seat's capabilities and name.
        EXPECT_TRUE(roundtrip(ref));
        EXPECT_TRUE(roundtrip(ref));
        return ref;
    }

    // The client owns the new record and frees it in its destructor. The roundtrip makes the
    // initial keymap and repeat events arrive before the caller looks at them.
    Keyboard &keyboard(Client &c)
    {
        auto *k = new Keyboard;
        k->proxy = wl_seat_get_keyboard(c.seat);
        wl_keyboard_add_listener(k->proxy, &keyboard_listener, k);
        c.keyboards.push_back(k);
        EXPECT_TRUE(roundtrip(c));
        return *k;
    }

    // The arguments run time, state, key, unlike the fields of Key: emit_key(kbd, 3000, 1, 28)
    // presses key 28 at time 3000. Clients see the key after a roundtrip.
    void emit_key(cressa_input_device *device, uint32_t time, uint32_t state, uint32_t key)
    {
        cressa_input_event ev{};
        ev.time = time;
        ev.state = state;
        ev.key = key;
        cressa_object_emit_event(cressa_input_device_get_object(device),
                                 CRESSA_EVENT_INPUT_DEVICE_KEYBOARD_KEY, &ev);
    }

    // As a member it is constructed before SetUp runs, so XDG_RUNTIME_DIR is set when the
    // compositor makes its socket. Declared first, it is destroyed last.
    cressa_test::RuntimeDir runtime;
    cressa_compositor *compositor = nullptr;
    wl_display *display = nullptr;
    cressa_seat *seat = nullptr;
    std::vector<std::unique_ptr<Bind>> binds;
    std::vector<std::unique_ptr<Client>> clients;
};

TEST_F(SeatTest, AnnouncesVersion7WithKeyboard)
{
    for (uint32_t version : {1u, 4u, 7u}) {
        SCOPED_TRACE(version);
        Client &c = connect(version);
        EXPECT_EQ(c.seat_version_announced, 7u);
        EXPECT_EQ(c.caps, WL_SEAT_CAPABILITY_KEYBOARD);
        // The name event exists from wl_seat version 2 on, so the version 1 client keeps its empty
        // string.
        EXPECT_EQ(c.name, version >= 2 ? "seat0" : "");
    }
}

TEST_F(SeatTest, KeyboardGetsTheKeymapAndNoClientRepeat)
{
    Client &c = connect();
    Keyboard &before = keyboard(c);
    EXPECT_EQ(before.keymap_format, WL_KEYBOARD_KEYMAP_FORMAT_NO_KEYMAP);
    EXPECT_EQ(before.keymap_size, 0u);
    // A rate of 0 tells the client not to repeat held keys itself; -1 would mean that the event
    // had not come.
    EXPECT_EQ(before.repeat_rate, 0);
    EXPECT_EQ(before.other_events, 0);

    const std::string text = "xkb_keymap { stand-in };";
    FILE *f = std::tmpfile();
    // The terminating NUL is written too, so 24 characters make a keymap of 25 bytes. The flush
    // matters because the seat is given the descriptor, which does not show bytes still in the
    // stdio buffer.
    std::fwrite(text.c_str(), 1, text.size() + 1, f);
    std::fflush(f);
    ASSERT_EQ(cressa_seat_set_keymap(seat, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fileno(f),
                                     static_cast<uint32_t>(text.size() + 1)),
              0);
    std::fclose(f); /* the seat keeps its own copy */
    Keyboard &after = keyboard(c);
    EXPECT_EQ(after.keymap_format, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1);
    EXPECT_EQ(after.keymap_size, text.size() + 1);
    EXPECT_STREQ(after.keymap.c_str(), text.c_str());

    // A negative descriptor is an invalid argument, while 9999 is a possible descriptor that is
    // not open; the two give different errors.
    EXPECT_EQ(cressa_seat_set_keymap(seat, 1, -1, 0), -EINVAL);
    EXPECT_EQ(cressa_seat_set_keymap(seat, 1, 9999, 0), -EBADF);

    Client &old = connect(3);
    Keyboard &v3 = keyboard(old);
    // The repeat event came with version 4, so for a version 3 keyboard the initial -1 must
    // survive.
    EXPECT_EQ(v3.repeat_rate, -1);
}

TEST_F(SeatTest, KeysOfKeyboardDevicesReachEveryKeyboard)
{
    Client &a = connect();
    Client &b = connect();
    Keyboard &ka = keyboard(a);
    Keyboard &kb = keyboard(b);
    cressa_input_device *kbd = cressa_input_device_create(compositor, 2, nullptr, nullptr);
    cressa_input_device *ptr = cressa_input_device_create(compositor, 1, nullptr, nullptr);
    emit_key(kbd, 3000, 1, 28);
    // Key 29 comes from the device of the other type and must not reach the keyboards: three
    // events go in, two come out.
    emit_key(ptr, 1, 1, 29);
    emit_key(kbd, 3100, 0, 28);
    ASSERT_TRUE(roundtrip(a));
    ASSERT_TRUE(roundtrip(b));
    for (Keyboard *k : {&ka, &kb}) {
        ASSERT_EQ(k->keys.size(), 2u);
        EXPECT_EQ(k->keys[0].time, 3000u);
        EXPECT_EQ(k->keys[0].key, 28u);
        EXPECT_EQ(k->keys[0].state, WL_KEYBOARD_KEY_STATE_PRESSED);
        EXPECT_EQ(k->keys[1].state, WL_KEYBOARD_KEY_STATE_RELEASED);
        EXPECT_NE(k->keys[0].serial, k->keys[1].serial);
    }
    cressa_input_device_destroy(kbd);
    cressa_input_device_destroy(ptr);
}

// Names a target for the grabbed key and null for other keys, which leaves those to the seat's
// default of sending to every keyboard. It also records what it was asked.
struct Route {
    uint32_t grabbed = 0;
    wl_client *target = nullptr;
    wl_client *key_target(uint32_t key) const { return key == grabbed ? target : nullptr; }
    std::vector<uint32_t> seen;
    cressa_input_device *device = nullptr;
};

wl_client *route_key(cressa_seat *, cressa_input_device *device, const cressa_input_event *ev,
                     void *data)
{
    auto *r = static_cast<Route *>(data);
    r->seen.push_back(ev->key);
    r->device = device;
    return r->key_target(ev->key);
}

TEST_F(SeatTest, RouteSendsAKeyToOneClient)
{
    Client &a = connect();
    Client &b = connect();
    Keyboard &ka = keyboard(a);
    Keyboard &kb = keyboard(b);
    wl_client *client_b = nullptr;
    wl_client *each;
    // The server lists its clients in connection order, so the last assignment leaves b.
    wl_client_for_each(each, wl_display_get_client_list(display)) client_b = each;
    ASSERT_NE(client_b, nullptr);

    Route route;
    route.grabbed = 139;
    route.target = client_b;
    cressa_seat_set_key_route(seat, route_key, &route);
    cressa_input_device *kbd = cressa_input_device_create(compositor, 2, nullptr, nullptr);
    emit_key(kbd, 1, 1, 139);
    emit_key(kbd, 2, 1, 28);
    ASSERT_TRUE(roundtrip(a));
    ASSERT_TRUE(roundtrip(b));
    EXPECT_EQ(route.seen, (std::vector<uint32_t>{139, 28}));
    EXPECT_EQ(route.device, kbd);
    ASSERT_EQ(ka.keys.size(), 1u);
    EXPECT_EQ(ka.keys[0].key, 28u);
    ASSERT_EQ(kb.keys.size(), 2u);

    // Once released, the key's next press follows the default again.
    emit_key(kbd, 3, 0, 139);
    cressa_seat_set_key_route(seat, nullptr, nullptr);
    emit_key(kbd, 4, 1, 139);
    ASSERT_TRUE(roundtrip(a));
    // These are the presses of 28 and 139. The release of 139 is not among them, as it went to b
    // like its press.
    EXPECT_EQ(ka.keys.size(), 2u);
    cressa_input_device_destroy(kbd);
}

// Collects one key's states in order of arrival, so {1, 1, 0} reads as press, repeat, release.
std::vector<uint32_t> key_states(const Keyboard &k, uint32_t key)
{
    std::vector<uint32_t> states;
    for (const Key &e : k.keys)
        if (e.key == key)
            states.push_back(e.state);
    return states;
}

TEST_F(SeatTest, RepeatsAndReleaseGoWhereThePressWent)
{
    Client &a = connect();
    Client &b = connect();
    Keyboard &ka = keyboard(a);
    Keyboard &kb = keyboard(b);
    wl_client *clients_by_age[2] = {};
    wl_client *each;
    int n = 0;
    wl_client_for_each(each, wl_display_get_client_list(display)) clients_by_age[n++] = each;
    ASSERT_EQ(n, 2);

    Route route;
    cressa_seat_set_key_route(seat, route_key, &route);
    cressa_input_device *kbd = cressa_input_device_create(compositor, 2, nullptr, nullptr);
    cressa_input_device *other = cressa_input_device_create(compositor, 2, nullptr, nullptr);
    // 139 goes down grabbed by b, 28 to everyone; then the grabs change:
    // 139 to a, 28 to b.
    route.grabbed = 139;
    route.target = clients_by_age[1];
    emit_key(kbd, 1, 1, 139);
    // 0 matches none of the keys emitted here, so 28 takes the default path to both clients.
    route.grabbed = 0;
    emit_key(kbd, 2, 1, 28);
    route.grabbed = 139;
    route.target = clients_by_age[0];
    emit_key(kbd, 4, 1, 139); // a repeat
    emit_key(kbd, 5, 0, 139);
    route.grabbed = 28;
    route.target = clients_by_age[1];
    emit_key(kbd, 6, 0, 28);
    ASSERT_TRUE(roundtrip(a));
    ASSERT_TRUE(roundtrip(b));
    const std::vector<uint32_t> none, press = {1}, press_release = {1, 0};
    // The repeat and release of 139 reach b although the route names a by then, and the release of
    // 28 reaches both although it names b.
    EXPECT_EQ(key_states(ka, 139), none);
    EXPECT_EQ(key_states(kb, 139), (std::vector<uint32_t>{1, 1, 0}));
    EXPECT_EQ(key_states(ka, 28), press_release);
    EXPECT_EQ(key_states(kb, 28), press_release);
    EXPECT_EQ(route.seen, (std::vector<uint32_t>{139, 28})) << "asked once per press";

    // A key is one key to the clients whichever keyboard holds it: the
    // second keyboard's press repeats it, the first release ends it.
    route.grabbed = 0;
    emit_key(other, 7, 1, 57);
    emit_key(kbd, 8, 1, 57);
    emit_key(kbd, 9, 0, 57);
    // The key already went up with the release at time 10's predecessor, 9, so this event adds
    // nothing: four go in, three come out.
    emit_key(other, 10, 0, 57);
    ASSERT_TRUE(roundtrip(a));
    EXPECT_EQ(key_states(ka, 57), (std::vector<uint32_t>{1, 1, 0}));

    // A client that comes while 30 is down gets neither its press nor its
    // release; one that goes away while 30 is down simply loses it.
    emit_key(kbd, 11, 1, 30);
    // The client must read the press before it releases its keyboard, because libwayland drops
    // events for a destroyed proxy.
    ASSERT_TRUE(roundtrip(a));
    Client &c = connect();
    Keyboard &kc = keyboard(c);
    wl_keyboard_release(ka.proxy);
    // Stops the Client destructor from destroying the proxy a second time. The record behind ka
    // stays for the checks below.
    ka.proxy = nullptr;
    ASSERT_TRUE(roundtrip(a));
    emit_key(kbd, 12, 0, 30);
    ASSERT_TRUE(roundtrip(b));
    ASSERT_TRUE(roundtrip(c));
    EXPECT_EQ(key_states(ka, 30), press);
    EXPECT_EQ(key_states(kb, 30), press_release);
    EXPECT_EQ(key_states(kc, 30), none);
    cressa_input_device_destroy(kbd);
    cressa_input_device_destroy(other);
}

TEST_F(SeatTest, PointerRequestIsAProtocolError)
{
    Client &c = connect();
    wl_pointer *p = wl_seat_get_pointer(c.seat);
    // The result is ignored because the protocol error ends the connection, so the sync may go
    // unanswered.
    roundtrip(c);
    EXPECT_EQ(wl_display_get_error(c.display), EPROTO);
    const wl_interface *iface = nullptr;
    uint32_t id = 0;
    EXPECT_EQ(wl_display_get_protocol_error(c.display, &iface, &id),
              WL_SEAT_ERROR_MISSING_CAPABILITY);
    // Client does not track this proxy, so it is freed here, before TearDown disconnects the
    // display.
    wl_pointer_destroy(p);
}

TEST(Compositor, SocketNameIsTakenAsGiven)
{
    cressa_test::RuntimeDir runtime;
    cressa_compositor *c = cressa_compositor_create("test-socket");
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(cressa_compositor_get_socket_name(c), "test-socket");
    EXPECT_EQ(access((runtime.path() + "/test-socket").c_str(), F_OK), 0);
    /* The name is taken: a second compositor cannot have it. */
    EXPECT_EQ(cressa_compositor_create("test-socket"), nullptr);
    cressa_compositor_destroy(c);
}

TEST(Compositor, DestroyWithClientsAndDevicesLeftOver)
{
    cressa_test::RuntimeDir runtime;
    cressa_compositor *c = cressa_compositor_create(nullptr);
    ASSERT_NE(c, nullptr);
    wl_display *client = wl_display_connect(cressa_compositor_get_socket_name(c));
    ASSERT_NE(client, nullptr);
    // Gives the compositor one turn to accept the connection; otherwise the client would still be
    // waiting at the listening socket when the compositor is destroyed.
    wl_event_loop_dispatch(wl_display_get_event_loop(cressa_compositor_get_display(c)), 100);
    ASSERT_NE(cressa_input_device_create(c, 2, nullptr, nullptr), nullptr);
    cressa_compositor_destroy(c);
    wl_display_disconnect(client);
}

} // namespace
