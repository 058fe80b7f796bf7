/*
 * Rebuilds, as plain strings without newlines, the text the probe prints, so that tests can
 * compare whole runs line by line. startup() and granted_grab() put the single lines in the order
 * of a run, and a test joins such pieces with operator+. The wording repeats the format strings in
 * main.cc and listeners.cc, tags included, so a changed message or a renamed logging function
 * needs the same change here.
 */
#pragma once

// The lines keygrab-probe prints, built the way a reader of its output
// expects them.
#include <cstdint>
#include <string>
#include <vector>

namespace probe_test
{

using lines = std::vector<std::string>;

inline std::string tagged(const std::string &func, const std::string &text)
{
    return "[headless-client : " + func + "] " + text;
}

inline std::string unbound(int id, const std::string &iface, int version)
{
    return tagged("handle_global", "Unbound global object (id:" + std::to_string(id) +
                                       ", interface:" + iface +
                                       ", version:" + std::to_string(version) + ")");
}

inline const std::string done_main = tagged("main", "...done...");
inline const std::string wait_keyrouter =
    tagged("main", "Waiting for quarn_keyrouter interface ...");
inline const std::string wait_seat = tagged("main", "Waiting wl_seat interface ...");
inline const std::string wait_caps = tagged("main", "Waiting for capabilities to be updated...");
inline const std::string wait_keyboard = tagged("main", "Waiting wl_keyboard interface ...");
inline const std::string keyboard_added =
    tagged("seat_handle_capabilities", "seat caps update : keyboard added");
inline const std::string grab_request =
    tagged("grab_keys", "Waiting for requesting grab for keys...");
// _grab_wait prints this under the grab_keys tag, and does so after a failed wait too, followed
// there by grab_failed; on its own it does not prove a grant.
inline const std::string grab_done = tagged("grab_keys", "...done...");
inline const std::string keymap_announced =
    tagged("keyboard_keymap", "wl_keyboard has keymap...Now the given fd is going to be closed.");
inline const std::string has_keymap_true = tagged("keyboard_keymap", "has_keymap = true");
inline const std::string has_keymap_false = tagged("keyboard_keymap", "has_keymap = false");
inline const std::string grab_failed = "Failed to grab keys...";

// func is "main" when the connection dies in a start-up wait and "_grab_wait" when the wait for
// the grab answer fails.
inline std::string socket_error(const std::string &func, int err)
{
    return tagged(func, "Wayland socket error ! (errno=" + std::to_string(err) + ")");
}

// The probe prints these fields with %d, so the texts agree for values up to 2147483647; above
// that the probe's number turns negative.
inline std::string grab_result(uint32_t key, uint32_t mode, uint32_t error)
{
    return tagged("keygrab_notify_list", "... keygrab result ! (keycode : " + std::to_string(key) +
                                             ", mode : " + std::to_string(mode) +
                                             ", error : " + std::to_string(error) + ")");
}

inline std::string key_notify(uint32_t key, uint32_t mode, uint32_t error)
{
    return tagged("keygrab_notify", "key : " + std::to_string(key) +
                                        ", mode : " + std::to_string(mode) +
                                        ", error : " + std::to_string(error));
}

inline std::string key_line(uint32_t key, uint32_t state, uint32_t time)
{
    return tagged("keyboard_key", "keycode : " + std::to_string(key) +
                                      ", state : " + std::to_string(state) +
                                      ", timestamp : " + std::to_string(time));
}

inline std::string no_keymap_key(uint32_t key)
{
    return tagged("keyboard_key", "keycode(" + std::to_string(key) +
                                      ") won't be dealt with as there is no keymap.");
}

inline std::string do_action(uint32_t key)
{
    return tagged("do_action", "keycode:" + std::to_string(key));
}

inline std::string connect_failed(const std::string &socket)
{
    return "Failed to connect wayland display ! (socket_name : " + socket + ")";
}

// The grab list the probe sends, and the answer of a compositor that
// grants it.
inline const std::vector<uint32_t> grab_list = {169, 3,  0, 139, 3,  0, 158, 3,
                                                0,   28, 3, 0,   57, 3, 0};

// The start-up of a probe that finds everything at once, up to the grab
// request.
inline lines startup(const lines &registry_lines = {})
{
    lines l = {wait_keyrouter};
    // The probe binds the globals in its first roundtrip, so lines about other globals fall inside
    // the first wait. The seat is there by then, but its capabilities need another roundtrip,
    // which puts keyboard_added inside the third wait.
    l.insert(l.end(), registry_lines.begin(), registry_lines.end());
    l.insert(l.end(), {done_main, wait_seat, done_main, wait_caps, keyboard_added, done_main,
                       wait_keyboard, done_main, grab_request});
    return l;
}

inline lines granted_grab()
{
    lines l;
    // Steps over triples, so the list length must be a multiple of three: i = 0, 3, 6, 9, 12 gives
    // five result lines, and grab_done makes six.
    for (size_t i = 0; i < grab_list.size(); i += 3)
        l.push_back(grab_result(grab_list[i], grab_list[i + 1], grab_list[i + 2]));
    l.push_back(grab_done);
    return l;
}

// lines is an alias of a std type, so argument-dependent lookup does not search probe_test; a
// caller outside it needs a using directive or declaration.
inline lines operator+(lines a, const lines &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace probe_test
