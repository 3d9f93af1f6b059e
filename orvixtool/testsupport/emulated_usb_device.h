// The device as real USB for the tests of a binary: one emulated device under the real libusb,
// with PipeBridge pointed at the real bridge library (PIPEBRIDGE_LIBRARY, defined by the test
// target, which links z31usbemu_inprocess). The bridge keeps its libusb context for the process's
// life and sees only the testbed it started on, so the process has one emulator, made before
// anything calls into the bridge, and each test starts from it plugged with nothing received.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <thread>

#include "orvixtool/devicelink/pipe_bridge.h"
#include "sim/usbemu/usb_emulator.h"

namespace devod::testing {

class EmulatedUsbDevice {
public:
    EmulatedUsbDevice() {
        // The emulator's ids, whatever the user's bridge configuration file says.
        setenv("PIPEBRIDGE_DEVICE", "1209:0001", 1);
        Emulator();
        PipeBridge::SetLibraryPath(PIPEBRIDGE_LIBRARY);
        Emulator().Plug();
        Emulator().ClearReceived();
    }
    ~EmulatedUsbDevice() {
        PipeBridge::SetLibraryPath("");
        unsetenv("PIPEBRIDGE_DEVICE");
    }
    EmulatedUsbDevice(const EmulatedUsbDevice&) = delete;
    EmulatedUsbDevice& operator=(const EmulatedUsbDevice&) = delete;

    z31sim::usbemu::UsbEmulator* operator->() const { return &Emulator(); }

    // Whether the bridge sees the device (its hotplug callback runs on its own thread) within
    // `bound`.
    static bool SeenWithin(bool present, std::chrono::milliseconds bound) {
        const auto end = std::chrono::steady_clock::now() + bound;
        while (DevicePresent() != present) {
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

private:
    static z31sim::usbemu::UsbEmulator& Emulator() {
        static z31sim::usbemu::UsbEmulator emulator;
        return emulator;
    }
};

}  // namespace devod::testing
