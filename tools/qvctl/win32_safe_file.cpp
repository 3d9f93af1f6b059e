// The files qvctl reads and writes, on Windows: a file is written to a new temporary file beside
// it (CREATE_NEW, so nothing there is followed or reused), flushed and moved over the name; files
// read or appended to must be disk files (no pipe, console or device).
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <filesystem>

#include "safe_file.h"
#include "session.h"

namespace qvctl {
namespace {

// Every refusal is a usage failure; for example, Refuse("--out", "a.txt", "a directory") gives
// "--out a.txt: a directory".
[[noreturn]] void Refuse(const std::string& what, const std::string& path, const std::string& why) {
    throw Failure{kExitUsage, what + " " + path + ": " + why};
}

// Uses the system's text for the code, without trailing newlines, spaces and periods; it falls
// back to "error N" when FormatMessageA gives no text.
std::string ErrorText(DWORD error) {
    char text[256] = {};
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, error, 0, text, sizeof text, nullptr);
    std::string message(text, n);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                                message.back() == ' ' || message.back() == '.')) {
        message.pop_back();
    }
    return message.empty() ? "error " + std::to_string(error) : message;
}

// A bare name such as "out.json" gives ".", so the temporary file lands in the current folder.
std::string FolderOf(const std::string& path) {
    const std::filesystem::path p(path);
    return p.has_parent_path() ? p.parent_path().string() : ".";
}

// A new, empty file beside `path`, named after it; INVALID_HANDLE_VALUE (GetLastError) when none
// can be made.
HANDLE CreateTemporary(const std::string& path, std::string* temp) {
    // Static and atomic, so calls made in the same process at the same time still get different
    // names; the process id separates processes.
    static std::atomic<unsigned> counter{0};
    // Only ERROR_FILE_EXISTS leads to another name; success or any other error returns at once.
    // For example, "C:\d\out.json" in process 1200 first tries "C:\d\.out.json.1200-0".
    for (int attempt = 0; attempt < 100; ++attempt) {
        *temp = FolderOf(path) + "\\." + std::filesystem::path(path).filename().string() + "." +
                std::to_string(GetCurrentProcessId()) + "-" + std::to_string(counter++);
        HANDLE h = CreateFileA(temp->c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) return h;
    }
    // After 100 names that were all taken, the caller's ErrorText reports that the file exists.
    SetLastError(ERROR_FILE_EXISTS);
    return INVALID_HANDLE_VALUE;
}

bool WriteAll(HANDLE h, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        // Each write is capped at 1 MiB so its size fits a DWORD; a write of 0 bytes counts as a
        // failure, so the loop cannot spin.
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(text.size() - done, 1u << 20));
        DWORD n = 0;
        if (!WriteFile(h, text.data() + done, chunk, &n, nullptr) || n == 0) return false;
        done += n;
    }
    return true;
}

// Why `path` is not a disk file that can be opened; empty when it is one.
std::string NotADiskFile(HANDLE h) {
    switch (GetFileType(h)) {
        case FILE_TYPE_DISK: return "";
        case FILE_TYPE_PIPE: return "a pipe, not a regular file";
        case FILE_TYPE_CHAR: return "a character device, not a regular file";
        default: return "not a regular file";
    }
}

}  // namespace

void SaveFileAtomically(const std::string& path, const std::string& text) {
    std::string temp;
    // The file is flushed before the move, so the name never points at data that is not on disk
    // yet.
    HANDLE h = CreateTemporary(path, &temp);
    if (h == INVALID_HANDLE_VALUE) {
        throw Failure{kExitUsage, path + ": cannot be written (" + ErrorText(GetLastError()) + ")"};
    }
    const bool written = WriteAll(h, text) && FlushFileBuffers(h);
    // Read before CloseHandle, which may change the last error.
    const DWORD saved = GetLastError();
    CloseHandle(h);
    if (!written) {
        DeleteFileA(temp.c_str());
        throw Failure{kExitUsage, path + ": cannot be written (" + ErrorText(saved) + ")"};
    }
    // MOVEFILE_REPLACE_EXISTING overwrites an existing file, and MOVEFILE_WRITE_THROUGH returns
    // only once the move is on disk; on failure the temporary file is removed and the old file
    // stays.
    if (!MoveFileExA(temp.c_str(), path.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD error = GetLastError();
        DeleteFileA(temp.c_str());
        throw Failure{kExitUsage, path + ": cannot be written (" + ErrorText(error) + ")"};
    }
}

// Probes by making and deleting a temporary file in the target's folder, as SaveFileAtomically
// will, so a path that does not exist yet passes when its folder is writable.
void CheckCanWrite(const std::string& path, const std::string& what) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        Refuse(what, path, "a directory");
    }
    std::string temp;
    HANDLE h = CreateTemporary(path, &temp);
    if (h == INVALID_HANDLE_VALUE) {
        Refuse(what, path, "cannot be written (" + ErrorText(GetLastError()) + ")");
    }
    CloseHandle(h);
    DeleteFileA(temp.c_str());
}

void RequireRegularFile(const std::string& path, const std::string& what) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        Refuse(what, path, "a directory, not a regular file");
    }
    // Opened for reading with read and write sharing, so a file that another program has open can
    // still be checked; a missing file is refused with the system's text.
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) Refuse(what, path, ErrorText(GetLastError()));
    const std::string why = NotADiskFile(h);
    CloseHandle(h);
    if (!why.empty()) Refuse(what, path, why);
}

int OpenAppendFile(const std::string& path, const std::string& what) {
    // OPEN_ALWAYS creates a missing file, and FILE_APPEND_DATA alone makes every write go to the
    // end.
    HANDLE h = CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) Refuse(what, path, ErrorText(GetLastError()));
    if (const std::string why = NotADiskFile(h); !why.empty()) {
        CloseHandle(h);
        Refuse(what, path, why);
    }
    // Once this succeeds, the descriptor owns the handle; only on failure is the handle still this
    // function's to close.
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_APPEND | _O_BINARY);
    if (fd < 0) {
        CloseHandle(h);
        Refuse(what, path, "cannot be opened");
    }
    return fd;
}

}  // namespace qvctl
