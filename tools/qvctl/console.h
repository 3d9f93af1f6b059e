// What qvctl needs of its process that differs from one system to the next (posix_console.cpp,
// win32_console.cpp).
#pragma once

#include <string>

namespace qvctl {

// The library's diagnostics go to qvctl's handler (diagnostics.h); anything the library still
// prints to standard output goes to standard error instead, and qvctl's own output (g_out) keeps
// the real standard output, so that what qvctl prints (JSON lines above all) stays clean.
void SeparateLibraryOutput();
// Ctrl-C (and on POSIX SIGTERM) sets g_stop, so a command ends cleanly with exit code 130.
void InstallStopHandlers();
// Sets an environment variable of the process for the library to read.
void SetEnvironment(const char* name, const std::string& value);

}  // namespace qvctl
