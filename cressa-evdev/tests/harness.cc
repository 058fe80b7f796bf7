/*
 * Stands between the backend and the real libraries, so that tests can see and disturb what the
 * backend does. The extern "C" functions at the end take its calls, fail them while a counter is
 * above zero, and otherwise forward them. Creations, destructions and key events go into one
 * shared vector, whose order shows what happened before what. That vector and the counters last
 * for the whole process, so each test has to start from reset().
 */
#include "harness.h"

#include <support/stderr-capture.h>
#include <support/temp-dir.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <stdexcept>
#include <unistd.h>
#include <wayland-server-core.h>

namespace evdev_test
{
namespace
{

// Calls still to fail, counted down by the wrappers below. A failed creation leaves no record.
int failing_creates = 0;
int failing_sources = 0;

// The data pointer is the device itself, passed when the creation wrapper adds this listener.
void on_key(cressa_event_listener *, cressa_object *, uint32_t, void *event, void *data)
{
    const auto *ev = static_cast<const cressa_input_event *>(event);
    Record r{Record::key, static_cast<cressa_input_device *>(data)};
    r.time = ev->time;
    r.state = ev->state;
    r.key_code = ev->key;
    records().push_back(r);
}

// RTLD_NEXT searches the objects loaded after this one and so finds the library's function. An
// ordinary lookup could find the wrapper of the same name, which would then call itself without
// end.
template <typename F> F next_symbol(const char *name)
{
    void *sym = dlsym(RTLD_NEXT, name);
    if (!sym)
        std::abort();
    return reinterpret_cast<F>(sym);
}

// One for all the compositors of the run, removed at exit.
const char *runtime_dir()
{
    static const test_support::TempDir dir("cressa-evdev");
    return dir.path().c_str();
}

} // namespace

std::vector<Record> &records()
{
    static std::vector<Record> all;
    return all;
}

std::vector<Record> keys()
{
    std::vector<Record> out;
    for (const Record &r : records())
        if (r.kind == Record::key)
            out.push_back(r);
    return out;
}

int count(Record::Kind kind)
{
    int n = 0;
    for (const Record &r : records())
        n += r.kind == kind;
    return n;
}

// Also cancels failures that were asked for but not used up, so that they cannot hit the next
// test.
void reset()
{
    records().clear();
    failing_creates = 0;
    failing_sources = 0;
}

void fail_next_device_creates(int n)
{
    failing_creates = n;
}

void fail_next_fd_sources(int n)
{
    failing_sources = n;
}

std::vector<std::string> logged(const std::function<void()> &fn)
{
    const std::string text = test_support::capture_stderr(fn);
    std::fputs(text.c_str(), stderr);
    std::vector<std::string> out;
    // A last line without a newline still counts, and a final newline adds no empty entry:
    // "a\nb\n" and "a\nb" both give "a" and "b". An empty line in the middle is kept.
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// The function name appears twice because EVDEV_LOG prints it once after the file and once in
// brackets.
std::string evdev_line(const std::string &function, const std::string &message,
                       const std::string &file)
{
    return "cressa[ERROR:0] " + file + ":" + function + ": [" + function + "] " + message;
}

Compositor::Compositor()
{
    // Must come before the creation, which places the compositor's socket in this directory.
    setenv("XDG_RUNTIME_DIR", runtime_dir(), 1);
    compositor_ = cressa_compositor_create(nullptr);
    if (!compositor_)
        throw std::runtime_error("cressa_compositor_create failed");
}

Compositor::~Compositor()
{
    cressa_compositor_destroy(compositor_);
}

void Compositor::dispatch(int timeout_ms)
{
    wl_event_loop *loop = wl_display_get_event_loop(cressa_compositor_get_display(compositor_));
    wl_event_loop_dispatch(loop, timeout_ms);
}

// Returns at once, without a pass of the loop, when done() already holds. Passes of at most 50 ms
// let it notice conditions that do not wake the loop. The deadline is checked between passes, so
// the wait can run slightly over.
bool Compositor::dispatch_until(const std::function<bool()> &done)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        dispatch(50);
    }
    return true;
}

} // namespace evdev_test

using evdev_test::Record;

/* The backend's calls land here first; libcressa does the work. */
extern "C" cressa_input_device *cressa_input_device_create(cressa_compositor *compositor,
                                                           uint32_t caps, const void *backend,
                                                           void *data)
{
    using create_fn = cressa_input_device *(*)(cressa_compositor *, uint32_t, const void *, void *);
    static create_fn real = evdev_test::next_symbol<create_fn>("cressa_input_device_create");
    if (evdev_test::failing_creates > 0) {
        evdev_test::failing_creates--;
        return nullptr;
    }
    cressa_input_device *device = real(compositor, caps, backend, data);
    if (device) {
        // Recorded before the listener is added, so a device's creation precedes its keys in the
        // vector.
        Record r{Record::created, device};
        r.caps = caps;
        evdev_test::records().push_back(r);
        cressa_object_add_event_listener(cressa_input_device_get_object(device),
                                         CRESSA_EVENT_INPUT_DEVICE_KEYBOARD_KEY, evdev_test::on_key,
                                         device);
    }
    return device;
}

extern "C" void cressa_input_device_destroy(cressa_input_device *device)
{
    using destroy_fn = void (*)(cressa_input_device *);
    static destroy_fn real = evdev_test::next_symbol<destroy_fn>("cressa_input_device_destroy");
    // Recorded while the device still exists; afterwards the pointer in the record serves only for
    // comparison. A null device is forwarded without a record.
    if (device)
        evdev_test::records().push_back(Record{Record::destroyed, device});
    real(device);
}

extern "C" wl_event_source *wl_event_loop_add_fd(wl_event_loop *loop, int fd, uint32_t mask,
                                                 wl_event_loop_fd_func_t func, void *data)
{
    using add_fd_fn =
        wl_event_source *(*)(wl_event_loop *, int, uint32_t, wl_event_loop_fd_func_t, void *);
    static add_fd_fn real = evdev_test::next_symbol<add_fd_fn>("wl_event_loop_add_fd");
    if (evdev_test::failing_sources > 0) {
        evdev_test::failing_sources--;
        errno = EMFILE;
        return nullptr;
    }
    return real(loop, fd, mask, func, data);
}
