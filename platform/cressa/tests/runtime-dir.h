/* A private XDG_RUNTIME_DIR for the compositor's socket, removed again. */
#ifndef CRESSA_TESTS_RUNTIME_DIR_H
#define CRESSA_TESTS_RUNTIME_DIR_H

#include <support/temp-dir.h>

#include <cstdlib>
#include <string>

namespace cressa_test
{

class RuntimeDir
{
  public:
    RuntimeDir() { setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1); }
    const std::string &path() const { return dir_.path(); }

  private:
    test_support::TempDir dir_{"cressa"};
};

} // namespace cressa_test

#endif
