/*
 * Plays the library's side of the plug-in's calls. A target stores its text with set_config; the
 * plug-in then opens it under a name, walks its sections through a callback and closes it, while
 * registered signal handlers are kept for the target to look up. The state lives in file-level
 * variables that outlast a single input, so the text must be set before the plug-in opens it.
 */
#include "fuzz-host.h"

#include "config-reader.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <map>

namespace
{

module_desc *added;
std::string config_text;
std::map<std::string, kovald_common::config_groups> open_configs;
std::map<std::string, void (*)(GVariant *)> handlers;

} // namespace

namespace fuzz_host
{

module_desc *module()
{
    return added;
}

void set_config(const char *text, size_t size)
{
    config_text.assign(text, size);
}

void (*signal_handler(const std::string &member))(GVariant *)
{
    auto it = handlers.find(member);
    return it == handlers.end() ? nullptr : it->second;
}

} // namespace fuzz_host

extern "C" {

// Every message is formatted, so a format that does not match its
// arguments is caught, and then dropped: the fuzzer runs millions.
int __vesk_print(int, int, const char *, const char *fmt, ...)
{
    char line[4096];
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(line, sizeof(line), fmt, ap);
    va_end(ap);
    return n;
}

int module_add(struct module_desc *desc)
{
    added = desc;
    return 0;
}

int config_parser_open(const char *name)
{
    // Opening a name again replaces its parsed groups.
    open_configs[name] =
        kovald_common::config_read("fuzz.conf", config_text.data(), config_text.size());
    return 0;
}

int config_parser_close(const char *name)
{
    // erase returns how many entries went, so a second close of the same name gives -ENOENT.
    return open_configs.erase(name) ? 0 : -ENOENT;
}

int config_parser_foreach(const char *name, const char *section,
                          void (*cb)(const char *name, const char *value))
{
    auto config = open_configs.find(name);
    if (config == open_configs.end())
        return -ENOENT;
    auto group = config->second.find(section);
    if (group == config->second.end())
        return -ENOENT;
    // The loop walks the stored map itself, so cb must not close or reopen this name.
    for (const auto &[key, value] : group->second)
        cb(key.c_str(), value.c_str());
    return static_cast<int>(group->second.size());
}

int dbus_register_signals(const char *, const char *, struct dbus_signal_entry *signals, int count)
{
    for (int i = 0; i < count; i++)
        handlers[signals[i].member] = signals[i].handler;
    return 0;
}

int procfs_set_oom_score_adj(pid_t, int value)
{
    // The plug-in only ever writes a score in the kernel's range.
    if (value < -1000 || value > 1000)
        __builtin_trap();
    return 0;
}
}
