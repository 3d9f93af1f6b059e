// Where the library's diagnostic lines go ("[CSerialPort::Read] Error Timeout. 100"): nowhere by
// default, so that they never break into a progress bar; with --verbose to standard error (or as
// JSON events with --json); with --log FILE appended to that file.
#pragma once

namespace qvctl {

struct DiagnosticOptions {
    bool verbose = false;  // show them: standard error, or JSON events on qvctl's output
    bool json = false;
    int log_fd = -1;  // an open file to append them to (OpenAppendFile), or -1
};

// Installs qvctl's handler with SetDiagnosticHandler. Call once, before any port is opened.
void InstallDiagnostics(const DiagnosticOptions& options);

}  // namespace qvctl
