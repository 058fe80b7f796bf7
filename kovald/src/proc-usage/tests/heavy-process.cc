// A process that is costly to read: many mappings, many threads, and a
// large region read-faulted page by page, so that the kernel walks a page
// table entry per page for its memory map totals while the process holds
// almost no memory (every entry maps the shared zero page).
//
//   proc-usage-heavy-process MAPPINGS THREADS FAULT_MIB [COPIES]
//
// COPIES - 1 more such processes are forked from the first, which copies
// its page tables a dozen times faster than faulting them again. Prints
// "ready PID..." (the first's pid, then the copies') once all are in
// place, then sleeps until killed; the copies die with the first.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <vector>

namespace
{

void *sleep_forever(void *)
{
    for (;;)
        pause();
    return nullptr;
}

bool make_mappings(long count)
{
    if (count <= 0)
        return true;
    const long page = sysconf(_SC_PAGESIZE);
    auto *base = static_cast<char *>(
        mmap(nullptr, size_t(count * page), PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (base == MAP_FAILED)
        return false;
    // Neighbours that differ in protection cannot be merged: one mapping
    // per page.
    for (long i = 1; i < count; i += 2)
        if (mprotect(base + i * page, size_t(page), PROT_NONE) != 0)
            return false;
    return true;
}

bool fault_region(long mib)
{
    if (mib <= 0)
        return true;
    const size_t size = size_t(mib) << 20;
    auto *base = static_cast<volatile char *>(mmap(
        nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
    if (base == MAP_FAILED)
        return false;
    // Small pages only: a huge zero page would need one entry per 2 MiB.
    madvise(const_cast<char *>(base), size, MADV_NOHUGEPAGE);
    // One page of its own: a fork copies the page tables of a region that
    // has some, where one that maps only the zero page is left to fault.
    base[0] = 1;
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    unsigned sum = 0;
    for (size_t at = page; at < size; at += page)
        sum += static_cast<unsigned char>(base[at]);
    return sum == 0;
}

bool start_threads(long count)
{
    for (long i = 0; i < count; i++) {
        pthread_t thread;
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, 64 * 1024);
        const int r = pthread_create(&thread, &attr, sleep_forever, nullptr);
        pthread_attr_destroy(&attr);
        if (r != 0)
            return false;
    }
    return true;
}

// A copy: dies with the first, makes its own threads, says so on the pipe.
[[noreturn]] void run_copy(pid_t first, long threads, int ready_fd)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != first)
        _exit(1);
    const char ok = start_threads(threads) ? 'y' : 'n';
    if (write(ready_fd, &ok, 1) != 1)
        _exit(1);
    close(ready_fd);
    for (;;)
        pause();
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 4 && argc != 5) {
        fprintf(stderr, "usage: %s MAPPINGS THREADS FAULT_MIB [COPIES]\n", argv[0]);
        return 2;
    }
    const long threads = atol(argv[2]);
    const long copies = argc == 5 ? atol(argv[4]) : 1;
    if (!make_mappings(atol(argv[1])) || !fault_region(atol(argv[3]))) {
        perror("mmap");
        return 1;
    }
    int ready[2];
    if (pipe(ready) != 0) {
        perror("pipe");
        return 1;
    }
    std::vector<pid_t> pids{getpid()};
    for (long i = 1; i < copies; i++) {
        const pid_t pid = fork();
        if (pid < 0) {
            perror("fork");
            return 1;
        }
        if (pid == 0) {
            close(ready[0]);
            run_copy(pids[0], threads, ready[1]);
        }
        pids.push_back(pid);
    }
    close(ready[1]);
    for (long i = 1; i < copies; i++) {
        char ok = 0;
        if (read(ready[0], &ok, 1) != 1 || ok != 'y') {
            fprintf(stderr, "a copy could not start its threads\n");
            return 1;
        }
    }
    if (!start_threads(threads)) {
        perror("pthread_create");
        return 1;
    }
    printf("ready");
    for (pid_t pid : pids)
        printf(" %d", int(pid));
    printf("\n");
    fflush(stdout);
    for (;;)
        pause();
}
