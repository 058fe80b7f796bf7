// A program run by a test: its environment changed as the test says, its
// output read line by line, killed and reaped when the test is done.
#ifndef TEST_SUPPORT_CHILD_PROCESS_H
#define TEST_SUPPORT_CHILD_PROCESS_H

#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace test_support
{

// Changes to the inherited environment; a null value unsets the variable.
using EnvChanges = std::map<std::string, const char *>;

// Splits a byte stream into lines, for readers that take the bytes in a
// loop of their own. A last line without its newline is kept with
// "<no newline>" appended, so that a test can see it was cut.
class LineBuffer
{
  public:
    // Returns how many complete lines the bytes added.
    size_t feed(const char *data, size_t size);
    void end();
    const std::vector<std::string> &lines() const { return lines_; }

  private:
    std::string pending_;
    std::vector<std::string> lines_;
};

struct ChildOptions {
    EnvChanges env;
    // Which output streams go into the pipe the test reads; the others stay
    // the test's own.
    enum class Capture { none, out, err, both } capture = Capture::none;
    // Standard input from a pipe the test writes (otherwise /dev/null).
    bool input = false;
    // Descriptors the program inherits at the same numbers.
    std::vector<int> keep_fds;
};

class ChildProcess
{
  public:
    // Looks argv[0] up in PATH. Throws std::system_error when it cannot be
    // started.
    explicit ChildProcess(const std::vector<std::string> &argv, ChildOptions options = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    pid_t pid() const { return pid_; }
    // The read end of the output pipe (-1 once it ended), for a test that
    // polls it in its own loop and hands the bytes to a LineBuffer.
    int output_fd() const { return out_fd_; }

    // Writes to standard input; false when the program closed it.
    bool write_input(const std::string &text);
    void close_input();

    // Reads until count lines have arrived in all. False at the end of the
    // stream, or when timeout_ms (negative: none) passes first.
    bool wait_lines(size_t count, int timeout_ms = -1);
    // Reads until a line containing text, with the same results.
    bool wait_for(const std::string &text, int timeout_ms = -1);
    const std::vector<std::string> &lines() const { return lines_.lines(); }

    void signal(int sig);
    // Waits for the program to end: its exit status (0..255), -1 when a
    // signal ended it, -3 when timeout_ms (negative: none) passed first.
    int wait_exit(int timeout_ms = -1);
    // Reads the output to its end, then waits as wait_exit does.
    int finish(int timeout_ms = -1);
    bool running();

  private:
    // One read of at most what is there within timeout_ms; false at the
    // end of the stream or on timeout.
    bool read_more(int timeout_ms);

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int in_fd_ = -1;
    int status_ = -2;
    LineBuffer lines_;
};

} // namespace test_support

#endif
