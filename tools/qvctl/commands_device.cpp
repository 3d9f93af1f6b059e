// info, mode, download-mode and reset: what the device is, and the mode it runs in.
#include "command.h"

namespace qvctl {
namespace {

// Each value goes out as a JSON field and as a plain line. The mode shown is the number
// EnsureDownloadMode returned, taken before any version is read.
void CmdInfo(Session& s, Output& out) {
    const int mode = s.EnsureDownloadMode();
    out.Value("firmware", "Firmware version", s.Version(qvclient::kFirmware));
    out.Value("database", "Database version", s.Version(qvclient::kDatabase));
    out.Value("voice", "Voice version", s.Version(qvclient::kVoice));
    out.Value("device_id", "Device ID", s.Version(qvclient::kDeviceId));
    out.Value("serial_number", "Serial number", s.Version(qvclient::kSerialNumber));
    out.Value("mode", "Device mode", ModeName(mode));
}

// Run is used rather than MustRun, so a failed request does not throw before the mode is printed.
// The mode therefore reaches the output and the JSON result even when the check then fails with
// kExitNoDevice, which happens on a result other than 1 or on mode 0.
void CmdMode(Session& s, Output& out) {
    const int result = s.Run("mode check", &qvclient::IQvApi::ReqGetDeviceMode);
    const int mode = s.api().GetDeviceModeResult(s.port());
    out.Value("mode", "Device mode", ModeName(mode));
    if (result != 1 || mode == 0) {
        throw Failure{kExitNoDevice, "no device answers on COM" + std::to_string(s.port())};
    }
}

void OnInfo(Session& s, const CommandRun& run) { CmdInfo(s, run.out); }
void OnMode(Session& s, const CommandRun& run) { CmdMode(s, run.out); }

// MustRun throws on failure, so the line is printed only once the switch was accepted.
void OnDownloadMode(Session& s, const CommandRun& run) {
    s.MustRun("switch to download mode", &qvclient::IQvApi::ReqSetDeviceDNMode);
    run.out.Line("Download mode");
}

// As with download mode, the line appears only when the reset request succeeded.
void OnReset(Session& s, const CommandRun& run) {
    s.MustRun("reset", &qvclient::IQvApi::ReqResetDevice);
    run.out.Line("Normal operation");
}

}  // namespace

// None of these rows gives options, `check` or `run`. Each works on the open port under the
// default time-out.
std::vector<Command> DeviceCommands() {
    return {
        {.name = "info",
         .help = "firmware, database and voice versions, device ID, serial number and the mode "
                 "found (switches to download mode)",
         .on_device = OnInfo},
        {.name = "mode",
         .help = "check the device mode: normal, download or none",
         .on_device = OnMode},
        {.name = "download-mode",
         .help = "switch the device into download mode",
         .on_device = OnDownloadMode},
        {.name = "reset",
         .help = "send the device back to normal operation (NMEA stream)",
         .on_device = OnReset},
    };
}

}  // namespace qvctl
