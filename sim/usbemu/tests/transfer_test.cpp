// Bulk traffic between plain libusb and the emulated device: what the host sends arrives whole,
// the device's replies come as one IN transfer each, and waiting costs no CPU.
#include <sys/resource.h>

#include <numeric>

#include "emulator_fixture.h"
#include "sim/usb/device_data.h"

namespace z31sim::usbemu::testing {
namespace {

using namespace std::chrono_literals;

double CpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

Bytes Opening() {
    Bytes opening(usb::kOpeningSize, 0x11);
    opening[0] = usb::kDatabaseMark;
    return opening;
}

using TransferTest = EmulatorTest;

TEST_F(TransferTest, EnumerationFindsTheGivenIdWithOneBulkPairOnInterfaceZero) {
    Start({.vendor = 0x1234, .product = 0xabcd});
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx_, &list);
    ASSERT_EQ(n, 1);
    libusb_device_descriptor desc{};
    ASSERT_EQ(libusb_get_device_descriptor(list[0], &desc), 0);
    EXPECT_EQ(desc.idVendor, 0x1234);
    EXPECT_EQ(desc.idProduct, 0xabcd);
    EXPECT_EQ(desc.bcdUSB, 0x0200);
    libusb_config_descriptor* config = nullptr;
    ASSERT_EQ(libusb_get_active_config_descriptor(list[0], &config), 0);
    ASSERT_EQ(config->bNumInterfaces, 1);
    const libusb_interface_descriptor& intf = config->interface[0].altsetting[0];
    EXPECT_EQ(intf.bInterfaceClass, 0xff);
    ASSERT_EQ(intf.bNumEndpoints, 2);
    EXPECT_EQ(intf.endpoint[0].bEndpointAddress, 0x01);
    EXPECT_EQ(intf.endpoint[1].bEndpointAddress, 0x81);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(intf.endpoint[i].bmAttributes & 3, LIBUSB_TRANSFER_TYPE_BULK);
        EXPECT_EQ(intf.endpoint[i].wMaxPacketSize, 512);
    }
    libusb_free_config_descriptor(config);
    libusb_free_device_list(list, 1);
}

TEST_F(TransferTest, AStreamOfOneMebibyteIn64KiBTransfersArrivesByteForByte) {
    Start();
    Open();
    Bytes body(1 << 20);
    std::iota(body.begin(), body.end(), 0);  // wraps every 256 bytes
    for (std::size_t i = 0; i < body.size(); i += 7) body[i] ^= static_cast<std::uint8_t>(i >> 8);
    Bytes expected = Opening();
    ASSERT_EQ(Out(expected).error, 0);
    constexpr std::size_t kChunk = 64 * 1024;
    for (std::size_t at = 0; at < body.size(); at += kChunk) {
        const Bytes chunk(body.begin() + at, body.begin() + at + kChunk);
        const Result r = Out(chunk);
        ASSERT_EQ(r.error, 0);
        ASSERT_EQ(r.transferred, static_cast<int>(kChunk));
    }
    expected.insert(expected.end(), body.begin(), body.end());
    EXPECT_EQ(emu_->ReceivedStream(), expected);
    std::vector<std::size_t> sizes{usb::kOpeningSize};
    sizes.insert(sizes.end(), 16, kChunk);
    EXPECT_EQ(emu_->ReceivedTransferSizes(), sizes);
    EXPECT_TRUE(emu_->ReceivedFrames().empty());
}

// Each read request is answered with whole IN transfers of the listed sizes, one per read.
TEST_F(TransferTest, ReadRequestsAreAnsweredOneInTransferPerReply) {
    Start();
    Open();
    emu_->SetSettingsRecord({1, 2, 3, 4, 5, 6});
    emu_->SetUserSpeeds({10, 20, 30, 40, 50});
    emu_->SetUserPoints({{90, 4800000, 1100000}});
    const struct {
        std::uint8_t kind;
        std::vector<int> sizes;
        Bytes head;  // the first reply's first bytes
    } cases[] = {
        {usb::kKindSettings, {64}, {1, 2, 3, 4, 5, 6}},
        {usb::kKindUserSpeeds, {64}, {10, 20, 30, 40, 50}},
        {usb::kKindUserPoints, {64, 512, 512}, {1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        ASSERT_EQ(Out({usb::kFrameMark, c.kind, usb::kDirRead}).error, 0);
        for (std::size_t i = 0; i < c.sizes.size(); ++i) {
            const Result r = In();
            ASSERT_EQ(r.error, 0);
            ASSERT_EQ(r.transferred, c.sizes[i]);
            if (i == 0) {
                EXPECT_TRUE(std::equal(c.head.begin(), c.head.end(), r.data.begin()));
            }
        }
        EXPECT_EQ(In(100).error, LIBUSB_ERROR_TIMEOUT);  // nothing more than that
    }
    EXPECT_EQ(emu_->ReceivedFrames().size(), 3u);
}

// The host keeps re-submitting IN reads while nothing comes: each times out, the URB is
// discarded, and neither libusb's event thread nor the handler busy-loops meanwhile.
TEST_F(TransferTest, APendingInTimesOutCleanlyWithoutSpinning) {
    Start();
    Open();
    const double cpu_before = CpuSeconds();
    const auto wall_before = std::chrono::steady_clock::now();
    for (int i = 0; i < 4; ++i) EXPECT_EQ(In(250).error, LIBUSB_ERROR_TIMEOUT);
    const double cpu = CpuSeconds() - cpu_before;
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
    RecordProperty("cpu_per_wall_percent", static_cast<int>(100 * cpu / wall));
    // Measured under ASan: about 5 % when idle, over 40 % when libusb loops on REAPURBNDELAY
    // round trips (each waits for the handler's thread, so a spin does not show as 100 %).
    EXPECT_LT(cpu, 0.2 * wall) << "CPU " << cpu << " s in " << wall << " s";
    EXPECT_EQ(emu_->Stats().discards, 4u);
    // A reply queued afterwards still goes to the next read, whole.
    emu_->QueueIn(Bytes(100, 0x5a));
    const Result r = In();
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(r.data, Bytes(100, 0x5a));
}

TEST_F(TransferTest, AnOutTransferHeldByAStallIsNotTakenWhenTheHostGivesUp) {
    Start();
    Open();
    emu_->StallOut(400ms);
    EXPECT_EQ(Out({1, 2, 3}, 100).error, LIBUSB_ERROR_TIMEOUT);
    EXPECT_TRUE(emu_->ReceivedOut().empty());
    // One with time to wait completes once the stall is over.
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(Out({4, 5, 6}, 2000).error, 0);
    EXPECT_GE(std::chrono::steady_clock::now() - before, 150ms);
    EXPECT_EQ(emu_->ReceivedOut(), std::vector<Bytes>{Bytes({4, 5, 6})});
    EXPECT_EQ(emu_->Stats().discards, 1u);
}

// There is no close on USB: a stream ends after a pause, and a read request after that pause is
// a settings frame again, while one inside the stream is stream data.
TEST_F(TransferTest, AStreamEndsAfterAPauseAndAFrameIsAFrameAgain) {
    Start({.stream_gap = 300ms});
    Open();
    const Bytes request{usb::kFrameMark, usb::kKindSettings, usb::kDirRead};
    ASSERT_EQ(Out(Opening()).error, 0);
    ASSERT_EQ(Out(request).error, 0);  // inside the stream: data
    EXPECT_EQ(emu_->ReceivedStream().size(), usb::kOpeningSize + request.size());
    EXPECT_EQ(In(100).error, LIBUSB_ERROR_TIMEOUT);
    std::this_thread::sleep_for(400ms);
    ASSERT_EQ(Out(request).error, 0);
    EXPECT_EQ(In().transferred, 64);
    EXPECT_EQ(emu_->ReceivedFrames(), std::vector<Bytes>{request});
    EXPECT_EQ(emu_->ReceivedOut().size(), 3u);
}

// The user point replies (64, 512, 512 bytes) as a host with a 4096-byte IN transfer sees them: a
// transfer ends on a short packet, a zero-length packet or a full buffer, so without zero-length
// packets every reply of whole packets runs on into the next; a halted IN endpoint fails URBs
// until the host clears it, losing nothing.
TEST_F(TransferTest, InTransfersEndAsRealPacketsEndThem) {
    const struct {
        DeviceShape shape;
        std::vector<int> sizes;  // the transfers that end
        int tail;                // what a transfer that never ends holds at its time-out
    } cases[] = {
        {{.full_speed = true, .zlp_after_full_packet = true}, {64, 512, 512}, 0},
        {{.full_speed = true, .zlp_after_full_packet = false}, {}, 1088},
        {{.full_speed = false, .zlp_after_full_packet = false}, {64}, 1024},
    };
    Start();
    // Another device is plugged in for each case; the host opens it anew.
    auto reopen = [this](const DeviceShape& shape) {
        if (handle_ != nullptr) {
            libusb_release_interface(handle_, 0);
            libusb_close(handle_);
            handle_ = nullptr;
        }
        emu_->Reshape(shape);
        for (int i = 0; i < 100 && handle_ == nullptr; ++i) {
            handle_ = libusb_open_device_with_vid_pid(ctx_, 0x1209, 0x0001);
            if (handle_ == nullptr) std::this_thread::sleep_for(20ms);
        }
        return handle_ != nullptr && libusb_claim_interface(handle_, 0) == 0;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sizes.size());
        ASSERT_TRUE(reopen(c.shape));
        emu_->SetUserPoints({{90, 4800000, 1100000}});
        ASSERT_EQ(Out({usb::kFrameMark, usb::kKindUserPoints, usb::kDirRead}).error, 0);
        for (int size : c.sizes) {
            const Result r = In();
            EXPECT_EQ(r.error, 0);
            EXPECT_EQ(r.transferred, size);
        }
        const Result rest = In(200);
        EXPECT_EQ(rest.error, LIBUSB_ERROR_TIMEOUT);
        // A time-out hands over what the transfer held.
        EXPECT_EQ(rest.transferred, c.tail);
    }
    ASSERT_TRUE(reopen({.full_speed = true}));
    emu_->StallInAfterPackets(0);
    emu_->QueueIn(Bytes(10, 7));
    EXPECT_EQ(In(500).error, LIBUSB_ERROR_PIPE);
    ASSERT_EQ(libusb_clear_halt(handle_, 0x81), 0);
    EXPECT_EQ(In(500).data, Bytes(10, 7));
}

}  // namespace
}  // namespace z31sim::usbemu::testing
