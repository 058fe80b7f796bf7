// A plug-in for the daemon's tests: it reports being loaded, initialised,
// stopped and unloaded on standard error, and registers one module named
// after the library. The signal Hang on /Org/Quarn/KovalD/Test
// (org.quarn.kovald.test), naming the module, makes the worker that takes
// its event hang for good: a plug-in that never comes back, for the
// watchdog's tests. The daemon's own plug-ins have no such door.
#include <kovald-common.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#ifndef TEST_PLUGIN_NAME
#error "TEST_PLUGIN_NAME must be set by the build"
#endif

namespace
{

void report(const char *what)
{
    std::string line = std::string("test-plugin ") + what + " " TEST_PLUGIN_NAME "\n";
    ssize_t r = write(STDERR_FILENO, line.data(), line.size());
    (void)r;
}

// "NAME:MS" makes that module's init take MS milliseconds, "NAME:forever"
// makes it never return: a start-up step that blocks.
void wait_in_init()
{
    const char *wait = getenv("KOVALD_TEST_INIT_WAIT");
    const std::string prefix = TEST_PLUGIN_NAME ":";
    if (!wait || strncmp(wait, prefix.c_str(), prefix.size()) != 0)
        return;
    const char *how = wait + prefix.size();
    if (strcmp(how, "forever") == 0)
        for (;;)
            pause();
    usleep(static_cast<useconds_t>(atoi(how)) * 1000);
}

int test_event(const module_event *)
{
    report("hang");
    for (;;)
        pause();
}

void test_hang(GVariant *parameters)
{
    const char *module = nullptr;
    if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(s)")))
        g_variant_get(parameters, "(&s)", &module);
    if (module && strcmp(module, TEST_PLUGIN_NAME) == 0)
        event_send(TEST_PLUGIN_NAME, 0, nullptr);
}

dbus_signal_entry test_signals[] = {{"Hang", test_hang, nullptr}};

int test_init()
{
    report("init");
    wait_in_init();
    // Without a bus the module still starts: the tests of start-up faults
    // need no signal.
    dbus_register_signals("/Org/Quarn/KovalD/Test", "org.quarn.kovald.test", test_signals, 1);
    // A test can make one module's init fail.
    const char *fail = getenv("KOVALD_TEST_FAIL_INIT");
    return fail && strcmp(fail, TEST_PLUGIN_NAME) == 0 ? -EIO : 0;
}

int test_exit()
{
    report("exit");
    return 0;
}

module_desc test_module = {TEST_PLUGIN_NAME, 0, test_init, test_exit, test_event, nullptr};

__attribute__((constructor)) void test_plugin_load()
{
    report("load");
    module_add(&test_module);
}

__attribute__((destructor)) void test_plugin_unload()
{
    report("unload");
}

} // namespace
