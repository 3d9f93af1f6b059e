#include "qvlib/util/diagnostics.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

namespace util {
namespace {

// The installed handler and its user pointer change together. Rule: both are written and read
// only under the mutex, which is held for the whole call of the handler, so a line never pairs one
// handler with another's pointer, and SetDiagnosticHandler returns only once calls of the old
// handler are over. Lines from several threads are handed over one at a time. All three are
// trivially destructible: a session thread may still report while the process runs its exit
// handlers, before the library's teardown has ended that thread.
std::mutex g_mutex;
DiagnosticHandler g_handler = nullptr;
void* g_user = nullptr;

void Print(const char* text) {
    std::fputs(text, stdout);
    std::fflush(stdout);
}

}  // namespace

void Diagnostic(int port, const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text;
    if (length > 0) {
        text.resize(static_cast<size_t>(length));
        std::vsnprintf(text.data(), text.size() + 1, format, again);
    }
    va_end(again);

    std::lock_guard lock(g_mutex);
    if (g_handler != nullptr) {
        g_handler(g_user, port, text.c_str());
    } else {
        Print(text.c_str());
    }
}

void SetDiagnosticHandler(DiagnosticHandler handler, void* user) {
    std::lock_guard lock(g_mutex);
    g_handler = handler;
    g_user = user;
}

}  // namespace util
