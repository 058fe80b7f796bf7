#include "output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kovaldctl
{

namespace
{

// The first failure's errno: stdio keeps only a flag, and a later close
// of an emptied buffer succeeds.
int first_error = 0;

} // namespace

bool flush_output()
{
    errno = 0;
    if (fflush(stdout) == 0 && !ferror(stdout))
        return true;
    if (!first_error)
        first_error = errno;
    return false;
}

int finish_output(int status)
{
    const bool lost = !flush_output();
    errno = 0;
    // Closing catches what a flush cannot: a file system that reports the
    // failure only then.
    if (fclose(stdout) != 0 && !first_error)
        first_error = errno ? errno : EIO;
    if (!lost && !first_error)
        return status;
    if (first_error)
        fprintf(stderr, "kovaldctl: write error: %s\n", strerror(first_error));
    else
        fputs("kovaldctl: write error\n", stderr);
    return status ? status : 1;
}

} // namespace kovaldctl
