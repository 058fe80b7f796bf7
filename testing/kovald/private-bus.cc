/*
 * Runs a real dbus-daemon and a signal-sending helper as child processes, and ends each when its
 * C++ object is destroyed. PrivateBus fills in a configuration in its temporary directory, starts
 * the daemon and reads the address it prints to a pipe. connect and SignalSender use that address,
 * so the bus has to be constructed first. A failed start is recorded as a test failure instead of
 * being thrown, and leaves the object with a null process.
 */
#include "private-bus.h"

#include "test-env.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace kovald_test
{
namespace
{

// A helper of the test that fails to start fails the test, which goes on.
std::unique_ptr<test_support::ChildProcess> start(const std::vector<std::string> &argv,
                                                  test_support::ChildOptions options)
{
    try {
        return std::make_unique<test_support::ChildProcess>(argv, std::move(options));
    } catch (const std::system_error &e) {
        ADD_FAILURE() << e.what();
        return nullptr;
    }
}

// Null is what start returns on failure, so the destructors can pass their pointer unchecked.
void end(test_support::ChildProcess *process)
{
    if (process) {
        process->signal(SIGTERM);
        process->wait_exit(5000);
    }
}

} // namespace

PrivateBus::PrivateBus(const std::string &policy_dir)
{
    std::string policy = policy_dir.empty() ? env_path("KOVALD_POLICY_DIR") : policy_dir;
    // Other users (tests run senders as nobody) must reach the socket.
    chmod(dir_.path().c_str(), 0755);
    // The default policy of a system bus, plus the policy under test.
    std::ifstream in(KOVALD_SYSTEM_BUS_CONF);
    std::stringstream text;
    text << in.rdbuf();
    std::string conf = text.str();
    // Replaces the first occurrence of the key. A template that cannot be read gives an empty text
    // and is reported here too, as missing keys.
    auto fill = [&conf](const std::string &key, const std::string &value) {
        size_t pos = conf.find(key);
        if (pos == std::string::npos)
            ADD_FAILURE() << key << " missing from " << KOVALD_SYSTEM_BUS_CONF;
        else
            conf.replace(pos, key.size(), value);
    };
    fill("@LISTEN@", "unix:path=" + dir_.path() + "/bus");
    fill("@POLICY_DIR@", policy);
    std::string conf_path = dir_.write("system.conf", conf);

    int addr_pipe[2];
    if (pipe2(addr_pipe, O_CLOEXEC) < 0) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        return;
    }
    test_support::ChildOptions options;
    // The pipe is close-on-exec, so the write end is named here for the child to keep; the command
    // line refers to it by the same number.
    options.keep_fds = {addr_pipe[1]};
    process_ = start({"dbus-daemon", "--nofork", "--config-file=" + conf_path,
                      "--print-address=" + std::to_string(addr_pipe[1])},
                     options);
    // With this copy left open, a daemon that exits without printing would not bring end of file,
    // and the loop below would sit out its whole poll timeout.
    close(addr_pipe[1]);
    std::string line;
    char c;
    struct pollfd pfd = {addr_pipe[0], POLLIN, 0};
    // Reads byte by byte to stop exactly at the newline. The 20 s limit applies to each byte, not
    // to the whole line.
    while (poll(&pfd, 1, 20000) > 0 && read(addr_pipe[0], &c, 1) == 1 && c != '\n')
        line += c;
    close(addr_pipe[0]);
    if (line.empty())
        ADD_FAILURE() << "dbus-daemon did not start";
    address_ = line;
}

PrivateBus::~PrivateBus()
{
    end(process_.get());
}

GDBusConnection *PrivateBus::connect() const
{
    g_autoptr(GError) error = nullptr;
    // Makes a connection of its own, unlike the shared one of g_bus_get. The second flag makes
    // GDBus say Hello to the daemon, which assigns the unique name.
    GDBusConnection *conn = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!conn)
        ADD_FAILURE() << "connect to " << address_ << ": " << error->message;
    return conn;
}

SignalSender::SignalSender(const PrivateBus &bus, const std::vector<Signal> &signals,
                           bool as_nobody)
{
    std::vector<std::string> argv;
    // setpriv changes the ids and then executes the helper, so it has to lead the command line.
    // Clearing the groups leaves the sender none of the test user's supplementary groups.
    if (as_nobody)
        argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    argv.push_back(KOVALD_SIGNAL_SENDER);
    // Four arguments per signal, then the lifetime: two signals give eight arguments and the
    // number.
    for (const Signal &s : signals)
        argv.insert(argv.end(), {s.path, s.interface, s.member, s.gvariant_text});
    // Until the destructor ends it, however slow the build under test.
    argv.push_back("3600");
    test_support::ChildOptions options;
    options.env = {{"DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str()}};
    options.capture = test_support::ChildOptions::Capture::both;
    process_ = start(argv, options);
    if (!process_)
        return;
    // Each line may take up to 20 s to come.
    for (size_t n = 0; !sent_ && process_->wait_lines(n + 1, 20000); n++)
        sent_ = process_->lines()[n] == "sent";
    // The loop above passes over other output until the line "sent" comes or no further line does;
    // the lines collected so far then explain the failure.
    if (!sent_) {
        std::string text;
        for (const auto &line : process_->lines())
            text += line + "\n";
        ADD_FAILURE() << "signal-sender: " << text;
    }
}

SignalSender::~SignalSender()
{
    end(process_.get());
}

} // namespace kovald_test
