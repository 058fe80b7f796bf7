/*
 * Runs a real dbus-daemon and the daemon under test as child processes, and lets a test talk to
 * them, follow their output and end them. A Daemon takes its address from a PrivateBus and keeps
 * the pointer for wait_for_name(), so the bus must outlive it. The child processes of both, and of
 * SignalSender, start in spawn(). A reader thread appends the daemon's output to log_ under
 * log_lock_, while the waiting methods pause in drain() and ask running() whether the process is
 * still there. running() also reaps the daemon and stores its exit status, which stop() and
 * wait_exit() return.
 */
#include "kovald-fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <poll.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace kovald_test
{

namespace
{

using clock = std::chrono::steady_clock;

// Returning 0 even after a failed removal keeps nftw() walking, so one stubborn entry does not
// leave the others behind.
int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    remove(path);
    return 0;
}

// Spawns argv with the given extra environment; stdout and stderr of the
// child go to *out_fd when given. Returns the pid.
pid_t spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env, int *out_fd,
            const std::vector<int> &keep_fds = {})
{
    int pipefd[2] = {-1, -1};
    // Close-on-exec keeps the original descriptors out of this and later children. The copies
    // dup2() makes do not carry the flag, so only stdout and stderr survive the exec.
    if (out_fd && pipe2(pipefd, O_CLOEXEC) < 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        if (out_fd) {
            dup2(pipefd[1], STDOUT_FILENO);
            dup2(pipefd[1], STDERR_FILENO);
        }
        // Clearing the flag in the child alone lets this program inherit the descriptor, while the
        // parent's copy stays close-on-exec for other children.
        for (int fd : keep_fds)
            fcntl(fd, F_SETFD, 0);
        // putenv() keeps the pointer it is given, hence the copy. A later entry replaces an
        // earlier one of the same name.
        for (const auto &e : env)
            putenv(strdup(e.c_str()));
        std::vector<char *> args;
        for (const auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Reached only when the exec failed. _exit() skips the exit handlers and the stdio buffers
        // copied from the parent; 127 is the shell's status for a command not found.
        _exit(127);
    }
    if (out_fd) {
        // While the parent held this write end, reads would never see the end of the output after
        // the child has gone.
        close(pipefd[1]);
        *out_fd = pipefd[0];
    }
    return pid;
}

// Polls every 10 ms. Returns the exit status, -1 for death by a signal or a failed waitpid(), and
// -3 on timeout, when the child is still unreaped.
int wait_status(pid_t pid, int timeout_ms)
{
    auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    int status = 0;
    while (clock::now() < deadline) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (r < 0)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -3;
}

} // namespace

bool can_use_namespaces()
{
    return geteuid() == 0;
}

int time_scale()
{
    const char *s = getenv("KOVALD_TIME_SCALE");
    const int v = s ? atoi(s) : 1;
    // A scale of 4 with KOVALD_VALGRIND set gives 4 * 30 = 120. Unset, zero, negative or
    // non-numeric scales count as 1, and KOVALD_VALGRIND counts by being set, whatever its value.
    return (v > 0 ? v : 1) * (getenv("KOVALD_VALGRIND") ? 30 : 1);
}

// An empty value counts as unset. The failure is recorded without leaving the function, so the
// caller goes on with an empty string.
std::string env_path(const char *name)
{
    const char *v = getenv(name);
    if (!v || !*v) {
        ADD_FAILURE() << name << " is not set: run the test through meson";
        return "";
    }
    return v;
}

TempDir::TempDir()
{
    // mkdtemp() writes the chosen name over the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/kovald-test-XXXXXX";
    char *p = mkdtemp(tmpl);
    if (!p)
        ADD_FAILURE() << "mkdtemp: " << strerror(errno);
    path_ = p ? p : "";
}

TempDir::~TempDir()
{
    // FTW_DEPTH visits a directory after its contents, when it can be removed. FTW_PHYS does not
    // follow symlinks, so a staged link is removed and its target stays.
    if (!path_.empty())
        nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string TempDir::write(const std::string &relative, const std::string &contents) const
{
    std::string full = path_ + "/" + relative;
    // Makes each parent in turn: "a/b/c.txt" creates a, then a/b. The search starts behind the
    // joining slash, and mkdir() failing on an existing directory is harmless.
    for (size_t pos = path_.size() + 1; (pos = full.find('/', pos)) != std::string::npos; pos++)
        mkdir(full.substr(0, pos).c_str(), 0755);
    std::ofstream(full) << contents;
    return full;
}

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
    // Replaces the first occurrence of a placeholder. An unreadable configuration file leaves conf
    // empty, so it also shows up here, as missing keys.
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
    // The daemon is told the number of the pipe's write end, which must therefore stay open across
    // the exec; that is what the last argument arranges.
    pid_ = spawn({"dbus-daemon", "--nofork", "--config-file=" + conf_path,
                  "--print-address=" + std::to_string(addr_pipe[1])},
                 {}, nullptr, {addr_pipe[1]});
    // With the parent's copy closed, a daemon that dies early ends the read loop at once instead
    // of after the poll timeout.
    close(addr_pipe[1]);
    std::string line;
    char c;
    struct pollfd pfd = {addr_pipe[0], POLLIN, 0};
    // Reads byte by byte up to the newline. The 20 seconds apply to each wait, not to the whole
    // line.
    while (poll(&pfd, 1, 20000) > 0 && read(addr_pipe[0], &c, 1) == 1 && c != '\n')
        line += c;
    close(addr_pipe[0]);
    if (line.empty())
        ADD_FAILURE() << "dbus-daemon did not start";
    address_ = line;
}

PrivateBus::~PrivateBus()
{
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        wait_status(pid_, 5000);
    }
}

// Opens a connection of its own on each call instead of sharing one. The message-bus flag makes
// GDBus say Hello and obtain a unique name. Returns null, with a failure recorded, when connecting
// fails.
GDBusConnection *PrivateBus::connect() const
{
    GError *error = nullptr;
    GDBusConnection *conn = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!conn) {
        ADD_FAILURE() << "connect to " << address_ << ": " << error->message;
        g_error_free(error);
    }
    return conn;
}

// A plug-in whose variable is unset or empty is left out silently, unlike in env_path().
std::vector<StageEntry> default_stage()
{
    std::vector<StageEntry> stage;
    for (const char *var : {"KOVALD_PROC_USAGE", "KOVALD_PROC_MANAGER"}) {
        const char *path = getenv(var);
        if (path && *path) {
            std::string p = path;
            // "/build/libx.so" is staged as "libx.so". Without a slash, rfind() gives npos, and
            // npos + 1 wraps to 0, which keeps the whole string.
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

    // The test's variables come first, so the bus address, STAGE and CONFIG added below win over
    // entries of the same name.
    std::vector<std::string> env = options.env;
    // The override wins over the bus; with neither, the address is empty.
    std::string address =
        options.bus_address_override.empty() && bus ? bus->address() : options.bus_address_override;
    env.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + address);
    env.push_back("STAGE=" + stage_dir_.path());
    if (!options.config_dir.empty())
        env.push_back("CONFIG=" + options.config_dir);
    // A private mount namespace: the stage overlaid onto /usr/lib, a fresh
    // /run and, when asked, the test's configuration over /etc/kovald.
    std::vector<std::string> argv = {"unshare", "-m", "--propagation", "private", KOVALD_NS_RUN};
    // The order is the nesting: namespace setup, then the test's wrapper, then valgrind, then the
    // daemon itself.
    argv.insert(argv.end(), options.wrapper.begin(), options.wrapper.end());
    // Under meson's valgrind setup the daemon runs under valgrind too.
    if (const char *wrapper = getenv("KOVALD_VALGRIND")) {
        gchar **words = nullptr;
        // Splits the variable by shell quoting rules. Text that cannot be parsed adds nothing to
        // the command.
        if (g_shell_parse_argv(wrapper, nullptr, &words, nullptr)) {
            for (gchar **w = words; *w; w++)
                argv.push_back(*w);
            g_strfreev(words);
        }
    }
    argv.push_back(env_path("KOVALD_DAEMON"));
    // pid_ and err_fd_ must be set before the reader thread starts, because it reads from err_fd_
    // without a lock.
    pid_ = spawn(argv, env, &err_fd_);
    if (pid_ < 0)
        ADD_FAILURE() << "spawn: " << strerror(errno);
    else
        reader_ = std::thread([this] { read_output(); });
}

Daemon::~Daemon()
{
    // The order matters: the reader returns only at the end of the output, so the daemon is killed
    // before the join, and the descriptor is closed once no thread reads it.
    if (running()) {
        kill(pid_, SIGKILL);
        wait_status(pid_, 5000);
    }
    if (reader_.joinable())
        reader_.join();
    if (err_fd_ >= 0)
        close(err_fd_);
}

void Daemon::read_output()
{
    char buf[4096];
    for (;;) {
        // The blocking read happens outside the lock, so log() and drain() can proceed while the
        // daemon is quiet.
        ssize_t n = read(err_fd_, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        std::lock_guard<std::mutex> guard(log_lock_);
        // End of file and any error but EINTR both count as the end of the output. The waiters are
        // woken so that they need not sit out their timeouts.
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
    // After the end, the wait below would return at once and the callers' loops would spin. A
    // sleep of at most 10 ms paces them, with the lock released first.
    if (log_ended_) {
        guard.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(timeout_ms, 10)));
        return;
    }
    // Only output arriving after this point ends the wait early. Comparing sizes also filters out
    // spurious wakeups.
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
    // -2 means not reaped yet. Once a status is stored, the pid is no longer queried or signalled,
    // as the system may have given it to another process.
    if (pid_ <= 0 || status_ != -2)
        return false;
    int status;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return false;
    }
    return true;
}

// Searches the whole log each round, so text written before the call counts too.
bool Daemon::wait_for_log(const std::string &text, int timeout_ms)
{
    auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    while (clock::now() < deadline) {
        drain(50);
        if (log().find(text) != std::string::npos)
            return true;
        if (!running()) {
            // The last lines may still be in the pipe when the process has gone, so the text is
            // looked for once more after the output has ended.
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
        // A failed call yields null and counts as not owned yet; the loop asks again until the
        // deadline or the daemon's exit.
        GVariant *r = g_dbus_connection_call_sync(
            conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "NameHasOwner", g_variant_new("(s)", "org.quarn.kovald"), G_VARIANT_TYPE("(b)"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        if (r) {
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
    // running() comes first, so even a zero timeout collects a daemon that has already ended.
    while (running() && clock::now() < deadline)
        drain(20);
    if (status_ == -2)
        return -1;
    // Lets a caller read the complete log right after this returns.
    wait_log_end();
    return status_;
}

void Daemon::wait_log_end()
{
    // The output ends when the daemon has gone.
    std::unique_lock<std::mutex> guard(log_lock_);
    // The bound keeps this from hanging while another process still holds the pipe open.
    log_changed_.wait_for(guard, std::chrono::seconds(5), [&] { return log_ended_; });
}

// A daemon that has already ended gets no signal, and its stored status is returned.
int Daemon::stop(int timeout_ms)
{
    if (running())
        kill(pid_, SIGTERM);
    return wait_exit(timeout_ms);
}

SignalSender::SignalSender(const PrivateBus &bus, const std::string &path,
                           const std::string &interface, const std::string &member,
                           const std::string &gvariant_text, bool as_nobody)
{
    std::vector<std::string> argv;
    if (as_nobody)
        argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    for (const std::string &a :
         {std::string(KOVALD_SIGNAL_SENDER), path, interface, member, gvariant_text})
        argv.push_back(a);
    int out = -1;
    pid_ = spawn(argv, {"DBUS_SYSTEM_BUS_ADDRESS=" + bus.address()}, &out);
    // A failed spawn records no failure here; it shows through sent() alone.
    if (pid_ < 0)
        return;
    std::string text;
    struct pollfd pfd = {out, POLLIN, 0};
    char buf[256];
    // The text is accumulated because one read may end inside the word, such as "se" and then
    // "nt\n". Standard error comes through the same pipe, so the sender's complaints reach the
    // failure message.
    while (text.find("sent\n") == std::string::npos && poll(&pfd, 1, 20000) > 0) {
        ssize_t n = read(out, buf, sizeof(buf));
        if (n <= 0)
            break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(out);
    sent_ = text.find("sent\n") != std::string::npos;
    if (!sent_)
        ADD_FAILURE() << "signal-sender: " << text;
}

SignalSender::~SignalSender()
{
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        wait_status(pid_, 5000);
    }
}

inline namespace fixture_log
{

// Skips lines of any other form. "<6>KOVALD: main.c: run(42) > ready" gives marker 6, file
// "main.c", func "run" and message "ready".
std::vector<LogLine> parse_log(const std::string &log)
{
    std::vector<LogLine> lines;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        LogLine l;
        const std::string tag = "KOVALD: ";
        if (line.size() < 4 || line[0] != '<')
            continue;
        size_t close = line.find('>');
        size_t tagpos = line.find(tag);
        if (close == std::string::npos || tagpos != close + 1)
            continue;
        l.marker = atoi(line.c_str() + 1);
        std::string rest = line.substr(tagpos + tag.size());
        // Each search starts where the previous one matched, and a start of npos finds nothing, so
        // one check after all three is enough.
        size_t colon = rest.find(": ");
        size_t paren = rest.find('(', colon);
        size_t sep = rest.find(") > ", paren);
        if (colon == std::string::npos || paren == std::string::npos || sep == std::string::npos)
            continue;
        l.file = rest.substr(0, colon);
        // In "main.c: run(42) > ready" the colon is at 6 and the parenthesis at 11, so the name
        // has 11 - 6 - 2 = 3 characters.
        l.func = rest.substr(colon + 2, paren - colon - 2);
        l.message = rest.substr(sep + 4);
        lines.push_back(l);
    }
    return lines;
}

std::vector<std::string> messages_of(const std::string &log, const std::string &func)
{
    std::vector<std::string> out;
    for (const auto &l : parse_log(log))
        if (l.func == func)
            out.push_back(l.message);
    return out;
}

} // namespace fixture_log

bool bind_label(const Daemon &daemon, pid_t pid, const std::string &label, const TempDir &dir)
{
    // The name holds the pid, so labels for different processes can share one directory.
    const std::string file = dir.write("label-" + std::to_string(pid), label);
    const std::string target = "/proc/" + std::to_string(pid) + "/attr/current";
    const std::string ns = std::to_string(daemon.pid());
    const char *argv[] = {"nsenter", "-t",         ns.c_str(),     "-m",   "mount",
                          "--bind",  file.c_str(), target.c_str(), nullptr};
    const auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                                G_SPAWN_STDERR_TO_DEV_NULL);
    gint status = -1;
    // False here means nsenter could not be started; a mount that failed shows in the wait status
    // below.
    if (!g_spawn_sync(nullptr, const_cast<char **>(argv), nullptr, flags, nullptr, nullptr, nullptr,
                      nullptr, &status, nullptr))
        return false;
    return g_spawn_check_wait_status(status, nullptr);
}

// A floating args is consumed by the call. No reply type is given, so a reply of any signature is
// accepted.
GVariant *call_process_method(GDBusConnection *conn, const char *method, GVariant *args,
                              GError **error, int timeout_ms)
{
    return g_dbus_connection_call_sync(conn, "org.quarn.kovald", "/Org/Quarn/KovalD/Process",
                                       "org.quarn.kovald.process", method, args, nullptr,
                                       G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, error);
}

} // namespace kovald_test
