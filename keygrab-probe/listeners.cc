// The listeners fill in the client state while main waits and dispatches;
// they never end the program.
#include "headless-info.h"

#include <cstring>
#include <unistd.h>

namespace
{

headless_info *state(void *data)
{
    return static_cast<headless_info *>(data);
}

// The listener tables are the proxies' dispatch tables, which libwayland
// takes as an array of function pointers.
template <typename Proxy, typename Listener>
void add_listener(Proxy *proxy, const Listener &listener, headless_info *info)
{
    // libwayland keeps the pointer to the table instead of copying it, so a table must outlive its
    // proxy; the ones at the end of this file have static storage. The call also stores info as
    // the user data, which the handlers get back as data.
    wl_proxy_add_listener(reinterpret_cast<wl_proxy *>(proxy),
                          reinterpret_cast<void (**)(void)>(const_cast<Listener *>(&listener)),
                          info);
}

wl_proxy *bind_global(wl_registry *registry, uint32_t name, const wl_interface *iface,
                      uint32_t version)
{
    // The trailing arguments follow the bind request's wire order: global name, interface name,
    // version, new object. The null holds the place of the new id, which libwayland fills in; the
    // earlier version argument sets the version of the proxy itself.
    return wl_proxy_marshal_constructor_versioned(reinterpret_cast<wl_proxy *>(registry),
                                                  WL_REGISTRY_BIND, iface, version, name,
                                                  iface->name, version, nullptr);
}

// Runs while main dispatches; a non-null seat or keyrouter stored here ends the matching start-up
// wait. A failed bind leaves the field as it was.
void handle_global(void *data, wl_registry *registry, uint32_t name, const char *interface,
                   uint32_t version)
{
    headless_info *info = state(data);
    if (std::strcmp(interface, "wl_seat") == 0) {
        // Version 4 is bound even when the compositor offers more, for example 7. The keyboard
        // inherits it, which makes its release request (since 3) and its repeat information event
        // (since 4) available.
        auto *seat =
            reinterpret_cast<wl_seat *>(bind_global(registry, name, &wl_seat_interface, 4));
        if (!seat)
            return;
        // A second seat replaces the first; the old proxy would otherwise leak.
        if (info->seat)
            wl_proxy_destroy(reinterpret_cast<wl_proxy *>(info->seat));
        info->seat = seat;
        add_listener(seat, seat_listener, info);
        wl_proxy_set_user_data(reinterpret_cast<wl_proxy *>(seat), info);
    } else if (std::strcmp(interface, "quarn_keyrouter") == 0) {
        auto *keyrouter = reinterpret_cast<quarn_keyrouter *>(
            bind_global(registry, name, &quarn_keyrouter_interface, 1));
        if (!keyrouter)
            return;
        // Like the seat, the old object goes away on our side only: its
        // destructor request would end the grabs held through it.
        if (info->keyrouter)
            wl_proxy_destroy(reinterpret_cast<wl_proxy *>(info->keyrouter));
        info->keyrouter = keyrouter;
        add_listener(keyrouter, keyrouter_listener, info);
        wl_proxy_set_user_data(reinterpret_cast<wl_proxy *>(keyrouter), info);
    } else {
        HEADLESS_LOG(__func__, "Unbound global object (id:%d, interface:%s, version:%d)\n",
                     static_cast<int>(name), interface, static_cast<int>(version));
    }
}

void handle_global_remove(void *, wl_registry *, uint32_t) {}

// An event carries the seat's whole capability set, not a change to it. With caps 3 (pointer and
// keyboard) a keyboard is made, replacing one already held; with caps 1 (pointer) a held keyboard
// is released. Caps 1 with no keyboard held changes nothing, so the start-up wait for caps_updated
// goes on.
void seat_handle_capabilities(void *data, wl_seat *seat, uint32_t caps)
{
    headless_info *info = state(data);
    if (caps & WL_SEAT_CAPABILITY_KEYBOARD) {
        if (info->keyboard) {
            release_keyboard(info->keyboard);
            info->keyboard = nullptr;
        }
        info->keyboard = reinterpret_cast<wl_keyboard *>(
            wl_proxy_marshal_constructor(reinterpret_cast<wl_proxy *>(seat), WL_SEAT_GET_KEYBOARD,
                                         &wl_keyboard_interface, nullptr));
        if (!info->keyboard) {
            std::puts("Failed to get wl_keyboard from a seat !");
            return;
        }
        wl_proxy_set_user_data(reinterpret_cast<wl_proxy *>(info->keyboard), info);
        add_listener(info->keyboard, keyboard_listener, info);
        set_flag(info, caps_updated);
        HEADLESS_LOG(__func__, "seat caps update : keyboard added\n");
    } else if (info->keyboard) {
        release_keyboard(info->keyboard);
        info->keyboard = nullptr;
        set_flag(info, caps_updated);
    }
}

void seat_handle_name(void *, wl_seat *, const char *) {}

// The keymap's contents are not read: the format alone decides has_keymap, which keyboard_key
// tests before it handles a key. The latest event wins, so a no-keymap event turns key handling
// off again.
void keyboard_keymap(void *data, wl_keyboard *, uint32_t format, int fd, uint32_t)
{
    headless_info *info = state(data);
    if (format != WL_KEYBOARD_KEYMAP_FORMAT_NO_KEYMAP) {
        set_flag(info, has_keymap);
        HEADLESS_LOG(__func__,
                     "wl_keyboard has keymap...Now the given fd is going to be closed.\n");
    } else {
        clear_flag(info, has_keymap);
    }
    // The no-keymap announcement also hands over a descriptor; keeping it
    // would leak one per event.
    if (fd >= 0)
        close(fd);
    HEADLESS_LOG(__func__, "has_keymap = %s\n", has_flag(info, has_keymap) ? "true" : "false");
}

void keyboard_enter(void *data, wl_keyboard *, uint32_t, wl_surface *, wl_array *)
{
    set_flag(state(data), keyboard_focus);
    HEADLESS_LOG(__func__, "keyboard enter\n");
}

void keyboard_leave(void *data, wl_keyboard *, uint32_t, wl_surface *)
{
    clear_flag(state(data), keyboard_focus);
    HEADLESS_LOG(__func__, "keyboard leave\n");
}

void do_action(uint32_t key)
{
    HEADLESS_LOG(__func__, "keycode:%d\n", static_cast<int>(key));
}

// With a keymap, a press (state 1) of key 28 prints the keycode line and then do_action's line,
// while its release (state 0) prints just the first.
void keyboard_key(void *data, wl_keyboard *, uint32_t, uint32_t time, uint32_t key, uint32_t st)
{
    if (!has_flag(state(data), has_keymap)) {
        HEADLESS_LOG(__func__, "keycode(%d) won't be dealt with as there is no keymap.\n",
                     static_cast<int>(key));
        return;
    }
    HEADLESS_LOG(__func__, "keycode : %d, state : %d, timestamp : %d\n", static_cast<int>(key),
                 static_cast<int>(st), static_cast<int>(time));
    if (st != 0)
        do_action(key);
}

void keyboard_modifiers(void *, wl_keyboard *, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t)
{
    HEADLESS_LOG(__func__, "...\n");
}

void keyboard_repeat_setup(void *, wl_keyboard *, int32_t, int32_t)
{
    HEADLESS_LOG(__func__, "...\n");
}

// Leaves grab_done alone: main asks with a list, so its wait ends on keygrab_notify_list.
void keygrab_notify(void *, quarn_keyrouter *, wl_surface *, uint32_t key, uint32_t mode,
                    uint32_t error)
{
    HEADLESS_LOG(__func__, "key : %d, mode : %d, error : %d\n", static_cast<int>(key),
                 static_cast<int>(mode), static_cast<int>(error));
}

void keygrab_notify_list(void *data, quarn_keyrouter *, wl_surface *, wl_array *result)
{
    headless_info *info = state(data);
    wl_array_init(&info->grab_result);
    wl_array_copy(&info->grab_result, result);
    constexpr size_t entry_size = 3 * sizeof(uint32_t);
    const auto *bytes = static_cast<const char *>(info->grab_result.data);
    // The array is a flat run of key, mode, error triples. Five keys make 60 bytes, read at
    // offsets 0, 12, 24, 36 and 48; leftover bytes short of a whole triple are dropped, and an
    // empty array prints no line.
    for (size_t off = 0; off + entry_size <= info->grab_result.size; off += entry_size) {
        int32_t entry[3];
        std::memcpy(entry, bytes + off, entry_size);
        HEADLESS_LOG(__func__, "... keygrab result ! (keycode : %d, mode : %d, error : %d)\n",
                     entry[0], entry[1], entry[2]);
    }
    wl_array_release(&info->grab_result);
    // The answer's arrival alone ends the grab wait, whatever it reports.
    set_flag(info, grab_done);
}

// This handler and the ones after it keep no state, yet they must exist: libwayland aborts when an
// event arrives whose table entry is null.
void getgrab_notify_list(void *, quarn_keyrouter *, wl_surface *, wl_array *)
{
    HEADLESS_LOG(__func__, "...\n");
}

void set_register_none_key(void *, quarn_keyrouter *, wl_surface *, uint32_t)
{
    HEADLESS_LOG(__func__, "...\n");
}

void keyregister_notify(void *, quarn_keyrouter *, uint32_t)
{
    HEADLESS_LOG(__func__, "...\n");
}

void set_input_config(void *, quarn_keyrouter *, uint32_t)
{
    HEADLESS_LOG(__func__, "...\n");
}

void key_cancel(void *, quarn_keyrouter *, uint32_t)
{
    HEADLESS_LOG(__func__, "...\n");
}

} // namespace

// Entries are found by event opcode, so their order must match the protocol's event order. The
// header's extern declarations give these const objects external linkage, which main needs for
// this one.
const wl_registry_listener registry_listener = {handle_global, handle_global_remove};

const wl_seat_listener seat_listener = {seat_handle_capabilities, seat_handle_name};

const wl_keyboard_listener keyboard_listener = {
    keyboard_keymap, keyboard_enter,     keyboard_leave,
    keyboard_key,    keyboard_modifiers, keyboard_repeat_setup,
};

const quarn_keyrouter_listener keyrouter_listener = {
    keygrab_notify,     keygrab_notify_list, getgrab_notify_list, set_register_none_key,
    keyregister_notify, set_input_config,    key_cancel,
};

// The request goes first because it is sent through the proxy, which is gone after the destroy.
// The caller must clear its own pointer, as the seat handler and main's teardown do.
void release_keyboard(wl_keyboard *keyboard)
{
    wl_proxy_marshal(reinterpret_cast<wl_proxy *>(keyboard), WL_KEYBOARD_RELEASE);
    wl_proxy_destroy(reinterpret_cast<wl_proxy *>(keyboard));
}

void destroy_keyrouter(quarn_keyrouter *keyrouter)
{
    // Pins the opcode that goes over the wire, so a regenerated protocol header that numbers the
    // request differently stops the build here.
    static_assert(QUARN_KEYROUTER_DESTROY == 9);
    wl_proxy_marshal(reinterpret_cast<wl_proxy *>(keyrouter), QUARN_KEYROUTER_DESTROY);
    wl_proxy_destroy(reinterpret_cast<wl_proxy *>(keyrouter));
}
