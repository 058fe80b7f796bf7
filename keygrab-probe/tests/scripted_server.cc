/*
 * Runs the probe as a child process against a Wayland server living in the test process, with
 * hooks deciding what the server answers. One event loop serves both the Wayland connection and
 * the probe's output: requests are logged and passed to on_request, output lines go to on_line,
 * and bound objects lead back to the server through their user data. Globals and hooks must be in
 * place before run_probe, which returns when the output ends. Hooks run inside libwayland
 * callbacks, so destroying the client is deferred to the end of the loop round.
 */
#include "scripted_server.h"

#include "quarn-keyrouter-server-protocol.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>

namespace
{

// Linux shows this name in the link target of a memfd under /proc, which is how probe_keymap_fds
// recognises the descriptors sent by send_keymap.
constexpr const char keymap_name[] = "scripted-keymap";

// Valid only for resources that were given the server as user data, which are the seat, keyboard
// and key router. Pointer and touch resources carry null.
scripted_server *server_of(wl_resource *resource)
{
    return static_cast<scripted_server *>(wl_resource_get_user_data(resource));
}

// Serves as the release or destroy request of several interfaces, since these handlers share one
// signature. Destroying the resource also runs its destroy callback, which is what clears
// keyboard_ or keyrouter_.
void destroy_resource(wl_client *, wl_resource *resource)
{
    wl_resource_destroy(resource);
}

// wl_keyboard: only release is a request.
const struct wl_keyboard_interface keyboard_impl = {destroy_resource};
const struct wl_pointer_interface pointer_impl = {
    [](wl_client *, wl_resource *, uint32_t, wl_resource *, int32_t, int32_t) {}, destroy_resource};
const struct wl_touch_interface touch_impl = {destroy_resource};

void seat_get_pointer(wl_client *client, wl_resource *seat, uint32_t id)
{
    wl_resource *r =
        wl_resource_create(client, &wl_pointer_interface, wl_resource_get_version(seat), id);
    wl_resource_set_implementation(r, &pointer_impl, nullptr, nullptr);
}

// Goes through the server, unlike pointer and touch, because the reply to a new keyboard is
// scripted.
void seat_get_keyboard(wl_client *, wl_resource *seat, uint32_t id)
{
    server_of(seat)->keyboard_created(seat, id);
}

void seat_get_touch(wl_client *client, wl_resource *seat, uint32_t id)
{
    wl_resource *r =
        wl_resource_create(client, &wl_touch_interface, wl_resource_get_version(seat), id);
    wl_resource_set_implementation(r, &touch_impl, nullptr, nullptr);
}

// The entries are positional and must follow the order of the requests in the protocol.
const struct wl_seat_interface seat_impl = {seat_get_pointer, seat_get_keyboard, seat_get_touch,
                                            destroy_resource};

// Requests that need no reaction still get a function, because libwayland calls the entry for the
// request and treats a null one as a fatal error.
void kr_noop_key(wl_client *, wl_resource *, wl_resource *, uint32_t) {}
void kr_noop_list(wl_client *, wl_resource *, wl_resource *, wl_array *) {}

// Positional as well: the fourth entry receives the grab list and is the only one that reaches the
// server object. The lambdas capture nothing, so they convert to plain function pointers.
const struct quarn_keyrouter_interface keyrouter_impl = {
    [](wl_client *, wl_resource *, wl_resource *, uint32_t, uint32_t) {},
    kr_noop_key,
    kr_noop_key,
    [](wl_client *, wl_resource *kr, wl_resource *, wl_array *list) {
        server_of(kr)->grab_list_received(kr, list);
    },
    kr_noop_list,
    [](wl_client *, wl_resource *, wl_resource *) {},
    kr_noop_key,
    [](wl_client *, wl_resource *, uint32_t) {},
    [](wl_client *, wl_resource *, wl_resource *, uint32_t, uint32_t) {},
    destroy_resource,
};

// These globals only fill the registry; the probe never binds them.
template <const wl_interface *Iface>
void bind_plain(wl_client *client, void *data, uint32_t version, uint32_t id)
{
    static_cast<scripted_server *>(data)->client_seen(client);
    (void)wl_resource_create(client, Iface, static_cast<int>(version), id);
}

int make_listening_socket(const std::string &path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The terminating null must fit too, so a path as long as the array is already refused; the
    // copy below takes size plus one bytes.
    if (path.size() >= sizeof(addr.sun_path))
        return -1;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // Close-on-exec keeps the listening socket from being inherited by the probe.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // Once listen succeeds the kernel queues connections, so the probe may connect before the
    // event loop has run.
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) < 0 || listen(fd, 4) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

// One scheduled action. libwayland keeps a raw pointer to this struct, so it is held by unique_ptr
// and stays at its address while the timers_ vector grows.
struct scripted_server::timer {
    std::function<void()> fn;
    wl_event_source *source = nullptr;
};

scripted_server::scripted_server(const std::string &dir, const std::string &socket_name)
    : display_(wl_display_create()), loop_(wl_display_get_event_loop(display_)),
      socket_path_(dir + "/" + socket_name)
{
    int fd = make_listening_socket(socket_path_);
    EXPECT_GE(fd, 0) << socket_path_ << ": " << std::strerror(errno);
    // From here on the display owns the descriptor and closes it when it is destroyed.
    if (fd >= 0) {
        EXPECT_EQ(wl_display_add_socket_fd(display_, fd), 0);
    }
    // The C callback receives only the listener, so the struct around it carries the pointer back
    // to the server. Watching for new clients matters when the probe connects but finds nothing to
    // bind: hang_up still needs to know the client.
    client_created_.self = this;
    client_created_.listener.notify = [](wl_listener *listener, void *data) {
        client_watch *watch = wl_container_of(listener, watch, listener);
        watch->self->client_seen(static_cast<wl_client *>(data));
    };
    wl_display_add_client_created_listener(display_, &client_created_.listener);
    logger_ = wl_display_add_protocol_logger(
        display_,
        [](void *data, wl_protocol_logger_type type, const wl_protocol_logger_message *m) {
            // The logger reports events as well as requests; only the requests are recorded.
            if (type == WL_PROTOCOL_LOGGER_REQUEST)
                static_cast<scripted_server *>(data)->logged(m);
        },
        this);

    // The default hooks play a cooperative compositor: a keyboard at once, one keymap, and the
    // requested grab list sent back unchanged. None of them ends the run, so a test has to add
    // something that disconnects the probe.
    on_seat_bound = [](wl_resource *seat) { send_capabilities(seat, WL_SEAT_CAPABILITY_KEYBOARD); };
    on_keyboard = [this](wl_resource *kbd) { send_keymap(kbd, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1); };
    on_grab_list = [](wl_resource *kr, const std::vector<uint32_t> &list) {
        send_grab_answer(kr, list);
    };
    on_line = [](const std::string &) {};
    on_request = [](const std::string &) {};
}

scripted_server::~scripted_server()
{
    // The sources belong to the display's loop and must go before it, as must the logger. Clients
    // are destroyed while this object is still whole, since their destroy callbacks write to its
    // members.
    for (auto &t : timers_)
        wl_event_source_remove(t->source);
    wl_protocol_logger_destroy(logger_);
    wl_display_destroy_clients(display_);
    wl_display_destroy(display_);
    // The display was given a bare descriptor and does not know the path, so the socket file has
    // to be removed here.
    unlink(socket_path_.c_str());
}

// Calling this twice with the same interface creates two separate globals. The bind callbacks
// cannot capture, so the server travels as the data pointer.
void scripted_server::offer(const std::string &interface, uint32_t version)
{
    if (interface == "wl_seat") {
        wl_global_create(display_, &wl_seat_interface, static_cast<int>(version), this,
                         [](wl_client *c, void *data, uint32_t v, uint32_t id) {
                             static_cast<scripted_server *>(data)->seat_bound(c, v, id);
                         });
    } else if (interface == "quarn_keyrouter") {
        wl_global_create(display_, &quarn_keyrouter_interface, static_cast<int>(version), this,
                         [](wl_client *c, void *data, uint32_t v, uint32_t id) {
                             static_cast<scripted_server *>(data)->keyrouter_bound(c, v, id);
                         });
    } else if (interface == "wl_compositor") {
        wl_global_create(display_, &wl_compositor_interface, static_cast<int>(version), this,
                         bind_plain<&wl_compositor_interface>);
    } else if (interface == "wl_output") {
        wl_global_create(display_, &wl_output_interface, static_cast<int>(version), this,
                         bind_plain<&wl_output_interface>);
    } else {
        // An unknown name fails the test but does not stop it; the run goes on without that
        // global.
        ADD_FAILURE() << "no such global in the scripted server: " << interface;
    }
}

void scripted_server::client_seen(wl_client *client)
{
    // The connect listener and each bind both end up here. Without this return the same listener
    // would be linked into the client's list twice and damage it.
    if (client_ == client)
        return;
    client_ = client;
    // The probe may hang up first; libwayland then frees the client.
    client_gone_.self = this;
    client_gone_.listener.notify = [](wl_listener *listener, void *) {
        client_watch *watch = wl_container_of(listener, watch, listener);
        // Unlinking leaves the listener free to be attached to a later client, and the null below
        // tells a deferred drop that nothing is left to destroy.
        wl_list_remove(&listener->link);
        watch->self->client_ = nullptr;
    };
    wl_client_add_destroy_listener(client, &client_gone_.listener);
}

void scripted_server::seat_bound(wl_client *client, uint32_t version, uint32_t id)
{
    client_seen(client);
    seat_bind_versions.push_back(version);
    wl_resource *seat =
        wl_resource_create(client, &wl_seat_interface, static_cast<int>(version), id);
    wl_resource_set_implementation(seat, &seat_impl, this, nullptr);
    on_seat_bound(seat);
}

// keyrouter_ follows the most recent bind, while keyrouter_ids keeps each id in bind order so that
// a test can tell a replaced object from the current one.
void scripted_server::keyrouter_bound(wl_client *client, uint32_t version, uint32_t id)
{
    client_seen(client);
    keyrouter_ =
        wl_resource_create(client, &quarn_keyrouter_interface, static_cast<int>(version), id);
    keyrouter_ids.push_back(id);
    wl_resource_set_implementation(keyrouter_, &keyrouter_impl, this,
                                   [](wl_resource *r) { server_of(r)->keyrouter_gone(r); });
}

void scripted_server::keyrouter_gone(wl_resource *keyrouter)
{
    // An older key router may be destroyed after a newer one was bound; the comparison keeps that
    // from clearing the current pointer.
    if (keyrouter_ == keyrouter)
        keyrouter_ = nullptr;
}

void scripted_server::keyboard_created(wl_resource *seat, uint32_t id)
{
    wl_resource *kbd = wl_resource_create(wl_resource_get_client(seat), &wl_keyboard_interface,
                                          wl_resource_get_version(seat), id);
    wl_resource_set_implementation(kbd, &keyboard_impl, this,
                                   [](wl_resource *r) { server_of(r)->keyboard_gone(r); });
    // Stored before the hook runs, so a hook that looks at the server already finds the new
    // keyboard.
    keyboard_ = kbd;
    on_keyboard(kbd);
}

void scripted_server::keyboard_gone(wl_resource *keyboard)
{
    if (keyboard_ == keyboard)
        keyboard_ = nullptr;
}

void scripted_server::grab_list_received(wl_resource *keyrouter, wl_array *list)
{
    const auto *bytes = static_cast<const uint8_t *>(list->data);
    // The raw bytes are kept so that a test can check the exact size; the integers below drop an
    // incomplete tail, so 62 bytes would give 15 values.
    grab_requests.emplace_back(bytes, bytes + list->size);
    std::vector<uint32_t> values(list->size / sizeof(uint32_t));
    // An empty wl_array may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!values.empty())
        std::memcpy(values.data(), list->data, values.size() * sizeof(uint32_t));
    on_grab_list(keyrouter, values);
}

// libwayland logs a request before it calls the handler, so on_request sees a grab list request
// before grab_requests has its entry. One request is stored twice, for example as
// wl_seat.get_keyboard and, for object 5, as wl_seat.get_keyboard@5.
void scripted_server::logged(const wl_protocol_logger_message *m)
{
    std::string name = std::string(wl_resource_get_class(m->resource)) + "." + m->message->name;
    requests.push_back(name);
    object_requests.push_back(name + "@" + std::to_string(wl_resource_get_id(m->resource)));
    on_request(name);
}

void scripted_server::send_capabilities(wl_resource *seat, uint32_t caps)
{
    wl_seat_send_capabilities(seat, caps);
}

void scripted_server::send_keymap(wl_resource *keyboard, uint32_t format)
{
    static const char text[] = "xkb_keymap { };";
    int fd = memfd_create(keymap_name, MFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The size includes the terminating null, 16 bytes for this text, and the same size is
    // announced in the event. A descriptor is sent for each format, also for the one that means no
    // keymap.
    ASSERT_EQ(write(fd, text, sizeof(text)), static_cast<ssize_t>(sizeof(text)));
    wl_keyboard_send_keymap(keyboard, format, fd, sizeof(text));
    // libwayland duplicates the descriptor when it queues the event, so this copy can be closed
    // before anything is sent.
    close(fd);
}

void scripted_server::send_key(wl_resource *keyboard, uint32_t time, uint32_t key, uint32_t state)
{
    // The serial is shared by the servers of a test process and keeps rising from one case to the
    // next.
    static uint32_t serial = 1;
    wl_keyboard_send_key(keyboard, serial++, time, key, state);
}

void scripted_server::send_grab_answer(wl_resource *keyrouter, const std::vector<uint32_t> &entries)
{
    wl_array array;
    wl_array_init(&array);
    // For no entries the array stays as initialised, and an event with an empty list is still
    // sent.
    if (!entries.empty()) {
        void *data = wl_array_add(&array, entries.size() * sizeof(uint32_t));
        ASSERT_NE(data, nullptr);
        std::memcpy(data, entries.data(), entries.size() * sizeof(uint32_t));
    }
    quarn_keyrouter_send_keygrab_notify_list(keyrouter, nullptr, &array);
    wl_array_release(&array);
}

void scripted_server::drop_client()
{
    // wl_client_destroy sends what is queued before it closes.
    later([this] {
        // Checked when the action runs, not when it is queued, because the client may have gone in
        // between.
        if (client_)
            wl_client_destroy(client_);
    });
}

void scripted_server::hang_up()
{
    ASSERT_NE(client_, nullptr);
    // libwayland notices at its next flush and frees the client itself.
    shutdown(wl_client_get_fd(client_), SHUT_RDWR);
}

// Queues work for the end of the current loop round, outside the libwayland callback that asked
// for it.
void scripted_server::later(std::function<void()> fn)
{
    deferred_.push_back(std::move(fn));
}

void scripted_server::run_deferred()
{
    // Actions may defer more actions; run those in the same round.
    while (!deferred_.empty()) {
        std::vector<std::function<void()>> now;
        // Swapping first lets an action call later without changing the vector being walked. The
        // loop goes on until nothing new is added, so an action that always queues itself again
        // would never let it finish.
        now.swap(deferred_);
        for (auto &fn : now)
            fn();
    }
}

void scripted_server::after(int ms, std::function<void()> fn)
{
    auto t = std::make_unique<timer>();
    t->fn = std::move(fn);
    t->source = wl_event_loop_add_timer(
        loop_,
        [](void *data) {
            auto *self = static_cast<timer *>(data);
            // Moving the function out first makes the timer fire at most once and frees its
            // captures right after the call.
            if (self->fn)
                std::exchange(self->fn, nullptr)();
            return 0;
        },
        t.get());
    ASSERT_NE(t->source, nullptr);
    // Creating the timer does not start it; this call does. A delay of 0 would disarm it instead.
    wl_event_source_timer_update(t->source, ms);
    timers_.push_back(std::move(t));
}

// Returns user plus system time, or -1 when the entry cannot be read or parsed, so callers must
// check for a negative value.
long scripted_server::probe_cpu_ticks() const
{
    std::string path = "/proc/" + std::to_string(probe_pid_) + "/stat";
    FILE *f = std::fopen(path.c_str(), "r");
    if (!f)
        return -1;
    char buf[1024];
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    // The command name may hold spaces and parentheses: fields count from
    // the last ')'. utime and stime are fields 14 and 15.
    const char *p = std::strrchr(buf, ')');
    if (!p)
        return -1;
    unsigned long utime = 0, stime = 0;
    // The eleven skipped items are fields 3 to 13, from the state letter on. Suppressed items do
    // not count in the result, so success is exactly 2.
    if (std::sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime,
                    &stime) != 2)
        return -1;
    return static_cast<long>(utime + stime);
}

void scripted_server::post_display_error(uint32_t code)
{
    ASSERT_NE(client_, nullptr);
    // Object 1 is the wl_display in each Wayland connection. An error posted to it is fatal, and
    // libwayland disconnects the client after sending it.
    wl_resource *display_resource = wl_client_get_object(client_, 1);
    ASSERT_NE(display_resource, nullptr);
    wl_resource_post_error(display_resource, code, "scripted error");
}

int scripted_server::probe_keymap_fds() const
{
    std::string dir = "/proc/" + std::to_string(probe_pid_) + "/fd";
    DIR *d = opendir(dir.c_str());
    if (!d)
        return -1;
    int count = 0;
    while (dirent *e = readdir(d)) {
        char target[PATH_MAX];
        // readlink adds no terminator, so one byte is kept back for it. The entries for the
        // directory itself and its parent are not links, so they fail here and are skipped.
        ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof(target) - 1);
        if (n <= 0)
            continue;
        target[n] = '\0';
        if (std::strstr(target, keymap_name))
            count++;
    }
    closedir(d);
    return count;
}

void scripted_server::read_probe_output(int fd, test_support::LineBuffer &lines, bool &eof)
{
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return;
    // End of file and lasting read errors are treated alike, so that run_probe cannot keep waiting
    // on a descriptor that will bring nothing more.
    if (n <= 0) {
        eof = true;
        lines.end();
        return;
    }
    const size_t added = lines.feed(buf, static_cast<size_t>(n));
    // Only lines completed by this read are handed on: with 10 lines stored and 3 of them new, the
    // indexes are 7, 8 and 9.
    for (size_t i = lines.lines().size() - added; i < lines.lines().size(); i++)
        on_line(lines.lines()[i]);
}

probe_result scripted_server::run_probe(const std::map<std::string, const char *> &env)
{
    probe_result result;
    const char *probe = std::getenv("KEYGRAB_PROBE");
    if (!probe) {
        ADD_FAILURE() << "KEYGRAB_PROBE is not set";
        return result;
    }

    test_support::ChildOptions options;
    options.capture = test_support::ChildOptions::Capture::out;
    options.env = env;
    // The probe must find the compositor only where the case says.
    options.env.insert({"WAYLAND_SOCKET", nullptr});
    // insert leaves an existing key alone, so a value given by the caller would win over these
    // defaults.
    options.env.insert({"WAYLAND_DEBUG", nullptr});
    test_support::ChildProcess child({probe}, options);
    probe_pid_ = child.pid();

    // The loop holds a pointer to this local, so the source must be removed before the function
    // returns.
    struct reader {
        scripted_server *self;
        test_support::LineBuffer lines;
        bool eof;
    } r{this, {}, false};
    wl_event_source *source = wl_event_loop_add_fd(
        loop_, child.output_fd(), WL_EVENT_READABLE,
        [](int fd, uint32_t, void *data) {
            auto *rd = static_cast<reader *>(data);
            rd->self->read_probe_output(fd, rd->lines, rd->eof);
            return 0;
        },
        &r);
    // Waits for the end of the output and not for the disconnect, since the probe still prints its
    // error lines after losing the connection. The dispatch has no timeout, so the script has to
    // bring the probe to an end.
    while (!r.eof) {
        wl_event_loop_dispatch(loop_, -1);
        // Deferred actions run before anything queued is sent, so that a
        // hang-up lands while the probe still waits for its answer.
        run_deferred();
        // Events queued by hooks, timers and deferred actions are sent here, once per round.
        wl_display_flush_clients(display_);
    }
    wl_event_source_remove(source);

    result.lines = r.lines.lines();
    result.status = child.wait_exit();
    // With no valid pid the /proc readers fail to open their path and return -1, so they cannot
    // pick up another process that got the old number.
    probe_pid_ = -1;
    return result;
}
