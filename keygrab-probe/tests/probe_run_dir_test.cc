// The probe's defaults with /run as the runtime directory. Runs under
// run-in-mount-ns.sh, which gives it a private, empty /run.
#include "probe_lines.h"
#include "scripted_server.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <linux/magic.h>
#include <memory>
#include <sys/vfs.h>

using namespace probe_test;

namespace
{

// Only a fresh tmpfs: never serve from the host's own /run.
bool run_is_private_and_empty()
{
    struct statfs fs;
    // Many hosts mount a tmpfs on /run themselves, so the type check alone would let them through;
    // the entry count below tells a fresh mount apart.
    if (statfs("/run", &fs) != 0 || fs.f_type != TMPFS_MAGIC)
        return false;
    DIR *d = opendir("/run");
    if (!d)
        return false;
    int entries = 0;
    while (dirent *e = readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
            entries++;
    closedir(d);
    return entries == 0;
}

struct run_dir_case {
    const char *name;
    bool serve;
    std::map<std::string, const char *> env;
    bool connects;
    // Read just when connects is false, and must not be null then, because it is turned into a
    // std::string.
    const char *socket_named;
};

TEST(ProbeRunDir, UnsetRuntimeDirMeansRun)
{
    if (!run_is_private_and_empty())
        GTEST_SKIP() << "/run is not a private empty tmpfs; run through run-in-mount-ns.sh";

    // Neither variable set unless a case says otherwise.
    const std::map<std::string, const char *> unset = {{"XDG_RUNTIME_DIR", nullptr},
                                                       {"WAYLAND_DISPLAY", nullptr}};
    run_dir_case cases[] = {
        {"no compositor in /run", false, {}, false, "headless-0"},
        {"compositor on /run/headless-0", true, {}, true, nullptr},
        {"empty XDG_RUNTIME_DIR is not replaced",
         true,
         {{"XDG_RUNTIME_DIR", ""}},
         false,
         "headless-0"},
        {"empty WAYLAND_DISPLAY is passed on", true, {{"WAYLAND_DISPLAY", ""}}, false, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The server object also launches the probe, so the case without a compositor still needs
        // one; it gets another socket name, which leaves headless-0 absent.
        auto server =
            std::make_unique<scripted_server>("/run", c.serve ? "headless-0" : "unused-socket");
        if (c.serve) {
            server->offer("wl_seat", 7);
            server->offer("quarn_keyrouter", 1);
            // After the grab the probe dispatches until the connection fails, so dropping the
            // client is what ends the run.
            server->on_line = [s = server.get()](const std::string &line) {
                if (line == grab_done)
                    s->drop_client();
            };
        }
        std::map<std::string, const char *> env = unset;
        for (const auto &[k, v] : c.env)
            env[k] = v;
        probe_result r = server->run_probe(env);
        if (c.connects) {
            const lines keymap = {keymap_announced, has_keymap_true};
            // The keyboard is requested during the capabilities wait and the keyboard wait then
            // ends without a roundtrip, so the keymap event is first dispatched in the grab wait,
            // ahead of the grab answer.
            EXPECT_EQ(r.lines, startup() + keymap + granted_grab());
        } else {
            EXPECT_EQ(r.lines, lines{connect_failed(c.socket_named)});
        }
        EXPECT_EQ(r.status, 0);
    }
}

} // namespace
