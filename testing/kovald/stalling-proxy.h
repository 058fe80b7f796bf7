// A forwarder between the peers that connect to it and a bus, which a test
// can make stop reading either side: to the peer, a bus that no longer
// reads its socket; to the bus, a peer that no longer reads its own.
#ifndef KOVALD_TEST_STALLING_PROXY_H
#define KOVALD_TEST_STALLING_PROXY_H

#include <support/temp-dir.h>

#include <atomic>
#include <string>
#include <thread>

namespace kovald_test
{

class StallingProxy
{
  public:
    // Listens on a socket of its own and forwards each connection made to
    // it to the bus at BUS_ADDRESS ("unix:path=...").
    explicit StallingProxy(const std::string &bus_address);
    ~StallingProxy();
    StallingProxy(const StallingProxy &) = delete;
    StallingProxy &operator=(const StallingProxy &) = delete;

    // The address a peer connects to instead of the bus's.
    std::string address() const { return "unix:path=" + socket_path_; }
    // Stops or resumes reading what the connected peers write: their
    // writes to the bus block once the socket's buffer is full.
    void stall_peers(bool stalled);
    // Stops or resumes reading what the bus writes to the peers.
    void stall_bus(bool stalled);
    // Bytes taken from the peers and from the bus so far.
    long long from_peers() const { return from_peers_; }
    long long from_bus() const { return from_bus_; }

  private:
    void run();
    void wake();
    void settle();
    test_support::TempDir dir_{"kovald-proxy"};
    std::string socket_path_, bus_path_;
    int listen_fd_ = -1;
    int wake_fd_ = -1;
    std::atomic<bool> peers_stalled_{false}, bus_stalled_{false}, stop_{false};
    std::atomic<long long> from_peers_{0}, from_bus_{0};
    std::atomic<unsigned> turns_{0};
    std::thread thread_;
};

} // namespace kovald_test

#endif
