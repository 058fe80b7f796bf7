#include "app-processes.h"
#include "commands.h"
#include "format.h"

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

using steady = std::chrono::steady_clock;

struct Sample {
    steady::time_point when;
    // pid -> application name and utime + stime in ticks
    std::map<int32_t, std::pair<std::string, int64_t>> ticks;
};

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
        if (!sample(&previous_))
            return status_;
        const guint timer =
            g_timeout_add(static_cast<guint>(options_.interval_seconds * 1000), on_timer, this);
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

    bool sample(Sample *out)
    {
        const auto processes = scan_app_processes();
        std::vector<int32_t> pids;
        for (const auto &p : processes)
            pids.push_back(p.pid);
        std::string error;
        const auto cpu = client_.cpu_usage(pids, &error);
        if (!cpu) {
            status_ = fail(error);
            return false;
        }
        out->when = steady::now();
        out->ticks.clear();
        for (size_t i = 0; i < processes.size(); i++) {
            // A process that ended before the daemon read it has -1.
            if ((*cpu)[i][0] >= 0 && (*cpu)[i][1] >= 0)
                out->ticks[processes[i].pid] = {processes[i].name,
                                                int64_t((*cpu)[i][0]) + (*cpu)[i][1]};
        }
        return true;
    }

    void refresh()
    {
        Sample now;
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
        const double seconds = std::chrono::duration<double>(now.when - previous_.when).count();
        // Only processes seen in both samples have a known share; one that
        // appeared in between would count its whole life.
        std::map<std::string, std::pair<size_t, int64_t>> cpu;
        for (const auto &[pid, entry] : now.ticks) {
            auto &c = cpu[entry.first];
            c.first++;
            const auto before = previous_.ticks.find(pid);
            if (before != previous_.ticks.end() && before->second.first == entry.first &&
                entry.second >= before->second.second)
                c.second += entry.second - before->second.second;
        }
        auto rows = join_lists(*memory, {}, hz_);
        for (auto &row : rows) {
            const auto c = cpu.find(row.name);
            if (c == cpu.end())
                continue;
            row.processes = std::max(row.processes, c->second.first);
            row.cpu_percent = 100.0 * static_cast<double>(c->second.second) / (hz_ * seconds);
            cpu.erase(c);
        }
        for (const auto &[name, c] : cpu) {
            AppRow row;
            row.name = name;
            row.processes = c.first;
            row.cpu_percent = 100.0 * static_cast<double>(c.second) / (hz_ * seconds);
            rows.push_back(std::move(row));
        }
        sort_rows(rows, options_.sort);
        print(rows, seconds);
        previous_ = std::move(now);
        if (++frames_ == options_.count)
            g_main_loop_quit(loop_);
    }

    void print(const std::vector<AppRow> &rows, double seconds)
    {
        if (options_.json) {
            printf("{\"time\": %lld, \"interval_seconds\": %.3f, \"applications\": %s}\n",
                   static_cast<long long>(time(nullptr)), seconds, apps_json(rows).c_str());
        } else {
            const time_t t = time(nullptr);
            char clock[16];
            strftime(clock, sizeof(clock), "%H:%M:%S", localtime(&t));
            if (isatty(STDOUT_FILENO))
                fputs("\033[H\033[J", stdout);
            else if (frames_)
                fputs("\n", stdout);
            printf("kovaldctl top  %s  CPU over the last %.1f s, 100%% = one core\n", clock,
                   seconds);
            fputs(apps_table(rows, options_.bytes, "CPU").c_str(), stdout);
        }
        fflush(stdout);
    }

    DaemonClient &client_;
    const Options &options_;
    const long hz_;
    GMainLoop *loop_;
    Sample previous_;
    uint32_t frames_ = 0;
    int status_ = 0;
};

} // namespace

int run_top(DaemonClient &client, const Options &options)
{
    Top top(client, options);
    return top.run();
}

} // namespace kovaldctl
