/*
 * Labels a process for the daemon alone, by entering the daemon's mount namespace and binding a
 * file with the label over the process's attribute.
 */
#include "label.h"

#include <support/child-process.h>

#include <system_error>

namespace kovald_test
{

bool bind_label(const Daemon &daemon, pid_t pid, const std::string &label,
                const test_support::TempDir &dir)
{
    const std::string file = dir.write("label-" + std::to_string(pid), label);
    const std::string target = "/proc/" + std::to_string(pid) + "/attr/current";
    test_support::ChildOptions options;
    // What nsenter and mount say is not the test's output.
    options.capture = test_support::ChildOptions::Capture::both;
    try {
        test_support::ChildProcess bind(
            {"nsenter", "-t", std::to_string(daemon.pid()), "-m", "mount", "--bind", file, target},
            options);
        // A non-zero exit and a std::system_error both come back as false, so callers have one
        // failure to check.
        return bind.finish() == 0;
    } catch (const std::system_error &) {
        return false;
    }
}

} // namespace kovald_test
