// The POSIX layer's last error: errno, as a result code.
#include <cerrno>

#include "qvlib/serial/comm_platform.h"

namespace serial::platform {

int32_t LastErrorCode() { return ErrnoToCode(errno); }

}  // namespace serial::platform
