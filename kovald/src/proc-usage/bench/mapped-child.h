// A child process with many small mappings, for the memory map benchmarks.
#ifndef PROC_USAGE_BENCH_MAPPED_CHILD_H
#define PROC_USAGE_BENCH_MAPPED_CHILD_H

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

// A child with count one-page mappings, every other one written (dirty) and
// the rest never touched; alternating protections keep the kernel from
// merging neighbours. Returns once they are all made.
inline pid_t spawn_mapped_child(int count)
{
    int ready[2];
    if (pipe(ready) < 0)
        abort();
    const pid_t pid = fork();
    if (pid == 0) {
        const long page = sysconf(_SC_PAGESIZE);
        char *base = static_cast<char *>(mmap(nullptr, size_t(page) * size_t(count), PROT_NONE,
                                              MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (base == MAP_FAILED)
            _exit(1);
        for (int i = 0; i < count; i++) {
            char *p = base + size_t(page) * size_t(i);
            mprotect(p, size_t(page), i % 2 ? PROT_READ : PROT_READ | PROT_WRITE);
            if (i % 2 == 0)
                *p = 1;
        }
        char c = 1;
        if (write(ready[1], &c, 1) != 1)
            _exit(1);
        for (;;)
            pause();
    }
    char c;
    close(ready[1]);
    if (read(ready[0], &c, 1) != 1)
        abort();
    close(ready[0]);
    return pid;
}

// A bare read of a /proc file: 1 MiB reads, nothing parsed. The bytes read.
inline size_t bare_read(const std::string &path)
{
    static std::vector<char> buf(size_t(1) << 20);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    size_t bytes = 0;
    ssize_t n;
    while ((n = read(fd, buf.data(), buf.size())) > 0)
        bytes += size_t(n);
    close(fd);
    return bytes;
}

#endif
