// A real libwayland-server display offers xdg_wm_base from the library's
// record. The client is a separate process with its own code generated from
// the same reduced description, as a real client would be: it binds the
// global, is pinged and answers.
#include "xdg-shell-server-protocol.h"

#include <base/unique-fd.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include <wayland-server.h>

// POSIX leaves it to the program to declare this variable.
extern char **environ;

namespace
{

// wl_display_destroy does not destroy connected clients, so they have to go first, while the
// display still exists.
struct DisplayDeleter {
    void operator()(wl_display *d) const
    {
        wl_display_destroy_clients(d);
        wl_display_destroy(d);
    }
};
using Display = std::unique_ptr<wl_display, DisplayDeleter>;

// State shared by the callbacks and the test body. It travels as the global's data pointer into
// bind_wm_base, then as the resource's user data into wm_base_pong.
struct Shell {
    wl_display *display = nullptr;
    int bound_version = 0;
    std::uint32_t ping_serial = 0;
    bool pong_received = false;
    std::uint32_t pong_serial = 0;
    wl_listener client_destroyed{};
};

void wm_base_destroy(wl_client *, wl_resource *resource)
{
    wl_resource_destroy(resource);
}

// A protocol error is fatal to the client's connection, so a client that sends one of these
// requests is cut off instead of waiting for an answer.
void wm_base_unused(wl_resource *resource, const char *request)
{
    wl_resource_post_error(resource, XDG_WM_BASE_ERROR_ROLE, "%s is not offered here", request);
}

void wm_base_create_positioner(wl_client *, wl_resource *resource, std::uint32_t)
{
    wm_base_unused(resource, "create_positioner");
}

void wm_base_get_xdg_surface(wl_client *, wl_resource *resource, std::uint32_t, wl_resource *)
{
    wm_base_unused(resource, "get_xdg_surface");
}

void wm_base_pong(wl_client *, wl_resource *resource, std::uint32_t serial)
{
    auto *shell = static_cast<Shell *>(wl_resource_get_user_data(resource));
    shell->pong_received = true;
    shell->pong_serial = serial;
}

// The handlers must stand in the order of the request opcodes, since libwayland dispatches by
// slot.
const struct xdg_wm_base_interface wm_base_impl = {
    wm_base_destroy,
    wm_base_create_positioner,
    wm_base_get_xdg_surface,
    wm_base_pong,
};

// Runs when the client binds the global. The ping goes out at once, and its serial is kept so that
// the test can match it against the pong.
void bind_wm_base(wl_client *client, void *data, std::uint32_t version, std::uint32_t id)
{
    auto *shell = static_cast<Shell *>(data);
    wl_resource *resource =
        wl_resource_create(client, &xdg_wm_base_interface, static_cast<int>(version), id);
    if (!resource) {
        wl_client_post_no_memory(client);
        return;
    }
    wl_resource_set_implementation(resource, &wm_base_impl, shell, nullptr);
    shell->bound_version = static_cast<int>(version);
    shell->ping_serial = wl_display_next_serial(shell->display);
    xdg_wm_base_send_ping(resource, shell->ping_serial);
}

void on_client_destroyed(wl_listener *listener, void *)
{
    // The macro uses shell only for its type, and steps back from the embedded listener's address
    // to the Shell that holds it.
    Shell *shell = wl_container_of(listener, shell, client_destroyed);
    // Makes wl_display_run return, which is how the test gets past its event loop.
    wl_display_terminate(shell->display);
}

TEST(XdgShellCompositor, ClientBindsVersionOneAndAnswersPing)
{
    const char *client_path = std::getenv("XDG_SHELL_PING_CLIENT");
    ASSERT_NE(client_path, nullptr) << "XDG_SHELL_PING_CLIENT names the client program";

    // Declared first: the client's destroy listener still reaches it while
    // the display is torn down.
    Shell shell;
    Display display(wl_display_create());
    ASSERT_TRUE(display);
    shell.display = display.get();
    ASSERT_NE(wl_global_create(display.get(), &xdg_wm_base_interface, 1, &shell, bind_wm_base),
              nullptr);

    int sv[2];
    // Close-on-exec on both ends keeps the child from inheriting the server's end or a second copy
    // of its own.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0) << std::strerror(errno);
    base::unique_fd server_end(sv[0]);
    base::unique_fd client_end(sv[1]);

    wl_client *client = wl_client_create(display.get(), server_end.get());
    ASSERT_NE(client, nullptr);
    // Released only after the client exists: on failure the descriptor still belongs to
    // server_end, and on success a second close is avoided.
    server_end.release(); // the display owns it now
    shell.client_destroyed.notify = on_client_destroyed;
    wl_client_add_destroy_listener(client, &shell.client_destroyed);

    // The child finds its end on descriptor 3; dup2 drops close-on-exec there.
    constexpr int child_fd = 3;
    posix_spawn_file_actions_t actions;
    ASSERT_EQ(posix_spawn_file_actions_init(&actions), 0);
    ASSERT_EQ(posix_spawn_file_actions_adddup2(&actions, client_end.get(), child_fd), 0);
    std::string socket_var = "WAYLAND_SOCKET=" + std::to_string(child_fd);
    std::vector<char *> env;
    // Inherited WAYLAND_ variables are dropped so that the child cannot pick up another compositor
    // or find two WAYLAND_SOCKET entries.
    for (char **e = environ; *e; ++e) {
        if (std::strncmp(*e, "WAYLAND_", 8) != 0)
            env.push_back(*e);
    }
    env.push_back(socket_var.data());
    // The array borrows its strings from environ and socket_var, so both must stay unchanged until
    // the spawn; the null entry ends the list.
    env.push_back(nullptr);
    std::string path = client_path;
    char *argv[] = {path.data(), nullptr};
    pid_t pid = -1;
    // posix_spawn returns its error number instead of setting errno, so the message below is built
    // from the result.
    const int spawned = posix_spawn(&pid, client_path, &actions, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(spawned, 0) << std::strerror(spawned);
    // The parent's copy has to be closed. While it stays open the server never sees the client
    // hang up, and the loop below would not end.
    client_end.reset();

    // Runs until the client hangs up, whatever it did before.
    wl_display_run(display.get());

    int status = 0;
    // A closed connection does not mean the process has ended, so its exit is awaited before the
    // status is judged.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "client ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(shell.bound_version, 1);
    EXPECT_TRUE(shell.pong_received);
    // Equal serials show that the pong answers this very ping.
    EXPECT_EQ(shell.pong_serial, shell.ping_serial);
}

TEST(XdgShellCompositor, RecordCapsTheOfferedVersionAtOne)
{
    Display display(wl_display_create());
    ASSERT_TRUE(display);
    // libwayland refuses a global above the record's version (and logs why).
    EXPECT_EQ(wl_global_create(display.get(), &xdg_wm_base_interface, 2, nullptr, bind_wm_base),
              nullptr);
    // The null data pointer is never used, because no client connects here to trigger the bind
    // handler.
    EXPECT_NE(wl_global_create(display.get(), &xdg_wm_base_interface, 1, nullptr, bind_wm_base),
              nullptr);
}

} // namespace
