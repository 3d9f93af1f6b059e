#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "console.h"
#include "session.h"
#include "station.h"

namespace qvctl {
namespace {

// Runs on a thread the system starts for the event; the command's loops see g_stop.
BOOL WINAPI OnConsoleEvent(DWORD event) {
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT) {
        g_stop.store(true);
        return TRUE;
    }
    return FALSE;
}

}  // namespace

void SeparateLibraryOutput() {
    const int own = _dup(_fileno(stdout));
    if (own < 0) return;
    FILE* out = _fdopen(own, "w");
    if (out == nullptr) {
        _close(own);
        return;
    }
    std::fflush(stdout);
    _dup2(_fileno(stderr), _fileno(stdout));
    // The C runtime here has no line buffering: each line is flushed by the library anyway.
    setvbuf(stdout, nullptr, _IONBF, 0);
    g_out = out;
}

void InstallStopHandlers() { SetConsoleCtrlHandler(OnConsoleEvent, TRUE); }

std::string HostName() {
    char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = sizeof name;
    if (!GetComputerNameA(name, &size) || name[0] == '\0') return "station";
    return name;
}

void SetEnvironment(const char* name, const std::string& value) { _putenv_s(name, value.c_str()); }

}  // namespace qvctl
