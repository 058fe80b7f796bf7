// Every client function, called the way an application would with null,
// garbage and valid-looking arguments: each answers the not-supported code and
// leaves everything the caller owns as it was.
#include <motionlog/sensor_recorder.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace
{

// Written out here instead of taken from the header's macro, so that a changed macro fails the
// first test.
const int not_supported = static_cast<int>(0xC0000002u);

// Counts across calls; the test sets it back to zero before each one so that a count belongs to a
// single set of arguments.
int callback_calls = 0;

bool count_callback(const char *, ctx_sensor_rec_data_h, int, int, void *)
{
    // Returning true asks for further records, so a stub that did deliver would not be stopped
    // after the first.
    ++callback_calls;
    return true;
}

// What the caller owns; every field starts as a recognisable sentinel.
struct Outs {
    bool supported;
    // Serves twice in the valid-looking arguments: its value is the handle passed in, and its
    // address is where a create call would write.
    ctx_sensor_rec_option_h option;
    ctx_sensor_rec_query_h query;
    time_t start_time;
    time_t end_time;
    int int_value;
    double double_value;
    // Its address is passed as the callback's user_data, so a write through that pointer shows up
    // in the comparison too.
    int user_data;
};

// Two fillings, so that a stub writing either value of a flag, or a null or
// a new handle, is caught: a pattern with the flag set, and what an
// application holds before its first create (a cleared flag, a null option,
// a query handle it keeps).
struct Sentinels {
    const char *name;
    // Byte put into the whole record before the fields, and so what the padding between them
    // holds.
    unsigned char fill;
    Outs fields;
};

// Each set catches what the other cannot: a stub that clears the flag goes unseen in "cleared",
// where it is false already, but changes the true of "pattern". The handles are made-up addresses
// and must not be dereferenced.
const Sentinels sentinel_sets[] = {
    {"pattern",
     0x5a,
     {true, reinterpret_cast<ctx_sensor_rec_option_h>(std::uintptr_t{0x5a5a5a50}),
      reinterpret_cast<ctx_sensor_rec_query_h>(std::uintptr_t{0x5a5a5a60}), 1234, 5678, -77, 2.5,
      99}},
    {"cleared",
     0x00,
     {false, nullptr, reinterpret_cast<ctx_sensor_rec_query_h>(std::uintptr_t{0x7777}), 0, 0, 0,
      0.0, 0}},
};

// The whole record, padding included, so memcmp sees every byte.
Outs filled(const Sentinels &s)
{
    Outs o;
    // Must come before the fields, which it would otherwise overwrite. They are then assigned one
    // by one because copying s.fields as a whole could bring its padding along. On a 64-bit
    // target, supported takes byte 0, and bytes 1 to 7 before option keep the fill.
    std::memset(&o, s.fill, sizeof o);
    o.supported = s.fields.supported;
    o.option = s.fields.option;
    o.query = s.fields.query;
    o.start_time = s.fields.start_time;
    o.end_time = s.fields.end_time;
    o.int_value = s.fields.int_value;
    o.double_value = s.fields.double_value;
    o.user_data = s.fields.user_data;
    return o;
}

// Makes a pointer of any type from a number. The result is only for passing on; reading or writing
// through it is undefined.
template <typename T> T *garbage(std::uintptr_t v)
{
    return reinterpret_cast<T *>(v);
}

// The union of the parameters of all client functions: one set can feed any of them, and each
// entry of calls() picks the fields it needs.
struct Args {
    const char *name;
    const char *sensor;
    const char *param;
    ctx_sensor_rec_option_h option;
    ctx_sensor_rec_query_h query;
    ctx_sensor_rec_data_h data;
    ctx_sensor_rec_data_cb callback;
    void *user_data;
    int value;
    time_t time;
    bool *supported_out;
    ctx_sensor_rec_option_h *option_out;
    ctx_sensor_rec_query_h *query_out;
    time_t *start_out;
    time_t *end_out;
    int *int_out;
    double *double_out;
};

// The last set points into outs, so outs must outlive the result and be the record compared
// afterwards. The null and garbage sets name no usable memory: a stub that followed one of their
// pointers would most likely crash the test instead of passing it.
std::vector<Args> argument_sets(Outs &outs)
{
    return {
        {"null", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr,
         nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
        {"garbage", garbage<const char>(0xdeadbeef), garbage<const char>(0x1),
         garbage<ctx_sensor_rec_option_s>(0xfffffff0), garbage<ctx_sensor_rec_query_s>(0x3),
         garbage<ctx_sensor_rec_data_s>(0xbad0bad0),
         reinterpret_cast<ctx_sensor_rec_data_cb>(std::uintptr_t{0x4}), garbage<void>(0x5), INT_MIN,
         static_cast<time_t>(-1), garbage<bool>(0x6), garbage<ctx_sensor_rec_option_h>(0x7),
         garbage<ctx_sensor_rec_query_h>(0x8), garbage<time_t>(0x9), garbage<time_t>(0xa),
         garbage<int>(0xb), garbage<double>(0xc)},
        {"valid-looking", "pedometer", "interval", outs.option, outs.query,
         garbage<ctx_sensor_rec_data_s>(0x1000), count_callback, &outs.user_data, 3600,
         std::time(nullptr), &outs.supported, &outs.option, &outs.query, &outs.start_time,
         &outs.end_time, &outs.int_value, &outs.double_value},
    };
}

struct Call {
    const char *function;
    std::function<int(const Args &)> call;
};

// Gives the functions one common signature, so that a single loop can run them all. The table is
// built on the first use and lives until the process ends. A function added to the header needs an
// entry here and a new count in the test below.
const std::vector<Call> &calls()
{
    static const std::vector<Call> table = {
        {"ctx_sensor_rec_is_supported",
         [](const Args &a) { return ctx_sensor_rec_is_supported(a.sensor, a.supported_out); }},
        {"ctx_sensor_rec_start",
         [](const Args &a) { return ctx_sensor_rec_start(a.sensor, a.option); }},
        {"ctx_sensor_rec_stop", [](const Args &a) { return ctx_sensor_rec_stop(a.sensor); }},
        {"ctx_sensor_rec_create_option",
         [](const Args &a) { return ctx_sensor_rec_create_option(a.option_out); }},
        {"ctx_sensor_rec_destroy_option",
         [](const Args &a) { return ctx_sensor_rec_destroy_option(a.option); }},
        {"ctx_sensor_rec_option_set_int",
         [](const Args &a) { return ctx_sensor_rec_option_set_int(a.option, a.param, a.value); }},
        {"ctx_sensor_rec_create_query",
         [](const Args &a) { return ctx_sensor_rec_create_query(a.query_out); }},
        {"ctx_sensor_rec_destroy_query",
         [](const Args &a) { return ctx_sensor_rec_destroy_query(a.query); }},
        {"ctx_sensor_rec_query_set_int",
         [](const Args &a) { return ctx_sensor_rec_query_set_int(a.query, a.param, a.value); }},
        {"ctx_sensor_rec_query_set_time",
         [](const Args &a) { return ctx_sensor_rec_query_set_time(a.query, a.param, a.time); }},
        {"ctx_sensor_rec_read",
         [](const Args &a) {
             // Only the valid-looking callback can be counted; the null and garbage ones would
             // crash if called.
             return ctx_sensor_rec_read(a.sensor, a.query, a.callback, a.user_data);
         }},
        {"ctx_sensor_rec_read_sync",
         [](const Args &a) {
             return ctx_sensor_rec_read_sync(a.sensor, a.query, a.callback, a.user_data);
         }},
        {"ctx_sensor_rec_data_get_time",
         [](const Args &a) {
             return ctx_sensor_rec_data_get_time(a.data, a.start_out, a.end_out);
         }},
        {"ctx_sensor_rec_data_get_int",
         [](const Args &a) { return ctx_sensor_rec_data_get_int(a.data, a.param, a.int_out); }},
        {"ctx_sensor_rec_data_get_double",
         [](const Args &a) {
             return ctx_sensor_rec_data_get_double(a.data, a.param, a.double_out);
         }},
    };
    return table;
}

TEST(SensorRecorderClient, TheCodeIsTheSigned32BitNotSupportedValue)
{
    EXPECT_EQ(CTX_SENSOR_REC_ERROR_NOT_SUPPORTED, not_supported);
    // 0xC0000002 is 3221225474 unsigned; less 2^32 (4294967296) that is -1073741822, the value an
    // int holds.
    EXPECT_EQ(not_supported, -1073741822);
}

TEST(SensorRecorderClient, EveryFunctionAnswersNotSupportedAndTouchesNothing)
{
    // One entry per function declared in the header, so a dropped entry cannot go unnoticed. With
    // 2 fillings and 3 argument sets this makes 15 * 2 * 3 = 90 calls.
    ASSERT_EQ(calls().size(), 15u);
    for (const Call &c : calls()) {
        for (const Sentinels &sentinels : sentinel_sets) {
            // Fresh for each function and filling, but shared by the three argument sets: a byte
            // changed under one set also fails the sets after it.
            Outs outs = filled(sentinels);
            const Outs before = outs;
            for (const Args &args : argument_sets(outs)) {
                SCOPED_TRACE(std::string(c.function) + " with " + args.name + " arguments, " +
                             sentinels.name + " out-arguments");
                callback_calls = 0;
                EXPECT_EQ(c.call(args), not_supported);
                // Compares raw bytes, not fields, so a write that strays into the padding is
                // caught as well.
                EXPECT_EQ(std::memcmp(&outs, &before, sizeof outs), 0) << "an out-argument changed";
                EXPECT_EQ(callback_calls, 0) << "the callback was called";
            }
        }
    }
}

// The life cycle an application writes: create, use, destroy. The handle
// stays what the caller put there and each step answers not-supported again.
TEST(SensorRecorderClient, HandleLifeCycleKeepsTheCallersValue)
{
    // Starts from null, so a create that made up a handle would show; the query below starts from
    // a non-null value, so one that wrote null would show.
    ctx_sensor_rec_option_h option = nullptr;
    EXPECT_EQ(ctx_sensor_rec_create_option(&option), not_supported);
    EXPECT_EQ(option, nullptr);
    EXPECT_EQ(ctx_sensor_rec_option_set_int(option, "retention", 24), not_supported);
    EXPECT_EQ(ctx_sensor_rec_start("pedometer", option), not_supported);
    // Takes the handle by value and so cannot reset the caller's variable; only the create call
    // was given its address.
    EXPECT_EQ(ctx_sensor_rec_destroy_option(option), not_supported);
    EXPECT_EQ(option, nullptr);

    ctx_sensor_rec_query_h query = garbage<ctx_sensor_rec_query_s>(0x7777);
    EXPECT_EQ(ctx_sensor_rec_create_query(&query), not_supported);
    EXPECT_EQ(query, garbage<ctx_sensor_rec_query_s>(0x7777));
    EXPECT_EQ(ctx_sensor_rec_query_set_time(query, "start_time", 0), not_supported);
    EXPECT_EQ(ctx_sensor_rec_read_sync("pedometer", query, count_callback, nullptr), not_supported);
    EXPECT_EQ(ctx_sensor_rec_destroy_query(query), not_supported);
    EXPECT_EQ(query, garbage<ctx_sensor_rec_query_s>(0x7777));
    EXPECT_EQ(ctx_sensor_rec_stop("pedometer"), not_supported);
}

} // namespace
