// What the compositor tests start their programs with: a runtime directory
// of their own and one output stream read in lines.
#pragma once

#include <support/child-process.h>
#include <support/temp-dir.h>

#include <utility>

namespace compositor_test
{

using test_support::ChildProcess;
using Capture = test_support::ChildOptions::Capture;

// The environment of a compositor or a client in dir: both sides use the
// default socket name, headless-0.
inline test_support::EnvChanges runtime_env(const test_support::TempDir &dir)
{
    return {{"XDG_RUNTIME_DIR", dir.path().c_str()},
            {"WAYLAND_DISPLAY", nullptr},
            {"WAYLAND_SOCKET", nullptr},
            {"WAYLAND_DEBUG", nullptr}};
}

inline test_support::ChildOptions capturing(Capture capture, test_support::EnvChanges env)
{
    test_support::ChildOptions options;
    options.capture = capture;
    options.env = std::move(env);
    return options;
}

} // namespace compositor_test
