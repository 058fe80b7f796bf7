// Emulated keyboards for the simulated device: makes an emulated
// "/dev/input/" (umockdev) with a keyboard, a mouse and a node that is no
// event device, starts the given command (the compositor) on it, and turns
// lines read from standard input into key events:
//   press CODE | release CODE | repeat CODE
// At the end of the input the command is stopped with SIGTERM; the exit
// status is the command's. Run it under umockdev's preload:
//   LD_PRELOAD=libumockdev-preload.so.0 keyboard-sim COMMAND [ARGS...]
#include <evdev-fixture.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

void send_key(evdev_fixture::Testbed &testbed, uint16_t code, int32_t value)
{
    // Like a compositor that asked evdev for the monotonic clock.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long usec = now.tv_nsec / 1000;
    const std::vector<input_event> frame = {
        evdev_fixture::event(EV_MSC, MSC_SCAN, code, now.tv_sec, usec),
        evdev_fixture::event(EV_KEY, code, value, now.tv_sec, usec),
        evdev_fixture::event(EV_SYN, SYN_REPORT, 0, now.tv_sec, usec),
    };
    testbed.write_events("event0", frame);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s COMMAND [ARGS...]\n", argv[0]);
        return 2;
    }
    try {
        evdev_fixture::Testbed testbed;
        testbed.add_device({"event0", "gpio-keys", 0, 0, 0});
        testbed.add_device({"event1", "USB Optical Mouse", 0, 0, 0});
        testbed.add_directory("by-id");

        pid_t child = fork();
        if (child == 0) {
            execvp(argv[1], argv + 1);
            perror("keyboard-sim: exec");
            _exit(127);
        }

        std::string line;
        while (std::getline(std::cin, line)) {
            std::istringstream in(line);
            std::string what;
            unsigned code = 0;
            if (!(in >> what >> code) || code > KEY_MAX) {
                fprintf(stderr, "keyboard-sim: ignoring '%s'\n", line.c_str());
                continue;
            }
            const int32_t value = what == "press" ? 1 : what == "repeat" ? 2 : 0;
            if (what != "press" && what != "repeat" && what != "release") {
                fprintf(stderr, "keyboard-sim: ignoring '%s'\n", line.c_str());
                continue;
            }
            fprintf(stderr, "keyboard-sim: %s %u\n", what.c_str(), code);
            send_key(testbed, static_cast<uint16_t>(code), value);
        }

        kill(child, SIGTERM);
        int status = 0;
        waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    } catch (const std::exception &e) {
        fprintf(stderr, "keyboard-sim: %s\n", e.what());
        return 1;
    }
}
