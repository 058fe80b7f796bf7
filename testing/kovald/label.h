// Application labels as the daemon's label reader sees them, on a kernel
// without SMACK.
#ifndef KOVALD_TEST_LABEL_H
#define KOVALD_TEST_LABEL_H

#include "daemon.h"

#include <support/temp-dir.h>

#include <string>
#include <sys/types.h>

namespace kovald_test
{

// Gives a process a label: a file below dir, bound over
// /proc/PID/attr/current inside the daemon's mount namespace only. False
// when the bind failed.
bool bind_label(const Daemon &daemon, pid_t pid, const std::string &label,
                const test_support::TempDir &dir);

} // namespace kovald_test

#endif
