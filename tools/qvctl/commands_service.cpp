// serial and qc: the serial number read or stored, and the quality-control report and verdict.
#include "command.h"
#include "line/station_store.h"
#include "numbering.h"

namespace qvctl {
namespace {

// Any result of Run other than 1 is taken as the device refusing the number, and the command fails
// with kExitDeviceFailure.
void CmdSerialSet(Session& s, const std::string& text, Output& out) {
    s.EnsureDownloadMode();
    out.Field("serial_number", text);
    if (s.Run("serial number write", [&](qvclient::IQvApi& api, int port) {
            return api.ReqSetSerialNumber(port, text);
        }) != 1) {
        throw Failure{kExitDeviceFailure,
                      "the device refused the serial number (one stored already? run "
                      "\"erase serial\" first)"};
    }
    out.Line("Serial number set to " + text);
}

void CmdSerialGet(Session& s, Output& out) {
    s.EnsureDownloadMode();
    // Version(kSerialNumber) supplies the stored number, which is printed under both the JSON key
    // and the text label.
    out.Value("serial_number", "Serial number", s.Version(qvclient::kSerialNumber));
}

void CmdQcView(Session& s, Output& out) {
    s.EnsureDownloadMode();
    // The report is only fetched with GetViewQC once the view request has run; MustRun ends the
    // command if that request fails.
    s.MustRun("QC view", &qvclient::IQvApi::ReqViewQC);
    const std::string report = s.api().GetViewQC(s.port());
    // The report goes into the record with an empty verdict; CmdQcResult does the opposite.
    if (JobLog* log = s.log()) log->SetQc("", report);
    out.Field("report", report);
    if (!out.json_mode()) {
        std::fputs(report.c_str(), g_out);
        // A newline is added only when the report is not empty and does not already end in one.
        if (!report.empty() && report.back() != '\n') std::fputs("\n", g_out);
        std::fflush(g_out);
    }
}

void CmdQcResult(Session& s, Output& out) {
    s.EnsureDownloadMode();
    s.MustRun("QC result", &qvclient::IQvApi::ReqQCTestResult);
    static const char* const kVerdicts[] = {"pass", "fail", "not-done", "unknown"};
    const int verdict = s.api().GetQCTestResult(s.port());
    // Any verdict outside 0..3, for example -1 or 7, is shown as "unknown" and never indexes past
    // the table.
    const char* text = kVerdicts[verdict >= 0 && verdict <= 3 ? verdict : 3];
    if (JobLog* log = s.log()) log->SetQc(text, "");
    out.Value("verdict", "QC verdict", text);
}

// The next number of a pool, reserved, written, read back and marked used.
void CmdSerialFromPool(Session& s, StationStore& station, const std::string& pool, Output& out) {
    // The number is marked used by the command's record (main.cpp keeps one for every command).
    JobLog* log = s.log();
    // This is checked before download mode is entered, so without a record the device is not
    // touched.
    if (log == nullptr) throw Failure{kExitUsage, "numbering needs the command's record"};
    s.EnsureDownloadMode();
    // NumberDevice takes the log so that the number can be marked used in this command's record.
    const std::string serial = NumberDevice(s, station, pool, *log);
    out.Field("serial_number", serial);
    out.Line("Serial number set to " + serial);
}

std::string g_serial_text;
std::string g_serial_pool;
// Zero means --serial-reserve was not given; the option's check allows only 1 to 10000.
int64_t g_serial_reserve = 0;

// Before the device is touched: one number source, and numbers to be had from the pool.
void CheckSerial(const CommandRun& run) {
    CLI::App* set = run.cmd.get_subcommand("set");
    // get_subcommand runs first, so set may be a handle to a subcommand that was not given; it is
    // used only after this return.
    if (!run.cmd.got_subcommand("set")) return;
    // Equal emptiness means both sources were given or neither was; for example "set ABC
    // --serial-from P" fails here, and so does a bare "set".
    if (g_serial_text.empty() == g_serial_pool.empty()) {
        throw Failure{kExitUsage, "serial set takes TEXT or --serial-from POOL (one of them)"};
    }
    // count() registers the option as given even when its value is valid, so a reserve without a
    // pool is refused.
    if (set->count("--serial-reserve") > 0 && g_serial_pool.empty()) {
        throw Failure{kExitUsage, "--serial-reserve needs --serial-from POOL"};
    }
    if (g_serial_pool.empty()) return;
    // The pool is prepared, and numbers are reserved when a reserve was asked for, before the
    // device is opened; a store error here exits with the usage code.
    const records::Status s = run.station->PrepareNumbering(g_serial_pool, g_serial_reserve);
    if (!s.ok()) throw Failure{kExitUsage, s.message};
}

void OnSerial(Session& s, const CommandRun& run) {
    // CheckSerial has already made the pool and TEXT mutually exclusive, so the order of these
    // branches only picks the source.
    if (run.cmd.got_subcommand("set") && !g_serial_pool.empty()) {
        CmdSerialFromPool(s, *run.station, g_serial_pool, run.out);
    } else if (run.cmd.got_subcommand("set")) {
        CmdSerialSet(s, g_serial_text, run.out);
    } else {
        CmdSerialGet(s, run.out);
    }
}

void OnQc(Session& s, const CommandRun& run) {
    if (run.cmd.got_subcommand("view")) {
        CmdQcView(s, run.out);
    } else {
        CmdQcResult(s, run.out);
    }
}

}  // namespace

std::vector<Command> ServiceCommands() {
    return {
        {.name = "serial",
         .help = "read or store the serial number (switches to download mode)",
         .add_options =
             [](CLI::App& cmd) {
                 cmd.require_subcommand(1);
                 auto* set = cmd.add_subcommand(
                     "set",
                     "store TEXT, or the next number of a pool, as the serial number (a stored "
                     "one must be erased first)");
                 set->add_option("TEXT", g_serial_text, "the serial number");
                 set->add_option("--serial-from", g_serial_pool,
                                 "take the next free number of POOL from the records store: "
                                 "written, read back, then marked used in the device's record");
                 set->add_option("--serial-reserve", g_serial_reserve,
                                 "first keep N numbers of the pool reserved for this station, "
                                 "to number from while the shared server is away")
                     ->check(CLI::Range(int64_t{1}, int64_t{10000}));
                 cmd.add_subcommand("get", "read the serial number");
             },
         .check = CheckSerial,
         .on_device = OnSerial},
        {.name = "qc",
         .help = "quality control (switches to download mode)",
         .add_options =
             [](CLI::App& cmd) {
                 cmd.require_subcommand(1);
                 cmd.add_subcommand("view", "print the GPS test report");
                 cmd.add_subcommand("result", "read the verdict: pass, fail, not-done");
             },
         .on_device = OnQc},
    };
}

}  // namespace qvctl
