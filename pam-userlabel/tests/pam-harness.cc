#include "pam-harness.h"

#include "syslog-capture.h"

#include <support/temp-dir.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

// The header has no C++ guards of its own.
extern "C" {
#include <libpamtest.h>
}

namespace userlabel_test
{

namespace
{

constexpr const char open_control[] = "[success=ok default=die]";
// PAM_IGNORE adds nothing to the stack's result, so the probe line that follows supplies
// PAM_SUCCESS. A module returning PAM_SUCCESS falls under default=die instead, which libpam
// reports as a failure.
constexpr const char close_control[] = "[ignore=ignore default=die]";
constexpr const char services_env[] = "USERLABEL_SERVICE_DIR";

// libpam looks up a module name without a leading slash in its own module directory, so unset,
// empty and relative values all throw.
std::string requiredEnv(const char *name)
{
    const char *value = std::getenv(name);
    if (value == nullptr || value[0] != '/')
        throw std::runtime_error(std::string(name) + " must name a module by absolute path");
    return value;
}

std::vector<std::string> &argVariants()
{
    static std::vector<std::string> variants;
    return variants;
}

// Gives the position of the first match, so repeated option strings share one stack: in {"", "a",
// "", "b"}, "" gives "0" and "b" gives "3". An undeclared string has no service file, so it
// throws.
std::string variantIndex(const std::string &args)
{
    const auto &v = argVariants();
    const auto it = std::find(v.begin(), v.end(), args);
    if (it == v.end())
        throw std::logic_error("options \"" + args + "\" were not declared to runWithServices");
    return std::to_string(it - v.begin());
}

void writeService(const std::string &dir, const std::string &name, const char *control,
                  const std::string &module, const std::string &args)
{
    std::ofstream file(dir + "/" + name);
    file << "session " << control << " " << module << (args.empty() ? "" : " ") << args << "\n"
         << "session required " << requiredEnv("USERLABEL_PROBE") << "\n";
    if (!file)
        throw std::runtime_error("cannot write service file " + name);
}

std::string missingModule(const std::string &dir)
{
    return dir + "/no-such-module.so";
}

void writeServices(const std::string &dir)
{
    // libpam always reads "other" as well and complains when it is missing;
    // an empty one also makes any mistyped service name fail instead of
    // falling back to something that succeeds.
    std::ofstream(dir + "/other").flush();

    const std::string module = requiredEnv("USERLABEL_MODULE");
    // Option strings can hold spaces and slashes, so the file name carries the position instead of
    // the text.
    for (size_t i = 0; i < argVariants().size(); ++i) {
        writeService(dir, "open-" + std::to_string(i), open_control, module, argVariants()[i]);
        writeService(dir, "close-" + std::to_string(i), close_control, module, argVariants()[i]);
    }
    const std::string probe = requiredEnv("USERLABEL_PROBE");
    writeService(dir, "open-probe", open_control, probe, "");
    writeService(dir, "close-probe", close_control, probe, "");
    writeService(dir, "open-missing", open_control, missingModule(dir), "");
    writeService(dir, "close-missing", close_control, missingModule(dir), "");
}

std::string selfPath()
{
    char buf[PATH_MAX];
    // readlink adds no terminator, so the length it returns has to bound the string.
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0)
        throw std::runtime_error("cannot find this executable");
    return std::string(buf, static_cast<size_t>(n));
}

// A run ended by a signal has no exit code of its own; it is reported as 1 so that it counts as
// failed.
int exitStatus(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    std::fprintf(stderr, "test run ended by signal %d\n", WTERMSIG(status));
    return 1;
}

PhaseResult run(const std::string &service, bool open_phase)
{
    // Drops lines left from before, so that the returned log covers this phase alone.
    takeSyslog();
    std::array<pam_testcase, 1> cases{
        pam_testcase{open_phase ? PAMTEST_OPEN_SESSION : PAMTEST_CLOSE_SESSION,
                     PAM_SUCCESS,
                     0,
                     -1,
                     {nullptr}},
    };
    pamtest_conv_data conv{};
    const pamtest_err err =
        _pamtest(service.c_str(), "nobody", &conv, cases.data(), cases.size(), nullptr);
    // PAMTEST_ERR_CASE means the phase returned something other than the expected PAM_SUCCESS.
    // That is an outcome for the test to judge through op_rv, so only other errors throw.
    if (err != PAMTEST_ERR_OK && err != PAMTEST_ERR_CASE)
        throw std::runtime_error("libpamtest on " + service + ": " + pamtest_strerror(err));
    return {cases[0].op_rv, takeSyslog()};
}

const char *standInName(StandIn module)
{
    return module == StandIn::probe ? "probe" : "missing";
}

} // namespace

int runWithServices(int argc, char **argv, const std::vector<std::string> &module_args)
{
    argVariants() = module_args;
    if (std::getenv(services_env) != nullptr) {
        testing::InitGoogleTest(&argc, argv);
        return RUN_ALL_TESTS();
    }

    const test_support::TempDir services("userlabel-services");
    writeServices(services.path());
    setenv(services_env, services.path().c_str(), 1);
    setenv("PAM_WRAPPER_SERVICE_DIR", services.path().c_str(), 1);
    // Only the test run needs the wrapper active; it stays inert here, where
    // it was preloaded too.
    setenv("PAM_WRAPPER", "1", 1);
    // meson puts the build's own library directories first; a stand-in
    // library has to come before them, which only a new image can arrange.
    if (const char *first = std::getenv("USERLABEL_LIBRARY_PATH")) {
        const char *rest = std::getenv("LD_LIBRARY_PATH");
        // An empty entry in LD_LIBRARY_PATH means the current directory, so the colon goes in only
        // when something follows: "/a" and "/b" give "/a:/b", while "/a" alone stays "/a".
        const std::string path =
            std::string(first) + (rest && rest[0] ? ":" : "") + (rest ? rest : "");
        setenv("LD_LIBRARY_PATH", path.c_str(), 1);
    }
    const std::string self = selfPath();
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        // execv returns only on failure; _exit then ends the child without running destructors or
        // exit handlers copied from the parent.
        execv(self.c_str(), argv);
        std::perror("execv");
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            throw std::runtime_error("waitpid failed");
    }
    return exitStatus(status);
}

PhaseResult openSession(const std::string &module_args)
{
    return run("open-" + variantIndex(module_args), true);
}

PhaseResult closeSession(const std::string &module_args)
{
    return run("close-" + variantIndex(module_args), false);
}

PhaseResult openSessionWith(StandIn module)
{
    return run(std::string("open-") + standInName(module), true);
}

PhaseResult closeSessionWith(StandIn module)
{
    return run(std::string("close-") + standInName(module), false);
}

} // namespace userlabel_test
