// OpenRegularFile on Windows: the file is opened once, its type checked on that handle, and the
// handle handed to a C stream, so the path cannot be swapped between the check and the read.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "qvlib/util/regular_file.h"

namespace util {

FileOpen OpenRegularFile(const char* path, FilePtr* file, int64_t* size) {
    file->reset();
    if (path == nullptr || *path == '\0') return FileOpen::kCannotOpen;
    // Without FILE_FLAG_BACKUP_SEMANTICS a folder cannot be opened; a pipe or a device can, and
    // is refused by its type below before anything is read.
    HANDLE handle = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD attributes = GetFileAttributesA(path);
        return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)
                   ? FileOpen::kNotRegular
                   : FileOpen::kCannotOpen;
    }
    if (GetFileType(handle) != FILE_TYPE_DISK) {
        CloseHandle(handle);
        return FileOpen::kNotRegular;
    }
    LARGE_INTEGER length{};
    if (!GetFileSizeEx(handle, &length)) {
        CloseHandle(handle);
        return FileOpen::kCannotOpen;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        CloseHandle(handle);
        return FileOpen::kCannotOpen;
    }
    std::FILE* stream = _fdopen(fd, "rb");
    if (stream == nullptr) {
        _close(fd);  // closes the handle too
        return FileOpen::kCannotOpen;
    }
    file->reset(stream);
    *size = static_cast<int64_t>(length.QuadPart);
    return FileOpen::kOpened;
}

}  // namespace util
