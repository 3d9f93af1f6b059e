// errno → result code, in one place for every system: the POSIX layer's calls set errno, and on
// Windows the C runtime's do.
#include <cerrno>

#include "qvlib/serial/comm_platform.h"
#include "qvlib/serial/win_codes.h"

namespace serial::platform {

int32_t ErrnoToCode(int err) {
    switch (err) {
        case 0: return kSuccess;
        case ENOENT:
        case ENXIO:
        case ENODEV: return kErrorFileNotFound;  // no such device
        case ENOTDIR: return kErrorPathNotFound;
        case EMFILE:
        case ENFILE: return kErrorTooManyOpenFiles;
        case EACCES:
        case EPERM:
        case EBUSY: return kErrorAccessDenied;  // also "in use by somebody else"
        case EBADF: return kErrorInvalidHandle;
        case ENOMEM: return kErrorNotEnoughMemory;
        case EIO: return kErrorGenFailure;  // the device stopped answering (line hung up)
        case EINVAL: return kErrorInvalidParameter;
        case ENAMETOOLONG: return kErrorFilenameTooLong;
#ifdef ENOTSUP
        case ENOTSUP: return kErrorNotSupported;
#endif
#ifdef ECANCELED
        case ECANCELED: return kErrorOperationAborted;
#endif
#ifdef ETIMEDOUT
        case ETIMEDOUT: return kErrorTimeout;
#endif
        default: return kErrnoFlag | err;
    }
}

}  // namespace serial::platform
