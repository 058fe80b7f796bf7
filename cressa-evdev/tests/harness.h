/* What the evdev tests observe: the input devices the backend creates and
 * destroys in our libcressa, the key events emitted on them, and the log
 * lines libcressa writes, around a real compositor and its event loop. */
#ifndef CRESSA_EVDEV_TESTS_HARNESS_H
#define CRESSA_EVDEV_TESTS_HARNESS_H

#include <cressa-evdev.h>
#include <cressa/cressa.h>
#include <emulated-evdev.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace evdev_test
{

/* One thing that happened to an input device, in order. */
struct Record {
    enum Kind { created, key, destroyed } kind;
    cressa_input_device *device;
    uint32_t caps = 0;
    uint32_t time = 0;
    uint32_t state = 0;
    uint32_t key_code = 0;
};

/* Everything recorded since the last reset(). The test executable wraps
 * cressa_input_device_create, cressa_input_device_destroy and
 * wl_event_loop_add_fd (the backend binds to the executable's symbols
 * first) and forwards each call to the real library. */
std::vector<Record> &records();
std::vector<Record> keys();
int count(Record::Kind kind);
void reset();
/* The next n cressa_input_device_create calls fail as out of memory. */
void fail_next_device_creates(int n);
/* The next n wl_event_loop_add_fd calls fail as libwayland's do when it
 * cannot duplicate the descriptor. */
void fail_next_fd_sources(int n);

/* What fn writes to standard error, line by line; replayed to the real
 * standard error afterwards. */
std::vector<std::string> logged(const std::function<void()> &fn);

/* The line libcressa writes for one message of the backend, logged in
 * its source file file. */
std::string evdev_line(const std::string &function, const std::string &message,
                       const std::string &file = "evdev.cc");

/* A compositor with its socket in a private runtime directory. */
class Compositor
{
  public:
    Compositor();
    ~Compositor();
    Compositor(const Compositor &) = delete;
    Compositor &operator=(const Compositor &) = delete;
    cressa_compositor *get() const { return compositor_; }
    /* Runs the event loop until done() or 10 s have gone by. */
    bool dispatch_until(const std::function<bool()> &done);
    /* One pass of the event loop, waiting at most timeout_ms. */
    void dispatch(int timeout_ms);

  private:
    cressa_compositor *compositor_ = nullptr;
};

/* A compositor, an empty emulated "/dev" and the backend under test (made
 * by make_backend), with the records reset around each test. */
class BackendTest : public ::testing::Test
{
  protected:
    void SetUp() override { reset(); }
    void TearDown() override
    {
        cressa_evdev_destroy(evdev);
        reset();
    }

    void make_backend()
    {
        evdev = cressa_evdev_create(compositor.get());
        ASSERT_NE(evdev, nullptr);
    }

    Compositor compositor;
    emulated_evdev::Testbed testbed;
    cressa_evdev *evdev = nullptr;
};

} // namespace evdev_test

#endif
