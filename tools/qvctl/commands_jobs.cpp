// batch and watch: one job of steps on many devices at once.
#include <filesystem>
#include <map>

#include "batch.h"
#include "command.h"
#include "common/ports/port_list.h"
#include "safe_file.h"
#include "station.h"

namespace qvctl {
namespace {

// batch and watch: the job from the step options in the order given, then the run.
int RunJobCommand(CLI::App* cmd, bool watch, const std::string& ports, const GlobalOptions& opts) {
    BatchOptions options;
    options.model = opts.model;
    options.find_model = opts.find_model;
    options.json = opts.json;
    options.timeout_s = opts.timeout_s;
    // A nonzero port means --port or --device was given, since --device is mapped to `port`. A job
    // command runs on many ports and refuses both.
    if (opts.port != 0) {
        throw Failure{kExitUsage,
                      std::string(watch ? "watch" : "batch") +
                          " takes --ports LIST or --find MODEL, not --port or --device"};
    }
    // The report file is checked for writing now, before any device is touched, rather than only
    // when the report is written at the end.
    if (auto* report = cmd->get_option("--report"); report->count() > 0) {
        options.report_file = report->as<std::string>();
        CheckCanWrite(options.report_file, "--report");
    }
    if (watch) {
        if (opts.find_model.empty()) throw Failure{kExitUsage, "watch needs --find MODEL"};
        if (!ports.empty()) throw Failure{kExitUsage, "watch takes --find MODEL, not --ports"};
    } else if (ports.empty() == opts.find_model.empty()) {
        throw Failure{kExitUsage, "batch needs --ports LIST or --find MODEL (one of them)"};
    } else if (!ports.empty()) {
        std::string error;
        // A list such as "3,5-8" is parsed here; a fault comes back as a usage error naming the
        // cause.
        const auto list = qvports::ParsePortList(ports, &error);
        if (!list) throw Failure{kExitUsage, "--ports: " + error};
        options.ports = *list;
    }
    // parse_order names each option once per occurrence, while results holds all its values in
    // order. Counting the occurrences seen so far picks each occurrence's own value, so repeated
    // --erase options keep their order and values.
    std::map<const CLI::Option*, size_t> used;  // occurrences of each option taken so far
    for (const CLI::Option* option : cmd->parse_order()) {
        const std::string name = option->get_name();
        const auto values = option->results();
        const size_t index = used[option]++;
        if (name == "--download-mode") {
            options.job.push_back({BatchStep::kDownloadMode, "", ""});
        } else if (name == "--erase") {
            options.job.push_back({BatchStep::kErase, values.at(index), ""});
        } else if (name == "--write") {
            // The parse order names an option once for each value it took: twice a --write.
            if (index % 2 == 1) continue;
            const std::string area = values.at(index);
            const std::string file = values.at(index + 1);
            // A two-value option has no IsMember check, so the area is checked here by hand.
            if (WriteRequests().count(area) == 0) {
                throw Failure{kExitUsage, "--write: no area " + area + " (fw, db, voc or boot)"};
            }
            RequireRegularFile(file, "--write");
            // The path is stored absolute, so the step does not depend on the working directory
            // when it runs.
            options.job.push_back(
                {BatchStep::kWrite, area, std::filesystem::absolute(file).string()});
        } else if (name == "--check-version") {
            options.job.push_back({BatchStep::kCheckVersion, "", ""});
        } else if (name == "--reset") {
            options.job.push_back({BatchStep::kReset, "", ""});
        } else if (name == "--serial-from") {
            options.job.push_back({BatchStep::kSerial, values.at(index), ""});
        }
    }
    const auto* reserve = cmd->get_option("--serial-reserve");
    const auto* pool = cmd->get_option("--serial-from");
    // A reservation without a pool to number from is refused.
    if (reserve->count() > 0 && pool->count() == 0) {
        throw Failure{kExitUsage, "--serial-reserve needs --serial-from POOL"};
    }
    // The store, and numbers for every device, before any device is touched.
    const std::unique_ptr<StationStore> station = OpenStation(opts);
    options.station = station.get();
    if (pool->count() > 0) {
        // Without --serial-reserve the count is 0.
        const int64_t count = reserve->count() > 0 ? reserve->as<int64_t>() : 0;
        const records::Status s = station->PrepareNumbering(pool->as<std::string>(), count);
        if (!s.ok()) throw Failure{kExitUsage, s.message};
    }
    // Sync runs whatever code the run returned.
    const int code = watch ? RunWatch(options) : RunBatch(options);
    // What the server missed while it was away reaches it now, if it is back.
    station->Sync();
    return code;
}

std::string g_batch_ports;

// The steps of a job, taken in the order given, after each device is identified.
void AddSteps(CLI::App& cmd) {
    // Each step option may be given more than once; its place in the command line fixes its place
    // in the job.
    cmd.add_flag("--download-mode")->description("put the device into download mode");
    cmd.add_option("--erase", "erase an area: fw, db, voc, boot, all or serial")
        ->check(CLI::IsMember(Keys(EraseRequests())))
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->type_size(1);
    // Each --write takes exactly two values, AREA then FILE. TakeAll keeps every occurrence.
    cmd.add_option("--write", "write an image: AREA FILE (AREA fw, db, voc or boot)")
        ->type_size(2)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    cmd.add_flag("--check-version")
        ->description("read the versions again (the report's \"after\")");
    cmd.add_flag("--reset")->description("send the device back to normal operation");
    cmd.add_option("--report", "also write the end report to FILE, as JSON");
    cmd.add_option("--serial-from",
                   "number each device from POOL (a step, where it is given): the next free "
                   "number is reserved, written, read back and marked used in its record")
        ->type_size(1);
    // A reservation must be from 1 to 10000 numbers.
    cmd.add_option("--serial-reserve",
                   "first keep N numbers of the pool reserved for this station, to number from "
                   "while the shared server is away")
        ->check(CLI::Range(int64_t{1}, int64_t{10000}));
}

int RunBatchCommand(const CommandRun& run) {
    return RunJobCommand(&run.cmd, /*watch=*/false, g_batch_ports, run.opts);
}

// watch has no --ports option, so it passes an empty list.
int RunWatchCommand(const CommandRun& run) {
    return RunJobCommand(&run.cmd, /*watch=*/true, "", run.opts);
}

}  // namespace

// Both rows bound each device's job themselves, through bounds_its_jobs.
std::vector<Command> JobCommands() {
    return {
        {.name = "batch",
         .help = "run one job on many devices at once (--ports LIST or --find MODEL): each device "
                 "is identified (download mode, device ID, serial number, versions), then runs "
                 "the steps in the order given; one device's failure never stops the others. "
                 "Exit code 0 only when every device succeeded",
         .add_options =
             [](CLI::App& cmd) {
                 cmd.add_option("--ports", g_batch_ports, "ports to run on, e.g. 3,5-8");
                 AddSteps(cmd);
             },
         .run = RunBatchCommand,
         .bounds_its_jobs = true},
        {.name = "watch",
         .help = "wait for devices of the --find MODEL to appear and run the job on each new one "
                 "once (a device serviced before, known by its serial number, is skipped); Ctrl-C "
                 "ends it",
         .add_options = AddSteps,
         .run = RunWatchCommand,
         .bounds_its_jobs = true},
    };
}

}  // namespace qvctl
