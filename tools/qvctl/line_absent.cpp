// qvctl without the production line (QVCTL_LINE off, the Windows build): the commands that need
// the records store, the dashboard, the points files or the port watch are listed, and each says
// that it waits for a later version instead of running.
#include "batch.h"
#include "command.h"

namespace qvctl {
namespace {

constexpr const char kLater[] =
    "is not in this build of qvctl (built without the line's records store, dashboard, points "
    "files and port watch); it waits for a later version on this system";

// Whatever follows the command is taken, so that the message below is what the user sees.
void TakeAnything(CLI::App& cmd) {
    cmd.fallthrough(false);
    cmd.allow_extras();
}

int NotBuilt(const CommandRun& run) {
    throw Failure{kExitUsage, run.cmd.get_name() + " " + kLater};
}

Command Absent(const char* name) {
    return {.name = name,
            .help = "not in this build: waits for a later version on this system",
            .add_options = TakeAnything,
            .run = NotBuilt};
}

}  // namespace

const char kLeftOut[] =
    "This build has no production line: points, watch, records, pool and serve wait for a later "
    "version on this system, and jobs keep no records.\n\n";

std::vector<Command> PointsCommands() { return {Absent("points")}; }
std::vector<Command> RecordCommands() { return {Absent("records"), Absent("pool")}; }
std::vector<Command> ServeCommands() { return {Absent("serve")}; }

int RunWatch(const BatchOptions&) { throw Failure{kExitUsage, std::string("watch ") + kLater}; }

}  // namespace qvctl
