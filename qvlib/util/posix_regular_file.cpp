#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qvlib/util/regular_file.h"

namespace util {

FileOpen OpenRegularFile(const char* path, FilePtr* file, int64_t* size) {
    file->reset();
    if (path == nullptr || *path == '\0') return FileOpen::kCannotOpen;
    // O_NONBLOCK only for the open itself: it keeps a FIFO or a device from holding us there, and
    // the type is checked on the open descriptor, so the path cannot be swapped in between.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return FileOpen::kCannotOpen;
    struct stat info {};
    if (fstat(fd, &info) != 0) {
        close(fd);
        return FileOpen::kCannotOpen;
    }
    if (!S_ISREG(info.st_mode)) {
        close(fd);
        return FileOpen::kNotRegular;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        close(fd);
        return FileOpen::kCannotOpen;
    }
    std::FILE* stream = fdopen(fd, "rb");
    if (stream == nullptr) {
        close(fd);
        return FileOpen::kCannotOpen;
    }
    file->reset(stream);
    *size = static_cast<int64_t>(info.st_size);
    return FileOpen::kOpened;
}

}  // namespace util
