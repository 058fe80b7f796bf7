#include "proc-usage-smaps.h"

#include "proc-usage-errno.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <kovald-log.h>
#include <unistd.h>

namespace
{

class fd_holder
{
  public:
    explicit fd_holder(int fd) : fd_(fd) {}
    ~fd_holder() { reset(-1); }
    fd_holder(const fd_holder &) = delete;
    fd_holder &operator=(const fd_holder &) = delete;
    int get() const { return fd_; }
    void reset(int fd)
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = fd;
    }

  private:
    int fd_;
};

// isspace of the C locale, the daemon's, without a library call per
// character of the column padding.
bool is_space(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// The value of "%*s %d kB": skip the first word, then read a decimal
// integer. A large smaps has hundreds of thousands of such lines, so this
// is done by hand rather than through sscanf; out-of-range numbers
// saturate instead of wrapping.
bool read_value(const char *p, const char *end, int32_t *value)
{
    while (p < end && is_space(*p))
        p++;
    if (p == end)
        return false;
    while (p < end && !is_space(*p))
        p++;
    while (p < end && is_space(*p))
        p++;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-'))
        negative = *p++ == '-';
    if (p == end || !is_digit(*p))
        return false;
    int64_t v = 0;
    for (; p < end && is_digit(*p); p++) {
        if (v <= INT32_MAX)
            v = v * 10 + (*p - '0');
    }
    if (negative)
        v = -v;
    if (v > INT32_MAX)
        v = INT32_MAX;
    if (v < INT32_MIN)
        v = INT32_MIN;
    *value = static_cast<int32_t>(v);
    return true;
}

int32_t *pick_counter(const char *line, smaps_totals *t)
{
    switch (line[0]) {
    case 'A':
        if (line[4] == 'H')
            return &t->anon_huge_pages;
        if (line[4] == 'y')
            return &t->anonymous;
        return nullptr;
    case 'K':
        return &t->kernel_page_size;
    case 'L':
        return &t->locked;
    case 'M':
        return &t->mmu_page_size;
    case 'P':
        if (line[1] == 'r' && line[8] == 'C')
            return &t->private_clean;
        if (line[1] == 'r' && line[8] == 'D')
            return &t->private_dirty;
        if (line[1] == 's')
            return &t->pss;
        if (line[1] == 'S')
            return &t->ps_lines;
        return nullptr;
    case 'R':
        if (line[1] == 'e')
            return &t->referenced;
        if (line[1] == 's')
            return &t->rss;
        return nullptr;
    case 'S':
        if (line[1] == 'h' && line[7] == 'C')
            return &t->shared_clean;
        if (line[1] == 'h' && line[7] == 'D')
            return &t->shared_dirty;
        return nullptr;
    default:
        return nullptr;
    }
}

} // namespace

void proc_usage_smaps_add_line(const char *line, size_t len, smaps_totals *totals)
{
    // A line is text up to its first NUL, as a C string read from the file.
    len = strnlen(line, len);
    // Shorter lines cannot hold a key and a value; the length check also
    // keeps the position tests below inside the line.
    if (len < 9)
        return;
    int32_t *counter = pick_counter(line, totals);
    if (!counter)
        return;
    int32_t value;
    if (!read_value(line, line + len, &value))
        return;
    // Sums wrap like the kernel's unsigned counters instead of overflowing.
    *counter = static_cast<int32_t>(static_cast<uint32_t>(*counter) + static_cast<uint32_t>(value));
}

void proc_usage_smaps_sum(int fd, smaps_totals *totals)
{
    // Large reads, as a bare read of the file would do: the kernel's cost
    // per read() dominates with small ones. The block lives on the stack,
    // so nothing is allocated.
    char block[64 * 1024];
    size_t have = 0;
    bool end_of_file = false;
    while (!end_of_file) {
        const ssize_t n = read(fd, block + have, sizeof(block) - have);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            end_of_file = true;
        else
            have += static_cast<size_t>(n);

        size_t pos = 0;
        while (pos < have) {
            const size_t avail = have - pos;
            const size_t limit = avail < SMAPS_PIECE_MAX ? avail : SMAPS_PIECE_MAX;
            const char *start = block + pos;
            const char *newline = static_cast<const char *>(memchr(start, '\n', limit));
            size_t len;
            if (newline)
                len = static_cast<size_t>(newline - start) + 1;
            else if (limit == SMAPS_PIECE_MAX || (end_of_file && n == 0))
                len = limit;
            else
                break;
            proc_usage_smaps_add_line(start, len, totals);
            pos += len;
        }
        // A read error drops the unfinished line, as a failed line read would.
        if (end_of_file)
            break;
        memmove(block, block + pos, have - pos);
        have -= pos;
    }
}

int proc_usage_smaps_get_total(int32_t pid, smaps_totals *totals)
{
    if (!totals || pid <= 0) {
        _E("Invalid parameter");
        return -EINVAL;
    }

    // One buffer for both paths and every line: nothing is allocated.
    char buf[1024];
    snprintf(buf, sizeof(buf), "/proc/%d/totmaps", pid);
    fd_holder fd(open(buf, O_RDONLY | O_CLOEXEC));
    if (fd.get() >= 0) {
        _D("This device supports totmaps. Read it");
    } else {
        snprintf(buf, sizeof(buf), "/proc/%d/smaps", pid);
        fd.reset(open(buf, O_RDONLY | O_CLOEXEC));
        if (fd.get() < 0) {
            const int err = errno;
            _E("Failed to open %s : %s", buf, errno_text(err).c_str());
            return -err;
        }
        _D("This device doesn't support totmaps. Read smaps");
    }

    *totals = smaps_totals{};
    proc_usage_smaps_sum(fd.get(), totals);
    return 0;
}
