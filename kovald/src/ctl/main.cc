// kovaldctl: the resource daemon's figures on the console, read through its
// D-Bus methods on the system bus.
#include "commands.h"
#include "format.h"
#include "output.h"

#include <glib.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace
{

using kovaldctl::Options;

// Printed as it stands by --help. The limits and sort keys named here are written again in the
// checks and messages of run(), so a change to one needs the other.
constexpr const char *usage_text = R"(Usage: kovaldctl [--json] [--bytes] COMMAND [OPTIONS]

Reads the resource daemon's memory and CPU figures through its D-Bus
methods on the system bus (org.quarn.kovald).

Commands:
  apps              one row per application: its processes; MEMORY, their
                    resident pages less the file-backed and shared memory
                    ones (statm's resident minus shared: anonymous memory,
                    not what the processes alone hold); CPU(AVG), the
                    daemon's lifetime figure: each process's CPU time and
                    that of its reaped children over the whole seconds it
                    has lived, summed, as a share of one core; RSS, PSS
                    and USS (Private_Clean + Private_Dirty) of
                    ProcMemoryUsage and SWAP (VmSwap of /proc/PID/status),
                    summed over the processes found by their labels
  pids PID...       per process: VSZ, Rss, Pss, Shared_Clean, Shared_Dirty,
                    Private_Clean, Private_Dirty, and user and system CPU time
                    in seconds; "-" where the daemon could not read a figure.
                    Pss is the kernel's exact sum (smaps_rollup) where the
                    kernel has one, else a sum over the per-mapping smaps
  top               the applications table again every interval, CPU as a
                    share of one core over that interval, until interrupted
  metrics           whether the daemon is up, and the applications'
                    processes, memory (bytes) and CPU (cores, over the
                    interval) in the Prometheus text format; the daemon
                    being down is not an error here (kovald_up 0), a failed
                    or timed-out call is (kovald_collect_error 1)

Options:
  --json            JSON for scripts: the daemon's figures in their own units
                    (KiB, clock ticks), null where unknown
  --bytes           sizes as plain numbers of bytes instead of KiB/MiB/GiB
  --sort KEY        apps, top: order by application (its id), processes,
                    memory (default), cpu, rss, pss, uss or swap
  --filter GLOB     apps, top: only applications whose id matches GLOB
                    (* and ? as in the shell)
  --totals          apps, top: a TOTAL row (JSON: a "totals" member)
  --processes       apps: a row per process of the applications instead:
                    its id, user, command name and state (/proc/PID/status),
                    RSS, PSS and USS (ProcMemoryUsage), SWAP (VmSwap) and
                    user + system CPU time (ProcCpuUsage)
  --interval SECS   top: seconds between refreshes; metrics: seconds CPU is
                    measured over; 0.1 to 3600 (default 1)
  --count N         top: stop after N refreshes, 1 to 4294967295
  --output FILE     metrics: replace FILE whole (a new file renamed over it)
                    instead of writing to standard output
  --version         the version of kovaldctl
  -h, --help        this text

Names are shown escaped in tables where they hold control characters,
bytes that are not UTF-8 or characters a terminal cannot size.

Exit status: 0 on success, 1 when the daemon is not on the bus, a call
fails, or the output cannot be written, 2 for a wrong command line.
)";

// Returns the status for a wrong command line, so that run() can report and leave in one
// statement. The message goes to stderr and keeps stdout free for figures.
int usage_error(const std::string &message)
{
    fprintf(stderr, "kovaldctl: %s\nTry 'kovaldctl --help'.\n", message.c_str());
    return 2;
}

// A whole number in base 10 within [min, max]: no blanks, no other base,
// nothing after it.
bool parse_number(const char *text, int64_t min, int64_t max, int64_t *out)
{
    // Null arrives here when an option that needs a number is the last argument. A leading "+" is
    // refused, a leading "-" is left to the range check.
    if (!text || !*text || !(g_ascii_isdigit(text[0]) || text[0] == '-'))
        return false;
    gint64 v = 0;
    // Fails on trailing text as well as on a number out of range, so "12x" is refused and not read
    // as 12. *out is set only on success.
    if (!g_ascii_string_to_signed(text, 10, min, max, &v, nullptr))
        return false;
    *out = v;
    return true;
}

// The limits are those of int32_t, so the cast below cannot change the value. Zero and negative
// numbers pass.
bool parse_pid(const char *text, int32_t *pid)
{
    int64_t v = 0;
    if (!parse_number(text, INT32_MIN, INT32_MAX, &v))
        return false;
    *pid = static_cast<int32_t>(v);
    return true;
}

// An argument quoted in a message: as it would show in a table.
std::string quoted(const std::string &arg)
{
    return "'" + kovaldctl::display_text(arg) + "'";
}

// Reads the whole command line first and returns at the first mistake, before the bus is touched;
// then connects and hands over to one command. Options may stand before or after the command,
// because both are picked out in the same loop.
int run(int argc, char **argv)
{
    Options options;
    std::optional<std::string> command;
    // Set by "--", after which nothing counts as an option and arguments starting with "-" are
    // taken as the command or its process ids.
    bool options_end = false;
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        // Takes the next argument as the option's value by advancing i, so the loop does not see
        // it again. It must therefore be called just once per option. It does not look at the
        // value: in "--filter --json", "--json" becomes the pattern.
        auto value = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
        // Acts at once: arguments after it are not examined, while a mistake before it has already
        // ended the run. "kovaldctl foo --help" still prints the help, since command names are
        // checked only after the loop.
        if (!options_end && (arg == "-h" || arg == "--help")) {
            fputs(usage_text, stdout);
            return 0;
        } else if (!options_end && arg == "--version") {
            puts("kovaldctl " KOVALD_VERSION);
            return 0;
        } else if (!options_end && arg == "--json") {
            options.json = true;
        } else if (!options_end && arg == "--bytes") {
            options.bytes = true;
        } else if (!options_end && arg == "--sort") {
            const char *v = value();
            // A missing value and an unknown key both end up as an empty key and share one
            // message.
            const auto key = v ? kovaldctl::sort_key(v) : std::nullopt;
            if (!key)
                return usage_error(
                    "--sort takes application, processes, memory, cpu, rss, pss, uss or swap");
            options.sort = *key;
        } else if (!options_end && arg == "--filter") {
            // Only a missing value is an error; an empty pattern is accepted.
            const char *v = value();
            if (!v)
                return usage_error("--filter takes a pattern of application ids");
            options.filter = v;
        } else if (!options_end && arg == "--totals") {
            options.totals = true;
        } else if (!options_end && arg == "--processes") {
            options.processes = true;
        } else if (!options_end && arg == "--interval") {
            const char *v = value();
            char *end = nullptr;
            // Decimal digits and a point only: strtod would also take
            // blanks, a sign, hexadecimal and exponents.
            const bool decimal = v && *v && strspn(v, "0123456789.") == strlen(v);
            // g_ascii_strtod reads "." as the decimal point in any locale.
            const double secs = decimal ? g_ascii_strtod(v, &end) : 0;
            // The order matters: end is still null when decimal is false, and *end is then not
            // read. It catches what the character test lets through: "1.2.3" stops at the second
            // point, and a lone "." converts nothing, so *end is not NUL in either case.
            if (!decimal || *end || !std::isfinite(secs) || secs < 0.1 || secs > 3600)
                return usage_error("--interval takes seconds from 0.1 to 3600");
            options.interval_seconds = secs;
        } else if (!options_end && arg == "--count") {
            const char *v = value();
            int64_t n = 0;
            // The upper limit is what makes the cast to uint32_t below lossless.
            if (!parse_number(v, 1, UINT32_MAX, &n))
                return usage_error("--count takes a whole number from 1 to " +
                                   std::to_string(UINT32_MAX));
            options.count = static_cast<uint32_t>(n);
        } else if (!options_end && arg == "--output") {
            const char *v = value();
            if (!v || !*v)
                return usage_error("--output takes a file name");
            options.output = v;
        } else if (!options_end && arg == "--") {
            // Only the first "--" gets here; a second one is treated as an ordinary argument.
            options_end = true;
        } else if (!command && (options_end || arg[0] != '-')) {
            // For an empty argument arg[0] is the terminating NUL, which is not "-", so it reaches
            // this branch and gets a message of its own.
            if (arg.empty())
                return usage_error("the command is an empty string");
            // Only the first such argument becomes the command; later ones fall through to the
            // process ids of pids or to the error.
            command = arg;
        } else if (command == "pids" &&
                   (options_end || arg[0] != '-' || isdigit(static_cast<unsigned char>(arg[1])))) {
            // A "-" followed by a digit also arrives here, so "pids -5" is read as a number,
            // whereas "pids -x" is an unknown argument. Before the command is known, "-5" is
            // unknown too, as an empty optional never equals "pids".
            int32_t pid = 0;
            if (!parse_pid(argv[i], &pid))
                return usage_error("not a process id from " + std::to_string(INT32_MIN) + " to " +
                                   std::to_string(INT32_MAX) + ": " + quoted(arg));
            options.pids.push_back(pid);
        } else {
            return usage_error("unknown argument " + quoted(arg));
        }
    }
    if (!command)
        return usage_error("no command given");
    // A new command must be added here as well as to the dispatch at the end, where whatever is
    // not matched earlier runs as top.
    if (*command != "apps" && *command != "pids" && *command != "top" && *command != "metrics")
        return usage_error("unknown command " + quoted(*command));
    // Checked after the loop because --processes may come before the command.
    if (options.processes && command != "apps")
        return usage_error("--processes is an option of apps");
    if (command == "pids" && options.pids.empty())
        return usage_error("pids needs at least one process id");

    std::string error;
    auto client = kovaldctl::DaemonClient::connect(&error);
    // Comes before the general check for a client, because metrics runs without a bus connection
    // too: it is handed a null pointer, and the reason goes to stderr.
    if (command == "metrics") {
        if (!client)
            fprintf(stderr, "kovaldctl: %s\n", error.c_str());
        // The pointer refers to the object inside the local optional, which outlives the call.
        return kovaldctl::run_metrics(client ? &*client : nullptr, options);
    }
    // From here on the commands take the client by reference and need a connection.
    if (!client)
        return kovaldctl::fail(error);
    if (command == "apps")
        return kovaldctl::run_apps(*client, options);
    if (command == "pids")
        return kovaldctl::run_pids(*client, options);
    return kovaldctl::run_top(*client, options);
}

} // namespace

int main(int argc, char **argv)
{
    // run() returns the status instead of exiting, so that the help, the errors and the commands
    // all pass through finish_output before the process ends.
    return kovaldctl::finish_output(run(argc, argv));
}
