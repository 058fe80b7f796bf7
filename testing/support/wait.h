// Polling for an effect another process brings about, when there is no
// event to wait on (a score written to /proc, a file appearing).
#ifndef TEST_SUPPORT_WAIT_H
#define TEST_SUPPORT_WAIT_H

#include <chrono>
#include <thread>

namespace test_support
{

// True as soon as pred() is; after timeout, whatever pred() says last.
template <typename Pred>
bool wait_until(Pred pred, std::chrono::milliseconds timeout,
                std::chrono::milliseconds interval = std::chrono::milliseconds(10))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline)
            return pred();
        std::this_thread::sleep_for(interval);
    }
    return true;
}

} // namespace test_support

#endif
