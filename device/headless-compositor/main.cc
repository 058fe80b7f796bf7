// headless-compositor: the test and demonstration compositor of the
// headless device. Keyboards come from evdev, keys go to wl_keyboard
// clients, and the key router lets a client grab keys for itself.
#include "keymap.h"
#include "keyrouter.h"

#include <cressa-evdev.h>
#include <cressa/cressa.h>
#include <wayland-server.h>

#include <base/unique-fd.h>
#include <base/unique-handle.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace
{

constexpr const char log_domain[] = "headless";
constexpr int log_error = 0;
// Levels for cressa_log; the key router logs its grabs at this same level, 2.
constexpr int log_info = 2;

using compositor_ptr = base::unique_handle<cressa_compositor, cressa_compositor_destroy>;
using evdev_ptr = base::unique_handle<cressa_evdev, cressa_evdev_destroy>;
using keyrouter_ptr = base::unique_handle<keyrouter, keyrouter_destroy>;
using source_ptr = base::unique_handle<wl_event_source, wl_event_source_remove>;

// The caller picks the stream: standard output when help was asked for, standard error after a bad
// argument.
void usage(FILE *out)
{
    std::fputs("NAME\n"
               "    headless-compositor - Wayland compositor for a device without a display\n"
               "\n"
               "SYNOPSIS\n"
               "    headless-compositor [--no-keymap]\n"
               "    headless-compositor --help\n"
               "\n"
               "DESCRIPTION\n"
               "    Listens on the Wayland socket $XDG_RUNTIME_DIR/$WAYLAND_DISPLAY and offers\n"
               "    one seat, seat0, with a keyboard, and the quarn_keyrouter key-grab global.\n"
               "    Its keyboards are the event devices under /dev/input/ that it can open\n"
               "    and that are no mice, found once at start-up. Keys go to every bound\n"
               "    wl_keyboard, or only to the client holding an exclusive grab on the key;\n"
               "    a key's release goes where its press went. It runs until SIGTERM or\n"
               "    SIGINT and logs to standard error.\n"
               "\n"
               "OPTIONS\n"
               "    --no-keymap  announce the no-keymap format instead of an xkb keymap\n"
               "                 (needed where no xkb data is installed)\n"
               "    --help       print this text and exit\n"
               "\n"
               "ENVIRONMENT\n"
               "    WAYLAND_DISPLAY  socket name; headless-0 when unset. Set but empty, no\n"
               "                     socket can be named and the compositor does not start,\n"
               "                     as clients given it connect nowhere.\n"
               "    XDG_RUNTIME_DIR  socket directory; /run when unset\n"
               "    XKB_CONFIG_ROOT  xkb data directory (default /usr/share/X11/xkb)\n"
               "\n"
               "PERMISSIONS\n"
               "    Reading keyboards needs read access to /dev/input/event*: run it as a\n"
               "    member of the input group (or as root). Nodes it cannot open are\n"
               "    logged and skipped.\n"
               "\n"
               "EXIT STATUS\n"
               "    0 after SIGTERM or SIGINT, 1 when start-up fails, 2 on a bad argument.\n"
               "\n"
               "EXAMPLE\n"
               "    XDG_RUNTIME_DIR=/run/user/$(id -u) sg input headless-compositor &\n"
               "    XDG_RUNTIME_DIR=/run/user/$(id -u) keygrab-probe\n",
               out);
}

// Called by the event loop from its dispatch, not in signal context, so logging is allowed here.
// Terminating the display makes wl_display_run return in main, which then does the teardown;
// nothing is released here.
int stop(int signal_number, void *data)
{
    cressa_log(log_domain, log_info, "signal %d: stopping", signal_number);
    wl_display_terminate(static_cast<wl_display *>(data));
    return 0;
}

// Logs its own failures, so the caller only has to test for a negative result. The seat is given a
// keymap only if the file could be built.
int set_xkb_keymap(cressa_seat *seat)
{
    keymap_file file;
    std::string missing;
    int ret = keymap_file_create_xkb(&file, &missing);
    // This is the one error for which missing is filled in, and the one that --no-keymap gets
    // round, hence its own message.
    if (ret == -ENOENT) {
        cressa_log(log_domain, log_error, "no xkb keymap data: %s ; start with --no-keymap",
                   missing.c_str());
        return ret;
    }
    if (ret < 0) {
        cressa_log(log_domain, log_error, "cannot build the xkb keymap: %s", std::strerror(-ret));
        return ret;
    }
    // keymap_file does not close its descriptor. Taking it over here closes it on return, whether
    // or not the seat accepts the keymap.
    const base::unique_fd fd(file.fd);
    ret = cressa_seat_set_keymap(seat, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd.get(), file.size);
    if (ret < 0)
        cressa_log(log_domain, log_error, "cannot set the keymap: %s", std::strerror(-ret));
    return ret;
}

} // namespace

// Builds the compositor, key router, signal sources and evdev backend in that order, each held by
// a handle. An early return therefore releases what exists so far in reverse order, with the
// compositor last, since the others are made from it or its display.
int main(int argc, char **argv)
{
    bool no_keymap = false;
    // Arguments are taken from left to right and the first --help or unknown one decides: "--help
    // --foo" prints the help and returns 0, "--foo --help" returns 2.
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--no-keymap") == 0) {
            no_keymap = true;
        } else if (std::strcmp(argv[i], "--help") == 0) {
            usage(stdout);
            return 0;
        } else {
            std::fprintf(stderr, "headless-compositor: unknown argument '%s'\n", argv[i]);
            usage(stderr);
            return 2;
        }
    }

    // Written to the environment rather than kept in a variable, because the socket directory is
    // looked up there; the messages below also read it back and need it to be non-null.
    if (!std::getenv("XDG_RUNTIME_DIR"))
        setenv("XDG_RUNTIME_DIR", "/run", 1);
    // Like keygrab-probe: unset means headless-0, and a value that is set
    // is taken as it is, so the two never disagree on the socket.
    const char *socket_name = std::getenv("WAYLAND_DISPLAY");
    if (!socket_name)
        socket_name = "headless-0";
    if (!*socket_name) {
        cressa_log(log_domain, log_error,
                   "WAYLAND_DISPLAY is set but empty: no socket to listen on (unset it for "
                   "headless-0)");
        return 1;
    }

    compositor_ptr compositor(cressa_compositor_create(socket_name));
    if (!compositor) {
        cressa_log(log_domain, log_error, "cannot listen on %s/%s", std::getenv("XDG_RUNTIME_DIR"),
                   socket_name);
        return 1;
    }
    // Display and seat are borrowed from the compositor: they are not released here and must not
    // be used after it is destroyed.
    wl_display *display = cressa_compositor_get_display(compositor.get());
    cressa_seat *seat = cressa_compositor_get_seat(compositor.get());
    // With --no-keymap the xkb data is not touched at all, so start-up works where none is
    // installed.
    if (!no_keymap && set_xkb_keymap(seat) < 0)
        return 1;

    // The global is added before the loop runs, so even the first client served finds it in the
    // registry.
    keyrouter_ptr router(keyrouter_create(display, seat));
    if (!router) {
        cressa_log(log_domain, log_error, "cannot create the key router");
        return 1;
    }

    wl_event_loop *loop = wl_display_get_event_loop(display);
    // Adding a signal source also blocks that signal's normal delivery. One that arrives during
    // the device probe below stays pending and stops the compositor once the loop runs, instead of
    // killing the process halfway.
    source_ptr on_term(wl_event_loop_add_signal(loop, SIGTERM, stop, display));
    source_ptr on_int(wl_event_loop_add_signal(loop, SIGINT, stop, display));
    if (!on_term || !on_int) {
        cressa_log(log_domain, log_error, "cannot watch for SIGTERM and SIGINT");
        return 1;
    }

    evdev_ptr evdev(cressa_evdev_create(compositor.get()));
    if (!evdev) {
        cressa_log(log_domain, log_error, "cannot create the evdev backend");
        return 1;
    }
    // The count is only logged: with no keyboard found the compositor still starts and serves
    // clients.
    int keyboards = cressa_evdev_device_probe(evdev.get(), WL_SEAT_CAPABILITY_KEYBOARD);
    cressa_log(log_domain, log_info, "%d keyboard(s) found", keyboards);

    // Tests wait for this line before they connect.
    cressa_log(log_domain, log_info, "listening on %s/%s (%s)", std::getenv("XDG_RUNTIME_DIR"),
               cressa_compositor_get_socket_name(compositor.get()),
               no_keymap ? "no keymap" : "xkb keymap");
    // Blocks here, serving clients and devices, until stop() terminates the display.
    wl_display_run(display);

    // The backend goes before the compositor, as libcressa requires.
    evdev.reset();
    // keyrouter_destroy still uses the seat and the display, so it has to run while the compositor
    // exists. The signal sources belong to the display's event loop and go before it for the same
    // reason.
    router.reset();
    on_term.reset();
    on_int.reset();
    // Reset by hand rather than left to the end of main, so that "stopped" is logged after the
    // teardown is done.
    compositor.reset();
    cressa_log(log_domain, log_info, "stopped");
    return 0;
}
