// ports and find: the port numbering, the ports there are, and the device search.
#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "command.h"
#include "common/qvclient/port_names.h"
#include "port_state.h"
#include "qvlib/session/qvlib.h"

namespace qvctl {
namespace {

using json = nlohmann::json;

// A port's number and what stands behind it, as `ports` lists them.
struct PortEntry {
    int port;
    std::string path;
};

// With a port directory, only entries named "com" followed by one to three digits count; other
// entries and a directory that cannot be read give no ports. Without one, the ports PresentPorts
// gives are listed with their library paths.
std::vector<PortEntry> ListPorts(const char* port_dir) {
    std::vector<PortEntry> ports;
    namespace fs = std::filesystem;
    std::error_code ec;
    if (port_dir != nullptr) {
        for (const auto& entry : fs::directory_iterator(port_dir, ec)) {
            const std::string name = entry.path().filename().string();
            // At least four characters means at least one digit follows "com".
            if (name.size() < 4 || name.compare(0, 3, "com") != 0) continue;
            const std::string digits = name.substr(3);
            // At most three digits, all decimal, lets stoi neither throw nor overflow.
            if (digits.size() > 3 || !std::all_of(digits.begin(), digits.end(), ::isdigit))
                continue;
            const int port = std::stoi(digits);
            // Comparing the number back to its digits drops leading zeros. For example, "com007"
            // gives 7, whose text "7" differs from "007", so the entry is skipped.
            if (IsPortValid(port) == 1 && std::to_string(port) == digits) {
                ports.push_back({port, entry.path().string()});
            }
        }
    } else {
        for (int port : PresentPorts()) ports.push_back({port, qvclient::PortPath(port)});
    }
    // Sorted by port number, since directory order is unspecified.
    std::sort(ports.begin(), ports.end(),
              [](const PortEntry& a, const PortEntry& b) { return a.port < b.port; });
    return ports;
}

int CmdPorts(const GlobalOptions& opts, Output& out) {
    const char* port_dir = std::getenv("QVLIB_PORT_DIR");
    // An empty QVLIB_PORT_DIR counts as unset.
    if (port_dir != nullptr && *port_dir == '\0') port_dir = nullptr;
    if (port_dir != nullptr) {
        out.Line(std::string("Port N is ") + port_dir + "/comN (QVLIB_PORT_DIR)");
        out.Field("numbering", std::string(port_dir) + "/comN");
    } else {
        out.Line("Port N: " + PortNumbering());
        out.Field("numbering", PortNumbering());
    }
    json list = json::array();
    const auto ports = ListPorts(port_dir);
    for (const auto& entry : ports) {
        // Stop is checked between ports. An interrupt finishes at once, and the ports listed so
        // far never reach the JSON field.
        if (g_stop) return out.Finish(kExitInterrupted, "interrupted");
        std::string target;
        std::error_code ec;
        // Errors are swallowed through `ec`; a port that is not a symlink, or whose link cannot be
        // read, shows an empty target.
        if (std::filesystem::is_symlink(entry.path, ec)) {
            target = std::filesystem::read_symlink(entry.path, ec).string();
        }
        const PortState state = ExaminePort(entry.port, entry.path, opts.model);
        json item = {{"port", entry.port},
                     {"path", entry.path},
                     {"target", target},
                     {"state", state.state},
                     {"detail", state.detail}};
        // "users" appears in an item only when the port has any.
        if (!state.users.empty()) {
            json users = json::array();
            for (const qvports::PortUser& u : state.users)
                users.push_back({{"pid", u.pid}, {"name", u.name}});
            item["users"] = users;
        }
        list.push_back(item);
        out.Line("COM" + std::to_string(entry.port) + "  " + entry.path +
                 (target.empty() ? "" : " -> " + target) + "  " + state.detail);
    }
    if (ports.empty()) out.Line("(no ports)");
    out.Field("ports", list);
    return out.Finish(kExitOk);
}

std::string g_find_model;

int RunPorts(const CommandRun& run) { return CmdPorts(run.opts, run.out); }

int RunFind(const CommandRun& run) {
    Output& out = run.out;
    // The fields are set before finishing, so the JSON result carries the model and an empty list
    // even when nothing is found. An empty list exits with kExitNoDevice.
    const auto found = FindDevices(g_find_model, run.timeout_s, out.json_mode());
    out.Field("model", g_find_model);
    out.Field("ports", found);
    for (int port : found) out.Line("COM" + std::to_string(port));
    if (found.empty()) return out.Finish(kExitNoDevice, "no " + g_find_model + " device found");
    return out.Finish(kExitOk);
}

}  // namespace

std::vector<Command> PortCommands() {
    return {
        {.name = "ports",
         .help = "list the port numbering, the ports that exist and whether each is free",
         .run = RunPorts},
        {.name = "find",
         .help = "search every port for devices of MODEL",
         .add_options =
             [](CLI::App& cmd) {
                 // The model has no default; find cannot run without one.
                 cmd.add_option("MODEL", g_find_model, "model name, e.g. Z31STD")->required();
             },
         .run = RunFind},
    };
}

}  // namespace qvctl
