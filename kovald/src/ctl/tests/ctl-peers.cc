/*
 * Starts the programs the suites need and reads the figures they compare with. A program that
 * cannot be started is reported as a test failure without an exception, so the caller carries on
 * with what the object holds by default. A DemoApp is running and ready once its constructor has
 * succeeded, and its process has to be reaped through end.
 */
#include "ctl-peers.h"

#include <support/file-text.h>

#include <gtest/gtest.h>
#include <kovald/test-env.h>

#include <csignal>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace kovaldctl_test
{

Result run(const std::vector<std::string> &argv, const std::string &bus_address)
{
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    gchar **env = g_get_environ();
    env = g_environ_setenv(env, "DBUS_SYSTEM_BUS_ADDRESS", bus_address.c_str(), TRUE);
    Result r;
    gchar *out = nullptr, *err = nullptr;
    gint wait_status = 0;
    g_autoptr(GError) error = nullptr;
    if (g_spawn_sync(nullptr, args.data(), env, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, &err,
                     &wait_status, &error)) {
        // A program killed by a signal has no exit status and gives -1, the same as one that never
        // started.
        r.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
        r.out = out;
        r.err = err;
    } else {
        ADD_FAILURE() << "spawn " << argv[0] << ": " << error->message;
    }
    g_free(out);
    g_free(err);
    g_strfreev(env);
    return r;
}

DemoApp::DemoApp(int mib, int burn_ms, int percent)
{
    const std::string exe = kovald_test::env_path("KOVALD_DEMO_APP");
    std::vector<std::string> argv{exe, std::to_string(mib), std::to_string(burn_ms),
                                  std::to_string(percent)};
    std::vector<char *> args;
    for (auto &a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    g_autoptr(GError) error = nullptr;
    int out = -1;
    // Without G_SPAWN_DO_NOT_REAP_CHILD the waitpid in end would have no child to wait for.
    if (!g_spawn_async_with_pipes(nullptr, args.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr,
                                  nullptr, &pid_, nullptr, &out, nullptr, &error)) {
        ADD_FAILURE() << error->message;
        return;
    }
    char buf[8] = {};
    // Blocks until the program writes to its output or closes it, so no suite measures it before
    // it is ready.
    EXPECT_EQ(read(out, buf, 6), 6) << "demo-app did not get ready";
    close(out);
}

void DemoApp::end()
{
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    // Marks the process as ended: a second call, such as the destructor's, returns at the check
    // above and cannot signal a reused id. Callers that need the id afterwards take it before
    // calling end.
    pid_ = -pid_;
}

std::map<std::string, std::pair<size_t, uint64_t>> sum_by_name(GVariant *list)
{
    std::map<std::string, std::pair<size_t, uint64_t>> sums;
    g_autoptr(GVariantIter) it = nullptr;
    g_variant_get(list, "(a(su))", &it);
    const char *name = nullptr;
    uint32_t value = 0;
    // "&s" lends the string from the reply without a copy; the map makes its own as the key.
    while (g_variant_iter_next(it, "(&su)", &name, &value)) {
        sums[name].first++;
        sums[name].second += value;
    }
    return sums;
}

std::string status_field(int32_t pid, const std::string &key)
{
    std::istringstream lines(test_support::read_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(key + ":", 0) == 0)
            return line.substr(line.find_first_not_of(" \t", key.size() + 1));
    return "";
}

uint64_t status_swap_kib(int32_t pid)
{
    const std::string swap = status_field(pid, "VmSwap");
    // The conversion stops at the blank before the unit, so "16 kB" gives 16.
    return swap.empty() ? 0 : std::stoull(swap);
}

} // namespace kovaldctl_test
