// Result codes on Windows: the layer's codes are the system's own error codes, so GetLastError is
// the result as it is; errno values (from the C runtime) are mapped as on POSIX.
#include <windows.h>

#include <cerrno>

#include "qvlib/serial/comm_platform.h"
#include "qvlib/serial/win_codes.h"

namespace serial::platform {

int32_t ErrnoToCode(int err) {
    switch (err) {
        case 0: return kSuccess;
        case ENOENT:
        case ENXIO:
        case ENODEV: return kErrorFileNotFound;
        case ENOTDIR: return kErrorPathNotFound;
        case EMFILE:
        case ENFILE: return kErrorTooManyOpenFiles;
        case EACCES:
        case EPERM:
        case EBUSY: return kErrorAccessDenied;
        case EBADF: return kErrorInvalidHandle;
        case ENOMEM: return kErrorNotEnoughMemory;
        case EIO: return kErrorGenFailure;
        case EINVAL: return kErrorInvalidParameter;
        case ENAMETOOLONG: return kErrorFilenameTooLong;
        default: return kErrnoFlag | err;
    }
}

int32_t LastErrorCode() { return static_cast<int32_t>(GetLastError()); }

}  // namespace serial::platform
