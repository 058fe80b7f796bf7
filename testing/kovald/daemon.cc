/*
 * Starts the daemon in its own mount namespace and lets a test follow it through its output, its
 * bus name and its exit status. The constructor lays out the stage, builds environment and command
 * line, and starts the child and a reader thread. That thread appends output to a log under a
 * mutex and signals each change. The waiting methods poll against a deadline and pause in drain(),
 * so new output wakes them early.
 */
#include "daemon.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace kovald_test
{
namespace
{

using clock = std::chrono::steady_clock;

} // namespace

std::vector<StageEntry> default_stage()
{
    std::vector<StageEntry> stage;
    for (const char *var : {"KOVALD_PROC_USAGE", "KOVALD_PROC_MANAGER"}) {
        const char *path = getenv(var);
        if (path && *path) {
            std::string p = path;
            // Keeps what follows the last slash. Without a slash, rfind gives npos, and adding 1
            // wraps to 0, so the whole path is the name.
            stage.push_back({p.substr(p.rfind('/') + 1), p});
        }
    }
    return stage;
}

Daemon::Daemon(const PrivateBus *bus, DaemonOptions options) : bus_(bus)
{
    for (const auto &e : options.stage) {
        std::string full = stage_dir_.path() + "/" + e.name;
        if (e.target.empty())
            mkdir(full.c_str(), 0755);
        else if (symlink(e.target.c_str(), full.c_str()) < 0)
            ADD_FAILURE() << "symlink " << full << ": " << strerror(errno);
    }

    std::vector<std::string> env = options.env;
    std::string address =
        options.bus_address_override.empty() && bus ? bus->address() : options.bus_address_override;
    env.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + address);
    env.push_back("STAGE=" + stage_dir_.path());
    if (!options.config_dir.empty())
        env.push_back("CONFIG=" + options.config_dir);
    test_support::ChildOptions child;
    // The values point into env, which outlives the start.
    for (const auto &e : env) {
        // Splits at the first '=', so "A=b=c" sets A to "b=c"; an entry without one gets an empty
        // value.
        const size_t eq = e.find('=');
        child.env[e.substr(0, eq)] = eq == std::string::npos ? "" : e.c_str() + eq + 1;
    }
    child.capture = test_support::ChildOptions::Capture::both;
    // A private mount namespace: the stage overlaid onto /usr/lib, a fresh
    // /run and, when asked, the test's configuration over /etc/kovald.
    std::vector<std::string> argv = {"unshare", "-m", "--propagation", "private", KOVALD_NS_RUN};
    // Each program runs the rest of the line, so the order matters: namespace setup, wrapper,
    // valgrind, then the daemon.
    argv.insert(argv.end(), options.wrapper.begin(), options.wrapper.end());
    // Under meson's valgrind setup the daemon runs under valgrind too.
    if (const char *wrapper = getenv("KOVALD_VALGRIND")) {
        g_auto(GStrv) words = nullptr;
        if (g_shell_parse_argv(wrapper, nullptr, &words, nullptr))
            for (gchar **w = words; *w; w++)
                argv.push_back(*w);
    }
    argv.push_back(env_path("KOVALD_DAEMON"));
    try {
        // If this throws, process_ stays null and no reader starts; running() then reports false
        // and the waits give up.
        process_ = std::make_unique<test_support::ChildProcess>(argv, child);
    } catch (const std::system_error &e) {
        ADD_FAILURE() << e.what();
        return;
    }
    reader_ = std::thread([this] { read_output(); });
}

Daemon::~Daemon()
{
    if (running()) {
        // Killing and reaping come before the join, because the reader returns only at the end of
        // the output.
        process_->signal(SIGKILL);
        process_->wait_exit(5000);
    }
    // The output ends with the daemon; the pipe is closed with the process.
    if (reader_.joinable())
        reader_.join();
}

void Daemon::read_output()
{
    const int fd = process_->output_fd();
    char buf[4096];
    for (;;) {
        // Reads without holding the lock, so log() and the waiters are not blocked while the
        // daemon is silent.
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        std::lock_guard<std::mutex> guard(log_lock_);
        if (n <= 0) {
            log_ended_ = true;
            log_changed_.notify_all();
            return;
        }
        log_.append(buf, static_cast<size_t>(n));
        log_changed_.notify_all();
    }
}

void Daemon::drain(int timeout_ms)
{
    if (timeout_ms <= 0)
        return;
    std::unique_lock<std::mutex> guard(log_lock_);
    // Once the output has ended the condition is already true and would return at once, so a short
    // sleep keeps polling callers from spinning.
    if (log_ended_) {
        guard.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(timeout_ms, 10)));
        return;
    }
    const size_t seen = log_.size();
    log_changed_.wait_for(guard, std::chrono::milliseconds(timeout_ms),
                          [&] { return log_ended_ || log_.size() != seen; });
}

std::string Daemon::log()
{
    std::lock_guard<std::mutex> guard(log_lock_);
    return log_;
}

bool Daemon::running()
{
    return process_ && process_->running();
}

bool Daemon::wait_for_log(const std::string &text, int timeout_ms)
{
    auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    while (clock::now() < deadline) {
        drain(50);
        if (log().find(text) != std::string::npos)
            return true;
        // The daemon may exit with output still in the pipe, so the log is searched once more
        // after the reader has finished.
        if (!running()) {
            wait_log_end();
            return log().find(text) != std::string::npos;
        }
    }
    return false;
}

bool Daemon::wait_for_name(int timeout_ms)
{
    GDBusConnection *conn = bus_ ? bus_->connect() : nullptr;
    if (!conn)
        return false;
    auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    bool owned = false;
    while (!owned && clock::now() < deadline && running()) {
        GVariant *r = g_dbus_connection_call_sync(
            conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "NameHasOwner", g_variant_new("(s)", "org.quarn.kovald"), G_VARIANT_TYPE("(b)"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        if (r) {
            // GVariant's "b" writes a gboolean, which is wider than bool, so owned cannot be
            // passed directly.
            gboolean has = FALSE;
            g_variant_get(r, "(b)", &has);
            g_variant_unref(r);
            owned = has;
        }
        if (!owned)
            drain(50);
    }
    g_object_unref(conn);
    return owned;
}

int Daemon::wait_exit(int timeout_ms)
{
    auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    while (running() && clock::now() < deadline)
        drain(20);
    // A missing process and a timeout both give -1.
    if (!process_ || running())
        return -1;
    wait_log_end();
    // Already reaped: the status without waiting.
    return process_->wait_exit(0);
}

void Daemon::wait_log_end()
{
    // The output ends when the daemon has gone.
    std::unique_lock<std::mutex> guard(log_lock_);
    // The wait is bounded, since any other process holding the pipe open would delay its end.
    log_changed_.wait_for(guard, std::chrono::seconds(5), [&] { return log_ended_; });
}

int Daemon::stop(int timeout_ms)
{
    if (running())
        process_->signal(SIGTERM);
    return wait_exit(timeout_ms);
}

} // namespace kovald_test
