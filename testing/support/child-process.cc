/*
 * Starts a program with posix_spawnp, gathers its output through one pipe and reaps it exactly
 * once. The constructor sets up the pipes and file actions. From then on read_more() is the one
 * place that takes bytes from the pipe and passes them to the LineBuffer, and wait_lines(),
 * wait_for() and finish() call it until they have what they want. running() and wait_exit() share
 * status_, where -2 means not yet reaped. A timeout becomes a deadline once, and each inner wait
 * gets only what remains of it.
 */
#include "child-process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace test_support
{
namespace
{

using clock = std::chrono::steady_clock;

// A negative timeout stays -1, which poll() takes as no limit, and the deadline is then ignored. A
// deadline already passed gives 0, never a negative number, which would turn an expired wait into
// an endless one.
int remaining_ms(clock::time_point deadline, int timeout_ms)
{
    if (timeout_ms < 0)
        return -1;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Inherited variables named in changes are dropped first, then those with a value are appended, so
// no changed name appears twice. With {A: "1", B: null}, an inherited A=0 and B=2 become just A=1.
std::vector<std::string> environment(const EnvChanges &changes)
{
    std::vector<std::string> vars;
    for (char **e = environ; *e; e++) {
        const std::string var = *e;
        if (!changes.count(var.substr(0, var.find('='))))
            vars.push_back(var);
    }
    for (const auto &[name, value] : changes)
        if (value)
            vars.push_back(name + "=" + value);
    return vars;
}

// The result points into strings, which must outlive it and stay unmodified until the spawn call
// returns. The closing null ends the list, as argv and envp require.
std::vector<char *> pointers(std::vector<std::string> &strings)
{
    std::vector<char *> p;
    for (auto &s : strings)
        p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

} // namespace

size_t LineBuffer::feed(const char *data, size_t size)
{
    pending_.append(data, size);
    size_t added = 0;
    for (size_t nl; (nl = pending_.find('\n')) != std::string::npos; added++) {
        lines_.push_back(pending_.substr(0, nl));
        pending_.erase(0, nl + 1);
    }
    return added;
}

void LineBuffer::end()
{
    // Text that ended in a newline leaves nothing pending, so no empty line is added for it.
    if (!pending_.empty())
        lines_.push_back(pending_ + "<no newline>");
    pending_.clear();
}

ChildProcess::ChildProcess(const std::vector<std::string> &argv, ChildOptions options)
{
    // posix_spawn tells of a failed exec only where the child borrows the
    // parent's memory until then, which qemu-user's vfork does not: refuse
    // a named file that cannot run before spawning.
    if (argv.at(0).find('/') != std::string::npos && access(argv[0].c_str(), X_OK) != 0)
        throw std::system_error(errno, std::generic_category(), "spawn " + argv[0]);
    std::vector<std::string> args = argv, vars = environment(options.env);
    int out[2] = {-1, -1}, in[2] = {-1, -1};
    if ((options.capture != ChildOptions::Capture::none && pipe2(out, O_CLOEXEC) < 0) ||
        (options.input && pipe2(in, O_CLOEXEC) < 0))
        throw std::system_error(errno, std::generic_category(), "pipe");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.input)
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    using Capture = ChildOptions::Capture;
    // With Capture::both the two streams share one pipe, so their lines arrive in the order the
    // program wrote them.
    if (options.capture == Capture::out || options.capture == Capture::both)
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    if (options.capture == Capture::err || options.capture == Capture::both)
        posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    // A descriptor duplicated onto itself loses FD_CLOEXEC in the child only.
    for (int fd : options.keep_fds)
        posix_spawn_file_actions_adddup2(&actions, fd, fd);
    auto argp = pointers(args), envp = pointers(vars);
    const int rc = posix_spawnp(&pid_, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its copies of the child's ends: while it held out[1] open, reading the
    // output would never reach the end of the stream.
    for (int fd : {out[1], in[0]})
        if (fd >= 0)
            close(fd);
    out_fd_ = out[0];
    in_fd_ = in[1];
    // posix_spawnp returns the error number instead of setting errno. The destructor does not run
    // when a constructor throws, so the remaining pipe ends are closed here.
    if (rc != 0) {
        pid_ = -1;
        for (int fd : {out_fd_, in_fd_})
            if (fd >= 0)
                close(fd);
        throw std::system_error(rc, std::generic_category(), "spawn " + argv.at(0));
    }
}

ChildProcess::~ChildProcess()
{
    // running() also reaps a program that has already ended. Otherwise SIGKILL, which cannot be
    // caught or ignored, lets the wait go without a timeout.
    if (running()) {
        kill(pid_, SIGKILL);
        wait_exit();
    }
    for (int fd : {out_fd_, in_fd_})
        if (fd >= 0)
            close(fd);
}

bool ChildProcess::write_input(const std::string &text)
{
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = in_fd_ < 0 ? -1 : write(in_fd_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void ChildProcess::close_input()
{
    if (in_fd_ >= 0)
        close(in_fd_);
    in_fd_ = -1;
}

bool ChildProcess::read_more(int timeout_ms)
{
    if (out_fd_ < 0)
        return false;
    pollfd p{out_fd_, POLLIN, 0};
    int r;
    while ((r = poll(&p, 1, timeout_ms)) < 0 && errno == EINTR) {
    }
    // On a timeout the descriptor stays open, so a later call can go on reading; at the end of the
    // stream it is closed and set to -1.
    if (r == 0)
        return false;
    char buf[4096];
    ssize_t n;
    while ((n = read(out_fd_, buf, sizeof(buf))) < 0 && errno == EINTR) {
    }
    if (n <= 0) {
        lines_.end();
        close(out_fd_);
        out_fd_ = -1;
        return false;
    }
    lines_.feed(buf, static_cast<size_t>(n));
    return true;
}

bool ChildProcess::wait_lines(size_t count, int timeout_ms)
{
    const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    while (lines().size() < count)
        if (!read_more(remaining_ms(deadline, timeout_ms)))
            return lines().size() >= count;
    return true;
}

bool ChildProcess::wait_for(const std::string &text, int timeout_ms)
{
    const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    // The search starts at the first line ever received, so a line that arrived during an earlier
    // wait is found without reading.
    for (size_t seen = 0;; seen++) {
        if (!wait_lines(seen + 1, remaining_ms(deadline, timeout_ms)))
            return false;
        if (lines()[seen].find(text) != std::string::npos)
            return true;
    }
}

void ChildProcess::signal(int sig)
{
    // The check keeps the signal from going to a reaped pid, which the system may have given to
    // another process.
    if (running())
        kill(pid_, sig);
}

bool ChildProcess::running()
{
    if (pid_ < 0 || status_ != -2)
        return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_)
        return true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return false;
}

int ChildProcess::wait_exit(int timeout_ms)
{
    if (pid_ < 0)
        return -1;
    const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    while (status_ == -2) {
        int status = 0;
        // Without a timeout waitpid blocks; with one it only looks, and the loop sleeps 5 ms
        // between looks. On -3 status_ stays -2, so the caller may wait again.
        const pid_t r = waitpid(pid_, &status, timeout_ms < 0 ? 0 : WNOHANG);
        if (r == pid_)
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        else if (r < 0 && errno != EINTR)
            status_ = -1;
        else if (r == 0 && remaining_ms(deadline, timeout_ms) == 0)
            return -3;
        else if (r == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status_;
}

int ChildProcess::finish(int timeout_ms)
{
    const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    // Reading comes before waiting because a program blocked on a full pipe would never exit. If
    // the deadline passes here, wait_exit gets 0 and looks just once.
    while (read_more(remaining_ms(deadline, timeout_ms))) {
    }
    return wait_exit(remaining_ms(deadline, timeout_ms));
}

} // namespace test_support
