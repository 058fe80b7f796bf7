/* A process that is costly to read: many mappings, many idle threads, and
 * a region read-faulted page by page, so that the kernel walks a page
 * table entry per page for its memory map totals while the process holds
 * almost no memory (every entry maps the shared zero page).
 *   costly-process MAPPINGS THREADS FAULT_MIB [COPIES]
 * COPIES - 1 more such processes, without threads, are forked from the
 * first and from one another, several at once: a fork copies the page
 * tables far faster than faulting them again. Prints "ready PID..." (the first's pid, then the
 * copies') once all are in place, then sleeps until killed; the copies die with it. */
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

static void *sleep_forever(void *arg)
{
    (void)arg;
    for (;;)
        pause();
    return NULL;
}

static int make_mappings(long count)
{
    const long page = sysconf(_SC_PAGESIZE);
    if (count <= 0)
        return 1;
    char *base =
        mmap(NULL, (size_t)count * (size_t)page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED)
        return 0;
    /* Neighbours that differ in protection are never merged: one mapping
     * per page. */
    for (long i = 1; i < count; i += 2)
        if (mprotect(base + i * page, (size_t)page, PROT_NONE) != 0)
            return 0;
    return 1;
}

static int fault_region(long mib)
{
    if (mib <= 0)
        return 1;
    const size_t size = (size_t)mib << 20, page = (size_t)sysconf(_SC_PAGESIZE);
    volatile char *base = mmap(NULL, size, PROT_READ | PROT_WRITE,
                               MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED)
        return 0;
    madvise((char *)base, size, MADV_NOHUGEPAGE);
    /* A page of its own: a fork copies the page tables of a region that
     * has one, where one of zero pages only is left to fault again. */
    base[0] = 1;
    uint32_t sum = 0;
    for (size_t at = page; at < size; at += page)
        sum += (unsigned char)base[at];
    return sum == 0;
}

static int start_threads(long count)
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 64 * 1024);
    for (long i = 0; i < count; i++) {
        pthread_t thread;
        if (pthread_create(&thread, &attr, sleep_forever, NULL) != 0) {
            pthread_attr_destroy(&attr);
            return 0;
        }
    }
    pthread_attr_destroy(&attr);
    return 1;
}

/* This process makes COUNT more copies: each one it forks makes half of
 * those left, so that the forks run side by side. A copy says its pid on
 * FD, -1 for a fork that failed, and dies with its parent. */
static void make_copies(long count, int fd)
{
    while (count > 0) {
        const long theirs = (count - 1) / 2;
        const pid_t parent = getpid();
        const pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent)
                _exit(1);
            const int32_t me = (int32_t)getpid();
            if (write(fd, &me, sizeof me) != sizeof me)
                _exit(1);
            make_copies(theirs, fd);
            for (;;)
                pause();
        }
        if (pid < 0) {
            const int32_t failed = -1;
            if (write(fd, &failed, sizeof failed) != sizeof failed)
                _exit(1);
        }
        count -= 1 + theirs;
    }
}

int main(int argc, char **argv)
{
    if (argc != 4 && argc != 5) {
        fprintf(stderr, "usage: costly-process MAPPINGS THREADS FAULT_MIB [COPIES]\n");
        return 2;
    }
    const long copies = argc == 5 ? strtol(argv[4], NULL, 10) : 1;
    if (!make_mappings(strtol(argv[1], NULL, 10)) || !fault_region(strtol(argv[3], NULL, 10))) {
        perror("costly-process: mmap");
        return 1;
    }
    int said[2];
    if (pipe(said) != 0) {
        perror("costly-process: pipe");
        return 1;
    }
    fflush(stdout);
    make_copies(copies - 1, said[1]);
    close(said[1]);
    printf("ready %d", (int)getpid());
    /* One pid each, or -1 where a fork failed (only a failed subtree is
     * left short, and then its parent's line is too). */
    for (long i = 1; i < copies; i++) {
        int32_t pid;
        if (read(said[0], &pid, sizeof pid) != sizeof pid || pid < 0) {
            fprintf(stderr, "costly-process: a copy could not be made\n");
            return 1;
        }
        printf(" %d", (int)pid);
    }
    if (!start_threads(strtol(argv[2], NULL, 10))) {
        perror("costly-process: pthread_create");
        return 1;
    }
    printf("\n");
    fflush(stdout);
    for (;;)
        pause();
}
