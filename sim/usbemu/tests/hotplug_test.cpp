// Plugging and unplugging as a host with a hotplug callback sees it: arrival and departure
// events, and transfers that fail once the device is gone instead of waiting forever.
#include <future>
#include <mutex>

#include "emulator_fixture.h"

namespace z31sim::usbemu::testing {
namespace {

using namespace std::chrono_literals;

struct Events {
    std::mutex mu;
    std::condition_variable cv;
    int arrived = 0;
    int left = 0;

    bool WaitFor(int Events::*counter, int count) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, 2s, [&] { return this->*counter >= count; });
    }
};

int OnHotplug(libusb_context*, libusb_device*, libusb_hotplug_event event, void* user) {
    auto& e = *static_cast<Events*>(user);
    std::lock_guard lock(e.mu);
    (event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED ? e.arrived : e.left)++;
    e.cv.notify_all();
    return 0;
}

using HotplugTest = EmulatorTest;

TEST_F(HotplugTest, PlugArrivesUnplugLeavesAndFailsTheReadInFlight) {
    Start({.plugged = false});
    Events events;
    libusb_hotplug_callback_handle cb = 0;
    ASSERT_EQ(libusb_hotplug_register_callback(
                  ctx_, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT,
                  LIBUSB_HOTPLUG_ENUMERATE, 0x1209, 0x0001, LIBUSB_HOTPLUG_MATCH_ANY, OnHotplug,
                  &events, &cb),
              0);
    EXPECT_EQ(events.arrived, 0);
    emu_->Plug();
    ASSERT_TRUE(events.WaitFor(&Events::arrived, 1));
    Open();
    EXPECT_EQ(emu_->Stats().claims, 1u);

    auto read = std::async(std::launch::async, [this] { return In(10000).error; });
    std::this_thread::sleep_for(100ms);  // the read is in flight
    emu_->Unplug();
    EXPECT_TRUE(events.WaitFor(&Events::left, 1));
    ASSERT_EQ(read.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(read.get(), LIBUSB_ERROR_NO_DEVICE);
    const int later = Out({1, 2, 3}).error;
    EXPECT_TRUE(later == LIBUSB_ERROR_NO_DEVICE || later == LIBUSB_ERROR_IO) << later;
    EXPECT_TRUE(emu_->ReceivedOut().empty());

    // Plugged again, it comes back at a new address and works.
    libusb_release_interface(handle_, 0);
    libusb_close(handle_);
    handle_ = nullptr;
    emu_->Plug();
    ASSERT_TRUE(events.WaitFor(&Events::arrived, 2));
    Open();
    EXPECT_EQ(Out({1, 2, 3}).error, 0);
    libusb_hotplug_deregister_callback(ctx_, cb);
}

TEST_F(HotplugTest, UnplugAfterOutBytesCutsAStreamBetweenTransfers) {
    Start();
    Open();
    const Bytes block(64 * 1024, 0x42);
    emu_->UnplugAfterOutBytes(100000);
    EXPECT_EQ(Out(block).error, 0);
    EXPECT_EQ(Out(block).error, 0);  // reaches the count: taken, then the device goes
    const int third = Out(block).error;
    EXPECT_TRUE(third == LIBUSB_ERROR_NO_DEVICE || third == LIBUSB_ERROR_IO) << third;
    EXPECT_EQ(emu_->ReceivedOut().size(), 2u);
    EXPECT_FALSE(emu_->Plugged());
}

}  // namespace
}  // namespace z31sim::usbemu::testing
