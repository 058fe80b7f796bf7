#pragma once

// A Wayland server run by a test, in the test's own thread, that offers
// what a case asks for and lets the case react to every step of the
// probe: bound globals, requests and the probe's printed lines.
#include <support/child-process.h>
#include <wayland-server.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

struct probe_result {
    std::vector<std::string> lines;
    int status = -1; // exit status, or -1 when the probe did not exit normally
};

class scripted_server
{
  public:
    // Listens on dir/socket_name.
    scripted_server(const std::string &dir, const std::string &socket_name);
    ~scripted_server();
    scripted_server(const scripted_server &) = delete;
    scripted_server &operator=(const scripted_server &) = delete;

    // Offers a global; interface is one of wl_compositor, wl_seat,
    // quarn_keyrouter, wl_output.
    void offer(const std::string &interface, uint32_t version);

    // Hooks; each has a default that plays the normal part of a compositor.
    std::function<void(wl_resource *seat)> on_seat_bound;
    std::function<void(wl_resource *keyboard)> on_keyboard;
    std::function<void(wl_resource *keyrouter, const std::vector<uint32_t> &list)> on_grab_list;
    std::function<void(const std::string &line)> on_line;
    // Called for every request after the client bound its first global.
    std::function<void(const std::string &request)> on_request;

    // Runs the probe with the given environment changes (a missing value
    // unsets the variable) and serves it until it exits.
    probe_result run_probe(const std::map<std::string, const char *> &env);

    // Actions for hooks.
    static void send_capabilities(wl_resource *seat, uint32_t caps);
    void send_keymap(wl_resource *keyboard, uint32_t format);
    static void send_key(wl_resource *keyboard, uint32_t time, uint32_t key, uint32_t state);
    static void send_grab_answer(wl_resource *keyrouter, const std::vector<uint32_t> &entries);
    // Ends the connection once the current dispatch is over, after sending
    // everything queued so far. Only for a probe that is not going to send
    // anything more: closing with unread requests resets the connection.
    void drop_client();
    // Shuts the connection down at once, so that nothing queued reaches the
    // probe: a probe blocked in a roundtrip sees the end of the stream.
    void hang_up();
    // Runs fn once the current dispatch is over, before the queued events
    // are sent.
    void later(std::function<void()> fn);
    // Runs fn once ms milliseconds have passed, then sends what is queued.
    void after(int ms, std::function<void()> fn);
    // The probe's CPU time so far, user and system, in clock ticks; -1
    // when it cannot be read.
    long probe_cpu_ticks() const;
    // Sends a fatal wl_display error to the client.
    void post_display_error(uint32_t code);
    // Descriptors of the probe that still refer to a keymap we sent.
    int probe_keymap_fds() const;

    wl_resource *last_keyboard() const { return keyboard_; }
    wl_resource *keyrouter() const { return keyrouter_; }

    // What the probe asked for.
    std::vector<std::string> requests;
    std::vector<std::vector<uint8_t>> grab_requests;
    std::vector<uint32_t> seat_bind_versions;
    // The same requests as "interface.request@id", and the ids of the key
    // router objects in the order bound.
    std::vector<std::string> object_requests;
    std::vector<uint32_t> keyrouter_ids;

    // For the static protocol callbacks.
    void seat_bound(wl_client *client, uint32_t version, uint32_t id);
    void keyrouter_bound(wl_client *client, uint32_t version, uint32_t id);
    void keyboard_created(wl_resource *seat, uint32_t id);
    void keyboard_gone(wl_resource *keyboard);
    void grab_list_received(wl_resource *keyrouter, wl_array *list);
    void keyrouter_gone(wl_resource *keyrouter);
    void logged(const wl_protocol_logger_message *message);
    void client_seen(wl_client *client);

  private:
    void run_deferred();
    void read_probe_output(int fd, test_support::LineBuffer &lines, bool &eof);

    wl_display *display_;
    wl_event_loop *loop_;
    wl_protocol_logger *logger_;
    std::string socket_path_;
    wl_client *client_ = nullptr;
    struct client_watch {
        wl_listener listener;
        scripted_server *self;
    } client_gone_{}, client_created_{};
    wl_resource *keyboard_ = nullptr;
    wl_resource *keyrouter_ = nullptr;
    pid_t probe_pid_ = -1;
    std::vector<std::function<void()>> deferred_;
    struct timer;
    std::vector<std::unique_ptr<timer>> timers_;
};
