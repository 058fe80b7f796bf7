// In a test, what the plug-in does wrong is a failure of the running test,
// which goes on.
#include "plugin-host.h"

#include <gtest/gtest.h>

namespace
{

[[maybe_unused]] const bool installed = [] {
    kovald_test::set_failure_handler([](const std::string &what) { ADD_FAILURE() << what; });
    return true;
}();

} // namespace
