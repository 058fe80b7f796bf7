// The service manager's watchdog: WATCHDOG=1 datagrams to NOTIFY_SOCKET
// (the sd_notify protocol), at half the interval WATCHDOG_USEC asks for.
// They come from a timer of the main loop, so a loop that stops turning
// stops them; and none is sent while a worker has been on one event for
// longer than any call may take, so that a worker that never comes back
// gets the daemon restarted as a hung loop does.
#include "internal.h"

#include <glib.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{

// Longer than any call may take (kovald-daemon(8) says so): a worker on
// one event this long is not computing, it is stuck.
constexpr int stuck_after_seconds = 30;
constexpr gint64 stuck_after_us = stuck_after_seconds * G_USEC_PER_SEC;

int notify_fd = -1;
sockaddr_un notify_addr;
socklen_t notify_len;
guint timer_id;
bool stuck_reported;
bool send_failed_reported;

// The socket NOTIFY_SOCKET names: a path, or an abstract name after '@'.
bool notify_address(const char *name)
{
    const size_t len = name ? strlen(name) : 0;
    if (len < 2 || (name[0] != '/' && name[0] != '@') || len >= sizeof(notify_addr.sun_path))
        return false;
    memset(&notify_addr, 0, sizeof(notify_addr));
    notify_addr.sun_family = AF_UNIX;
    memcpy(notify_addr.sun_path, name, len);
    if (name[0] == '@')
        notify_addr.sun_path[0] = '\0';
    notify_len =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len + (name[0] == '/' ? 1 : 0));
    return true;
}

// The interval asked for, when the watchdog is this process's.
guint64 watchdog_interval_us()
{
    const char *usec = getenv("WATCHDOG_USEC");
    if (!usec || !*usec)
        return 0;
    const char *pid = getenv("WATCHDOG_PID");
    if (pid && *pid && g_ascii_strtoll(pid, nullptr, 10) != getpid())
        return 0;
    char *end = nullptr;
    const guint64 value = g_ascii_strtoull(usec, &end, 10);
    return end && *end == '\0' ? value : 0;
}

void notify(const char *message)
{
    const ssize_t sent = sendto(notify_fd, message, strlen(message), MSG_NOSIGNAL | MSG_DONTWAIT,
                                reinterpret_cast<const sockaddr *>(&notify_addr), notify_len);
    if (sent >= 0) {
        send_failed_reported = false;
        return;
    }
    if (!send_failed_reported)
        _W("Could not notify the service manager: %s", strerror(errno));
    send_failed_reported = true;
}

gboolean watchdog_tick(gpointer)
{
    const gint64 since = kovald_common::event_queue_busy_since();
    const gint64 busy_us = since ? g_get_monotonic_time() - since : 0;
    if (busy_us > stuck_after_us) {
        if (!stuck_reported)
            _E("A worker has been on one event for %lld s (at most %d s): the watchdog is no "
               "longer notified",
               static_cast<long long>(busy_us / G_USEC_PER_SEC), stuck_after_seconds);
        stuck_reported = true;
        return G_SOURCE_CONTINUE;
    }
    if (stuck_reported)
        _I("The workers are back: the watchdog is notified again");
    stuck_reported = false;
    notify("WATCHDOG=1");
    return G_SOURCE_CONTINUE;
}

} // namespace

namespace kovald_common
{

void watchdog_start()
{
    if (timer_id)
        return;
    const guint64 interval_us = watchdog_interval_us();
    if (!interval_us)
        return;
    if (!notify_address(getenv("NOTIFY_SOCKET"))) {
        _W("WATCHDOG_USEC is set but NOTIFY_SOCKET names no socket: no watchdog");
        return;
    }
    notify_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (notify_fd < 0) {
        _W("Could not open a socket to the service manager: %s", strerror(errno));
        return;
    }
    stuck_reported = send_failed_reported = false;
    notify("WATCHDOG=1");
    // Above the bus's sources: a flood of calls does not hold the pings up.
    const guint64 period_ms = std::max<guint64>(interval_us / 2 / 1000, 1);
    timer_id = g_timeout_add_full(G_PRIORITY_HIGH, static_cast<guint>(period_ms), watchdog_tick,
                                  nullptr, nullptr);
    _I("Notifying the watchdog every %llu ms", static_cast<unsigned long long>(period_ms));
}

void watchdog_stop()
{
    if (timer_id)
        g_source_remove(timer_id);
    timer_id = 0;
    if (notify_fd >= 0)
        close(notify_fd);
    notify_fd = -1;
}

} // namespace kovald_common
