#include "proc-usage-smaps.h"

#include "proc-usage-call-log.h"
#include "proc-usage-errno.h"

#include <array>
#include <base/unique-fd.h>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <kovald-log.h>
#include <unistd.h>

namespace
{

// isspace of the C locale, the daemon's, as a table: a large smaps has
// hundreds of thousands of lines, and the column padding is most of them.
constexpr std::array<bool, 256> space_table = [] {
    std::array<bool, 256> t{};
    for (unsigned char c : {' ', '\t', '\n', '\v', '\f', '\r'})
        t[c] = true;
    return t;
}();

inline bool is_space(char c)
{
    return space_table[static_cast<unsigned char>(c)];
}

inline bool is_digit(char c)
{
    return static_cast<unsigned char>(c - '0') < 10;
}

// Skips white space, eight blanks at a time where the padding allows.
inline const char *skip_spaces(const char *p, const char *end)
{
    if constexpr (std::endian::native == std::endian::little) {
        constexpr uint64_t blanks = 0x2020202020202020ULL;
        while (end - p >= 8) {
            uint64_t word;
            memcpy(&word, p, sizeof(word));
            const uint64_t diff = word ^ blanks;
            if (diff) {
                p += std::countr_zero(diff) / 8;
                break;
            }
            p += 8;
        }
    }
    while (p < end && is_space(*p))
        p++;
    return p;
}

// Skips the non-blank characters of a word, eight at a time: the first
// byte of a word below 0x21 is found without a branch per character (white
// space is all below 0x21; a control character there is part of the word).
inline const char *skip_word(const char *p, const char *end)
{
    if constexpr (std::endian::native == std::endian::little) {
        constexpr uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
        while (end - p >= 8) {
            uint64_t word;
            memcpy(&word, p, sizeof(word));
            const uint64_t low = (word - 0x21 * ones) & ~word & highs;
            if (!low) {
                p += 8;
                continue;
            }
            p += std::countr_zero(low) / 8;
            if (is_space(*p))
                return p;
            p++;
        }
    }
    while (p < end && !is_space(*p))
        p++;
    return p;
}

// The value of "%*s %d kB": skip the first word, then read a decimal
// integer. Done by hand rather than through sscanf; out-of-range numbers
// saturate instead of wrapping.
inline bool read_value(const char *p, const char *end, int32_t *value)
{
    p = skip_spaces(p, end);
    if (p == end)
        return false;
    p = skip_word(p, end);
    p = skip_spaces(p, end);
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

// The line begins with key, its colon included.
template <size_t N> inline bool has_key(const char *line, size_t len, const char (&key)[N])
{
    return len >= N - 1 && memcmp(line, key, N - 1) == 0;
}

// The characters of the table pick a row; the row's whole key then has to
// match, so that lines newer kernels added beside it (Pss_Dirty, Pss_Anon,
// Pss_File and Pss_Shmem beside Pss, LazyFree beside Locked, KSM beside
// KernelPageSize) add to nothing instead of to a counter that is not theirs.
inline int32_t *pick_counter(const char *line, size_t len, smaps_totals *t)
{
    switch (line[0]) {
    case 'A':
        if (line[4] == 'H')
            return has_key(line, len, "AnonHugePages:") ? &t->anon_huge_pages : nullptr;
        if (line[4] == 'y')
            return has_key(line, len, "Anonymous:") ? &t->anonymous : nullptr;
        return nullptr;
    case 'K':
        return has_key(line, len, "KernelPageSize:") ? &t->kernel_page_size : nullptr;
    case 'L':
        return has_key(line, len, "Locked:") ? &t->locked : nullptr;
    case 'M':
        return has_key(line, len, "MMUPageSize:") ? &t->mmu_page_size : nullptr;
    case 'P':
        if (line[1] == 'r' && line[8] == 'C')
            return has_key(line, len, "Private_Clean:") ? &t->private_clean : nullptr;
        if (line[1] == 'r' && line[8] == 'D')
            return has_key(line, len, "Private_Dirty:") ? &t->private_dirty : nullptr;
        if (line[1] == 's')
            return has_key(line, len, "Pss:") ? &t->pss : nullptr;
        // No key of the kernel's begins so: the row stays as wide as ever.
        if (line[1] == 'S')
            return &t->ps_lines;
        return nullptr;
    case 'R':
        if (line[1] == 'e')
            return has_key(line, len, "Referenced:") ? &t->referenced : nullptr;
        if (line[1] == 's')
            return has_key(line, len, "Rss:") ? &t->rss : nullptr;
        return nullptr;
    case 'S':
        if (line[1] == 'h' && line[7] == 'C')
            return has_key(line, len, "Shared_Clean:") ? &t->shared_clean : nullptr;
        if (line[1] == 'h' && line[7] == 'D')
            return has_key(line, len, "Shared_Dirty:") ? &t->shared_dirty : nullptr;
        return nullptr;
    default:
        return nullptr;
    }
}

} // namespace

namespace
{

// A line that holds no NUL.
inline void add_text_line(const char *line, size_t len, smaps_totals *totals)
{
    // Shorter lines cannot hold a key and a value; the length check also
    // keeps the position tests below inside the line.
    if (len < 9)
        return;
    int32_t *counter = pick_counter(line, len, totals);
    if (!counter)
        return;
    int32_t value;
    if (!read_value(line, line + len, &value))
        return;
    // Sums wrap like the kernel's unsigned counters instead of overflowing.
    *counter = static_cast<int32_t>(static_cast<uint32_t>(*counter) + static_cast<uint32_t>(value));
}

} // namespace

void proc_usage_smaps_add_line(const char *line, size_t len, smaps_totals *totals)
{
    // A line is text up to its first NUL, as a C string read from the file.
    add_text_line(line, strnlen(line, len), totals);
}

int proc_usage_smaps_sum(int fd, smaps_totals *totals, bool (*abandoned)())
{
    // Large reads, as a bare read of the file would do: the kernel's cost
    // per read() dominates with small ones. The block lives on the stack,
    // so nothing is allocated.
    char block[64 * 1024];
    size_t have = 0;
    bool end_of_file = false;
    while (!end_of_file) {
        // A report of many mappings is made as it is read, a block at a
        // time: a call that nobody waits for stops between two.
        if (abandoned && abandoned())
            return -ECANCELED;
        const ssize_t n = read(fd, block + have, sizeof(block) - have);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            end_of_file = true;
        else
            have += static_cast<size_t>(n);

        // The kernel never puts a NUL in its report; look for one once per
        // block instead of once per line.
        const bool has_nul = memchr(block, '\0', have) != nullptr;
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
            if (has_nul)
                proc_usage_smaps_add_line(start, len, totals);
            else
                add_text_line(start, len, totals);
            pos += len;
        }
        // A read error drops the unfinished line, as a failed line read would.
        if (end_of_file)
            break;
        memmove(block, block + pos, have - pos);
        have -= pos;
    }
    return 0;
}

namespace
{

// The reports in the order they are tried: the first that opens is read.
struct report {
    const char *format;
    const char *debug;
};
constexpr report reports[] = {
    {"/proc/%d/totmaps", "This device supports totmaps. Read it"},
    // Mainline kernels' pre-summed report: its Pss is the exact sum, where
    // the per-mapping lines of smaps are each rounded down to a kB.
    {"/proc/%d/smaps_rollup", "This device doesn't support totmaps. Read smaps_rollup"},
    {"/proc/%d/smaps", "This device doesn't support totmaps. Read smaps"},
};
static_assert(std::size(reports) == size_t(smaps_source::smaps) + 1);

} // namespace

int proc_usage_smaps_get_total(int32_t pid, smaps_totals *totals, smaps_memo *memo,
                               bool (*abandoned)())
{
    if (!totals || pid <= 0) {
        CALL_LOG(call_line::invalid_id, _E, "Invalid parameter");
        return -EINVAL;
    }

    // One buffer for every path: nothing is allocated.
    char buf[1024];
    if (memo && memo->known) {
        if (memo->ret < 0) {
            snprintf(buf, sizeof(buf), reports[size_t(smaps_source::smaps)].format, pid);
            CALL_LOG(call_line::report_failed, _E, "Failed to open %s : %s", buf,
                     errno_text(-memo->ret).c_str());
            return memo->ret;
        }
        CALL_LOG(call_line::report_read, _D, "%s", reports[size_t(memo->source)].debug);
        *totals = memo->totals;
        return 0;
    }

    base::unique_fd fd;
    size_t source = 0;
    int err = 0;
    for (; source < std::size(reports); source++) {
        snprintf(buf, sizeof(buf), reports[source].format, pid);
        fd.reset(open(buf, O_RDONLY | O_CLOEXEC));
        if (fd.get() >= 0)
            break;
        err = errno;
    }
    if (fd.get() < 0) {
        // buf and err are those of smaps, the last one tried.
        CALL_LOG(call_line::report_failed, _E, "Failed to open %s : %s", buf,
                 errno_text(err).c_str());
        if (memo)
            *memo = smaps_memo{true, smaps_source::smaps, -err, {}};
        return -err;
    }
    CALL_LOG(call_line::report_read, _D, "%s", reports[source].debug);

    *totals = smaps_totals{};
    if (proc_usage_smaps_sum(fd.get(), totals, abandoned) < 0)
        return -ECANCELED;
    if (memo)
        *memo = smaps_memo{true, smaps_source(source), 0, *totals};
    return 0;
}
