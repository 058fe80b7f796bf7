/* The keyboard path on the board's virtio keyboard, a real kernel evdev
 * device: the compositor (already running, its pid given) to keygrab-probe
 * (started here, its lines read on a pipe), against a bare reader of the
 * same node, a plain read() loop in a thread of this program. Both get the
 * same events from the kernel with the same timestamps; the host types them
 * through the emulator (QMP) when asked by a "board-typekeys:" line.
 * - Latency: from the kernel's timestamp of an event (CLOCK_REALTIME, the
 *   evdev default, which the compositor's backend keeps) to its arrival,
 *   read on the same clock: when read() returns for the bare reader, when
 *   keygrab-probe's line for it reaches this program for the compositor.
 *   TAPS presses and releases, an event every GAP_US (default 10 ms: an
 *   emulated guest on a busy host is late by tens of ms at times, and a
 *   backlog would be measured instead of the path).
 * - A burst, the events typed as fast as the emulator takes them: every one
 *   delivered in order to both, and the compositor's CPU time per 1,000
 *   events (all its threads) against the bare reader's thread's.
 * Prints figures and ratios; a run the host's load slows says so in its
 * figures, so nothing here is a check but the order and count.
 *
 * usage: key-path NODE COMPOSITOR_PID TAPS GAP_US PROBE [ARGS...]
 * KEY_PATH_TRACE=1 prints the latencies of the first events and of every
 * 50th after them on standard error.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

/* Keys nobody grabs, so keygrab-probe sees them through wl_keyboard; their
 * names in the emulator and evdev codes. */
static const char *const key_names = "a s d f g h j k l";
static const uint16_t key_codes[] = {KEY_A, KEY_S, KEY_D, KEY_F, KEY_G, KEY_H, KEY_J, KEY_K, KEY_L};
#define KEY_COUNT (sizeof key_codes / sizeof key_codes[0])
#define IDLE_LIMIT_MS 20000

struct record {
    uint16_t code;
    int32_t value;
    int64_t stamp_ns;   /* the kernel's */
    int64_t receipt_ns; /* when read() returned it */
};

static struct record *bare;
static size_t bare_size, bare_count;
static pthread_mutex_t bare_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t bare_more = PTHREAD_COND_INITIALIZER;
static int bare_fd = -1;
static size_t bare_repeats, bare_drops;

static int64_t realtime_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

static int64_t clock_ns(clockid_t clock)
{
    struct timespec ts;
    if (clock_gettime(clock, &ts) != 0)
        return -1;
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

static void die(const char *what)
{
    fprintf(stderr, "key-path: %s\n", what);
    exit(1);
}

/* The bare reader: reads what the kernel has, up to its client buffer's
 * worth, and keeps the presses and releases (no repeats, no reports). */
static void *bare_reader(void *unused)
{
    (void)unused;
    struct input_event ev[64];
    for (;;) {
        ssize_t r = read(bare_fd, ev, sizeof ev);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        const int64_t at = realtime_ns();
        pthread_mutex_lock(&bare_lock);
        for (size_t i = 0; i < (size_t)r / sizeof ev[0]; i++) {
            if (ev[i].type == EV_KEY && ev[i].value == 2)
                bare_repeats++;
            if (ev[i].type == EV_SYN && ev[i].code == SYN_DROPPED)
                bare_drops++;
            if (ev[i].type != EV_KEY || ev[i].value == 2 || bare_count == bare_size)
                continue;
            struct record *rec = &bare[bare_count++];
            rec->code = ev[i].code;
            rec->value = ev[i].value;
            rec->stamp_ns = (int64_t)ev[i].input_event_sec * 1000000000 +
                            (int64_t)ev[i].input_event_usec * 1000;
            rec->receipt_ns = at;
        }
        pthread_cond_broadcast(&bare_more);
        pthread_mutex_unlock(&bare_lock);
    }
    return NULL;
}

/* keygrab-probe's output, in lines, read as the pipe brings them. */
static int probe_fd = -1;
static pid_t probe_pid = -1;
static char probe_buf[8192];
static size_t probe_have;

static int probe_line(char *line, size_t size)
{
    for (;;) {
        char *end = memchr(probe_buf, '\n', probe_have);
        if (end) {
            size_t n = (size_t)(end - probe_buf);
            size_t keep = n < size - 1 ? n : size - 1;
            memcpy(line, probe_buf, keep);
            line[keep] = '\0';
            probe_have -= n + 1;
            memmove(probe_buf, end + 1, probe_have);
            return 1;
        }
        if (probe_have == sizeof probe_buf)
            probe_have = 0; /* a line longer than any the probe prints */
        struct pollfd p = {probe_fd, POLLIN, 0};
        if (poll(&p, 1, IDLE_LIMIT_MS) <= 0)
            return 0;
        ssize_t r = read(probe_fd, probe_buf + probe_have, sizeof probe_buf - probe_have);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return 0;
        probe_have += (size_t)r;
    }
}

/* The next key line's code, state and time (the kernel's timestamp in ms,
 * cut to 32 bits as wl_keyboard carries it; printed signed). */
static int probe_key(uint16_t *code, int32_t *value, uint32_t *time_ms, int64_t *at)
{
    char line[512];
    while (probe_line(line, sizeof line)) {
        const char *k = strstr(line, "keyboard_key] keycode : ");
        unsigned c;
        int v;
        long long t;
        if (k && sscanf(k, "keyboard_key] keycode : %u, state : %d, timestamp : %lld", &c, &v,
                        &t) == 3) {
            *at = realtime_ns();
            *code = (uint16_t)c;
            *value = v;
            *time_ms = (uint32_t)t;
            return 1;
        }
    }
    return 0;
}

static uint32_t stamp_ms(const struct record *rec)
{
    return (uint32_t)(rec->stamp_ns / 1000000);
}

/* The first bare record from on that is this key event, waiting a little
 * for the bare reader, which is one step ahead of keygrab-probe;
 * (size_t)-1 when there is none. */
static size_t find_record(size_t from, uint16_t code, int32_t value, uint32_t time_ms)
{
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += 2;
    size_t i = from, found = (size_t)-1;
    pthread_mutex_lock(&bare_lock);
    for (;;) {
        for (; i < bare_count && found == (size_t)-1; i++)
            if (bare[i].code == code && bare[i].value == value && stamp_ms(&bare[i]) == time_ms)
                found = i;
        if (found != (size_t)-1 ||
            pthread_cond_timedwait(&bare_more, &bare_lock, &until) == ETIMEDOUT)
            break;
    }
    pthread_mutex_unlock(&bare_lock);
    return found;
}

static void start_probe(char **argv)
{
    int fds[2];
    if (pipe(fds) != 0)
        die("a pipe");
    probe_pid = fork();
    if (probe_pid < 0)
        die("fork");
    if (probe_pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        execvp(argv[0], argv);
        _exit(127);
    }
    close(fds[1]);
    probe_fd = fds[0];
    char line[512];
    while (probe_line(line, sizeof line))
        if (strstr(line, "grab_keys] ...done"))
            return;
    die("keygrab-probe did not get its grabs");
}

static int saved_rep[2];

static void restore_repeat(void)
{
    ioctl(bare_fd, EVIOCSREP, saved_rep);
}

static int compare(const void *a, const void *b)
{
    const double x = *(const double *)a, y = *(const double *)b;
    return (x > y) - (x < y);
}

static double percentile(double *v, size_t n, double p)
{
    qsort(v, n, sizeof *v, compare);
    return v[(size_t)(p * (double)(n - 1) + 0.5)];
}

static uint16_t nth_code(size_t i)
{
    return key_codes[(i / 2) % KEY_COUNT];
}
static int32_t nth_value(size_t i)
{
    return i % 2 == 0 ? 1 : 0;
}

/* One run: the host asked for taps, the events of both readers taken from
 * the bare reader's record from on. The kernel's events are what the
 * compositor is held to: keygrab-probe must see each of them, in order,
 * and nothing else. That the kernel got every event typed is the
 * emulator's affair (a guest late to take its keyboard's events loses
 * them there), shown but not held against the compositor. */
struct phase {
    size_t typed;               /* events asked for */
    size_t delivered;           /* by the kernel, to the bare reader */
    size_t typed_in_order;      /* of those, the typed sequence's start */
    size_t matched;             /* seen by keygrab-probe as the kernel gave them */
    size_t missed;              /* kernel events keygrab-probe never saw */
    size_t extra;               /* keygrab-probe events the kernel never gave */
    double *bare_us, *probe_us; /* per matched event, or NULL */
};

static void run_phase(size_t from, size_t taps, int gap_us, struct phase *ph)
{
    printf("board-typekeys: %d %zu %s\n", gap_us, taps, key_names);
    fflush(stdout);
    ph->typed = 2 * taps;
    ph->matched = ph->missed = ph->extra = 0;
    size_t next = from; /* the bare record keygrab-probe should see next */
    while (ph->matched + ph->extra < ph->typed) {
        uint16_t code;
        int32_t value;
        uint32_t time_ms;
        int64_t at;
        if (!probe_key(&code, &value, &time_ms, &at))
            break;
        const size_t found = find_record(next, code, value, time_ms);
        if (found == (size_t)-1) {
            if (ph->extra++ == 0)
                fprintf(stderr,
                        "key-path: keygrab-probe saw key %u state %d at %u ms, which "
                        "the bare reader did not get after the last it matched\n",
                        code, value, time_ms);
            continue;
        }
        ph->missed += found - next;
        const struct record *rec = &bare[found];
        if (ph->probe_us) {
            ph->probe_us[ph->matched] = (double)(at - rec->stamp_ns) / 1000.0;
            ph->bare_us[ph->matched] = (double)(rec->receipt_ns - rec->stamp_ns) / 1000.0;
        }
        ph->matched++;
        next = found + 1;
    }
    /* The kernel's events keygrab-probe had not shown when it went quiet. */
    pthread_mutex_lock(&bare_lock);
    const size_t end = bare_count;
    pthread_mutex_unlock(&bare_lock);
    ph->delivered = end - from;
    if (ph->delivered > ph->typed)
        ph->delivered = ph->typed;
    ph->missed += from + ph->delivered > next ? from + ph->delivered - next : 0;
    ph->typed_in_order = 0;
    while (ph->typed_in_order < ph->delivered &&
           bare[from + ph->typed_in_order].code == nth_code(ph->typed_in_order) &&
           bare[from + ph->typed_in_order].value == nth_value(ph->typed_in_order))
        ph->typed_in_order++;
    if (ph->typed_in_order < ph->delivered || ph->delivered < ph->typed) {
        const size_t i = ph->typed_in_order;
        fprintf(stderr, "key-path: the kernel gave %zu of %zu typed events, the first %zu in order",
                ph->delivered, ph->typed, i);
        if (i > 0 && i < ph->delivered)
            fprintf(stderr, "; then key %u state %d, %.1f ms after the last in order",
                    bare[from + i].code, bare[from + i].value,
                    (double)(bare[from + i].stamp_ns - bare[from + i - 1].stamp_ns) / 1e6);
        fprintf(stderr, "; %zu records in all\n", end - from);
        for (size_t k = i > 3 ? i - 3 : 0; k < i + 12 && k < end - from; k++)
            fprintf(stderr, "key-path:   record %zu: key %u state %d at +%.1f ms (typed %u %d)\n",
                    k, bare[from + k].code, bare[from + k].value,
                    (double)(bare[from + k].stamp_ns - bare[from].stamp_ns) / 1e6, nth_code(k),
                    nth_value(k));
    }
}

static void report_phase(const struct phase *ph)
{
    printf("%zu events typed, the kernel gave %zu (%zu as typed, in order); keygrab-probe "
           "saw %zu of them in order, missed %zu, saw %zu it was not given\n",
           ph->typed, ph->delivered, ph->typed_in_order, ph->matched, ph->missed, ph->extra);
}

int main(int argc, char **argv)
{
    if (argc < 6)
        die("usage: key-path NODE COMPOSITOR_PID TAPS GAP_US PROBE [ARGS...]");
    const pid_t compositor = (pid_t)atoi(argv[2]);
    const size_t taps = (size_t)strtoul(argv[3], NULL, 10);
    const int gap_us = atoi(argv[4]);
    if (compositor <= 0 || taps == 0 || gap_us <= 0)
        die("a compositor pid, a number of taps and a gap, please");
    clockid_t compositor_clock;
    if (clock_getcpuclockid(compositor, &compositor_clock) != 0)
        die("no CPU clock for the compositor");

    start_probe(argv + 5);
    bare_size = 4 * taps;
    bare = calloc(bare_size, sizeof *bare);
    bare_fd = open(argv[1], O_RDONLY | O_CLOEXEC);
    if (!bare || bare_fd < 0)
        die("opening the keyboard for the bare reader");
    /* The kernel repeats a key held longer than its delay, and a guest late
     * to take a release from the emulator holds it that long: the compositor
     * would pass the repeat on as a press the taps never made. */
    if (ioctl(bare_fd, EVIOCGREP, saved_rep) == 0) {
        const int no_repeat[2] = {3600000, saved_rep[1]};
        if (ioctl(bare_fd, EVIOCSREP, no_repeat) != 0)
            die("cannot put the kernel's key repeat off");
        atexit(restore_repeat);
    }
    pthread_t reader;
    if (pthread_create(&reader, NULL, bare_reader, NULL) != 0)
        die("the bare reader's thread");
    clockid_t reader_clock;
    if (pthread_getcpuclockid(reader, &reader_clock) != 0)
        die("no CPU clock for the bare reader");

    const size_t events = 2 * taps;
    struct phase lat = {0};
    lat.bare_us = calloc(events, sizeof(double));
    lat.probe_us = calloc(events, sizeof(double));
    if (!lat.bare_us || !lat.probe_us)
        die("memory");
    run_phase(0, taps, gap_us, &lat);
    if (lat.matched == 0)
        die("keygrab-probe saw none of the keys");
    if (getenv("KEY_PATH_TRACE"))
        for (size_t i = 0; i < lat.matched; i += i < 20 ? 1 : 50)
            fprintf(stderr, "key-path: event %zu: bare %.0f us, keygrab-probe %.0f us\n", i,
                    lat.bare_us[i], lat.probe_us[i]);
    const double bare50 = percentile(lat.bare_us, lat.matched, 0.50);
    const double bare99 = percentile(lat.bare_us, lat.matched, 0.99);
    const double comp50 = percentile(lat.probe_us, lat.matched, 0.50);
    const double comp99 = percentile(lat.probe_us, lat.matched, 0.99);

    /* The burst starts from where the kernel's records of the first run end. */
    pthread_mutex_lock(&bare_lock);
    const size_t burst_from = bare_count;
    pthread_mutex_unlock(&bare_lock);
    struct phase burst = {0};
    const int64_t comp_before = clock_ns(compositor_clock);
    const int64_t bare_before = clock_ns(reader_clock);
    run_phase(burst_from, taps, 0, &burst);
    const int64_t comp_cpu = clock_ns(compositor_clock) - comp_before;
    const int64_t bare_cpu = clock_ns(reader_clock) - bare_before;
    const double per_k = 1000.0 / (double)burst.delivered / 1000.0; /* ns -> us per 1,000 */
    const double bare_k = (double)bare_cpu * per_k, comp_k = (double)comp_cpu * per_k;

    printf("keyboard path on the board's virtio keyboard, %zu presses and releases each run\n",
           events);
    printf("latency run, an event every %d us: ", gap_us);
    report_phase(&lat);
    printf("burst, as fast as the emulator takes them: ");
    report_phase(&burst);
    if (burst.delivered > 1) {
        const double span_s =
            (double)(bare[burst_from + burst.delivered - 1].stamp_ns - bare[burst_from].stamp_ns) /
            1e9;
        printf("burst: %.0f events/s from the kernel\n", (double)(burst.delivered - 1) / span_s);
    }
    printf("%-28s %12s %12s\n", "latency (us)", "p50", "p99");
    printf("%-28s %12.1f %12.1f\n", "bare read() of the node", bare50, bare99);
    printf("%-28s %12.1f %12.1f\n", "compositor to keygrab-probe", comp50, comp99);
    printf("%-28s %12.1f %12.1f\n", "added by the compositor", comp50 - bare50, comp99 - bare99);
    printf("%-28s %12.2f %12.2f\n", "ratio, compositor / bare", comp50 / bare50, comp99 / bare99);
    printf("%-28s %12.2f %12.2f\n", "ratio, added / bare", (comp50 - bare50) / bare50,
           (comp99 - bare99) / bare99);
    printf("CPU per 1,000 events (us): bare reader %.1f, compositor %.1f, ratio %.2f\n", bare_k,
           comp_k, comp_k / bare_k);
    printf("goal: added p99 latency <= 2x the bare reader's p99: %s\n",
           comp99 - bare99 <= 2.0 * bare99 ? "met" : "missed");
    printf("goal: CPU per event <= 3x the bare reader's: %s\n",
           comp_k <= 3.0 * bare_k ? "met" : "missed");
    fflush(stdout);

    if (bare_repeats)
        printf("the kernel repeated keys %zu times\n", bare_repeats);
    if (bare_drops)
        printf("the bare reader's kernel buffer overflowed %zu times: keygrab-probe's events "
               "it lacks count as not given\n",
               bare_drops);
    if (probe_pid > 0) {
        kill(probe_pid, SIGTERM);
        waitpid(probe_pid, NULL, 0);
    }
    const int lossless = lat.missed == 0 && lat.extra == 0 && burst.missed == 0 && burst.extra == 0;
    printf("both runs: keygrab-probe saw every event the kernel gave, in order, and no other: %s\n",
           lossless ? "yes" : "NO");
    return lossless ? 0 : 1;
}
