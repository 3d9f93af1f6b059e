// Result codes on Windows: the layer's codes are the system's own error codes, so GetLastError is
// the result as it is (errno values from the C runtime are mapped in errno_codes.cpp).
#include <windows.h>

#include "qvlib/serial/comm_platform.h"
#include "qvlib/serial/win_codes.h"

namespace serial::platform {

int32_t LastErrorCode() { return static_cast<int32_t>(GetLastError()); }

}  // namespace serial::platform
