// What every qvctl command shares: the global options, the output, and the row of the command
// table that names a subcommand, adds its options and runs it. A family of commands lives in a
// commands_*.cpp file and gives its rows; main() builds the command line from them.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "session.h"

namespace qvctl {
class StationStore;
}

namespace qvctl {

struct GlobalOptions {
    int port = 0;
    std::string device;  // --device PATH, mapped to `port`
    std::string find_model;
    std::string model = "Z31STD";
    bool model_given = false;
    std::string port_dir;
    bool json = false;
    double timeout_s = 0;  // 0: the command's own default
    bool verbose = false;
    std::string log_file;
    std::string records_url;    // --records or QVCTL_RECORDS; empty: the default SQLite store
    std::string station;        // --station; empty: the host name
    std::string operator_name;  // --operator
};

// What a command prints: plain lines, or with --json one result object at the end.
class Output {
public:
    using json = nlohmann::json;
    explicit Output(bool json) : json_(json) {}

    bool json_mode() const { return json_; }
    void SetCommand(std::string command) { command_ = std::move(command); }
    void SetPort(int port) { port_ = port; }
    // A value read from the device: a JSON field, and a plain line "label  value".
    void Value(const std::string& key, const std::string& label, const json& value) {
        fields_[key] = value;
        if (!json_) {
            std::fprintf(g_out, "%-17s %s\n", label.c_str(),
                         value.is_string()
                             ? value.get<std::string>().c_str()
                             : value.dump(-1, ' ', false, json::error_handler_t::replace).c_str());
            std::fflush(g_out);
        }
    }
    // A JSON field only.
    void Field(const std::string& key, const json& value) { fields_[key] = value; }
    // A plain line only.
    void Line(const std::string& text) {
        if (json_) return;
        std::fprintf(g_out, "%s\n", text.c_str());
        std::fflush(g_out);
    }
    int Finish(int code, const std::string& error = "") {
        if (!error.empty()) std::fprintf(stderr, "qvctl: %s\n", error.c_str());
        if (json_) {
            json result = {{"event", "result"}, {"command", command_}};
            if (port_ > 0) result["port"] = port_;
            result["ok"] = code == kExitOk;
            result["exit"] = code;
            if (!error.empty()) result["error"] = error;
            for (auto& [key, value] : fields_.items()) result[key] = value;
            // A stored byte that is not UTF-8 is shown as U+FFFD rather than ending qvctl.
            std::fprintf(g_out, "%s\n",
                         result.dump(-1, ' ', false, json::error_handler_t::replace).c_str());
            std::fflush(g_out);
        }
        return code;
    }

private:
    bool json_;
    std::string command_;
    int port_ = 0;
    json fields_ = json::object();
};

// What a run function is given.
struct CommandRun {
    const GlobalOptions& opts;
    Output& out;
    CLI::App& cmd;     // the subcommand as parsed, with its own subcommands
    double timeout_s;  // the command's overall time-out
    // A command on one device: the station's store (open before `check`), where its record goes.
    StationStore* station = nullptr;
};

// One subcommand. A command runs either on its own (`run`), or on one device: `check` looks at
// everything it reads or hands to the library before any port is touched, then `on_device` works
// on the open port. Failures are thrown as Failure.
struct Command {
    const char* name;
    const char* help;
    void (*add_options)(CLI::App& cmd) = nullptr;
    int (*run)(const CommandRun& run) = nullptr;  // the exit code
    void (*check)(const CommandRun& run) = nullptr;
    void (*on_device)(Session& s, const CommandRun& run) = nullptr;
    double timeout_s = kDefaultTimeoutS;  // unless --timeout
    // batch and watch bound each device's job themselves; the others end by their deadline.
    bool bounds_its_jobs = false;
};

// The families, each in its own file, in the order --help lists them.
std::vector<Command> PortCommands();      // ports, find
std::vector<Command> DeviceCommands();    // info, mode, download-mode, reset
std::vector<Command> FlashCommands();     // erase, write
std::vector<Command> ServiceCommands();   // serial, qc
std::vector<Command> SettingsCommands();  // settings
std::vector<Command> PointsCommands();    // points
std::vector<Command> JobCommands();       // batch, watch
std::vector<Command> RecordCommands();    // records, pool
std::vector<Command> ServeCommands();     // serve
// What this build of qvctl leaves out, for the help's footer: empty with the line (QVCTL_LINE).
extern const char kLeftOut[];

template <typename Map>
std::vector<std::string> Keys(const Map& map) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : map) keys.push_back(key);
    return keys;
}

}  // namespace qvctl
