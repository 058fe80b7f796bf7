#pragma once

// A program run by a test with one of its output streams in a pipe, read
// line by line.
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

class child_process
{
  public:
    enum class stream { out, err };

    // env changes the inherited environment; a null value unsets.
    child_process(const std::vector<std::string> &argv,
                  const std::map<std::string, const char *> &env, stream captured);
    ~child_process();
    child_process(const child_process &) = delete;
    child_process &operator=(const child_process &) = delete;

    // Reads until count lines have arrived in all; false at end of stream.
    bool wait_lines(size_t count);
    // Reads until a line containing text; false at end of stream.
    bool wait_for(const std::string &text);
    // Reads to the end of the stream and returns the exit status (-1 when
    // killed by a signal).
    int finish();
    void signal(int sig);

    const std::vector<std::string> &lines() const { return lines_; }
    pid_t pid() const { return pid_; }

  private:
    bool read_more();

    pid_t pid_ = -1;
    int fd_ = -1;
    std::string pending_;
    std::vector<std::string> lines_;
    bool reaped_ = false;
};
