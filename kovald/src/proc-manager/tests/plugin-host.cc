/*
 * Loads the proc-manager plug-in with dlopen and stands in for the library functions it calls, so
 * that a test can drive it and see what it did. Opening it runs its constructor, which reaches
 * module_add here; init and exit then go through the recorded descriptor. Handlers passed to
 * dbus_register_signals are kept, and Plugin::signal calls them directly with parsed parameters.
 * Settings and records all live in the one object behind state(), so a test sets its inputs before
 * the call that reads them, and resets the state before it loads a plug-in, not after.
 */
#include "plugin-host.h"

#include <support/stderr-capture.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dlfcn.h>
#include <glib.h>
#include <sstream>
#include <unistd.h>

namespace host
{

State &state()
{
    // Built on first use, so it is ready even if a caller runs during static initialisation.
    static State s;
    return s;
}

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stay in the namespace of the
// type it prints.
void PrintTo(const Write &w, std::ostream *os)
{
    *os << "{pid " << w.pid << ", " << w.value << "}";
}

void PrintTo(const LogLine &l, std::ostream *os)
{
    *os << "{<" << l.marker << "> " << l.file << ": " << l.func << " > " << l.message << "}";
}

namespace
{

// "<N>KOVALD: FILE: FUNC(LINE) > MESSAGE"; anything else comes back with
// marker -1 and the whole line as its message.
LogLine parse_line(const std::string &line)
{
    const LogLine malformed = {-1, "", "", line};
    // The length is tested first, which keeps the three index reads and the compare at offset 3
    // within the string.
    if (line.size() < 3 || line[0] != '<' || !isdigit(static_cast<unsigned char>(line[1])) ||
        line[2] != '>')
        return malformed;
    const std::string tag = "KOVALD: ";
    if (line.compare(3, tag.size(), tag) != 0)
        return malformed;
    // In "<7>KOVALD: a.cc: f(12) > hi" the file starts at 11, the function at 17 and the digits at
    // 19, which gives {7, "a.cc", "f", "hi"}.
    const size_t file_start = 3 + tag.size();
    const size_t file_end = line.find(": ", file_start);
    if (file_end == std::string::npos)
        return malformed;
    const size_t func_start = file_end + 2;
    const size_t func_end = line.find('(', func_start);
    if (func_end == std::string::npos)
        return malformed;
    size_t pos = func_end + 1;
    const size_t digits = pos;
    while (pos < line.size() && isdigit(static_cast<unsigned char>(line[pos])))
        pos++;
    // The source line number needs at least one digit and no leading zero. It is checked but not
    // returned, so expectations do not change when code moves.
    if (pos == digits || line[digits] == '0' || line.compare(pos, 4, ") > ") != 0)
        return malformed;
    return {line[1] - '0', line.substr(file_start, file_end - file_start),
            line.substr(func_start, func_end - func_start), line.substr(pos + 4)};
}

} // namespace

// Splits at newlines, so a message with a raw newline comes back as two entries, the second
// usually malformed.
std::vector<LogLine> capture_log(const std::function<void()> &fn)
{
    const std::string out = test_support::capture_stderr(fn);

    std::vector<LogLine> lines;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(parse_line(line));
    return lines;
}

Plugin::Plugin()
{
    const char *path = getenv("KOVALD_PROC_MANAGER");
    if (!path) {
        ADD_FAILURE() << "KOVALD_PROC_MANAGER is not set";
        return;
    }
    // Counted before dlopen, because the plug-in's constructor calls module_add while dlopen is
    // still running. A library that is already open does not run it again, so two Plugin objects
    // cannot be alive together.
    const size_t before = state().added.size();
    handle_ = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        ADD_FAILURE() << "dlopen: " << dlerror();
        return;
    }
    EXPECT_EQ(state().added.size(), before + 1) << "the constructor adds the module once";
    // Without this check, back() could return an earlier plug-in's descriptor or read an empty
    // vector.
    if (state().added.size() > before)
        module_ = state().added.back();
}

Plugin::~Plugin()
{
    if (handle_)
        dlclose(handle_);
}

int Plugin::init()
{
    return module_ ? module_->init() : -1;
}

int Plugin::exit()
{
    return module_ ? module_->exit() : -1;
}

// Returns true once a handler has been called, whatever it made of the parameters; false if none
// matches or the text does not parse.
bool Plugin::signal(const char *member, const char *params)
{
    for (const auto &sub : state().subscriptions) {
        // Registrations that were answered with a negative result are recorded but get no signals.
        if (!sub.active)
            continue;
        for (int i = 0; i < sub.count; i++) {
            if (std::string(sub.entries[i].member) != member)
                continue;
            GVariant *v = nullptr;
            if (params) {
                GError *error = nullptr;
                // With no expected type given, the type follows from the text, so wrongly typed
                // parameters reach the handler as written.
                v = g_variant_parse(nullptr, params, nullptr, nullptr, &error);
                if (!v) {
                    ADD_FAILURE() << params << ": " << error->message;
                    g_error_free(error);
                    return false;
                }
                g_variant_ref_sink(v);
            }
            sub.entries[i].handler(v);
            if (v)
                g_variant_unref(v);
            return true;
        }
    }
    return false;
}

} // namespace host

// The functions of libkovald-common the plug-in binds to: exported from this
// executable, which is first in the global scope when the plug-in is opened.
extern "C" {

int module_add(struct module_desc *desc)
{
    host::state().added.push_back(desc);
    return 0;
}

int config_parser_open(const char *name)
{
    host::state().config_calls.push_back(std::string("open ") + name);
    return host::state().open_result;
}

int config_parser_close(const char *name)
{
    host::state().config_calls.push_back(std::string("close ") + name);
    return 0;
}

int config_parser_foreach(const char *name, const char *section,
                          void (*cb)(const char *name, const char *value))
{
    host::state().config_calls.push_back(std::string("foreach ") + name + " " + section);
    for (const auto &e : host::state().entries)
        cb(e.name, e.value);
    return 0;
}

int dbus_register_signals(const char *path, const char *interface,
                          struct dbus_signal_entry *signals, int count)
{
    auto &s = host::state();
    // Answers the nth call with the nth entry of register_results and with 0 past its end, so {0,
    // -1} makes only the second registration fail.
    const size_t call = s.subscriptions.size();
    const int result = call < s.register_results.size() ? s.register_results[call] : 0;
    s.subscriptions.push_back({path, interface, signals, count, result >= 0});
    return result;
}

int procfs_set_oom_score_adj(pid_t pid, int value)
{
    // Recorded whatever the result, so failed writes appear in the list too.
    host::state().writes.push_back({pid, value});
    return host::state().set_result;
}

// GLib's clock, as GLib reads it, moved on as far as a test asks: ages of a
// minute without waiting one.
gint64 g_get_monotonic_time(void)
{
    struct timespec ts {
    };
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Converts to microseconds: 5 s and 250000 ns give 5000250, plus the test's offset.
    return static_cast<gint64>(ts.tv_sec) * G_USEC_PER_SEC + ts.tv_nsec / 1000 +
           host::state().clock_advance_us;
}
}
