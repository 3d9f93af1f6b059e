// libusb's error codes as the errno values callers of the bridge see.
#pragma once

#include <libusb.h>

#include <cerrno>

namespace pipebridge {

inline int ErrnoOf(int libusb_error) {
    switch (libusb_error) {
        case LIBUSB_ERROR_ACCESS: return EACCES;
        case LIBUSB_ERROR_NO_DEVICE:
        case LIBUSB_ERROR_NOT_FOUND: return ENODEV;
        case LIBUSB_ERROR_BUSY: return EBUSY;
        case LIBUSB_ERROR_TIMEOUT: return ETIMEDOUT;
        case LIBUSB_ERROR_NO_MEM: return ENOMEM;
        case LIBUSB_ERROR_PIPE: return EPIPE;
        default: return EIO;
    }
}

}  // namespace pipebridge
