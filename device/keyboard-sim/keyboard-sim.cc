// Emulated input devices for the simulated device: makes an emulated
// "/dev/input/" (umockdev) holding
//   event0  "gpio-keys", a keyboard
//   event1  "USB Optical Mouse", a mouse
//   event2  "AT Translated Set 2 keyboard", a second keyboard
//   by-id   a directory, no event device
// starts the given command (the compositor) on it, and turns the lines read
// from standard input into evdev frames:
//   press CODE [NODE]     key press (NODE defaults to event0)
//   release CODE [NODE]   key release
//   repeat CODE [NODE]    autorepeat
//   move DX DY            relative motion on event1, then a left-button click
//   unplug NODE           the device goes away: its readers get a hang-up
//   sleep MS              pause
// A line that is none of these is reported and skipped.
//
// Like the kernel, a device that nobody has open drops what happens on it,
// so frames sent before the command has opened a node are lost; a reader
// that is slow is waited for. The tool ends as soon as the command ends,
// with the command's status (128 + the signal number when a signal ended
// it); at the end of the input, or on SIGTERM or SIGINT, it stops the
// command with SIGTERM first. Run it under umockdev's preload:
//   LD_PRELOAD=libumockdev-preload.so.0 keyboard-sim COMMAND [ARGS...]
#include <emulated-evdev.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

// SIGCHLD and the stop signals wake the loop through this pipe.
int wake_pipe[2] = {-1, -1};
volatile sig_atomic_t stop_requested = 0;

void on_signal(int sig)
{
    if (sig != SIGCHLD)
        stop_requested = 1;
    const int saved = errno;
    [[maybe_unused]] ssize_t n = write(wake_pipe[1], "", 1);
    errno = saved;
}

const char *const nodes[] = {"event0", "event1", "event2"};

class Sim
{
  public:
    Sim(emulated_evdev::Testbed &testbed, pid_t child) : testbed_(testbed), child_(child) {}

    // Whether the command has ended; reaps it when it has.
    bool child_ended()
    {
        if (ended_)
            return true;
        char buf[64];
        while (read(wake_pipe[0], buf, sizeof buf) > 0) {
        }
        pid_t r;
        do
            r = waitpid(child_, &status_, WNOHANG);
        while (r < 0 && errno == EINTR);
        ended_ = r == child_ || (r < 0 && errno == ECHILD);
        return ended_;
    }

    bool done() { return stop_requested || child_ended(); }

    // Waits for fd to have one of events, or for a wake-up; timeout_ms < 0
    // waits without a limit. Returns fd's revents (0 on a wake-up or time-out).
    short wait(int fd, short events, int timeout_ms)
    {
        pollfd fds[2] = {{wake_pipe[0], POLLIN, 0}, {fd, events, 0}};
        const nfds_t n = fd >= 0 ? 2 : 1;
        int r;
        do
            r = poll(fds, n, timeout_ms);
        while (r < 0 && errno == EINTR && !stop_requested);
        return n == 2 ? fds[1].revents : 0;
    }

    // Writes one frame whole, or drops it when nobody has the node open.
    // False when the command ended or a stop was asked for meanwhile.
    bool send(const std::string &node, const std::vector<input_event> &frame)
    {
        const int fd = testbed_.far_end(node);
        if (!nonblocking_.count(node)) {
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
            nonblocking_.insert(node);
        }
        const auto *p = reinterpret_cast<const char *>(frame.data());
        size_t left = frame.size() * sizeof(input_event);
        while (left > 0) {
            if (done())
                return false;
            const short revents = wait(fd, POLLOUT, -1);
            if (revents & POLLHUP)
                return true;
            if (!(revents & POLLOUT))
                continue;
            const ssize_t n = write(fd, p, left);
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            if (n < 0) {
                fprintf(stderr, "keyboard-sim: write to %s: %s\n", node.c_str(), strerror(errno));
                return true;
            }
            p += n;
            left -= static_cast<size_t>(n);
        }
        return true;
    }

    bool sleep_ms(long ms)
    {
        timespec start{};
        clock_gettime(CLOCK_MONOTONIC, &start);
        for (;;) {
            if (done())
                return false;
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            const long elapsed =
                (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
            if (elapsed >= ms)
                return true;
            wait(-1, 0, static_cast<int>(ms - elapsed));
        }
    }

    bool unplug(const std::string &node)
    {
        testbed_.hang_up(node);
        unplugged_.insert(node);
        return true;
    }

    bool plugged(const std::string &node) const { return !unplugged_.count(node); }

    // The command's end as an exit status, stopping it first if need be.
    int finish()
    {
        if (!child_ended()) {
            kill(child_, SIGTERM);
            while (waitpid(child_, &status_, 0) < 0 && errno == EINTR) {
            }
        }
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
    }

  private:
    emulated_evdev::Testbed &testbed_;
    pid_t child_;
    int status_ = 0;
    bool ended_ = false;
    std::set<std::string> unplugged_;
    std::set<std::string> nonblocking_;
};

std::vector<input_event> key_frame(uint16_t type, uint16_t code, int32_t value, uint32_t scan)
{
    // Like a compositor that asked evdev for the monotonic clock.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long usec = now.tv_nsec / 1000;
    return {
        emulated_evdev::event(EV_MSC, MSC_SCAN, static_cast<int32_t>(scan), now.tv_sec, usec),
        emulated_evdev::event(type, code, value, now.tv_sec, usec),
        emulated_evdev::event(EV_SYN, SYN_REPORT, 0, now.tv_sec, usec),
    };
}

std::vector<input_event> motion_frame(int32_t dx, int32_t dy)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long usec = now.tv_nsec / 1000;
    return {
        emulated_evdev::event(EV_REL, REL_X, dx, now.tv_sec, usec),
        emulated_evdev::event(EV_REL, REL_Y, dy, now.tv_sec, usec),
        emulated_evdev::event(EV_SYN, SYN_REPORT, 0, now.tv_sec, usec),
    };
}

bool known_node(const std::string &node)
{
    for (const char *n : nodes)
        if (node == n)
            return true;
    return false;
}

// Acts on one input line; false once the tool is to stop.
bool handle(Sim &sim, const std::string &line)
{
    std::istringstream in(line);
    std::string what, rest;
    if (!(in >> what))
        return true;
    auto skip = [&](const char *why) {
        fprintf(stderr, "keyboard-sim: ignoring '%s'%s\n", line.c_str(), why);
        return true;
    };
    if (what == "press" || what == "release" || what == "repeat") {
        long code = -1;
        std::string node = "event0";
        if (!(in >> code) || code < 0 || code > KEY_MAX)
            return skip("");
        if (std::string given; in >> given)
            node = given;
        if (in >> rest || !known_node(node))
            return skip("");
        if (!sim.plugged(node))
            return skip(": unplugged");
        fprintf(stderr, "keyboard-sim: %s %ld%s%s\n", what.c_str(), code,
                node == "event0" ? "" : " ", node == "event0" ? "" : node.c_str());
        const int32_t value = what == "press" ? 1 : what == "repeat" ? 2 : 0;
        return sim.send(node, key_frame(EV_KEY, static_cast<uint16_t>(code), value,
                                        static_cast<uint32_t>(code)));
    }
    if (what == "move") {
        long dx = 0, dy = 0;
        if (!(in >> dx >> dy) || (in >> rest) || dx < INT32_MIN || dx > INT32_MAX ||
            dy < INT32_MIN || dy > INT32_MAX)
            return skip("");
        if (!sim.plugged("event1"))
            return skip(": unplugged");
        fprintf(stderr, "keyboard-sim: move %ld %ld\n", dx, dy);
        // The scan code a USB mouse reports for its first button.
        const uint32_t scan = 0x90001;
        return sim.send("event1",
                        motion_frame(static_cast<int32_t>(dx), static_cast<int32_t>(dy))) &&
               sim.send("event1", key_frame(EV_KEY, BTN_LEFT, 1, scan)) &&
               sim.send("event1", key_frame(EV_KEY, BTN_LEFT, 0, scan));
    }
    if (what == "unplug") {
        std::string node;
        if (!(in >> node) || (in >> rest) || !known_node(node))
            return skip("");
        if (!sim.plugged(node))
            return skip(": unplugged");
        fprintf(stderr, "keyboard-sim: unplug %s\n", node.c_str());
        return sim.unplug(node);
    }
    if (what == "sleep") {
        long ms = -1;
        if (!(in >> ms) || (in >> rest) || ms < 0 || ms > INT_MAX)
            return skip("");
        return sim.sleep_ms(ms);
    }
    return skip("");
}

// Reads standard input line by line, reading only what poll found there, so
// that the watch on the command never waits for input: false once the tool
// is to stop.
bool run(Sim &sim)
{
    std::string pending;
    bool eof = false;
    while (!eof) {
        if (sim.done())
            return false;
        if (!(sim.wait(STDIN_FILENO, POLLIN, -1) & (POLLIN | POLLHUP | POLLERR)))
            continue;
        char buf[4096];
        const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n <= 0) {
            eof = true;
            if (!pending.empty())
                pending += '\n';
        } else {
            pending.append(buf, static_cast<size_t>(n));
        }
        for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
            const std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            if (!handle(sim, line))
                return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s COMMAND [ARGS...]\n", argv[0]);
        return 2;
    }
    try {
        emulated_evdev::Testbed testbed;
        testbed.add_device({"event0", "gpio-keys", 0, 0, 0});
        testbed.add_device({"event1", "USB Optical Mouse", 0, 0, 0});
        testbed.add_device({"event2", "AT Translated Set 2 keyboard", 0, 0, 0});
        testbed.add_directory("by-id");

        if (pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) < 0) {
            perror("keyboard-sim: pipe");
            return 1;
        }
        struct sigaction sa {
        };
        sa.sa_handler = on_signal;
        sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGCHLD, &sa, nullptr);
        sigaction(SIGTERM, &sa, nullptr);
        sigaction(SIGINT, &sa, nullptr);

        // A stop that comes before the exec must not run our handler in
        // the child: it would set the flag there and the command would run.
        sigset_t handled, old_mask;
        sigemptyset(&handled);
        sigaddset(&handled, SIGCHLD);
        sigaddset(&handled, SIGTERM);
        sigaddset(&handled, SIGINT);
        sigprocmask(SIG_BLOCK, &handled, &old_mask);
        pid_t child = fork();
        if (child == 0) {
            signal(SIGCHLD, SIG_DFL);
            signal(SIGTERM, SIG_DFL);
            signal(SIGINT, SIG_DFL);
            sigprocmask(SIG_SETMASK, &old_mask, nullptr);
            execvp(argv[1], argv + 1);
            perror("keyboard-sim: exec");
            _exit(127);
        }
        sigprocmask(SIG_SETMASK, &old_mask, nullptr);
        if (child < 0) {
            perror("keyboard-sim: fork");
            return 1;
        }

        Sim sim(testbed, child);
        run(sim);
        return sim.finish();
    } catch (const std::exception &e) {
        fprintf(stderr, "keyboard-sim: %s\n", e.what());
        return 1;
    }
}
