// The argument of ProcMemoryUsage and ProcCpuUsage, "(ai)", for the tests
// that call them.
#ifndef PROC_USAGE_TEST_ID_REQUEST_H
#define PROC_USAGE_TEST_ID_REQUEST_H

#include <cstdint>
#include <glib.h>
#include <vector>

inline GVariant *ids(const std::vector<int32_t> &list)
{
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("ai"));
    for (int32_t id : list)
        g_variant_builder_add(&b, "i", id);
    return g_variant_new("(ai)", &b);
}

#endif
