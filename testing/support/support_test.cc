// The shared pieces themselves: what the suites built on them rely on.
#include <kovald/log-lines.h>
#include <support/child-process.h>
#include <support/stderr-capture.h>
#include <support/temp-dir.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <system_error>

namespace
{

using test_support::ChildOptions;
using test_support::ChildProcess;
using test_support::LineBuffer;
using test_support::TempDir;

TEST(TempDir, WritesBelowItselfAndGoesWithEverythingInIt)
{
    std::string path;
    {
        TempDir dir("support-test");
        path = dir.path();
        const std::string file = dir.write("a/b/c.txt", "contents\n");
        EXPECT_EQ(file, dir / "a/b/c.txt");
        std::stringstream text;
        text << std::ifstream(file).rdbuf();
        EXPECT_EQ(text.str(), "contents\n");
        // Mode 0 on a directory that still has entries checks that the destructor gets into it all
        // the same, as root can.
        ASSERT_EQ(chmod((dir / "a").c_str(), 0), 0);
    }
    struct stat st;
    EXPECT_NE(stat(path.c_str(), &st), 0) << path << " is left behind";
}

TEST(TempDir, AFailedWriteThrows)
{
    TempDir dir("support-test");
    // "file" is a regular file, so mkdir on it reports EEXIST, which write() accepts. The open of
    // "file/below" is then what fails and throws.
    dir.write("file", "");
    EXPECT_THROW(dir.write("file/below", "x"), std::system_error);
}

TEST(LineBuffer, SplitsAcrossPiecesAndMarksACutLastLine)
{
    LineBuffer lines;
    // The first piece completes "one" and holds back "tw"; the second completes "two" and an empty
    // line, leaving "thr" for end() to mark.
    EXPECT_EQ(lines.feed("one\ntw", 6), 1u);
    EXPECT_EQ(lines.feed("o\n\nthr", 6), 2u);
    lines.end();
    EXPECT_EQ(lines.lines(), (std::vector<std::string>{"one", "two", "", "thr<no newline>"}));
}

TEST(ChildProcess, EnvironmentChangesAndCapturedStreams)
{
    setenv("SUPPORT_TEST_UNSET", "inherited", 1);
    setenv("SUPPORT_TEST_KEPT", "inherited", 1);
    ChildOptions options;
    options.env = {{"SUPPORT_TEST_SET", "set"}, {"SUPPORT_TEST_UNSET", nullptr}};
    options.capture = ChildOptions::Capture::both;
    // ${SUPPORT_TEST_UNSET-unset} prints "unset" only when the variable is absent, not when it is
    // empty, so this tells removal from an empty value.
    ChildProcess child({"sh", "-c",
                        "echo \"$SUPPORT_TEST_SET/${SUPPORT_TEST_UNSET-unset}/$SUPPORT_TEST_KEPT\";"
                        "echo err >&2; exit 3"},
                       options);
    EXPECT_EQ(child.finish(), 3);
    EXPECT_EQ(child.lines(), (std::vector<std::string>{"set/unset/inherited", "err"}));
}

TEST(ChildProcess, InputTimeoutsAndSignals)
{
    ChildOptions options;
    options.capture = ChildOptions::Capture::out;
    options.input = true;
    // The shell blocks in read until the test writes, which makes the first timeout certain. exec
    // puts sleep in the shell's own process, so the later SIGTERM reaches it directly and no child
    // is left holding the pipe.
    ChildProcess child({"sh", "-c", "read line; echo \"got $line\"; exec sleep 600"}, options);
    EXPECT_FALSE(child.wait_lines(1, 50)) << "nothing is written before the input";
    ASSERT_TRUE(child.write_input("this\n"));
    EXPECT_TRUE(child.wait_for("got this", 20000));
    // sleep keeps standard output open, so this is false because of the timeout, not the end of
    // the stream.
    EXPECT_FALSE(child.wait_lines(2, 50));
    // The -3 must not count as an exit status: running() and signal() below still have to treat
    // the program as alive.
    EXPECT_EQ(child.wait_exit(50), -3);
    EXPECT_TRUE(child.running());
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait_exit(20000), -1);
    EXPECT_FALSE(child.running());
}

TEST(ChildProcess, AProgramThatCannotStartThrows)
{
    // The name contains a slash, so the constructor's access() check refuses it before anything is
    // spawned.
    EXPECT_THROW(ChildProcess({"/nonexistent/program"}), std::system_error);
}

TEST(StderrCapture, TakesWhatTheFunctionWrites)
{
    EXPECT_EQ(test_support::capture_stderr([] { fputs("to stderr\n", stderr); }), "to stderr\n");
}

TEST(StderrCapture, ReadsWhileItCapturesAndGivesStandardErrorBack)
{
    // This duplicate keeps the original standard error open, so its inode can be compared with
    // that of descriptor 2 after the capture ends.
    const int before = dup(STDERR_FILENO);
    {
        const test_support::StderrCapture capture;
        fputs("one\n", stderr);
        // text() reads from offset 0 without moving the write position, so the second call returns
        // both lines.
        EXPECT_EQ(capture.text(), "one\n");
        fputs("two\n", stderr);
        EXPECT_EQ(capture.text(), "one\ntwo\n");
    }
    struct stat was, now;
    ASSERT_EQ(fstat(before, &was), 0);
    ASSERT_EQ(fstat(STDERR_FILENO, &now), 0);
    EXPECT_EQ(was.st_ino, now.st_ino);
    close(before);
}

TEST(LogLines, CompareAndPrintFieldByField)
{
    // The "(12)" after f is neither among the expected fields nor in the printed form.
    const kovald_test::LogLine line = kovald_test::parse_log_line("<3>KOVALD: a.cc: f(12) > gone");
    EXPECT_EQ(line, (kovald_test::LogLine{3, "a.cc", "f", "gone"}));
    EXPECT_NE(line, (kovald_test::LogLine{3, "a.cc", "f", "other"}));
    std::ostringstream os;
    os << line;
    EXPECT_EQ(os.str(), "{<3> a.cc: f > gone}");
}

} // namespace
