// What the emulator tests share: an emulator made before libusb_init, a libusb context with an
// event thread (as a long-lived host keeps one), and the device opened with interface 0 claimed.
#pragma once

#include <gtest/gtest.h>
#include <libusb-1.0/libusb.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "sim/usbemu/usb_emulator.h"

namespace z31sim::usbemu::testing {

class EmulatorTest : public ::testing::Test {
protected:
    // Each test starts its own emulator (options first) and context.
    void Start(EmulatorOptions options = {});
    void TearDown() override;

    // Opens the device and claims interface 0; fails the test if it cannot.
    void Open();
    // One bulk transfer on `endpoint`: libusb's result and, for IN, the bytes.
    struct Result {
        int error = 0;
        int transferred = 0;
        Bytes data;
    };
    Result Out(const Bytes& data, unsigned timeout_ms = 2000);
    Result In(unsigned timeout_ms = 2000, int capacity = 4096);

    std::unique_ptr<UsbEmulator> emu_;
    libusb_context* ctx_ = nullptr;
    libusb_device_handle* handle_ = nullptr;

private:
    std::atomic<bool> stop_{false};
    std::thread events_;
};

}  // namespace z31sim::usbemu::testing
