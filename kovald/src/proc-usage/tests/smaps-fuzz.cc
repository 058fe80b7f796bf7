// libFuzzer target: any report text, read through the same fixed buffer
// and line summing as a real /proc file.
#include "proc-usage-smaps.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // fmemopen wants a buffer of its own; a zero-length one is not allowed.
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    FILE *fp = fmemopen(text.data(), size ? size : 1, "r");
    if (!fp)
        return 0;
    // Exactly the buffer's size on the heap, so a read past it is caught.
    std::unique_ptr<char[]> buf(new char[1024]);
    smaps_totals totals = {};
    proc_usage_smaps_sum(fp, buf.get(), 1024, &totals);
    fclose(fp);
    return 0;
}
