// The two entry points of the real libPipeBridge, on libusb. C callers: nothing thrown gets out.
#include <sys/eventfd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <string>

#include "pipebridge/pipe_pump.h"
#include "pipebridge/pipebridge.h"
#include "pipebridge/usb_bridge.h"

#define PIPEBRIDGE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr std::size_t kNameBufferSize = 32;

// True when the name in the caller's 32-byte buffer is exactly `expected`; a name without a
// terminator inside the buffer matches nothing.
bool NameIs(const char* name, const char* expected) {
    std::size_t length = 0;
    while (length < kNameBufferSize && name[length] != '\0') ++length;
    if (length == kNameBufferSize) return false;
    return length == std::strlen(expected) && std::memcmp(name, expected, length) == 0;
}

}  // namespace

PIPEBRIDGE_EXPORT int open_dev(void) {
    try {
        if (!pipebridge::UsbBridge::Instance().Present()) {
            errno = ENODEV;
            return -1;
        }
        // A descriptor of its own for the caller to close; it holds nothing of the device.
        return eventfd(0, EFD_CLOEXEC);
    } catch (const std::exception&) {
        errno = ENOMEM;
        return -1;
    }
}

PIPEBRIDGE_EXPORT int open_file(char* name) {
    if (name == nullptr) {
        errno = EINVAL;
        return -1;
    }
    const bool out = NameIs(name, "PIPE00");
    if (!out && !NameIs(name, "PIPE01")) {
        errno = EINVAL;
        return -1;
    }
    try {
        auto device = pipebridge::UsbBridge::Instance().Claim();
        if (!device) return -1;
        return out ? device->io->OpenOut() : device->io->OpenIn();
    } catch (const std::exception&) {
        errno = ENOMEM;
        return -1;
    }
}

PIPEBRIDGE_EXPORT const char* pipebridge_reason(void) {
    // Each thread keeps its own copy, valid until its next call.
    thread_local std::string reason;
    try {
        reason = pipebridge::UsbBridge::Instance().Reason();
    } catch (const std::exception&) {
        reason.clear();
    }
    return reason.c_str();
}
