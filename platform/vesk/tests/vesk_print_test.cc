/*
 * Redirects standard error around calls to __vesk_print and checks the exact bytes that arrive.
 * Single-threaded cases cover the marker, the tag, errno and truncation through the shared capture
 * helper. The threaded case uses its own file-backed capture and then parses the lines back.
 */
#include <vesk.h>

#include <support/stderr-capture.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

using test_support::capture_stderr;

// Kept apart from capture_stderr: the threads' lines are checked as a regular file on /tmp receives
// them, not a memfd.
template <typename Fn> std::string capture_stderr_in_file(Fn fn)
{
    // mkstemp writes the chosen name over the X characters, so this must be a writable array.
    char path[] = "/tmp/vesk-test-XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    // The open descriptor keeps the file alive, so no name is left behind in /tmp however the test
    // ends.
    unlink(path);
    int saved = dup(STDERR_FILENO);
    dup2(fd, STDERR_FILENO);
    fn();
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::string out;
    char buf[4096];
    // The descriptor and its duplicate on standard error share one file offset, which the writes
    // leave at the end. Without this rewind the first read would return nothing.
    lseek(fd, 0, SEEK_SET);
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(fd);
    return out;
}

TEST(VeskPrint, PriorityMarkerTagAndMessage)
{
    // FATAL shares marker 3 with ERROR.
    struct Case {
        int prio;
        const char *marker;
    } cases[] = {{VESK_PRIO_DEBUG, "<7>"},
                 {VESK_PRIO_INFO, "<6>"},
                 {VESK_PRIO_WARN, "<4>"},
                 {VESK_PRIO_ERROR, "<3>"},
                 {VESK_PRIO_FATAL, "<3>"}};
    for (const auto &c : cases) {
        std::string out = capture_stderr(
            [&] { __vesk_print(VESK_LOG_ID_SYSTEM, c.prio, "KOVALD", "value %d", 42); });
        EXPECT_EQ(out, std::string(c.marker) + "KOVALD: value 42\n") << c.prio;
    }
}

TEST(VeskPrint, KeepsErrnoForPercentM)
{
    std::string out = capture_stderr([] {
        // Through a variable: the pedantic format check rejects a literal %m,
        // and the hardening flags of a package build a variable alone.
        const char *fmt = "open : %m";
        // Set right before the call so that nothing in between can change the value %m reports.
        errno = ENOENT;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
        __vesk_print(VESK_LOG_ID_SYSTEM, VESK_PRIO_ERROR, "T", fmt);
#pragma GCC diagnostic pop
        EXPECT_EQ(errno, ENOENT);
    });
    EXPECT_EQ(out, "<3>T: open : No such file or directory\n");
}

TEST(VeskPrint, OverlongMessageIsCutButStillOneLine)
{
    // The message is far larger than the 1024-byte line buffer. The prefix takes 6 bytes, 1016 of
    // the x characters fit, and the newline brings the line to 1023 bytes.
    std::string big(5000, 'x');
    std::string out = capture_stderr(
        [&] { __vesk_print(VESK_LOG_ID_SYSTEM, VESK_PRIO_INFO, "T", "%s", big.c_str()); });
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), '\n');
    EXPECT_EQ(out.find('\n'), out.size() - 1);
    EXPECT_LE(out.size(), 1024u);
}

TEST(VeskPrint, LinesOfSeveralThreadsNeverInterleave)
{
    constexpr int threads = 8, per_thread = 500;
    std::string out = capture_stderr_in_file([] {
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; t++)
            pool.emplace_back([t] {
                for (int i = 0; i < per_thread; i++)
                    __vesk_print(VESK_LOG_ID_SYSTEM, VESK_PRIO_INFO, "T", "thread %d line %d %s", t,
                                 i, "padding-padding-padding-padding-padding-padding");
            });
        for (auto &th : pool)
            th.join();
    });
    std::istringstream in(out);
    std::string line;
    std::set<std::string> seen;
    while (std::getline(in, line)) {
        int t = -1, i = -1;
        char pad[64] = {};
        // The padding has no spaces, so %63s reads it whole and leaves room for the terminator in
        // pad. A line broken by another thread's output would fail this match or the padding
        // check.
        ASSERT_EQ(sscanf(line.c_str(), "<6>T: thread %d line %d %63s", &t, &i, pad), 3) << line;
        EXPECT_STREQ(pad, "padding-padding-padding-padding-padding-padding");
        seen.insert(line);
    }
    // Every thread and line number pair is unique, so 8 threads with 500 lines each must leave
    // 4000 entries; a lost line lowers the count.
    EXPECT_EQ(seen.size(), static_cast<size_t>(threads * per_thread));
}

} // namespace
