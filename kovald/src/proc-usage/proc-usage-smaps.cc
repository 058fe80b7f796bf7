#include "proc-usage-smaps.h"

#include "proc-usage-errno.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <kovald-log.h>
#include <memory>

namespace
{

struct file_closer {
    void operator()(FILE *fp) const { fclose(fp); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

bool is_space(char c)
{
    return isspace(static_cast<unsigned char>(c)) != 0;
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// The value of "%*s %d kB": skip the first word, then read a decimal
// integer. A large smaps has hundreds of thousands of such lines, so this
// is done by hand rather than through sscanf; out-of-range numbers
// saturate instead of wrapping.
bool read_value(const char *p, int32_t *value)
{
    while (is_space(*p))
        p++;
    if (*p == '\0')
        return false;
    while (*p != '\0' && !is_space(*p))
        p++;
    while (is_space(*p))
        p++;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    if (!is_digit(*p))
        return false;
    int64_t v = 0;
    for (; is_digit(*p); p++) {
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

void proc_usage_smaps_add_line(const char *line, smaps_totals *totals)
{
    // Shorter lines cannot hold a key and a value; the length check also
    // keeps the position tests below inside the string.
    if (strnlen(line, 9) < 9)
        return;
    int32_t *counter = pick_counter(line, totals);
    if (!counter)
        return;
    int32_t value;
    if (!read_value(line, &value))
        return;
    // Sums wrap like the kernel's unsigned counters instead of overflowing.
    *counter = static_cast<int32_t>(static_cast<uint32_t>(*counter) + static_cast<uint32_t>(value));
}

void proc_usage_smaps_sum(FILE *fp, char *buf, int size, smaps_totals *totals)
{
    while (fgets(buf, size, fp))
        proc_usage_smaps_add_line(buf, totals);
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
    file_ptr fp(fopen(buf, "r"));
    if (fp) {
        _D("This device supports totmaps. Read it");
    } else {
        snprintf(buf, sizeof(buf), "/proc/%d/smaps", pid);
        fp.reset(fopen(buf, "r"));
        if (!fp) {
            const int err = errno;
            _E("Failed to open %s : %s", buf, errno_text(err).c_str());
            return -err;
        }
        _D("This device doesn't support totmaps. Read smaps");
    }

    *totals = smaps_totals{};
    proc_usage_smaps_sum(fp.get(), buf, sizeof(buf), totals);
    return 0;
}
