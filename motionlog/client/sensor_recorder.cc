// Built without any runtime library (no libc, no libstdc++, no sanitizer):
// the functions touch nothing, so they need nothing.
#include "motionlog/sensor_recorder.h"

// Keeps a function visible outside the library even when the build hides symbols by default.
#define MOTIONLOG_CLIENT_EXPORT __attribute__((visibility("default")))

namespace
{
// A compile-time constant, so it needs no initialisation code at load time.
constexpr int not_supported = CTX_SENSOR_REC_ERROR_NOT_SUPPORTED;
}

extern "C" {

// The flag is left as it was, not cleared, so a caller must go by the returned code. With C
// linkage, a parameter list that differs from the header's is a compile error, not a new overload.
MOTIONLOG_CLIENT_EXPORT int ctx_sensor_rec_is_supported(const char *, bool *)
{
    return not_supported;
}

MOTIONLOG_CLIENT_EXPORT int ctx_sensor_rec_start(const char *, ctx_sensor_rec_option_h)
{
    return not_supported;
}

MOTIONLOG_CLIENT_EXPORT int ctx_sensor_rec_stop(const char *)
{
    return not_supported;
}

// Writes no handle: what the caller's variable held before is what later calls receive.
MOTIONLOG_CLIENT_EXPORT int ctx_sensor_rec_create_option(ctx_sensor_rec_option_h *)
{
    return not_supported;
}

// Nothing was ever created, so there is nothing to free, and null or a stale handle gets the same
// answer.
MOTIONLOG_CLIENT_EXPORT int ctx_sensor_rec_destroy_option(ctx_sensor_rec_option_h)
{
    return not_supported;
}

MOTIONLOG_CLIENT_EXPORT int ctx_sensor_rec_option_set_int(ctx_sensor_rec_option_h, const char *,
                                                          int)
{
    return not_supported;
}

MOTIONLOG_CLIENT_EXPORT int ctx_sensor_rec_create_query(ctx_sensor_rec_query_h *)
{
    return not_supported;
}

MOTIONLOG_CLIENT_EXPORT int ctx_sensor_rec_destroy_query(ctx_sensor_rec_query_h)
{
    return not_supported;
}

MOTIONLOG_CLIENT_EXPORT int ctx_sensor_rec_query_set_int(ctx_sensor_rec_query_h, const char *, int)
{
    return not_supported;
}

MOTIONLOG_CLIENT_EXPORT int ctx_sensor_rec_query_set_time(ctx_sensor_rec_query_h, const char *,
                                                          time_t)
{
    return not_supported;
}

// The callback is not kept either, so no delivery follows later; the returned code is all a caller
// gets.
MOTIONLOG_CLIENT_EXPORT int ctx_sensor_rec_read(const char *, ctx_sensor_rec_query_h,
                                                ctx_sensor_rec_data_cb, void *)
{
    return not_supported;
}

MOTIONLOG_CLIENT_EXPORT int ctx_sensor_rec_read_sync(const char *, ctx_sensor_rec_query_h,
                                                     ctx_sensor_rec_data_cb, void *)
{
    return not_supported;
}

// Both times stay unset, so a caller that ignores the code reads its own old values.
MOTIONLOG_CLIENT_EXPORT int ctx_sensor_rec_data_get_time(ctx_sensor_rec_data_h, time_t *, time_t *)
{
    return not_supported;
}

MOTIONLOG_CLIENT_EXPORT int ctx_sensor_rec_data_get_int(ctx_sensor_rec_data_h, const char *, int *)
{
    return not_supported;
}

MOTIONLOG_CLIENT_EXPORT int ctx_sensor_rec_data_get_double(ctx_sensor_rec_data_h, const char *,
                                                           double *)
{
    return not_supported;
}
}
