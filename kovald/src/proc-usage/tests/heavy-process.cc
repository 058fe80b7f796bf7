// A process that is costly to read: many mappings, many threads, and a
// large region read-faulted page by page, so that the kernel walks a page
// table entry per page for its memory map totals while the process holds
// almost no memory (every entry maps the shared zero page).
//
//   proc-usage-heavy-process MAPPINGS THREADS FAULT_MIB
//
// Prints "ready" once all is in place, then sleeps until killed.
#include <cstdio>
#include <cstdlib>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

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
    auto *base = static_cast<volatile char *>(
        mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
    if (base == MAP_FAILED)
        return false;
    // Small pages only: a huge zero page would need one entry per 2 MiB.
    madvise(const_cast<char *>(base), size, MADV_NOHUGEPAGE);
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    unsigned sum = 0;
    for (size_t at = 0; at < size; at += page)
        sum += static_cast<unsigned char>(base[at]);
    return sum == 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: %s MAPPINGS THREADS FAULT_MIB\n", argv[0]);
        return 2;
    }
    if (!make_mappings(atol(argv[1])) || !fault_region(atol(argv[3]))) {
        perror("mmap");
        return 1;
    }
    for (long i = 0; i < atol(argv[2]); i++) {
        pthread_t thread;
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, 64 * 1024);
        if (pthread_create(&thread, &attr, sleep_forever, nullptr) != 0) {
            perror("pthread_create");
            return 1;
        }
        pthread_attr_destroy(&attr);
    }
    printf("ready\n");
    fflush(stdout);
    for (;;)
        pause();
}
