/*
 * Sensor recorder client interface.
 *
 * This device does not record sensors: every function returns
 * CTX_SENSOR_REC_ERROR_NOT_SUPPORTED, reads none of its arguments, writes
 * through no pointer, creates and destroys no handle and calls no callback.
 * Out-arguments keep whatever the caller put there.
 */
#ifndef MOTIONLOG_SENSOR_RECORDER_H
#define MOTIONLOG_SENSOR_RECORDER_H

#include <stdbool.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The platform's not-supported code, the only result of these functions. */
#define CTX_SENSOR_REC_ERROR_NOT_SUPPORTED ((int)0xC0000002u)

typedef struct ctx_sensor_rec_option_s *ctx_sensor_rec_option_h;
typedef struct ctx_sensor_rec_query_s *ctx_sensor_rec_query_h;
typedef struct ctx_sensor_rec_data_s *ctx_sensor_rec_data_h;

/*
 * Receives recorded data of a read: remains counts the records still to come;
 * returning false stops the delivery.
 */
typedef bool (*ctx_sensor_rec_data_cb)(const char *sensor_type, ctx_sensor_rec_data_h data,
                                       int remains, int error, void *user_data);

int ctx_sensor_rec_is_supported(const char *sensor_type, bool *supported);

int ctx_sensor_rec_start(const char *sensor_type, ctx_sensor_rec_option_h option);
int ctx_sensor_rec_stop(const char *sensor_type);

int ctx_sensor_rec_create_option(ctx_sensor_rec_option_h *option);
int ctx_sensor_rec_destroy_option(ctx_sensor_rec_option_h option);
int ctx_sensor_rec_option_set_int(ctx_sensor_rec_option_h option, const char *param, int value);

int ctx_sensor_rec_create_query(ctx_sensor_rec_query_h *query);
int ctx_sensor_rec_destroy_query(ctx_sensor_rec_query_h query);
int ctx_sensor_rec_query_set_int(ctx_sensor_rec_query_h query, const char *param, int value);
int ctx_sensor_rec_query_set_time(ctx_sensor_rec_query_h query, const char *param, time_t t);

int ctx_sensor_rec_read(const char *sensor_type, ctx_sensor_rec_query_h query,
                        ctx_sensor_rec_data_cb callback, void *user_data);
int ctx_sensor_rec_read_sync(const char *sensor_type, ctx_sensor_rec_query_h query,
                             ctx_sensor_rec_data_cb callback, void *user_data);

int ctx_sensor_rec_data_get_time(ctx_sensor_rec_data_h data, time_t *start_time, time_t *end_time);
int ctx_sensor_rec_data_get_int(ctx_sensor_rec_data_h data, const char *attr, int *value);
int ctx_sensor_rec_data_get_double(ctx_sensor_rec_data_h data, const char *attr, double *value);

#ifdef __cplusplus
}
#endif

#endif
