// points get and set: the user points backed up to, or restored from, a GPX or CSV file.
#include <algorithm>

#include "command.h"
#include "common/userpoints/points_file.h"
#include "safe_file.h"

namespace qvctl {
namespace {

// Reads and checks a points file before any device is touched; a fault ends the command with the
// file's line and the reason.
std::vector<UserPointEntry> LoadPointsFile(const std::string& path) {
    if (!qvpoints::PointsFormatOf(path)) {
        throw Failure{kExitUsage, path + ": the file name must end in .gpx or .csv"};
    }
    RequireRegularFile(path, "points file");
    qvpoints::PointsParseResult parsed = qvpoints::ReadPointsFile(path);
    if (!parsed.ok()) {
        const std::string where =
            parsed.error_line > 0 ? path + ":" + std::to_string(parsed.error_line) : path;
        throw Failure{kExitUsage,
                      where + ": " + parsed.error + " (nothing was changed on the device)"};
    }
    return std::move(parsed.points);
}

// A user point read brings back at most 20480 bytes: the point lines of 63 bytes each, the end
// line "$9999*" with its CR LF and "Completed!" with its CR LF. A database of more points can be
// written, but a read never brings it back whole.
constexpr size_t kUserPointReadBytes = 20480;
constexpr size_t kUserPointLineBytes = 63;
constexpr size_t kMaxReadableUserPoints =
    (kUserPointReadBytes - (sizeof("$9999*\r\n") - 1) - (sizeof("Completed!\r\n") - 1)) /
    kUserPointLineBytes;
static_assert(kMaxReadableUserPoints == 324);

// Refuses, before any device is touched, a points write that would leave the device empty
// (without --allow-empty) or holding more points than a read can bring back (without --force).
void CheckPointsToWrite(const std::string& file, size_t count, bool allow_empty, bool force) {
    if (count == 0 && !allow_empty) {
        throw Failure{kExitUsage, file +
                                      ": holds no point; writing it would empty the device's "
                                      "user points (--allow-empty to do that)"};
    }
    if (count > kMaxReadableUserPoints) {
        const std::string why = file + ": " + std::to_string(count) + " points, more than the " +
                                std::to_string(kMaxReadableUserPoints) +
                                " a read can bring back: the device's points could then no "
                                "longer be backed up";
        if (!force) throw Failure{kExitUsage, why + " (--force to write them anyway)"};
        std::fprintf(stderr, "qvctl: warning: %s\n", why.c_str());
    }
}

void CmdPointsGet(Session& s, const std::string& file, Output& out) {
    const auto format = qvpoints::PointsFormatOf(file);
    s.EnsureDownloadMode();
    std::vector<UserPointEntry> points;
    qvclient::Runner run(s.api(), s.port());
    qvclient::ReadUserPoints(run, &points);
    s.RunToEnd(run);
    SaveFileAtomically(file, *format == qvpoints::PointsFormat::kGpx ? qvpoints::WriteGpx(points)
                                                                     : qvpoints::WriteCsv(points));
    out.Field("file", file);
    out.Field("points", points.size());
    out.Line("Saved " + std::to_string(points.size()) + " user points to " + file);
}

void CmdPointsSet(Session& s, const std::string& file, const std::vector<UserPointEntry>& points,
                  Output& out) {
    // Words 2 and 5 of a point travel only from the device: a write carries 0 there.
    const auto carried = std::count_if(points.begin(), points.end(), [](const UserPointEntry& p) {
        return p.word2 != 0 || p.word5 != 0;
    });
    if (carried > 0) {
        std::fprintf(stderr,
                     "qvctl: warning: %ld points hold values in word2 or word5; a write sets both "
                     "to 0 on the device\n",
                     static_cast<long>(carried));
        out.Field("word2_word5_cleared", carried);
    }
    s.EnsureDownloadMode();
    out.Field("file", file);
    out.Field("points", points.size());
    qvclient::Runner run(s.api(), s.port());
    qvclient::WriteUserPoints(run, points);
    s.RunToEnd(run);
    out.Line("Wrote " + std::to_string(points.size()) + " user points from " + file);
}

std::string g_points_file;
bool g_allow_empty = false, g_force = false;
std::vector<UserPointEntry> g_new_points;  // `points set`: the file's points, checked

void AddOptions(CLI::App& cmd) {
    cmd.require_subcommand(1);
    const auto points_name = CLI::Validator(
        [](std::string& name) {
            return qvpoints::PointsFormatOf(name)
                       ? std::string()
                       : std::string("the file name must end in .gpx or .csv");
        },
        "*.gpx|*.csv");
    cmd.add_subcommand("get",
                       "save the device's user points to FILE (replaced whole, or left as it was)")
        ->add_option("FILE", g_points_file, "GPX 1.1 or CSV file")
        ->required()
        ->check(points_name);
    auto* set = cmd.add_subcommand(
        "set",
        "replace the device's user points with those of FILE; a faulty file is refused with its "
        "line and reason, and nothing is changed then");
    set->add_option("FILE", g_points_file, "GPX 1.1 or CSV file")
        ->required()
        ->check(CLI::ExistingFile & points_name);
    set->add_flag("--allow-empty", g_allow_empty,
                  "write a file that holds no point (empties the device's user points)");
    set->add_flag("--force", g_force,
                  "write more points than a read can bring back (324): the device can "
                  "then no longer be backed up");
}

void CheckPoints(const CommandRun& run) {
    if (run.cmd.got_subcommand("set")) {
        g_new_points = LoadPointsFile(g_points_file);
        CheckPointsToWrite(g_points_file, g_new_points.size(), g_allow_empty, g_force);
    } else {
        CheckCanWrite(g_points_file, "points file");
    }
}

void OnPoints(Session& s, const CommandRun& run) {
    if (run.cmd.got_subcommand("set")) {
        CmdPointsSet(s, g_points_file, g_new_points, run.out);
    } else {
        CmdPointsGet(s, g_points_file, run.out);
    }
}

}  // namespace

std::vector<Command> PointsCommands() {
    return {
        {.name = "points",
         .help = "back up or restore the user points as GPX or CSV, by the file's extension "
                 "(switches to download mode)",
         .add_options = AddOptions,
         .check = CheckPoints,
         .on_device = OnPoints},
    };
}

}  // namespace qvctl
