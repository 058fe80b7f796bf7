/* Emulated evdev devices under "/dev/input/", made with umockdev: the
 * simulated device's keyboards (keyboard-sim) and the evdev tests' devices.
 *
 * A program that uses them must run with umockdev's preload library
 * loaded; the meson variable emulated_evdev_env holds the environment that
 * does it in every build (native, sanitizers, armhf under qemu-user):
 *
 *     test('x', exe, env: emulated_evdev_env, suite: ...)
 *
 * A process that the program spawns inherits the emulation through the
 * environment (LD_PRELOAD and UMOCKDEV_DIR), so a compositor started by the
 * program sees the same devices; its ioctls are still answered here. The
 * emulation's ends of the nodes are close-on-exec, so a child never keeps a
 * node from hanging up. In the armhf build a target binary that the test
 * spawns runs under a new qemu-user, whose host loader sees the target
 * preload in LD_PRELOAD and writes one "wrong ELF class ... ignored" line
 * to the child's standard error before the emulated process loads it as it
 * should; a test reading that stream skips the line, or hands the child
 * QEMU_SET_ENV=LD_PRELOAD=... instead of LD_PRELOAD.
 *
 * The nodes are pseudo-terminals: a session leader that opens one makes it
 * its controlling terminal and would get SIGHUP at a hang-up. Creating a
 * Testbed therefore sets SIGHUP to be ignored in this process (and so in
 * the children it spawns afterwards).
 *
 * Each Testbed is a fresh, empty emulated "/dev": no "/dev/input/" exists
 * until something is added. Devices answer EVIOCGBIT(EV_KEY), EVIOCGBIT(EV_REL),
 * EVIOCGNAME and EVIOCGKEY from a handler running on umockdev's worker
 * thread; any other evdev ioctl fails with ENOTTY.
 */
#ifndef DEVICE_KEYBOARD_SIM_EMULATED_EVDEV_H
#define DEVICE_KEYBOARD_SIM_EMULATED_EVDEV_H

#include <cstddef>
#include <cstdint>
#include <linux/input.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace emulated_evdev
{

/* How one emulated event node answers the queries. An errno of 0 answers
 * the query: all key bits set, no relative axes, the name, the keys held. */
struct Device {
    std::string node; /* entry name under /dev/input/, e.g. "event0" */
    std::string name; /* EVIOCGNAME answer */
    int key_errno = 0;
    int rel_errno = 0;
    int name_errno = 0;
    int state_errno = 0;          /* EVIOCGKEY */
    std::vector<uint16_t> held{}; /* the key codes EVIOCGKEY reports down */
};

/* The three queries a keyboard probe makes, and the key-state reads,
 * counted per node. */
struct Queries {
    int key = 0;
    int rel = 0;
    int name = 0;
    int state = 0;
};

/* One kernel input event record, built at this architecture's layout. */
input_event event(uint16_t type, uint16_t code, int32_t value, long sec = 0, long usec = 0);

class Testbed
{
  public:
    /* Throws std::runtime_error (failing a calling test) when the process
     * does not run under umockdev's preload. */
    Testbed();
    ~Testbed();
    Testbed(const Testbed &) = delete;
    Testbed &operator=(const Testbed &) = delete;

    /* Adds a character node /dev/input/<node> answering as described. */
    void add_device(const Device &device);
    /* Adds a directory /dev/input/<name>, like "by-id". */
    void add_directory(const std::string &name);
    /* What EVIOCGKEY answers from now on: the keys held, or an errno. */
    void set_key_state(const std::string &node, const std::vector<uint16_t> &held,
                       int state_errno = 0);
    /* Sets the permission bits of a node (0 makes it unreadable for a
     * process without DAC capabilities). */
    void chmod_node(const std::string &node, unsigned mode);

    /* Queries seen so far for a node; each probe of a node opens it and
     * makes the key query first, so key counts opens that got that far. */
    Queries queries(const std::string &node) const;

    /* Sends bytes to whoever reads the node; they arrive as one read's
     * worth when the reader is quick enough to take them in one go. */
    void write_bytes(const std::string &node, const void *data, size_t size);
    void write_events(const std::string &node, const std::vector<input_event> &events);
    /* Closes the far side: readers then get POLLHUP (with POLLIN, POLLERR). */
    void hang_up(const std::string &node);
    /* The emulation's own end of a node, the one the writes above use, for
     * a writer that must not block: it polls POLLHUP there while no process
     * has the node open (what is written then waits for the next opener),
     * and POLLOUT when there is room. After hang_up it is /dev/null. */
    int far_end(const std::string &node) const;

    /* This process's descriptors open on the node, the emulation's own
     * excepted: what a backend under test holds and what its event loop
     * watches. */
    std::vector<int> descriptors(const std::string &node) const;
    /* Waits up to timeout_ms until one of those descriptors has input
     * (or a hang-up) to take; false when none did in time. */
    bool wait_input(const std::string &node, int timeout_ms) const;
    /* Whether one of them has input (or a hang-up) now. */
    bool has_input(const std::string &node) const;

    /* The emulated /dev/input/<node> as a path in the real file system. */
    std::string real_path(const std::string &node) const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

/* Drops CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH from the calling thread's
 * effective set for its lifetime, so permission bits apply even to root. */
class DacCapsDropped
{
  public:
    DacCapsDropped();
    ~DacCapsDropped();
    DacCapsDropped(const DacCapsDropped &) = delete;
    DacCapsDropped &operator=(const DacCapsDropped &) = delete;

  private:
    uint32_t saved_[2];
    bool restore_ = false;
};

} // namespace emulated_evdev

#endif
