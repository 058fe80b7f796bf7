/* libvesk: the platform log. */
#ifndef VESK_H
#define VESK_H

#ifdef __cplusplus
extern "C" {
#endif

/* Log buffer ids. */
enum vesk_log_id {
    VESK_LOG_ID_MAIN = 0,
    VESK_LOG_ID_RADIO = 1,
    VESK_LOG_ID_SYSTEM = 2,
    VESK_LOG_ID_APPS = 3,
};

/* Priorities, least to most severe. */
enum vesk_priority {
    VESK_PRIO_UNKNOWN = 0,
    VESK_PRIO_DEFAULT = 1,
    VESK_PRIO_VERBOSE = 2,
    VESK_PRIO_DEBUG = 3,
    VESK_PRIO_INFO = 4,
    VESK_PRIO_WARN = 5,
    VESK_PRIO_ERROR = 6,
    VESK_PRIO_FATAL = 7,
};

/* Writes one message line to standard error, prefixed with the syslog
 * priority marker journald understands and the tag. Keeps errno, so "%m"
 * in the format shows the caller's error (pedantic builds reject a literal
 * %m against the format check: pass strerror(errno) with %s there). Returns the number of bytes
 * written, or a negative errno value. */
int __vesk_print(int log_id, int prio, const char *tag, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

#ifdef __cplusplus
}
#endif

#endif
