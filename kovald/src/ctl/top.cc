/*
 * Shows each application's CPU use over successive intervals, next to the memory figures the
 * daemon lists. A first sample is taken before the GLib main loop starts; each timer tick then
 * takes another, turns the difference into percentages, merges them with the memory rows and
 * prints a table or a line of JSON. The newer sample becomes the baseline for the next tick. A
 * signal, a failure or the requested number of frames quits the loop, and the exit status is
 * whatever was stored by then.
 */
#include "app-processes.h"
#include "commands.h"
#include "cpu-sample.h"
#include "format.h"
#include "output.h"

#include <glib-unix.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <unistd.h>

namespace kovaldctl
{

namespace
{

class Top
{
  public:
    Top(DaemonClient &client, const Options &options)
        : client_(client), options_(options), hz_(sysconf(_SC_CLK_TCK)),
          loop_(g_main_loop_new(nullptr, FALSE))
    {
    }
    ~Top() { g_main_loop_unref(loop_); }
    Top(const Top &) = delete;
    Top &operator=(const Top &) = delete;

    int run()
    {
        // Without a baseline there is nothing to subtract from, so a failure here ends the run
        // before any source is registered. The first frame appears one interval later.
        if (!sample(&previous_))
            return status_;
        const guint timer =
            g_timeout_add(static_cast<guint>(options_.interval_seconds * 1000), on_timer, this);
        // GLib runs these callbacks from the main loop, not in signal context, so a refresh under
        // way finishes before the loop quits.
        const guint sources[] = {g_unix_signal_add(SIGINT, on_signal, this),
                                 g_unix_signal_add(SIGTERM, on_signal, this),
                                 g_unix_signal_add(SIGHUP, on_signal, this)};
        g_main_loop_run(loop_);
        g_source_remove(timer);
        for (guint id : sources)
            g_source_remove(id);
        return status_;
    }

  private:
    static gboolean on_signal(gpointer self)
    {
        g_main_loop_quit(static_cast<Top *>(self)->loop_);
        return G_SOURCE_CONTINUE;
    }

    static gboolean on_timer(gpointer self)
    {
        static_cast<Top *>(self)->refresh();
        return G_SOURCE_CONTINUE;
    }

    bool sample(CpuSample *out)
    {
        std::string error;
        if (take_cpu_sample(client_, out, &error))
            return true;
        status_ = fail(error);
        return false;
    }

    void refresh()
    {
        CpuSample now;
        std::string error;
        const auto memory = client_.memory_list(&error);
        if (!memory) {
            status_ = fail(error);
            g_main_loop_quit(loop_);
            return;
        }
        if (!sample(&now)) {
            g_main_loop_quit(loop_);
            return;
        }
        // Decided at the first refresh only, so the notice is not repeated with every frame;
        // standard error keeps it out of the JSON.
        if (!told_unseen_) {
            told_unseen_ = true;
            if (const auto why = labels_unseen(now.found, now.denied, memory->size()))
                fprintf(stderr, "kovaldctl: %s\n", why->c_str());
        }
        // The measured time between samples, not the configured interval, since a tick may come
        // late.
        const double seconds = seconds_between(previous_, now);
        auto cpu = cpu_between(previous_, now);
        auto rows = join_lists(*memory, {}, hz_);
        for (auto &row : rows) {
            const auto c = cpu.find(row.name);
            if (c == cpu.end())
                continue;
            row.processes = std::max(row.processes, c->second.processes);
            // With 100 ticks a second, 150 ticks over 2 s give 100 * 150 / (100 * 2) = 75% of one
            // core.
            row.cpu_percent = 100.0 * static_cast<double>(c->second.ticks) / (hz_ * seconds);
            // Erasing matched entries leaves in cpu just the applications missing from the memory
            // list, which the next loop adds as rows of their own.
            cpu.erase(c);
        }
        for (const auto &[name, c] : cpu) {
            AppRow row;
            row.name = name;
            row.processes = c.processes;
            row.cpu_percent = 100.0 * static_cast<double>(c.ticks) / (hz_ * seconds);
            rows.push_back(std::move(row));
        }
        // Filtering and sorting wait until both sources are merged, so that they cover the added
        // rows and the CPU figures.
        if (options_.filter)
            filter_rows(rows, *options_.filter);
        sort_rows(rows, options_.sort);
        print(rows, seconds);
        previous_ = std::move(now);
        if (++frames_ == options_.count)
            g_main_loop_quit(loop_);
    }

    void print(const std::vector<AppRow> &rows, double seconds)
    {
        if (options_.json) {
            printf("{\"version\": %d, \"time\": %lld, \"interval_seconds\": %.3f, "
                   "\"applications\": %s}\n",
                   json_version, static_cast<long long>(time(nullptr)), seconds,
                   apps_json(rows, shape()).c_str());
        } else {
            const time_t t = time(nullptr);
            char clock[16];
            strftime(clock, sizeof(clock), "%H:%M:%S", localtime(&t));
            // A terminal is redrawn in place; other output gets a blank line between frames.
            // frames_ is still 0 during the first print, because refresh() counts a frame after
            // printing it.
            if (isatty(STDOUT_FILENO))
                fputs("\033[H\033[J", stdout);
            else if (frames_)
                fputs("\n", stdout);
            printf("kovaldctl top  %s  CPU over the last %.1f s, 100%% = one core\n", clock,
                   seconds);
            fputs(apps_table(rows, shape(), "CPU").c_str(), stdout);
        }
        // Nobody reads a table that cannot be written: stop, and let
        // finish_output say why.
        if (!flush_output()) {
            status_ = 1;
            g_main_loop_quit(loop_);
        }
    }

    TableShape shape() const { return {options_.bytes, false, options_.totals}; }

    DaemonClient &client_;
    const Options &options_;
    const long hz_;
    GMainLoop *loop_;
    CpuSample previous_;
    uint32_t frames_ = 0;
    bool told_unseen_ = false;
    int status_ = 0;
};

} // namespace

int run_top(DaemonClient &client, const Options &options)
{
    Top top(client, options);
    return top.run();
}

} // namespace kovaldctl
