// What one call may write to the log about its ids. A caller chooses the
// ids, so without a bound one call of unknown ids writes tens of
// megabytes, and the journal's rate limit then drops the daemon's own
// errors. Per kind of line, the first few of a call keep their level, the
// next ones go out at debug level, the rest are only counted; the call ends
// with one line per kind that says how many there were.
#ifndef PROC_USAGE_CALL_LOG_H
#define PROC_USAGE_CALL_LOG_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <kovald-log.h>

enum class call_line : uint8_t {
    invalid_id,
    stat_failed,
    vsz_unknown,
    report_failed,
    usage_unknown,
    cpu_unknown,
    report_read,
};
constexpr std::size_t call_line_kinds = size_t(call_line::report_read) + 1;

// How a line is to be written.
enum class call_say : uint8_t { as_is, debug, no };

// Counts the lines of the call computed on this thread while it lives;
// its end writes the counts. Without one, every line is written as is.
class call_log
{
  public:
    // Lines of one kind a call writes at their own level, and then at
    // debug level.
    static constexpr uint32_t as_is_lines = 4;
    static constexpr uint32_t debug_lines = 16;

    call_log();
    ~call_log();
    call_log(const call_log &) = delete;
    call_log &operator=(const call_log &) = delete;

    static call_say next(call_line kind);

  private:
    std::array<uint32_t, call_line_kinds> counts_{};
    call_log *outer_;
};

// Writes one line of a kind through the limit of the current call: level
// is one of _E, _W, _I, _D; __func__ and __LINE__ stay the call site's.
#define CALL_LOG(kind, level, fmt, ...)                                                            \
    do {                                                                                           \
        switch (call_log::next(kind)) {                                                            \
        case call_say::as_is:                                                                      \
            level(fmt __VA_OPT__(, ) __VA_ARGS__);                                                 \
            break;                                                                                 \
        case call_say::debug:                                                                      \
            _D(fmt __VA_OPT__(, ) __VA_ARGS__);                                                    \
            break;                                                                                 \
        case call_say::no:                                                                         \
            break;                                                                                 \
        }                                                                                          \
    } while (0)

#endif
