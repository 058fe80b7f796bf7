// A private system bus for tests: a real dbus-daemon with the system
// policy and a policy directory of the test's choosing, and senders of one
// signal each from a process of their own.
#ifndef KOVALD_TEST_PRIVATE_BUS_H
#define KOVALD_TEST_PRIVATE_BUS_H

#include <support/child-process.h>
#include <support/temp-dir.h>

#include <gio/gio.h>

#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kovald_test
{

class PrivateBus
{
  public:
    // Starts dbus-daemon with a system-bus configuration that includes the
    // policy directory given (KOVALD_POLICY_DIR by default).
    explicit PrivateBus(const std::string &policy_dir = "");
    ~PrivateBus();
    PrivateBus(const PrivateBus &) = delete;
    PrivateBus &operator=(const PrivateBus &) = delete;

    const std::string &address() const { return address_; }
    // The dbus-daemon process, for tests that take the bus away.
    pid_t pid() const { return process_ ? process_->pid() : -1; }
    // A new connection of this process to the bus (unref when done).
    GDBusConnection *connect() const;

  private:
    test_support::TempDir dir_{"kovald-bus"};
    std::string address_;
    std::unique_ptr<test_support::ChildProcess> process_;
};

struct Signal {
    std::string path, interface, member;
    std::string gvariant_text; // the arguments, a tuple or a single value
};

// Emits signals from a separate process that stays connected until this
// object is destroyed, so the receiver can still look the sender up. With
// as_nobody the sender runs as uid/gid 65534.
class SignalSender
{
  public:
    SignalSender(const PrivateBus &bus, const std::vector<Signal> &signals, bool as_nobody = false);
    SignalSender(const PrivateBus &bus, const std::string &path, const std::string &interface,
                 const std::string &member, const std::string &gvariant_text,
                 bool as_nobody = false)
        : SignalSender(bus, {{path, interface, member, gvariant_text}}, as_nobody)
    {
    }
    ~SignalSender();
    SignalSender(const SignalSender &) = delete;
    SignalSender &operator=(const SignalSender &) = delete;
    // True once the signal has left the sender.
    bool sent() const { return sent_; }

  private:
    std::unique_ptr<test_support::ChildProcess> process_;
    bool sent_ = false;
};

} // namespace kovald_test

#endif
