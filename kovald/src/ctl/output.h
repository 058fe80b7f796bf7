// Standard output as coreutils' close_stdout treats it: figures that could
// not be written are a failure, even when all else worked.
#ifndef KOVALDCTL_OUTPUT_H
#define KOVALDCTL_OUTPUT_H

namespace kovaldctl
{

// Flushes standard output; false when it could not be written, the reason
// kept for finish_output.
bool flush_output();

// Closes standard output and returns status, or 1 with "kovaldctl: write
// error" on standard error when anything written to it was lost.
int finish_output(int status);

} // namespace kovaldctl

#endif
