#include "orvixtool/web/file_place.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "orvixtool/web/http_client.h"

namespace devod {

int CreatePartFile(const std::string& part) {
    constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::open(part.c_str(), kFlags, 0644);
    // The name is ours: unlink removes a file or a link itself, never what a link points at.
    // Whoever puts something there again in between makes the second open fail.
    if (fd < 0 && errno == EEXIST && ::unlink(part.c_str()) == 0) {
        fd = ::open(part.c_str(), kFlags, 0644);
    }
    if (fd < 0) {
        int error = errno;
        throw FileError("cannot create \"" + part + "\": " + std::strerror(error));
    }
    return fd;
}

void PlaceDownloadedFile(const std::string& part, const std::string& name) {
    if (::rename(part.c_str(), name.c_str()) == 0) return;
    size_t slash = name.rfind('/');
    size_t base = slash == std::string::npos ? 0 : slash + 1;
    std::string aside = name.substr(0, base) + "DEL_" + name.substr(base);
    // The results of these two are not needed: the last rename tells.
    ::unlink(aside.c_str());
    ::rename(name.c_str(), aside.c_str());
    if (::rename(part.c_str(), name.c_str()) != 0) {
        int error = errno;
        throw FileError("cannot replace \"" + name + "\": " + std::strerror(error));
    }
}

}  // namespace devod
