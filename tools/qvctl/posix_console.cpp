/*
 * Installs the SIGINT and SIGTERM handler that sets g_stop and moves qvctl's own output onto a
 * private copy of standard output, so descriptor 1 then leads to standard error. It also supplies
 * the POSIX host name and environment setter that the shared code calls.
 */
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "console.h"
#include "session.h"
#include "station.h"

namespace qvctl {
namespace {

extern "C" void OnStopSignal(int) { g_stop.store(true); }

}  // namespace

void SeparateLibraryOutput() {
    const int own = dup(STDOUT_FILENO);
    if (own < 0) return;
    FILE* out = fdopen(own, "w");
    if (out == nullptr) {
        close(own);
        return;
    }
    // Text still buffered for stdout must go out now, while descriptor 1 is still the real
    // standard output.
    std::fflush(stdout);
    dup2(STDERR_FILENO, STDOUT_FILENO);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    g_out = out;
}

void InstallStopHandlers() {
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a sleeping poll wakes up at once
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

std::string HostName() {
    char name[256] = {};
    // The buffer is zeroed and one byte is held back, so a truncated name still ends in a NUL.
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "station";
    return name;
}

void SetEnvironment(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }

}  // namespace qvctl
