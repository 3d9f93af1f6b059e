/*
 * Gives each emulator test a libusb context with a running event thread and, on request, an open
 * device. Start must come before Open, Out and In. TearDown undoes the steps in reverse: it
 * releases the handle, stops and joins the event thread, exits the context and only then destroys
 * the emulator.
 */
#include "emulator_fixture.h"

namespace z31sim::usbemu::testing {

void EmulatorTest::Start(EmulatorOptions options) {
    emu_ = std::make_unique<UsbEmulator>(options);
    ASSERT_EQ(libusb_init(&ctx_), 0);
    // The 100 ms timeout bounds how long the thread can take to notice stop_.
    events_ = std::thread([this] {
        timeval tv{0, 100000};
        while (!stop_) libusb_handle_events_timeout_completed(ctx_, &tv, nullptr);
    });
}

void EmulatorTest::TearDown() {
    if (handle_ != nullptr) {
        libusb_release_interface(handle_, 0);
        libusb_close(handle_);
    }
    if (ctx_ != nullptr) {
        stop_ = true;
        // Wakes the event thread so join does not wait for its timeout.
        libusb_interrupt_event_handler(ctx_);
        events_.join();
        libusb_exit(ctx_);
    }
    emu_.reset();
}

void EmulatorTest::Open() {
    // Looks only for 1209:0001, so a test started with another id cannot use Open.
    handle_ = libusb_open_device_with_vid_pid(ctx_, 0x1209, 0x0001);
    ASSERT_NE(handle_, nullptr);
    ASSERT_EQ(libusb_kernel_driver_active(handle_, 0), 0);
    ASSERT_EQ(libusb_claim_interface(handle_, 0), 0);
}

EmulatorTest::Result EmulatorTest::Out(const Bytes& data, unsigned timeout_ms) {
    Result r;
    // libusb_bulk_transfer takes a non-const buffer, hence the copy.
    Bytes copy = data;
    r.error = libusb_bulk_transfer(handle_, 0x01, copy.data(), static_cast<int>(copy.size()),
                                   &r.transferred, timeout_ms);
    return r;
}

EmulatorTest::Result EmulatorTest::In(unsigned timeout_ms, int capacity) {
    Result r;
    r.data.resize(static_cast<std::size_t>(capacity));
    r.error =
        libusb_bulk_transfer(handle_, 0x81, r.data.data(), capacity, &r.transferred, timeout_ms);
    // Shrinks to the bytes received. max keeps a negative count from becoming a huge size.
    r.data.resize(static_cast<std::size_t>(std::max(r.transferred, 0)));
    return r;
}

}  // namespace z31sim::usbemu::testing
