/*
 * Stands between D-Bus peers and a bus socket, copies bytes both ways, and can stop reading from
 * either side on demand. One thread, started by the constructor, executes run() and owns the
 * connection pairs; the other methods reach it through shared flags and the eventfd written by
 * wake(). stall_peers and stall_bus set a flag and then wait in settle() for the thread to begin a
 * new turn. The destructor joins the thread before it closes the descriptors the thread polls.
 */
#include "stalling-proxy.h"

#include <base/unique-fd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace kovald_test
{
namespace
{

sockaddr_un unix_address(const std::string &path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The structure starts zeroed and its last byte is left alone, so the path ends in a null byte
    // even when it is cut short.
    strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    return addr;
}

// One direction of one connection: what was read from `from` and not yet
// written to `to`. Nothing more is read while something waits, so the
// proxy holds at most one read's worth.
struct Direction {
    // Borrowed numbers: the unique_fds of the Pair own the descriptors and close them.
    int from, to;
    std::string pending;
};

struct Pair {
    base::unique_fd peer, bus;
    // up carries bytes from the peer to the bus, down from the bus to the peer.
    Direction up, down;
    // Set during a turn and acted on at its end, because erasing a pair earlier would shift the
    // indexes that match pairs to poll results.
    bool broken = false;
};

} // namespace

StallingProxy::StallingProxy(const std::string &bus_address)
{
    const std::string prefix = "unix:path=";
    if (bus_address.rfind(prefix, 0) != 0) {
        ADD_FAILURE() << "not a unix:path= address: " << bus_address;
        return;
    }
    bus_path_ = bus_address.substr(prefix.size());
    // Drops further address keys: "/tmp/b/bus,guid=12" becomes "/tmp/b/bus". Without a comma, find
    // gives npos and the whole path stays.
    bus_path_ = bus_path_.substr(0, bus_path_.find(','));
    socket_path_ = dir_ / "proxy";
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const sockaddr_un addr = unix_address(socket_path_);
    if (listen_fd_ < 0 ||
        bind(listen_fd_, reinterpret_cast<const sockaddr *>(&addr), sizeof(addr)) < 0 ||
        listen(listen_fd_, 16) < 0) {
        ADD_FAILURE() << "proxy socket: " << strerror(errno);
        return;
    }
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Started last, since run() uses the descriptors and paths set above.
    thread_ = std::thread([this] { run(); });
}

StallingProxy::~StallingProxy()
{
    // Set before the wake, so the thread finds it when poll returns. Poll has no timeout, and
    // without the wake the join could wait for good.
    stop_ = true;
    wake();
    if (thread_.joinable())
        thread_.join();
    if (listen_fd_ >= 0)
        close(listen_fd_);
    if (wake_fd_ >= 0)
        close(wake_fd_);
}

void StallingProxy::stall_peers(bool stalled)
{
    // Has to be stored before settle() notes the turn count; otherwise the turn it waits for could
    // still use the old value.
    peers_stalled_ = stalled;
    settle();
}

void StallingProxy::stall_bus(bool stalled)
{
    bus_stalled_ = stalled;
    settle();
}

// Returns once the forwarding thread has begun a turn after the change:
// from then on it reads nothing the change stopped.
void StallingProxy::settle()
{
    const unsigned seen = turns_;
    wake();
    // With seen at 7, the wait ends when the count reaches 8. The deadline keeps a test from
    // hanging when the thread has left its loop.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (turns_ - seen < 1 && std::chrono::steady_clock::now() < deadline && thread_.joinable())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void StallingProxy::wake()
{
    const uint64_t one = 1;
    if (wake_fd_ >= 0) {
        // Adds one to the eventfd's counter. Several wakes before the thread reads it merge into
        // one, which is enough, as a turn looks at the current flags.
        ssize_t r = write(wake_fd_, &one, sizeof(one));
        (void)r;
    }
}

void StallingProxy::run()
{
    std::vector<std::unique_ptr<Pair>> pairs;
    while (!stop_) {
        // Counted before the stall flags are read below. Counted after them, it could release
        // settle() on a turn that had used the old flags.
        turns_++;
        std::vector<pollfd> fds = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        // Per pair: the peer's fd, then the bus's.
        for (auto &p : pairs) {
            // A direction with pending bytes waits only to write, an empty one only to read. With
            // bytes pending in up alone and no stall, the bus is polled for both and the peer for
            // nothing. Poll reports hang-ups and errors even when no events are asked for.
            short peer_events = 0, bus_events = 0;
            if (!p->up.pending.empty())
                bus_events |= POLLOUT;
            else if (!peers_stalled_)
                peer_events |= POLLIN;
            if (!p->down.pending.empty())
                peer_events |= POLLOUT;
            else if (!bus_stalled_)
                bus_events |= POLLIN;
            fds.push_back({p->peer.get(), peer_events, 0});
            fds.push_back({p->bus.get(), bus_events, 0});
        }
        if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
            break;
        if (fds[1].revents) {
            uint64_t n;
            // Resets the counter to zero; left unread, it would make every poll return at once.
            ssize_t r = read(wake_fd_, &n, sizeof(n));
            (void)r;
        }
        for (size_t i = 0; i < pairs.size(); i++) {
            Pair &p = *pairs[i];
            // The listening socket and the eventfd come first, so pair 0 has entries 2 and 3, and
            // pair 1 has 4 and 5.
            const pollfd &peer = fds[2 + 2 * i], &bus = fds[3 + 2 * i];
            auto move = [&](Direction &d, short in_events, short out_events,
                            std::atomic<long long> &count) {
                // Writing comes first, so a direction emptied here can be refilled in the same
                // turn. A partial send keeps the remainder, and MSG_NOSIGNAL turns a closed far
                // end into an error instead of a SIGPIPE that would end the test.
                if ((out_events & POLLOUT) && !d.pending.empty()) {
                    const ssize_t w = send(d.to, d.pending.data(), d.pending.size(), MSG_NOSIGNAL);
                    if (w > 0)
                        d.pending.erase(0, size_t(w));
                    else if (w < 0 && errno != EAGAIN && errno != EINTR)
                        p.broken = true;
                }
                // A hang-up is read as well, so that bytes sent before it are still forwarded;
                // recv returns 0 once they are used up. The count covers bytes read, whether or
                // not they have been passed on.
                if ((in_events & (POLLIN | POLLHUP | POLLERR)) && d.pending.empty()) {
                    char buf[65536];
                    const ssize_t r = recv(d.from, buf, sizeof(buf), 0);
                    if (r > 0) {
                        d.pending.assign(buf, size_t(r));
                        count += r;
                    } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
                        p.broken = true;
                    }
                }
            };
            // What a turn polled for before a stall began is not read; a
            // stalled side that hangs up is gone all the same.
            const bool peers_stalled = peers_stalled_, bus_stalled = bus_stalled_;
            if ((peers_stalled && (peer.revents & (POLLHUP | POLLERR))) ||
                (bus_stalled && (bus.revents & (POLLHUP | POLLERR))))
                p.broken = true;
            // A stall blanks only the events for reading; bytes already pending are still sent on.
            move(p.up, peers_stalled ? short(0) : peer.revents, bus.revents, from_peers_);
            move(p.down, bus_stalled ? short(0) : bus.revents, peer.revents, from_bus_);
        }
        // A side that went away takes the other with it, as the bus would
        // see the peer leave.
        for (auto it = pairs.begin(); it != pairs.end();)
            it = (*it)->broken ? pairs.erase(it) : it + 1;
        if (fds[0].revents & POLLIN) {
            base::unique_fd peer(
                accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (peer.get() < 0)
                continue;
            // File descriptors passed over the bus would need SCM_RIGHTS:
            // the daemon's interface passes none.
            base::unique_fd bus(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            const sockaddr_un addr = unix_address(bus_path_);
            if (bus.get() < 0 ||
                connect(bus.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof(addr)) < 0)
                continue;
            // Made non-blocking only after connect, which has then either succeeded or failed,
            // with no connection in progress to track.
            fcntl(bus.get(), F_SETFL, O_NONBLOCK);
            auto pair = std::make_unique<Pair>();
            // The numbers are copied before the moves below hand the descriptors over to the pair.
            pair->up = {peer.get(), bus.get(), {}};
            pair->down = {bus.get(), peer.get(), {}};
            pair->peer = std::move(peer);
            pair->bus = std::move(bus);
            pairs.push_back(std::move(pair));
        }
    }
}

} // namespace kovald_test
