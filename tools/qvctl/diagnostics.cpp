#include "diagnostics.h"

#include <unistd.h>

#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "qvlib/session/qvlib.h"
#include "session.h"

namespace qvctl {
namespace {

// The handler runs on the library's session and finder threads, several at once: the mutex
// keeps one line whole and the options fixed while it is written. The options are set once,
// under the mutex, before the handler is installed.
std::mutex g_mutex;
DiagnosticOptions g_options;
bool g_stderr_terminal = false;

void WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return;  // a log that cannot take more loses the line, not the command
        done += static_cast<size_t>(n);
    }
}

std::string Stamp() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

extern "C" void OnDiagnostic(void*, int port, const char* text) {
    if (text == nullptr) return;
    std::string line = text;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    const std::string where = port > 0 ? "COM" + std::to_string(port) : "search";
    std::lock_guard lock(g_mutex);
    if (g_options.log_fd >= 0)
        WriteAll(g_options.log_fd, Stamp() + " " + where + " " + line + "\n");
    if (!g_options.verbose) return;
    if (g_options.json) {
        const nlohmann::json event = {{"event", "diagnostic"}, {"port", port}, {"text", line}};
        std::fprintf(g_out, "%s\n",
                     event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
        std::fflush(g_out);
    } else {
        // On a terminal the line a progress bar is drawn on is cleared first; the bar comes back
        // with its next update.
        WriteAll(STDERR_FILENO, (g_stderr_terminal ? "\r\x1b[2K" : "") + std::string("qvctl: ") +
                                    where + ": " + line + "\n");
    }
}

}  // namespace

void InstallDiagnostics(const DiagnosticOptions& options) {
    {
        std::lock_guard lock(g_mutex);
        g_options = options;
        g_stderr_terminal = isatty(STDERR_FILENO) == 1;
    }
    SetDiagnosticHandler(OnDiagnostic, nullptr);
}

}  // namespace qvctl
