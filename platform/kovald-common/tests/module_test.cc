// The module registry and the event queue, linked as the daemon links them.
#include <kovald-common.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{

std::mutex lock;
std::vector<std::string> calls;
std::vector<uint32_t> delivered;
std::thread::id main_thread, event_thread;

void record(const std::string &what)
{
    std::lock_guard<std::mutex> g(lock);
    calls.push_back(what);
}

int init_a()
{
    record("init a");
    return 0;
}
int exit_a()
{
    record("exit a");
    return 0;
}
int init_b()
{
    record("init b");
    return -EIO;
}
int exit_b()
{
    record("exit b");
    return 0;
}
int init_c()
{
    record("init c");
    return 0;
}
int exit_c()
{
    record("exit c");
    return 0;
}

int events_a(const module_event *event)
{
    // A slow handler: events must queue up behind it, in order.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    std::lock_guard<std::mutex> g(lock);
    event_thread = std::this_thread::get_id();
    delivered.push_back(event->type);
    EXPECT_EQ(*static_cast<uint32_t *>(event->data), event->type);
    return 1;
}

module_desc module_a = {"a", 0, init_a, exit_a, events_a, nullptr};
module_desc module_b = {"b", 1, init_b, exit_b, events_a, nullptr};
module_desc module_c = {"c", 0, init_c, exit_c, nullptr, nullptr};

// Runs first: the daemon calls both even when nothing was ever added.
TEST(Modules, NothingAddedIsHarmless)
{
    EXPECT_EQ(module_register(), 0);
    EXPECT_EQ(module_unregister(), 0);
    EXPECT_EQ(module_unregister(), 0);
    EXPECT_TRUE(calls.empty());
}

TEST(Modules, RegistryAndEventQueueLifecycle)
{
    main_thread = std::this_thread::get_id();
    ASSERT_EQ(module_add(&module_a), 0);
    ASSERT_EQ(module_add(&module_b), 0);
    ASSERT_EQ(module_add(&module_c), 0);
    EXPECT_LT(module_add(&module_a), 0);
    EXPECT_EQ(module_add(nullptr), -EINVAL);

    // Before registration nothing delivers events.
    EXPECT_LT(event_send("a", 1, nullptr), 0);

    EXPECT_EQ(module_register(), 2);
    EXPECT_EQ(calls, (std::vector<std::string>{"init a", "init b", "init c"}));

    EXPECT_EQ(event_send("nope", 1, nullptr), -ENOENT);
    EXPECT_EQ(event_send("c", 1, nullptr), -ENOENT); // takes no events
    EXPECT_EQ(event_send(nullptr, 1, nullptr), -EINVAL);

    constexpr uint32_t count = 300;
    for (uint32_t i = 0; i < count; i++) {
        auto *payload = static_cast<uint32_t *>(g_malloc(sizeof(uint32_t)));
        *payload = i;
        ASSERT_EQ(event_send("a", i, payload), 0);
    }

    // Unregistration delivers what is queued, then stops the modules that
    // were initialised, last first. The queue frees each payload once
    // (the sanitizer build checks that).
    calls.clear();
    EXPECT_EQ(module_unregister(), 0);
    ASSERT_EQ(delivered.size(), count);
    for (uint32_t i = 0; i < count; i++)
        ASSERT_EQ(delivered[i], i);
    EXPECT_NE(event_thread, main_thread);
    EXPECT_EQ(calls, (std::vector<std::string>{"exit c", "exit a"}));

    EXPECT_LT(event_send("a", 1, nullptr), 0);
    calls.clear();
    EXPECT_EQ(module_unregister(), 0);
    EXPECT_TRUE(calls.empty());
}

} // namespace
