// Opening a file the library reads through (an image to write, "model.txt") so that a path naming
// something other than a regular file can never block: a FIFO opened for reading waits for a
// writer, a device node may wait for its device, and a session thread stuck there could not be
// stopped by closing its port.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

namespace util {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

enum class FileOpen {
    kOpened,
    kCannotOpen,  // missing, unreadable, or an empty path
    kNotRegular,  // a folder, FIFO, socket or device node: refused before anything is read
};

// Opens `path` for reading, byte for byte, only when it is a regular file; `*size` gets its size
// in bytes at the open. On any other outcome `*file` is null and `*size` untouched.
FileOpen OpenRegularFile(const char* path, FilePtr* file, int64_t* size);

}  // namespace util
