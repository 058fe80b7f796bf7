/* A process with many memory mappings, all touched, then idle: what the
 * board's benchmark measures the daemon's smaps reading on.
 *   maps-holder COUNT    prints "ready" once they are made */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    const long count = argc > 1 ? strtol(argv[1], NULL, 10) : 1000;
    const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    for (long i = 0; i < count; i++) {
        /* Every other one read-only, so the kernel cannot merge them. */
        char *p = mmap(NULL, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) {
            perror("mmap");
            return 1;
        }
        p[0] = 1;
        p[page] = 1;
        if (i % 2 == 0 && mprotect(p, 2 * page, PROT_READ) != 0) {
            perror("mprotect");
            return 1;
        }
    }
    puts("ready");
    fflush(stdout);
    for (;;)
        pause();
}
