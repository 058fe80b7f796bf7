/* umockdev testbed with evdev nodes whose queries a handler answers. */
#include <emulated-evdev.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <glib/gstdio.h>
#include <linux/capability.h>
#include <poll.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <umockdev.h>
#include <unistd.h>

namespace emulated_evdev
{

// Serves evdev nodes from a umockdev testbed and answers the ioctls made on them. add_device
// stores a Device under its node name and attaches handle_ioctl, which later looks the name up,
// counts the query and replies through answer(). The devices and counts maps are shared between
// that handler and the caller's methods, so both sides take the lock. Input takes another path:
// write_bytes puts raw records into the testbed's end of the pty, and descriptors() finds this
// process's reading ends for the wait methods.
struct Testbed::Impl {
    UMockdevTestbed *testbed = nullptr;
    UMockdevIoctlBase *handler = nullptr;
    gulong handler_id = 0;
    /* The handler runs on umockdev's worker thread. */
    mutable std::mutex lock;
    std::map<std::string, Device> devices;
    std::map<std::string, Queries> counts;
    std::map<std::string, bool> hung_up;

    std::string dev_path(const std::string &node) const { return "/dev/input/" + node; }
};

namespace
{

// Yields the key used in devices and counts: "/dev/input/event0" becomes "event0", and a string
// without a slash is returned whole.
std::string node_of(const char *devnode)
{
    const char *slash = std::strrchr(devnode, '/');
    return slash ? slash + 1 : devnode;
}

/* Copies the answer into the caller's buffer and completes the call. */
void answer(UMockdevIoctlClient *client, const void *bytes, size_t len)
{
    unsigned long request = umockdev_ioctl_client_get_request(client);
    // The caller's buffer length is encoded in the request number itself, so EVIOCGNAME(256) gives
    // 256 here.
    size_t size = _IOC_SIZE(request);
    UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
    g_autoptr(GError) error = nullptr;
    UMockdevIoctlData *buf = umockdev_ioctl_data_resolve(arg, 0, size, &error);
    if (!buf) {
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return;
    }
    // The copy is clipped to the caller's buffer and the rest is zeroed. "gpio-keys" with its
    // terminator fills 10 bytes of 256 and completes with 10; a 4-byte buffer gets "gpio" with no
    // terminator.
    size_t n = len < size ? len : size;
    std::memset(buf->data, 0, size);
    std::memcpy(buf->data, bytes, n);
    umockdev_ioctl_client_complete(client, static_cast<glong>(n), 0);
}

// Each path completes the client once and then returns TRUE, which tells umockdev that the request
// is dealt with. data is the Impl pointer that the constructor connected.
gboolean handle_ioctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer data)
{
    auto *impl = static_cast<Testbed::Impl *>(data);
    unsigned long request = umockdev_ioctl_client_get_request(client);
    // The direction must be exactly read, so evdev requests that write, such as EVIOCGRAB, end
    // here with ENOTTY and are not counted.
    if (_IOC_TYPE(request) != 'E' || _IOC_DIR(request) != _IOC_READ) {
        umockdev_ioctl_client_complete(client, -1, ENOTTY);
        return TRUE;
    }
    std::string node = node_of(umockdev_ioctl_client_get_devnode(client));
    unsigned nr = _IOC_NR(request);
    Device dev;
    {
        std::lock_guard<std::mutex> g(impl->lock);
        auto it = impl->devices.find(node);
        if (it == impl->devices.end()) {
            umockdev_ioctl_client_complete(client, -1, ENODEV);
            return TRUE;
        }
        // Working on a copy lets the reply be built after the lock is released, while
        // set_key_state may already be replacing the held codes.
        dev = it->second;
        Queries &q = impl->counts[node];
        // EVIOCGBIT(ev, len) has the number 0x20 + ev, so the key query is 0x21 and the relative
        // one 0x22. Comparing only the number accepts any buffer length. Counting comes before the
        // errno checks below, so queries that are made to fail count too.
        if (nr == 0x20 + EV_KEY)
            q.key++;
        else if (nr == 0x20 + EV_REL)
            q.rel++;
        else if (nr == _IOC_NR(EVIOCGNAME(0)))
            q.name++;
        else if (nr == _IOC_NR(EVIOCGKEY(0)))
            q.state++;
    }
    if (nr == 0x20 + EV_KEY) {
        if (dev.key_errno) {
            umockdev_ioctl_client_complete(client, -1, dev.key_errno);
            return TRUE;
        }
        // Sized from the request, so the whole buffer is set however long the caller made it.
        std::vector<unsigned char> bits(_IOC_SIZE(request), 0xff);
        answer(client, bits.data(), bits.size());
    } else if (nr == 0x20 + EV_REL) {
        if (dev.rel_errno) {
            umockdev_ioctl_client_complete(client, -1, dev.rel_errno);
            return TRUE;
        }
        std::vector<unsigned char> bits(_IOC_SIZE(request), 0);
        answer(client, bits.data(), bits.size());
    } else if (nr == _IOC_NR(EVIOCGNAME(0))) {
        if (dev.name_errno) {
            umockdev_ioctl_client_complete(client, -1, dev.name_errno);
            return TRUE;
        }
        answer(client, dev.name.c_str(), dev.name.size() + 1);
    } else if (nr == _IOC_NR(EVIOCGKEY(0))) {
        if (dev.state_errno) {
            umockdev_ioctl_client_complete(client, -1, dev.state_errno);
            return TRUE;
        }
        /* The kernel's bitmap of longs, little-endian: bit k is bit k % 8
         * of byte k / 8 whatever the width of a long. */
        std::vector<unsigned char> bits(KEY_CNT / 8, 0);
        // Code 30 sets bit 6 of byte 3, which is 0x40. Codes from KEY_CNT up are left out because
        // they would index past the end of the bitmap.
        for (uint16_t code : dev.held)
            if (code < KEY_CNT)
                bits[code / 8] = static_cast<unsigned char>(bits[code / 8] | (1u << (code % 8)));
        answer(client, bits.data(), bits.size());
    } else {
        umockdev_ioctl_client_complete(client, -1, ENOTTY);
    }
    return TRUE;
}

[[noreturn]] void fail(const std::string &what, const GError *error)
{
    throw std::runtime_error(what + (error ? std::string(": ") + error->message : std::string()));
}

} // namespace

input_event event(uint16_t type, uint16_t code, int32_t value, long sec, long usec)
{
    input_event ev{};
    // These names are macros from linux/input.h, since the members that hold the time differ
    // between architectures.
    ev.input_event_sec = sec;
    ev.input_event_usec = usec;
    ev.type = type;
    ev.code = code;
    ev.value = value;
    return ev;
}

Testbed::Testbed() : impl_(std::make_unique<Impl>())
{
    // Checked before anything is created, so a throw here leaves nothing to undo. The null test
    // must come first because strstr needs a real string.
    if (!getenv("LD_PRELOAD") || !strstr(getenv("LD_PRELOAD"), "libumockdev-preload"))
        throw std::runtime_error("not running under umockdev's preload (LD_PRELOAD)");
    signal(SIGHUP, SIG_IGN);
    impl_->testbed = umockdev_testbed_new();
    impl_->handler = umockdev_ioctl_base_new();
    impl_->handler_id =
        g_signal_connect(impl_->handler, "handle-ioctl", G_CALLBACK(handle_ioctl), impl_.get());
}

Testbed::~Testbed()
{
    /* The testbed goes first: it stops the worker thread that calls the
     * handler. */
    g_clear_object(&impl_->testbed);
    // impl_ is freed only after this body ends, so the pointer given to the handler stays valid
    // until it is disconnected.
    g_signal_handler_disconnect(impl_->handler, impl_->handler_id);
    g_clear_object(&impl_->handler);
}

// The device goes into the map before the handler is attached, because a query for a name not in
// the map is answered with ENODEV. The lock covers only the map, not the umockdev calls. fail()
// never returns, so error is still null when the second call receives it.
void Testbed::add_device(const Device &device)
{
    std::string sysname = device.node;
    std::string desc = "P: /devices/virtual/input/fixture/" + sysname + "\nN: input/" + sysname +
                       "\nE: SUBSYSTEM=input\nE: DEVNAME=/dev/input/" + sysname + "\n";
    g_autoptr(GError) error = nullptr;
    if (!umockdev_testbed_add_from_string(impl_->testbed, desc.c_str(), &error))
        fail("adding " + sysname, error);
    {
        std::lock_guard<std::mutex> g(impl_->lock);
        impl_->devices[sysname] = device;
    }
    std::string dev = impl_->dev_path(sysname);
    if (!umockdev_testbed_attach_ioctl(impl_->testbed, dev.c_str(), impl_->handler, &error))
        fail("attaching the ioctl handler to " + dev, error);
    // The present flags are read and written back so that only FD_CLOEXEC changes.
    int fd = umockdev_testbed_get_dev_fd(impl_->testbed, dev.c_str());
    if (fd >= 0)
        fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

// Both fields change under one lock, so a query sees either the old pair or the new one, never a
// mixture. The node must have been added before.
void Testbed::set_key_state(const std::string &node, const std::vector<uint16_t> &held,
                            int state_errno)
{
    std::lock_guard<std::mutex> g(impl_->lock);
    auto it = impl_->devices.find(node);
    if (it == impl_->devices.end())
        throw std::runtime_error("no emulated node " + node);
    it->second.held = held;
    it->second.state_errno = state_errno;
}

void Testbed::add_directory(const std::string &name)
{
    std::string path = real_path(name);
    // Missing parents are made as well, so this works before any device exists, and a directory
    // that is already there counts as success.
    if (g_mkdir_with_parents(path.c_str(), 0755) != 0)
        throw std::runtime_error("mkdir " + path + ": " + std::strerror(errno));
}

void Testbed::chmod_node(const std::string &node, unsigned mode)
{
    std::string path = real_path(node);
    // chmod follows symbolic links, so the mode lands on the target that descriptors() reads from
    // the node's link.
    if (chmod(path.c_str(), mode) != 0)
        throw std::runtime_error("chmod " + path + ": " + std::strerror(errno));
}

Queries Testbed::queries(const std::string &node) const
{
    std::lock_guard<std::mutex> g(impl_->lock);
    // find() adds no entry, so a node that was never queried, or never added, reports zeros.
    auto it = impl_->counts.find(node);
    return it == impl_->counts.end() ? Queries{} : it->second;
}

void Testbed::write_bytes(const std::string &node, const void *data, size_t size)
{
    int fd = umockdev_testbed_get_dev_fd(impl_->testbed, impl_->dev_path(node).c_str());
    if (fd < 0)
        throw std::runtime_error("no emulated node " + node);
    const char *p = static_cast<const char *>(data);
    // A write may take only part of the data: if 20 of 48 bytes go out, p moves on by 20 and 28
    // remain. If the descriptor was made non-blocking through far_end, a full pty gives EAGAIN,
    // which throws here.
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw std::runtime_error("write to " + node + ": " + std::strerror(errno));
        p += n;
        size -= static_cast<size_t>(n);
    }
}

void Testbed::write_events(const std::string &node, const std::vector<input_event> &events)
{
    // Records go out back to back in memory layout; three events of 24 bytes make one 72-byte
    // write. An empty list writes nothing, but the node must still exist.
    write_bytes(node, events.data(), events.size() * sizeof(input_event));
}

void Testbed::hang_up(const std::string &node)
{
    std::string dev = impl_->dev_path(node);
    int fd = umockdev_testbed_get_dev_fd(impl_->testbed, dev.c_str());
    if (fd < 0)
        throw std::runtime_error("no emulated node " + node);
    /* The testbed closes its descriptor itself later: put /dev/null in its
     * place, which drops the last reference to the pty's far side. */
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    // dup3 closes the old end and reuses its number in one step, so the testbed's later close hits
    // no unrelated descriptor. Later writes to this node succeed and vanish.
    if (null_fd < 0 || dup3(null_fd, fd, O_CLOEXEC) < 0)
        throw std::runtime_error("hang-up of " + node + ": " + std::strerror(errno));
    close(null_fd);
}

// The descriptor still belongs to the testbed, so callers must not close it.
int Testbed::far_end(const std::string &node) const
{
    int fd = umockdev_testbed_get_dev_fd(impl_->testbed, impl_->dev_path(node).c_str());
    if (fd < 0)
        throw std::runtime_error("no emulated node " + node);
    return fd;
}

std::vector<int> Testbed::descriptors(const std::string &node) const
{
    std::vector<int> fds;
    char target[PATH_MAX];
    // The node is a link to its terminal, and a descriptor matches when its /proc link has the
    // same text. readlink adds no terminator, hence the spare byte. An unreadable link gives an
    // empty list, just as a node nobody opened does.
    ssize_t n = readlink(real_path(node).c_str(), target, sizeof target - 1);
    if (n <= 0)
        return fds;
    target[n] = '\0';
    DIR *dir = opendir("/proc/self/fd");
    if (!dir)
        return fds;
    while (dirent *entry = readdir(dir)) {
        char link[PATH_MAX];
        std::string path = std::string("/proc/self/fd/") + entry->d_name;
        ssize_t len = readlink(path.c_str(), link, sizeof link - 1);
        // This also passes over "." and "..", which are not links.
        if (len <= 0)
            continue;
        link[len] = '\0';
        if (std::strcmp(link, target) == 0)
            fds.push_back(std::atoi(entry->d_name));
    }
    closedir(dir);
    return fds;
}

// The descriptors are listed once, so one opened during the wait is not watched. With none open it
// returns false at once, without using the timeout. poll reports hang-ups and errors unasked, so
// they count as input.
bool Testbed::wait_input(const std::string &node, int timeout_ms) const
{
    std::vector<pollfd> polls;
    for (int fd : descriptors(node))
        polls.push_back({fd, POLLIN, 0});
    if (polls.empty())
        return false;
    int n;
    // A signal restarts the wait with the full timeout, so the total can exceed timeout_ms.
    do
        n = poll(polls.data(), polls.size(), timeout_ms);
    while (n < 0 && errno == EINTR);
    return n > 0;
}

bool Testbed::has_input(const std::string &node) const
{
    return wait_input(node, 0);
}

std::string Testbed::real_path(const std::string &node) const
{
    // The returned string is owned by the caller, so it is copied and then freed.
    gchar *root = umockdev_testbed_get_root_dir(impl_->testbed);
    std::string path = std::string(root) + "/dev/input/" + node;
    g_free(root);
    return path;
}

namespace
{

// Version 3 splits each capability set into two 32-bit words, and pid 0 in the header means the
// calling thread.
bool caps_io(bool set, uint32_t caps[2])
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (set) {
        // capset replaces the permitted and inheritable sets too, so the current ones are read
        // first and only the effective words change.
        if (syscall(SYS_capget, &header, data) != 0)
            return false;
        data[0].effective = caps[0];
        data[1].effective = caps[1];
        return syscall(SYS_capset, &header, data) == 0;
    }
    if (syscall(SYS_capget, &header, data) != 0)
        return false;
    caps[0] = data[0].effective;
    caps[1] = data[1].effective;
    return true;
}

} // namespace

DacCapsDropped::DacCapsDropped()
{
    if (!caps_io(false, saved_))
        throw std::runtime_error(std::string("capget: ") + std::strerror(errno));
    // Both capabilities lie in the low word, as bits 1 and 2: 0x3f becomes 0x39. The high word
    // passes through unchanged.
    uint32_t dropped[2] = {saved_[0] & ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH)),
                           saved_[1]};
    if (!caps_io(true, dropped))
        throw std::runtime_error(std::string("capset: ") + std::strerror(errno));
    restore_ = true;
}

// Raising the bits again works because they stayed in the permitted set. Capabilities belong to a
// thread, so the object must be destroyed on the thread that created it.
DacCapsDropped::~DacCapsDropped()
{
    if (restore_)
        caps_io(true, saved_);
}

} // namespace emulated_evdev
