// qvctl: the command line of QVLib. Each subcommand opens one port through the library's public C
// interface, runs its requests to their end and closes the port again. The subcommands are the
// rows of the command table (command.h); main() builds the command line from them, parses it and
// runs the one given.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "command.h"
#include "console.h"
#include "diagnostics.h"
#include "port_state.h"
#include "safe_file.h"
#include "session.h"
#include "station.h"
#include "watchdog.h"

namespace {

using namespace qvctl;

constexpr char kExitCodeTable[] =
    "Exit codes:\n"
    "  0    success\n"
    "  1    the device reported a failure\n"
    "  2    usage error, a faulty points file, or a records store or pool that cannot serve the\n"
    "       command (nothing was touched)\n"
    "  3    the port cannot be opened, or no device found\n"
    "  4    time-out\n"
    "  130  interrupted (SIGINT or SIGTERM)\n";

// Every subcommand, in the order --help lists them.
std::vector<Command> CommandTable() {
    std::vector<Command> table;
    for (auto family :
         {PortCommands, DeviceCommands, FlashCommands, ServiceCommands, SettingsCommands,
          PointsCommands, JobCommands, RecordCommands, ServeCommands}) {
        for (Command& command : family()) table.push_back(command);
    }
    return table;
}

// The options every command takes; the --model option, to tell whether it was given.
CLI::Option* AddGlobalOptions(CLI::App& app, GlobalOptions& opts) {
    auto* port_opt =
        app.add_option("--port", opts.port, "COM port number (1-256)")->check(CLI::Range(1, 256));
    auto* find_opt = app.add_option("--find", opts.find_model,
                                    "search for a device of MODEL and use the first port found");
    auto* device_opt = app.add_option(
        "--device", opts.device,
        "the port as a device path (/dev/ttyUSB0, /dev/serial/by-id/..., a comN link): the port "
        "number whose path reaches the same device");
    port_opt->excludes(find_opt);
    find_opt->excludes(port_opt);
    device_opt->excludes(port_opt)->excludes(find_opt);
    port_opt->excludes(device_opt);
    find_opt->excludes(device_opt);
    auto* model_opt = app.add_option("--model", opts.model,
                                     "model to open the port as (default Z31STD; with --find the "
                                     "model searched for)");
    app.add_option("--port-dir", opts.port_dir,
                   "folder of comN links; sets QVLIB_PORT_DIR before anything else");
    app.add_flag("--json", opts.json, "one JSON object a line on standard output");
    app.add_flag("--verbose", opts.verbose,
                 "show the library's diagnostics on standard error (with --json: as "
                 "\"diagnostic\" events)");
    app.add_option("--log", opts.log_file, "append the library's diagnostics to FILE");
    app.add_option("--timeout", opts.timeout_s,
                   "overall time-out of the command in seconds (default 60, writes 600; batch "
                   "and watch: each device's job); qvctl ends at most 1 s after it")
        ->check(CLI::PositiveNumber);
    app.add_option("--records", opts.records_url,
                   "the records store: sqlite:PATH (default " + records::DefaultUrl() +
                       ") or a postgresql:// URI of a server the stations share")
        ->envname("QVCTL_RECORDS");
    app.add_option("--station", opts.station,
                   "the station named in records, numbers and live state (default the host name)");
    app.add_option("--operator", opts.operator_name, "the operator named in records");
    return model_opt;
}

// The command's name with its subcommand: "settings set".
std::string FullName(CLI::App* command) {
    std::string name = command->get_name();
    for (CLI::App* sub = command; !sub->get_subcommands().empty();) {
        sub = sub->get_subcommands().front();
        name += " " + sub->get_name();
    }
    return name;
}

// Runs the parsed command: a failure ends it with its exit code and text.
int Run(const Command& command, CLI::App& cmd, GlobalOptions& opts, Output& out,
        const std::string& name) {
    const double timeout_s = opts.timeout_s > 0 ? opts.timeout_s : command.timeout_s;
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(timeout_s));
    // What is left of the overall time-out (a search and the command share it).
    const auto left_s = [&] {
        return std::max(0.0, std::chrono::duration<double>(deadline - Clock::now()).count());
    };
    const CommandRun run{opts, out, cmd, timeout_s};
    try {
        DiagnosticOptions diagnostics;
        diagnostics.verbose = opts.verbose;
        diagnostics.json = opts.json;
        if (!opts.log_file.empty()) diagnostics.log_fd = OpenAppendFile(opts.log_file, "--log");
        InstallDiagnostics(diagnostics);
        if (!opts.device.empty()) opts.port = PortForDevice(opts.device);

        if (command.bounds_its_jobs) return command.run(run);
        // Batch and watch bound each device's job; every other command ends by its deadline,
        // and a library call that does not come back does not hold it longer than a second.
        char last_words[160];
        std::snprintf(last_words, sizeof last_words,
                      "time-out: not ended 1 s after the time-out of %g s (a library call did not "
                      "return)",
                      timeout_s);
        Watchdog watchdog(deadline, name, last_words, opts.json, fileno(g_out));
        if (command.run != nullptr) return command.run(run);

        if (opts.port == 0 && opts.find_model.empty()) {
            std::fprintf(stderr, "qvctl: %s needs --port N, --device PATH or --find MODEL\n",
                         name.c_str());
            return kExitUsage;
        }
        // The store and every file the command reads or hands to the library are checked
        // before any port is touched.
        const std::unique_ptr<StationStore> station = OpenStation(opts);
        const CommandRun device_run{opts, out, cmd, timeout_s, station.get()};
        if (command.check != nullptr) command.check(device_run);
        int port = opts.port;
        if (port == 0) {
            const auto found = FindDevices(opts.find_model, left_s(), opts.json);
            if (found.empty()) {
                throw Failure{kExitNoDevice, "no " + opts.find_model + " device found"};
            }
            port = found.front();
        }
        out.SetPort(port);
        watchdog.SetPort(port);
        // The command's record: what it learnt of the device, and how it ended.
        JobLog log(station->who(), "COM" + std::to_string(port));
        log.StepStarted(name);
        const auto keep = [&](const char* outcome, const std::string& reason) {
            const records::Status kept = station->Keep(log.Finish(outcome, reason));
            if (!kept.ok()) {
                std::fprintf(stderr, "qvctl: the record was not kept: %s\n", kept.message.c_str());
            }
            return kept.ok();
        };
        // Open before the first byte reaches the device; a kill leaves it "interrupted".
        if (const records::Status opened = station->OpenJob(log.Opened()); !opened.ok()) {
            throw Failure{
                kExitDeviceFailure,
                "the device was not touched: its record could not be opened: " + opened.message};
        }
        try {
            Session session(opts.model, port, left_s());
            session.SetLog(&log);
            command.on_device(session, device_run);
        } catch (const Failure& f) {
            keep(f.code == kExitInterrupted ? "aborted" : "failed", f.message);
            throw;
        }
        // A record kept nowhere: the command did its work, and says that its record is lost.
        if (!keep("passed", "")) {
            throw Failure{kExitDeviceFailure, "the job's record was kept nowhere"};
        }
    } catch (const Failure& f) {
        if (Library().FindDeviceState() == 1) {
            // The search has no cancel; its thread must not hold up the exit.
            out.Finish(f.code, f.message);
            std::fflush(nullptr);
            std::_Exit(f.code);
        }
        return out.Finish(f.code, f.message);
    }
    return out.Finish(kExitOk);
}

}  // namespace

int main(int argc, char** argv) {
    InstallStopHandlers();

    CLI::App app{"qvctl: drive Z31-family devices through QVLib"};
    app.footer(
        std::string("\nCommands that need download mode (info, erase, write, serial, qc, "
                    "settings, points) check the mode first and switch the device into download "
                    "mode unless it is there already.\n\n") +
        kLeftOut + kExitCodeTable);
    app.require_subcommand(1);
    app.fallthrough();

    GlobalOptions opts;
    CLI::Option* model_opt = AddGlobalOptions(app, opts);
    const std::vector<Command> table = CommandTable();
    std::vector<CLI::App*> subcommands;
    for (const Command& command : table) {
        CLI::App* sub = app.add_subcommand(command.name, command.help);
        if (command.add_options != nullptr) command.add_options(*sub);
        subcommands.push_back(sub);
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int code = app.exit(e);
        return code == 0 ? kExitOk : kExitUsage;
    }
    SeparateLibraryOutput();

    if (!opts.port_dir.empty()) SetEnvironment("QVLIB_PORT_DIR", opts.port_dir);
    opts.model_given = model_opt->count() > 0;
    if (!opts.find_model.empty() && !opts.model_given) opts.model = opts.find_model;

    CLI::App* parsed = app.get_subcommands().front();
    const size_t index =
        std::find(subcommands.begin(), subcommands.end(), parsed) - subcommands.begin();
    Output out(opts.json);
    const std::string name = FullName(parsed);
    out.SetCommand(name);
    return Run(table[index], *parsed, opts, out, name);
}
