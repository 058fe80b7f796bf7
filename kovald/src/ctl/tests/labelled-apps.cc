/*
 * Starts demonstration processes, binds an application label to each for one daemon, and runs
 * kovaldctl where those labels can be seen. The command's JSON can then be flattened into a map
 * from path to value, whose string values keep their quotes until they are stripped separately.
 */
#include "labelled-apps.h"

#include <gtest/gtest.h>
#include <kovald/label.h>
#include <kovald/test-env.h>

#include <sstream>

namespace kovaldctl_test
{

bool LabelledApps::add(const std::string &name, int mib, int burn_ms, int percent)
{
    // The process must be running before the bind, which needs its pid. It is kept even if the
    // bind fails, so size() still counts it.
    apps_.push_back(std::make_unique<DemoApp>(mib, burn_ms, percent));
    names_.push_back(name);
    return kovald_test::bind_label(daemon_, apps_.back()->pid(), "User::Pkg::" + name, labels_);
}

Result ctl_in_namespace(const kovald_test::Daemon &daemon, const std::string &bus_address,
                        std::vector<std::string> args)
{
    // The prefix goes in front of the caller's arguments, so {"metrics"} becomes nsenter -t PID -m
    // KOVALDCTL metrics. Only the mount namespace is entered.
    args.insert(args.begin(), {"nsenter", "-t", std::to_string(daemon.pid()), "-m",
                               kovald_test::env_path("KOVALDCTL")});
    return run(args, bus_address);
}

std::map<std::string, std::string> flatten_json(const std::string &json)
{
    test_support::TempDir dir;
    const std::string file = dir.write("out.json", json);
    const Result r = run({kovald_test::env_path("KOVALDCTL_JSON_FLATTEN"), file}, "");
    // This check does not stop the function: after a failure the caller still gets whatever lines
    // were printed, perhaps an empty map.
    EXPECT_EQ(r.status, 0) << "not JSON: " << json << r.err;
    std::map<std::string, std::string> values;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        // The split is at the first equals sign, so a=x=y gives path a and value x=y. A path that
        // comes twice keeps its last value.
        const auto eq = line.find('=');
        values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
}

std::string unquoted(const std::string &value)
{
    // The size check leaves a lone quote as it is. Escapes inside the string are not decoded.
    return value.size() >= 2 && value.front() == '"' ? value.substr(1, value.size() - 2) : value;
}

} // namespace kovaldctl_test
