// A demonstration application process: holds MIB mebibytes of private
// memory, burns BURN_MS of CPU at start, then keeps PERCENT of one core
// busy until SIGTERM. Prints "ready" on standard output once its memory is
// touched and its start-up burn is done.
//   demo-app MIB BURN_MS PERCENT
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

namespace
{

volatile sig_atomic_t stop = 0;

void on_term(int)
{
    stop = 1;
}

// CPU time this process has used: a burn counts what it got, not how long
// it waited for a core, so its share stays near PERCENT on a busy machine.
std::chrono::microseconds cpu_used()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::duration_cast<std::chrono::microseconds>(
                                                 std::chrono::nanoseconds(ts.tv_nsec));
}

void burn(std::chrono::microseconds how_long)
{
    const auto end = cpu_used() + how_long;
    volatile unsigned spin = 0;
    // Reading the clock is a system call: spin a while between reads, so
    // that the time burnt is user time.
    while (cpu_used() < end && !stop)
        for (int i = 0; i < 20000; i++)
            spin = spin + 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: demo-app MIB BURN_MS PERCENT\n");
        return 2;
    }
    const size_t mib = strtoul(argv[1], nullptr, 10);
    const long burn_ms = strtol(argv[2], nullptr, 10);
    const long percent = strtol(argv[3], nullptr, 10);
    signal(SIGTERM, on_term);
    signal(SIGINT, on_term);

    char *memory = static_cast<char *>(malloc(mib << 20 ? mib << 20 : 1));
    if (!memory)
        return 1;
    // Distinct bytes per page, so the pages are private and resident.
    for (size_t i = 0; i < (mib << 20); i += 4096)
        memory[i] = static_cast<char>(i >> 12);
    burn(std::chrono::milliseconds(burn_ms));
    printf("ready\n");
    fflush(stdout);

    // Busy for PERCENT of every 100 ms, asleep for the rest.
    const std::chrono::microseconds period(100000);
    while (!stop) {
        const auto busy = period * percent / 100;
        burn(busy);
        const auto idle = period - busy;
        timespec ts{0, static_cast<long>(idle.count() * 1000)};
        if (idle.count() > 0)
            nanosleep(&ts, nullptr);
    }
    free(memory);
    return 0;
}
