/*
 * Starts a program with posix_spawn, captures its stdout or stderr through a pipe and splits the
 * bytes into lines that a test can wait for. The constructor sets pid_ and fd_, and read_more()
 * does the reading for the wait methods and finish(). Text moves from the pipe through pending_
 * into lines_, which only grows, so counts and searches cover the output from its start. An fd_ of
 * -1 means there is nothing more to read, and reaped_ keeps signals away from a pid already waited
 * for.
 */
#include "child_process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

child_process::child_process(const std::vector<std::string> &argv,
                             const std::map<std::string, const char *> &env, stream captured)
{
    std::vector<std::string> vars;
    for (char **e = environ; *e; e++) {
        std::string var = *e;
        // Names found in env are left out here, so a null value unsets them and any other value
        // replaces the inherited entry instead of duplicating it.
        if (!env.count(var.substr(0, var.find('='))))
            vars.push_back(var);
    }
    for (const auto &[name, value] : env)
        if (value)
            vars.push_back(name + "=" + value);
    std::vector<char *> envp;
    for (auto &v : vars)
        envp.push_back(v.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char *> argp;
    for (auto &a : args)
        argp.push_back(a.data());
    argp.push_back(nullptr);

    int p[2];
    if (pipe2(p, O_CLOEXEC) < 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, p[1],
                                     captured == stream::out ? STDOUT_FILENO : STDERR_FILENO);
    int rc = posix_spawn(&pid_, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // While the parent held this write end open, read() would never report end of file after the
    // child exits.
    close(p[1]);
    if (rc != 0) {
        ADD_FAILURE() << "spawn " << argv[0] << ": " << std::strerror(rc);
        close(p[0]);
        pid_ = -1;
        return;
    }
    fd_ = p[0];
}

child_process::~child_process()
{
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGKILL);
        finish();
    }
    if (fd_ >= 0)
        close(fd_);
}

bool child_process::read_more()
{
    if (fd_ < 0)
        return false;
    char buf[4096];
    ssize_t n;
    do
        n = read(fd_, buf, sizeof(buf));
    while (n < 0 && errno == EINTR);
    if (n <= 0) {
        if (!pending_.empty())
            lines_.push_back(pending_ + "<no newline>");
        pending_.clear();
        close(fd_);
        fd_ = -1;
        return false;
    }
    pending_.append(buf, static_cast<size_t>(n));
    // One read can bring several lines or part of one: "ab" and then "c\nd" give the line "abc"
    // and leave "d" pending.
    for (size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
        lines_.push_back(pending_.substr(0, nl));
        pending_.erase(0, nl + 1);
    }
    return true;
}

bool child_process::wait_lines(size_t count)
{
    while (lines_.size() < count)
        if (!read_more())
            return lines_.size() >= count;
    return true;
}

bool child_process::wait_for(const std::string &text)
{
    for (size_t seen = 0;; seen++) {
        if (!wait_lines(seen + 1))
            return false;
        if (lines_[seen].find(text) != std::string::npos)
            return true;
    }
}

int child_process::finish()
{
    // The pipe is drained before waitpid(), because a child blocked on a full pipe would never
    // exit.
    while (read_more()) {
    }
    if (pid_ < 0)
        return -1;
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void child_process::signal(int sig)
{
    if (pid_ > 0 && !reaped_)
        kill(pid_, sig);
}
