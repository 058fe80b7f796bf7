// What a kovald test learns from where it runs: whether it may make mount
// namespaces, how slow the build is, and the build products meson names.
#ifndef KOVALD_TEST_ENV_H
#define KOVALD_TEST_ENV_H

#include <string>

namespace kovald_test
{

// True when this process may make mount namespaces (root). Tests that need
// the namespace skip otherwise.
bool can_use_namespaces();

// How many times slower than on an eight-core machine tests run here:
// KOVALD_MACHINE_SCALE where the test driver sets it, else from the cores
// this process may use.
int machine_scale();

// How many times slower than a native build the daemon runs here
// (KOVALD_TIME_SCALE for sanitizer and emulated builds, thirty times more
// under valgrind, times machine_scale()): time bounds of tests scale by it.
int time_scale();

// Path of a build product handed to the test by meson through the
// environment (KOVALD_DAEMON, KOVALD_PROC_USAGE, KOVALD_PROC_MANAGER,
// KOVALD_COMMON, KOVALD_POLICY_DIR). Fails the test when unset.
std::string env_path(const char *name);

} // namespace kovald_test

#endif
