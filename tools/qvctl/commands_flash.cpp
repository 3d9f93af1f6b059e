// erase and write: the device's areas emptied, or written from an image file with progress.
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "command.h"
#include "progress.h"
#include "safe_file.h"

namespace qvctl {
namespace {

// The area was checked against the keys of EraseRequests when the command line was parsed, so `at`
// finds it here.
void CmdErase(Session& s, const std::string& area, Output& out) {
    s.EnsureDownloadMode();
    s.MustRun("erase " + area, EraseRequests().at(area));
    out.Field("area", area);
    out.Line("Erased " + area);
}

void CmdWrite(Session& s, const std::string& area, const std::string& file, Output& out) {
    s.EnsureDownloadMode();
    // The path is made absolute once, so the request, the JSON field and the job log all name the
    // same file whatever the working directory.
    const std::string path = std::filesystem::absolute(file).string();
    const auto start = Clock::now();
    int result;
    {
        // The last argument says whether standard error is a terminal.
        qvctl::ProgressReporter progress("write-" + area, out.json_mode(), g_out,
                                         isatty(STDERR_FILENO) == 1);
        const WriteRequest request = WriteRequests().at(area);
        // Run rather than MustRun: a failed write still returns here, so the byte count, time and
        // verdict below are recorded as fields before the failure is thrown.
        result = s.Run(
            "write " + area,
            [&](qvclient::IQvApi& api, int port) { return (api.*request)(port, path); }, &progress);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // A job log, when the session has one, names the image "area:filename", for example
    // "db:image.bin", with the full path beside it.
    if (JobLog* log = s.log()) {
        log->AddImage(area + ":" + std::filesystem::path(path).filename().string(), path);
    }
    // The bytes written are the progress position minus its minimum. For example, a minimum of 0
    // and an end position of 65536 gives 65536.
    const int bytes = s.api().GetQueryProgressPos(s.port()) - s.api().GetQueryProgressMin(s.port());
    out.Field("area", area);
    out.Field("file", path);
    out.Field("bytes", bytes);
    out.Field("seconds", seconds);
    const std::string verdict = s.api().GetWriteVerdict(s.port());
    out.Field("verdict", verdict);
    // Thrown only after every field is set, so the JSON result of a refused image still carries
    // its bytes, time and verdict. An empty verdict adds nothing to the message.
    if (result != 1) {
        throw Failure{kExitDeviceFailure, "the device did not accept the " + area + " image " +
                                              file + (verdict.empty() ? "" : ": " + verdict)};
    }
    // snprintf cuts the line at 127 characters rather than overrunning the buffer.
    char line[128];
    std::snprintf(line, sizeof line, "Wrote %d bytes to %s in %.1f s", bytes, area.c_str(),
                  seconds);
    out.Line(line);
}

// Filled by CLI11 while the command line is parsed, then read by the check and on_device
// functions.
std::string g_erase_area, g_write_area, g_write_file;

void OnErase(Session& s, const CommandRun& run) { CmdErase(s, g_erase_area, run.out); }
// Runs before any port is touched, so a bad image file ends the command without reaching the
// device.
void CheckWrite(const CommandRun&) { RequireRegularFile(g_write_file, "image file"); }
void OnWrite(Session& s, const CommandRun& run) {
    CmdWrite(s, g_write_area, g_write_file, run.out);
}

}  // namespace

std::vector<Command> FlashCommands() {
    return {
        {.name = "erase",
         .help = "erase an area (switches to download mode)",
         .add_options =
             [](CLI::App& cmd) {
                 cmd.add_option("AREA", g_erase_area, "fw, db, voc, boot, all or serial")
                     ->required()
                     ->check(CLI::IsMember(Keys(EraseRequests())));
             },
         .on_device = OnErase},
        {.name = "write",
         .help = "write an image file into an area (switches to download mode; shows progress)",
         .add_options =
             [](CLI::App& cmd) {
                 cmd.add_option("AREA", g_write_area, "fw, db, voc or boot")
                     ->required()
                     ->check(CLI::IsMember(Keys(WriteRequests())));
                 cmd.add_option("FILE", g_write_file, "the image file")
                     ->required()
                     ->check(CLI::ExistingFile);
             },
         .check = CheckWrite,
         .on_device = OnWrite,
         .timeout_s = kWriteTimeoutS},
    };
}

}  // namespace qvctl
