// The /proc readers against real processes of this machine.
#include <kovald-common.h>

#include <support/file-text.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

// The fields of /proc/PID/stat after the command name, counted from 3.
std::vector<std::string> stat_fields(pid_t pid)
{
    std::string s = test_support::read_file("/proc/" + std::to_string(pid) + "/stat");
    // The name may itself hold ") (", so the search is for the last parenthesis; two characters on
    // begins field 3, the state.
    std::istringstream in(s.substr(s.rfind(')') + 2));
    // Three empty places stand for indexes 0 to 2, so an index equals the field number: after "12
    // (a ) (b c)) S 1", f[3] is "S" and f[4] is "1".
    std::vector<std::string> f(3);
    std::string x;
    while (in >> x)
        f.push_back(x);
    return f;
}

// A child that burns a little CPU under an awkward command name, then
// waits to be killed.
class Child
{
  public:
    // Returns only when the child has its name and has finished its loop, because the read below
    // waits for the byte the child writes after both. From then on the child sleeps in pause(), so
    // its CPU times hold still while a test reads them twice.
    explicit Child(const char *name)
    {
        int p[2];
        EXPECT_EQ(pipe(p), 0);
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_NAME, name);
            // volatile keeps the compiler from removing a loop whose result nobody uses.
            volatile unsigned long x = 0;
            for (unsigned long i = 0; i < 30000000UL; i++)
                x = x + i;
            char c = 'x';
            ssize_t r = write(p[1], &c, 1);
            (void)r;
            pause();
            // _exit, so that the child never goes on into the parent's test code or its exit
            // handlers.
            _exit(0);
        }
        // With the parent's copy of the write end closed, a child that dies early makes the read
        // return 0 and the check fail, instead of blocking for good.
        close(p[1]);
        char c;
        EXPECT_EQ(read(p[0], &c, 1), 1);
        close(p[0]);
    }
    ~Child()
    {
        // SIGKILL also ends a paused child, and waitpid then reaps it, so no zombie outlives the
        // test.
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_;
};

TEST(Procfs, StatOfACommandNameWithSpacesAndParentheses)
{
    Child child("a ) (b c)");
    // First makes sure that the kernel really shows the awkward name; otherwise the test would
    // pass without trying it.
    ASSERT_NE(test_support::read_file("/proc/" + std::to_string(child.pid()) + "/stat")
                  .find("(a ) (b c))"),
              std::string::npos);
    pid_stat st{};
    ASSERT_EQ(procfs_get_pid_stat(child.pid(), &st), 0);
    auto f = stat_fields(child.pid());
    EXPECT_EQ(st.utime, std::stoll(f[14]));
    EXPECT_EQ(st.stime, std::stoll(f[15]));
    EXPECT_EQ(st.cutime, std::stoll(f[16]));
    EXPECT_EQ(st.cstime, std::stoll(f[17]));
    EXPECT_EQ(st.starttime, std::stoull(f[22]));
    EXPECT_EQ(st.vsize, std::stoull(f[23]));
    EXPECT_GT(st.vsize, 0u);
}

TEST(Procfs, Statm)
{
    Child child("statm");
    // Read before and after: under an emulator the child is the emulator,
    // whose own threads may move its figures in between.
    const auto kernel = [&] {
        // The first three columns are size, resident and shared, in pages, the same order as got
        // below.
        std::array<unsigned long long, 3> v{};
        EXPECT_EQ(
            sscanf(
                test_support::read_file("/proc/" + std::to_string(child.pid()) + "/statm").c_str(),
                "%llu %llu %llu", &v[0], &v[1], &v[2]),
            3);
        return v;
    };
    const auto before = kernel();
    pid_statm sm{};
    ASSERT_EQ(procfs_get_pid_statm(child.pid(), &sm), 0);
    const auto after = kernel();
    // Page counts are 32-bit on the target; a sanitizer's huge reservations
    // here are kept modulo 2^32.
    const uint32_t got[3] = {sm.size, sm.resident, sm.shared};
    for (size_t i = 0; i < 3; i++) {
        // The figure may have grown or shrunk between the two readings, hence min and max. Both
        // are cut to 32 bits as the result is: 4294967301 pages become 5.
        const auto lo = static_cast<uint32_t>(std::min(before[i], after[i]));
        const auto hi = static_cast<uint32_t>(std::max(before[i], after[i]));
        EXPECT_TRUE(got[i] >= lo && got[i] <= hi)
            << "field " << i << ": " << got[i] << ", the kernel said " << before[i] << " then "
            << after[i];
    }
}

TEST(Procfs, UptimeAndPidMax)
{
    uint32_t up = 0, idle = 0;
    // The idle time is optional; a null pointer for it is accepted.
    ASSERT_EQ(procfs_get_uptime(&up, nullptr), 0);
    ASSERT_EQ(procfs_get_uptime(&up, &idle), 0);
    double real = 0;
    ASSERT_EQ(sscanf(test_support::read_file("/proc/uptime").c_str(), "%lf", &real), 1);
    // The file is read after the call, so its whole seconds can't be behind up. Two seconds of
    // delay are allowed: with up at 100, 102 passes and 103 fails.
    EXPECT_LE(up, static_cast<uint32_t>(real));
    EXPECT_GE(up + 2, static_cast<uint32_t>(real));

    int pid_max = 0;
    ASSERT_EQ(procfs_get_pid_max(&pid_max), 0);
    EXPECT_EQ(pid_max, std::stoi(test_support::read_file("/proc/sys/kernel/pid_max")));
}

TEST(Procfs, OomScoreAdjOfAChild)
{
    Child child("oom");
    const std::string path = "/proc/" + std::to_string(child.pid()) + "/oom_score_adj";
    // The values only rise, as lowering a score can need a privilege that raising it does not.
    for (int v : {0, 100, 999, 1000}) {
        ASSERT_EQ(procfs_set_oom_score_adj(child.pid(), v), 0) << v;
        EXPECT_EQ(std::stoi(test_support::read_file(path)), v);
    }
    EXPECT_EQ(procfs_set_oom_score_adj(child.pid(), 1001), -EINVAL);
    EXPECT_EQ(procfs_set_oom_score_adj(child.pid(), -1001), -EINVAL);
    // Still the last accepted value: the two refused calls, each one step outside -1000 to 1000,
    // wrote nothing.
    EXPECT_EQ(std::stoi(test_support::read_file(path)), 1000);
}

TEST(Procfs, ErrorsAreNegativeErrnoValues)
{
    // A pid that has ended.
    pid_t gone = fork();
    if (gone == 0)
        _exit(0);
    // Until it is reaped, an ended child is a zombie that still has its /proc entry, and the calls
    // below would not get -ENOENT.
    waitpid(gone, nullptr, 0);
    pid_stat st{};
    pid_statm sm{};
    char label[64];
    EXPECT_EQ(procfs_get_pid_stat(gone, &st), -ENOENT);
    EXPECT_EQ(procfs_get_pid_statm(gone, &sm), -ENOENT);
    EXPECT_LT(procfs_get_pid_label(gone, sizeof(label), label), 0);
    EXPECT_EQ(procfs_set_oom_score_adj(gone, 0), -ENOENT);

    EXPECT_EQ(procfs_get_pid_stat(0, &st), -EINVAL);
    EXPECT_EQ(procfs_get_pid_stat(getpid(), nullptr), -EINVAL);
    EXPECT_EQ(procfs_get_pid_statm(-1, &sm), -EINVAL);
    // A size of 0 leaves no room even for the terminator.
    EXPECT_EQ(procfs_get_pid_label(getpid(), 0, label), -EINVAL);
    EXPECT_EQ(procfs_get_pid_max(nullptr), -EINVAL);
    EXPECT_EQ(procfs_get_uptime(nullptr, nullptr), -EINVAL);
}

TEST(Procfs, LabelIsATerminatedStringOrAnError)
{
    // Without SMACK the kernel refuses; with it, a short label comes back.
    char label[8];
    // Filled without any terminator, so a length below 8 shows that the call wrote one itself.
    memset(label, 'x', sizeof(label));
    int r = procfs_get_pid_label(getpid(), sizeof(label), label);
    if (r == 0)
        EXPECT_LT(strlen(label), sizeof(label));
    else
        EXPECT_LT(r, 0);
}

} // namespace
