// The library's diagnostic lines: what it notices on the way (a read that timed out, the reply of
// an erase or of a QC query). Every line goes through Diagnostic, which hands it to the handler a
// host installed or, without one, prints it to standard output.
#pragma once

namespace util {

// `port` is the port the line is about (0 when none), `text` one whole line with its line end,
// valid during the call only.
using DiagnosticHandler = void (*)(void* user, int port, const char* text);

// Formats one line as printf does and reports it. Called from any thread.
void Diagnostic(int port, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Installs `handler` with its `user` pointer (null restores printing to standard output). When it
// returns, no call of the previous handler is still running or will start, so the host may free
// what the previous `user` pointed to.
void SetDiagnosticHandler(DiagnosticHandler handler, void* user);

}  // namespace util
