// The keyboard path measured on an emulated keyboard: headless-compositor
// (libcressa-evdev, libcressa's seat) to keygrab-probe, against a bare
// reader of a keyboard of the same kind (a plain read() loop on the node),
// the floor of any reader.
// - Latency: from the record's timestamp, taken on CLOCK_REALTIME (the
//   clock of evdev records, which the backend leaves as it is) just before
//   it is written, to its arrival, read on the same clock: for the bare
//   reader when read() returns, for the compositor when keygrab-probe's
//   line for it reaches this program (one pipe further than the probe
//   itself). 10,000 presses and releases each, one at a time, in blocks of
//   500 taken in turn so that both see the same machine.
// - A burst of 10,000 key events written as fast as the reader takes them:
//   all delivered, in order; the compositor's CPU time per 1,000 events
//   (all its threads, from the scheduler's own accounts) against the bare
//   reader's thread's.
// Prints the figures, the ratios and whether each goal is met: added p99
// latency at most 1 ms, CPU per event at most three times the bare
// reader's. Figures, not checks: they follow the machine's load.
#include "runtime.h"

#include <emulated-evdev.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using compositor_test::Capture;
using compositor_test::ChildProcess;

namespace
{

constexpr int events = 10000;
constexpr int block = 500;
// Keys nobody grabs, so keygrab-probe sees them through wl_keyboard.
constexpr uint16_t codes[] = {KEY_A, KEY_S, KEY_D, KEY_F, KEY_G, KEY_H, KEY_J, KEY_K, KEY_L};

// Thrown, so that the programs started are stopped on the way out.
[[noreturn]] void fail(const std::string &what)
{
    throw std::runtime_error(what);
}

int64_t realtime_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t thread_cpu_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Time on a CPU of every thread of a process, in ns.
int64_t process_cpu_ns(pid_t pid)
{
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *tasks = opendir(dir.c_str());
    if (!tasks)
        fail("cannot open " + dir);
    int64_t total = 0;
    while (dirent *entry = readdir(tasks)) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream in(dir + "/" + entry->d_name + "/schedstat");
        int64_t ns = 0;
        if (in >> ns)
            total += ns;
    }
    closedir(tasks);
    return total;
}

struct KeyEvent {
    uint16_t code;
    int32_t value;
};

KeyEvent nth_event(int i)
{
    return {codes[(i / 2) % std::size(codes)], i % 2 == 0 ? 1 : 0};
}

// One key event and its report, stamped with at_ns.
std::vector<input_event> frame(const KeyEvent &k, int64_t at_ns)
{
    const long sec = static_cast<long>(at_ns / 1000000000);
    const long usec = static_cast<long>(at_ns % 1000000000 / 1000);
    return {emulated_evdev::event(EV_KEY, k.code, k.value, sec, usec),
            emulated_evdev::event(EV_SYN, SYN_REPORT, 0, sec, usec)};
}

int64_t stamp_ns(const input_event &ev)
{
    return static_cast<int64_t>(ev.input_event_sec) * 1000000000 +
           static_cast<int64_t>(ev.input_event_usec) * 1000;
}

std::string key_text(const KeyEvent &k)
{
    return "keyboard_key] keycode : " + std::to_string(k.code) +
           ", state : " + std::to_string(k.value);
}

double percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    const size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[i];
}

class Rig
{
  public:
    Rig()
    {
        testbed_.add_device({"event0", "Bench keyboard"});
        compositor_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{HEADLESS_COMPOSITOR},
            compositor_test::capturing(Capture::err, compositor_test::runtime_env(dir_)));
        if (!compositor_->wait_for("listening on", 20000))
            fail("the compositor did not start");
        probe_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{KEYGRAB_PROBE},
            compositor_test::capturing(Capture::out, compositor_test::runtime_env(dir_)));
        if (!probe_->wait_for("grab_keys] ...done", 20000))
            fail("keygrab-probe did not get its grabs");
        seen_ = probe_->lines().size();
        // Added after the compositor looked: a keyboard of the bare reader
        // alone (an emulated node feeds one reader).
        testbed_.add_device({"event1", "Bench keyboard"});
        bare_fd_ = open("/dev/input/event1", O_RDONLY | O_CLOEXEC);
        if (bare_fd_ < 0)
            fail(std::string("opening the bare reader's keyboard: ") + std::strerror(errno));
    }
    ~Rig()
    {
        close(bare_fd_);
        probe_->signal(SIGTERM);
        probe_->wait_exit(5000);
        compositor_->signal(SIGTERM);
        compositor_->wait_exit(5000);
    }

    // Reads records until n have come, into out. An emulated node is a
    // byte stream: a read may end inside a record.
    void bare_read(input_event *out, size_t n)
    {
        char *bytes = reinterpret_cast<char *>(out);
        size_t got = 0;
        while (got < n * sizeof *out) {
            ssize_t r = read(bare_fd_, bytes + got, n * sizeof *out - got);
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                fail("the bare reader's read failed");
            got += static_cast<size_t>(r);
        }
    }

    // Waits for keygrab-probe's line for k; false if another key line came
    // first.
    bool probe_line(const KeyEvent &k)
    {
        const std::string want = key_text(k);
        for (;;) {
            if (!probe_->wait_lines(seen_ + 1, 20000))
                fail("keygrab-probe stopped printing");
            const std::string &line = probe_->lines()[seen_++];
            if (line.find("keyboard_key]") == std::string::npos)
                continue;
            return line.find(want) != std::string::npos;
        }
    }

    double compositor_latency_us(const KeyEvent &k)
    {
        const std::vector<input_event> f = frame(k, realtime_ns());
        testbed_.write_events("event0", f);
        if (!probe_line(k))
            fail("keygrab-probe saw another key than " + key_text(k));
        return static_cast<double>(realtime_ns() - stamp_ns(f[0])) / 1000.0;
    }

    double bare_latency_us(const KeyEvent &k)
    {
        const std::vector<input_event> f = frame(k, realtime_ns());
        testbed_.write_events("event1", f);
        input_event got[2];
        bare_read(got, 2);
        const int64_t at = realtime_ns();
        if (got[0].code != k.code || got[0].value != k.value)
            fail("the bare reader read another key");
        return static_cast<double>(at - stamp_ns(got[0])) / 1000.0;
    }

    // The burst: every event written as fast as it is taken, at most a
    // window ahead of the reader. An emulated node is a pseudo-terminal,
    // which takes part of a write when its buffer is full, and the backend,
    // made for the kernel's whole records, would lose the record cut there;
    // the window keeps the buffer from filling. Returns the compositor's CPU
    // ns, and whether keygrab-probe saw every event in order.
    int64_t compositor_burst(bool &in_order)
    {
        const std::vector<input_event> all = burst_records();
        const int64_t before = process_cpu_ns(compositor_->pid());
        in_order = true;
        for (int start = 0; start < events; start += window) {
            write_window("event0", all, start);
            for (int i = start; i < std::min(start + window, events); i++)
                in_order = probe_line(nth_event(i)) && in_order;
        }
        return process_cpu_ns(compositor_->pid()) - before;
    }

    // The bare reader's thread's CPU ns for the same burst.
    int64_t bare_burst(bool &in_order)
    {
        const std::vector<input_event> all = burst_records();
        std::vector<input_event> got(all.size());
        std::atomic<int> taken{0};
        int64_t spent = 0;
        std::thread reader([&] {
            const int64_t before = thread_cpu_ns();
            char *bytes = reinterpret_cast<char *>(got.data());
            const size_t total = got.size() * sizeof(input_event);
            size_t have = 0;
            while (have < total) {
                // A reader takes what there is, up to a buffer's worth.
                ssize_t r =
                    read(bare_fd_, bytes + have, std::min(total - have, 64 * sizeof(input_event)));
                if (r < 0 && errno == EINTR)
                    continue;
                if (r <= 0)
                    break;
                have += static_cast<size_t>(r);
                taken.store(static_cast<int>(have / (2 * sizeof(input_event))));
                taken.notify_one();
            }
            spent = thread_cpu_ns() - before;
        });
        for (int start = 0; start < events; start += window) {
            write_window("event1", all, start);
            const int end = std::min(start + window, events);
            for (int now = taken.load(); now < end; now = taken.load())
                taken.wait(now);
        }
        reader.join();
        in_order = true;
        for (int i = 0; i < events; i++) {
            const KeyEvent k = nth_event(i);
            const input_event &ev = got[static_cast<size_t>(i) * 2];
            in_order = in_order && ev.type == EV_KEY && ev.code == k.code && ev.value == k.value;
        }
        return spent;
    }

  private:
    static constexpr int window = 32; // events: 64 records, 1.5 kB here

    static std::vector<input_event> burst_records()
    {
        std::vector<input_event> all;
        for (int i = 0; i < events; i++)
            for (const input_event &ev : frame(nth_event(i), realtime_ns()))
                all.push_back(ev);
        return all;
    }

    void write_window(const std::string &node, const std::vector<input_event> &all, int start)
    {
        const auto from = all.begin() + 2 * start;
        const auto to = all.begin() + 2 * std::min(start + window, events);
        testbed_.write_events(node, std::vector<input_event>(from, to));
    }

    emulated_evdev::Testbed testbed_;
    test_support::TempDir dir_{"keyboard-path-bench"};
    std::unique_ptr<ChildProcess> compositor_;
    std::unique_ptr<ChildProcess> probe_;
    size_t seen_ = 0;
    int bare_fd_ = -1;
};

} // namespace

int main()
try {
    Rig rig;
    std::vector<double> bare, comp;
    for (int start = 0; start < events; start += block) {
        for (int i = start; i < start + block; i++)
            bare.push_back(rig.bare_latency_us(nth_event(i)));
        for (int i = start; i < start + block; i++)
            comp.push_back(rig.compositor_latency_us(nth_event(i)));
    }
    const double bare50 = percentile(bare, 0.50), bare99 = percentile(bare, 0.99);
    const double comp50 = percentile(comp, 0.50), comp99 = percentile(comp, 0.99);

    bool bare_order = false, comp_order = false;
    const int64_t bare_cpu = rig.bare_burst(bare_order);
    const int64_t comp_cpu = rig.compositor_burst(comp_order);
    const double per_k = 1000.0 / events / 1000.0; // ns per burst -> us per 1,000 events
    const double bare_k = static_cast<double>(bare_cpu) * per_k;
    const double comp_k = static_cast<double>(comp_cpu) * per_k;

    std::printf("keyboard path on an emulated keyboard, %d presses and releases each\n", events);
    std::printf("%-28s %12s %12s\n", "latency (us)", "p50", "p99");
    std::printf("%-28s %12.1f %12.1f\n", "bare read() of the node", bare50, bare99);
    std::printf("%-28s %12.1f %12.1f\n", "compositor to keygrab-probe", comp50, comp99);
    std::printf("%-28s %12.1f %12.1f\n", "added by the compositor", comp50 - bare50,
                comp99 - bare99);
    std::printf("%-28s %12.2f %12.2f\n", "ratio", comp50 / bare50, comp99 / bare99);
    std::printf("burst of %d key events: bare reader %s, keygrab-probe %s\n", events,
                bare_order ? "all, in order" : "LOST OR OUT OF ORDER",
                comp_order ? "all, in order" : "LOST OR OUT OF ORDER");
    std::printf("CPU per 1,000 events (us): bare reader %.1f, compositor %.1f, ratio %.2f\n",
                bare_k, comp_k, comp_k / bare_k);
    const bool latency_met = comp99 - bare99 <= 1000.0;
    const bool cpu_met = comp_k <= 3.0 * bare_k;
    std::printf("goal: added p99 latency <= 1 ms: %s\n", latency_met ? "met" : "missed");
    std::printf("goal: CPU per event <= 3x the bare reader's: %s\n", cpu_met ? "met" : "missed");
    return bare_order && comp_order ? 0 : 1;
} catch (const std::exception &e) {
    std::fprintf(stderr, "keyboard-path-bench: %s\n", e.what());
    return 1;
}
