// serial and qc: the serial number read or stored, and the quality-control report and verdict.
#include "command.h"

namespace qvctl {
namespace {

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
    out.Value("serial_number", "Serial number", s.Version(qvclient::kSerialNumber));
}

void CmdQcView(Session& s, Output& out) {
    s.EnsureDownloadMode();
    s.MustRun("QC view", &qvclient::IQvApi::ReqViewQC);
    const std::string report = s.api().GetViewQC(s.port());
    out.Field("report", report);
    if (!out.json_mode()) {
        std::fputs(report.c_str(), g_out);
        if (!report.empty() && report.back() != '\n') std::fputs("\n", g_out);
        std::fflush(g_out);
    }
}

void CmdQcResult(Session& s, Output& out) {
    s.EnsureDownloadMode();
    s.MustRun("QC result", &qvclient::IQvApi::ReqQCTestResult);
    static const char* const kVerdicts[] = {"pass", "fail", "not-done", "unknown"};
    const int verdict = s.api().GetQCTestResult(s.port());
    out.Value("verdict", "QC verdict", kVerdicts[verdict >= 0 && verdict <= 3 ? verdict : 3]);
}

std::string g_serial_text;

void OnSerial(Session& s, const CommandRun& run) {
    if (run.cmd.got_subcommand("set")) {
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
                 cmd.add_subcommand(
                        "set",
                        "store TEXT as the serial number (a stored one must be erased first)")
                     ->add_option("TEXT", g_serial_text, "the serial number")
                     ->required();
                 cmd.add_subcommand("get", "read the serial number");
             },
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
