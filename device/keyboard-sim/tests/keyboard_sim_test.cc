// keyboard-sim run as the simulated device runs it: input lines on its
// standard input, a command under it, the command's status as its own.
#include <support/child-process.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <linux/input-event-codes.h>
#include <map>
#include <string>
#include <vector>

namespace
{

test_support::ChildOptions through_pipes()
{
    test_support::ChildOptions options;
    options.capture = test_support::ChildOptions::Capture::out;
    options.input = true;
    return options;
}

std::vector<std::string> with_sim(std::vector<std::string> command)
{
    command.insert(command.begin(), KEYBOARD_SIM);
    return command;
}

// keyboard-sim with its standard input and output in pipes.
class Sim
{
  public:
    explicit Sim(std::vector<std::string> command)
        : child_(with_sim(std::move(command)), through_pipes())
    {
    }

    void write_lines(const std::string &text) { ASSERT_TRUE(child_.write_input(text)); }
    void close_input() { child_.close_input(); }

    // Reads the command's output until a line equal to text, or its end.
    bool wait_line(const std::string &text) { return wait_lines(text, 1, true); }
    // Reads until count lines begin with prefix, or the end.
    bool wait_lines(const std::string &prefix, size_t count, bool whole = false)
    {
        for (;;) {
            size_t seen = 0;
            for (const auto &l : child_.lines())
                if (whole ? l == prefix : l.rfind(prefix, 0) == 0)
                    seen++;
            if (seen >= count)
                return true;
            const size_t had = child_.lines().size();
            if (!child_.wait_lines(had + 1) && child_.lines().size() == had)
                return false;
        }
    }
    std::vector<std::string> rest_of_output()
    {
        child_.finish();
        return child_.lines();
    }

    // The exit status, or -1 when the tool is still running after timeout
    // (or a signal ended it).
    int status_within(std::chrono::seconds timeout)
    {
        const int status =
            child_.wait_exit(static_cast<int>(std::chrono::milliseconds(timeout).count()));
        return status == -3 ? -1 : status;
    }

  private:
    test_support::ChildProcess child_;
};

std::string repeated(const std::string &line, int times)
{
    std::string text;
    for (int i = 0; i < times; i++)
        text += line + "\n";
    return text;
}

// Generous for the sanitizer build and qemu-user.
constexpr std::chrono::seconds deadline{30};

struct status_case {
    const char *name;
    std::vector<std::string> command;
    std::string input;
    bool close_input;
    int status;
};

class Status : public ::testing::TestWithParam<status_case>
{
};

TEST_P(Status, IsTheCommandsAndComesWithoutHanging)
{
    const auto &c = GetParam();
    Sim sim(c.command);
    sim.write_lines(c.input);
    if (c.close_input)
        sim.close_input();
    EXPECT_EQ(sim.status_within(deadline), c.status);
}

const std::string presses = repeated("press 30", 400);

INSTANTIATE_TEST_SUITE_P(
    KeyboardSim, Status,
    ::testing::Values(
        // Nobody reads the nodes once the command is gone. The input stays
        // open: the command's end alone ends the tool (at the end of the
        // input it would stop the command, if still there, itself).
        status_case{"ExitsAtOnce", {"true"}, presses, false, 0},
        status_case{"ExitsAtOnceWithStatus", {"sh", "-c", "exit 3"}, presses, false, 3},
        status_case{"EndsWithoutInput", {"sh", "-c", "exit 4"}, "", false, 4},
        status_case{"KilledBySignal", {"sh", "-c", "kill -KILL $$"}, "", false, 128 + SIGKILL},
        // The end of the input stops the command with SIGTERM.
        status_case{"StoppedAtEndOfInput", {"sleep", "60"}, "press 1\n", true, 128 + SIGTERM},
        status_case{"SleepEndsWithCommand", {"sh", "-c", "exit 5"}, "sleep 60000\n", false, 5}),
    [](const auto &info) { return info.param.name; });

// The reader's lines for each node, in the order read.
std::map<std::string, std::vector<std::string>> by_node(const std::vector<std::string> &lines)
{
    std::map<std::string, std::vector<std::string>> nodes;
    for (const auto &l : lines)
        if (l != "ready")
            nodes[l.substr(0, l.find(' '))].push_back(l.substr(l.find(' ') + 1));
    return nodes;
}

TEST(KeyboardSim, LinesBecomeFramesOnTheirNodes)
{
    Sim sim({NODE_READER, "event0", "event1", "event2"});
    ASSERT_TRUE(sim.wait_line("ready"));
    sim.write_lines("press 30\n"
                    "release 30 event2\n"
                    "repeat 31 event2\n"
                    "move 5 -3\n");
    // Like the kernel's, an unplugged node loses what its reader has not
    // read: unplug only once the reader has it all.
    ASSERT_TRUE(sim.wait_lines("event0 ", 3));
    ASSERT_TRUE(sim.wait_lines("event1 ", 9));
    ASSERT_TRUE(sim.wait_lines("event2 ", 6));
    sim.write_lines("unplug event2\n"
                    "press 1 event2\n"
                    "bogus line\n"
                    "press 99999\n"
                    "sleep 10\n"
                    "press 2 event0\n");
    ASSERT_TRUE(sim.wait_lines("event0 ", 6));
    ASSERT_TRUE(sim.wait_line("event2 hang-up"));
    sim.write_lines("unplug event0\n"
                    "unplug event1\n");
    // The reader ends when all its nodes are gone; the input is still open.
    EXPECT_EQ(sim.status_within(deadline), 0);
    const std::string syn = "0 0 0";
    auto key = [&](int code, int value) {
        return std::vector<std::string>{
            std::to_string(EV_MSC) + " " + std::to_string(MSC_SCAN) + " " + std::to_string(code),
            "1 " + std::to_string(code) + " " + std::to_string(value), syn};
    };
    auto join = [](std::vector<std::vector<std::string>> parts) {
        std::vector<std::string> all;
        for (auto &p : parts)
            all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    const std::string usb_button = "589825"; // 0x90001
    const std::vector<std::string> click = {"2 0 5",
                                            "2 1 -3",
                                            syn,
                                            "4 4 " + usb_button,
                                            "1 " + std::to_string(BTN_LEFT) + " 1",
                                            syn,
                                            "4 4 " + usb_button,
                                            "1 " + std::to_string(BTN_LEFT) + " 0",
                                            syn,
                                            "hang-up"};
    auto nodes = by_node(sim.rest_of_output());
    EXPECT_EQ(nodes["event0"], join({key(30, 1), key(2, 1), {"hang-up"}}));
    EXPECT_EQ(nodes["event1"], click);
    EXPECT_EQ(nodes["event2"], join({key(30, 0), key(31, 2), {"hang-up"}}));
}

TEST(KeyboardSim, ReaderThatStopsReadingIsNotWaitedForOnceGone)
{
    // The reader takes one record and ends; what follows has nowhere to go.
    Sim sim({NODE_READER, "-n", "1", "event0"});
    ASSERT_TRUE(sim.wait_line("ready"));
    sim.write_lines(presses);
    EXPECT_EQ(sim.status_within(deadline), 0);
}

} // namespace
