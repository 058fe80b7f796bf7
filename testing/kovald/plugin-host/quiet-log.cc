// libvesk's print function for fuzz targets: every message is formatted,
// so a format that does not match its arguments is caught, and then
// dropped, since a target runs millions of inputs.
#include <cstdarg>
#include <cstdio>

extern "C" int __vesk_print(int, int, const char *, const char *fmt, ...)
{
    char line[4096];
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(line, sizeof(line), fmt, ap);
    va_end(ap);
    return n;
}
