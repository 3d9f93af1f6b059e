// The real bridge, loaded as the program loads it, on an emulated device under the real libusb.
// One emulator serves the whole process: the bridge keeps its libusb context for the process's
// life, so every test starts from a plugged device with nothing received.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "pipebridge/pipebridge.h"
#include "qvlib/util/testsupport/process_usage.h"
#include "sim/usbemu/usb_emulator.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using util::testing::ProcessUsage;
using z31sim::Bytes;
using z31sim::usbemu::UsbEmulator;

UsbEmulator& Emulator() {
    // Made before the bridge's libusb_init, which the first call into the bridge does. A stream
    // runs on through a stall of a few seconds; each test's SetUp ends it.
    static UsbEmulator* const emulator = [] {
        z31sim::usbemu::EmulatorOptions options;
        options.stream_gap = std::chrono::seconds(10);
        return new UsbEmulator(options);
    }();
    return *emulator;
}

struct Bridge {
    PipeBridgeOpenDevFn open_dev = nullptr;
    PipeBridgeOpenFileFn open_file = nullptr;
};

const Bridge& Lib() {
    static const Bridge bridge = [] {
        Emulator();
        void* module = dlopen(PIPEBRIDGE_REAL, RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr) throw std::runtime_error(dlerror());
        return Bridge{reinterpret_cast<PipeBridgeOpenDevFn>(dlsym(module, "open_dev")),
                      reinterpret_cast<PipeBridgeOpenFileFn>(dlsym(module, "open_file"))};
    }();
    return bridge;
}

int OpenPipe(const char* name) {
    char buffer[32] = {};
    std::strncpy(buffer, name, sizeof buffer - 1);
    return Lib().open_file(buffer);
}

bool Present() {
    const int fd = Lib().open_dev();
    if (fd >= 0) close(fd);
    return fd >= 0;
}

// What the program does to write: one send, no SIGPIPE.
ssize_t Send(int fd, const Bytes& data) { return send(fd, data.data(), data.size(), MSG_NOSIGNAL); }

// Waits up to `bound` for `condition`; true when it held.
template <typename Condition>
bool Within(std::chrono::milliseconds bound, Condition condition) {
    const auto end = Clock::now() + bound;
    while (!condition()) {
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

Bytes Frame(std::initializer_list<std::uint8_t> head, std::size_t size) {
    Bytes frame(head);
    frame.resize(size, 0);
    return frame;
}

class RealBridge : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("PIPEBRIDGE_DEVICE");
        Lib();
        if (!Emulator().Plugged()) Emulator().Plug();
        ASSERT_TRUE(Within(2s, Present)) << "the emulated device is not seen";
        Emulator().ClearReceived();
        usage_ = ProcessUsage::Now();
    }
    // The pipes' threads end within a transfer slice of their close; none is left running into
    // the next test or the process's exit.
    void TearDown() override { ProcessUsage::Settled(usage_); }

    ProcessUsage usage_;
};

TEST_F(RealBridge, FramesAnswersAndAMebibyteStreamPassByteForByte) {
    Emulator().SetSettingsRecord({1, 2, 3, 4, 5, 6});
    const int out = OpenPipe("PIPE00");
    const int in = OpenPipe("PIPE01");
    ASSERT_GE(out, 0);
    ASSERT_GE(in, 0);
    EXPECT_TRUE(Present()) << "the program probes for the device while its pipes are open";

    // A read request is answered with one transfer, read whole by one read of 64.
    ASSERT_EQ(Send(out, {0x23, 0x01, 0x01}), 3);
    Bytes answer(64);
    ASSERT_EQ(read(in, answer.data(), answer.size()), 64);
    EXPECT_EQ(Bytes(answer.begin(), answer.begin() + 6), (Bytes{1, 2, 3, 4, 5, 6}));

    // The user points come as three transfers, each one read.
    ASSERT_EQ(Send(out, {0x23, 0x02, 0x01}), 3);
    for (std::size_t size : {64u, 512u, 512u}) {
        Bytes piece(size);
        EXPECT_EQ(read(in, piece.data(), piece.size()), static_cast<ssize_t>(size));
    }
    close(in);

    // A database stream: the opening message and 512 blocks of 2048 bytes, the pipe closed right
    // after the last write. Everything arrives, in order.
    Bytes stream(20 + 1024 * 1024);
    stream[0] = '$';
    for (std::size_t i = 1; i < stream.size(); ++i) stream[i] = static_cast<std::uint8_t>(i * 7);
    ASSERT_EQ(send(out, stream.data(), 20, MSG_NOSIGNAL), 20);
    for (std::size_t at = 20; at < stream.size(); at += 2048) {
        ASSERT_EQ(send(out, stream.data() + at, 2048, MSG_NOSIGNAL), 2048) << strerror(errno);
    }
    close(out);
    ASSERT_TRUE(Emulator().WaitForStreamBytes(stream.size(), 10s));
    EXPECT_EQ(Emulator().ReceivedStream(), stream);
}

// The settings write opens PIPE00, writes one frame and closes it at once.
TEST_F(RealBridge, AFrameWrittenJustBeforeCloseStillArrives) {
    const int out = OpenPipe("PIPE00");
    ASSERT_GE(out, 0);
    ASSERT_EQ(Send(out, Frame({0x23, 0x01, 0x02, 9, 8, 7, 6, 5, 4}, 64)), 64);
    close(out);
    EXPECT_TRUE(Within(2s, [] {
        return Emulator().SettingsRecord() == z31sim::SettingsRecordBytes{9, 8, 7, 6, 5, 4};
    }));
}

// While the device takes nothing, the writes the bridge has taken are few; the next one waits
// for the device and then fails without taking its bytes. Every block arrives once, in order, the
// retried one included.
TEST_F(RealBridge, AWriteWaitsForTheDeviceAndAFailedOneTakesNothing) {
    const int out = OpenPipe("PIPE00");
    ASSERT_GE(out, 0);
    Bytes expected(20, 0);
    expected[0] = '$';
    ASSERT_EQ(Send(out, expected), 20);
    ASSERT_TRUE(Emulator().WaitForStreamBytes(20, 2s));
    Emulator().StallOut(3000ms);
    std::uint8_t mark = 1;
    auto block = [&] { return Bytes(2048, mark); };
    int taken = 0;
    auto failed_after = Clock::duration{};
    for (; taken < 8; ++taken, ++mark) {
        const auto start = Clock::now();
        if (Send(out, block()) < 0) {
            EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << strerror(errno);
            failed_after = Clock::now() - start;
            break;
        }
        const Bytes sent = block();
        expected.insert(expected.end(), sent.begin(), sent.end());
    }
    EXPECT_LE(taken, 2) << "writes ran ahead of a device that takes nothing";
    EXPECT_GE(failed_after, 900ms);
    ASSERT_TRUE(Emulator().WaitForStreamBytes(expected.size(), 5s));
    ASSERT_EQ(Send(out, block()), 2048);  // the retry of the block that failed
    const Bytes retried = block();
    expected.insert(expected.end(), retried.begin(), retried.end());
    close(out);
    ASSERT_TRUE(Emulator().WaitForStreamBytes(expected.size(), 5s));
    EXPECT_EQ(Emulator().ReceivedStream(), expected);
}

// The program closes both pipes after each exchange and opens new ones for the next at once:
// each answer reaches the pipe that asked, never the transfer a closed pipe left pending.
TEST_F(RealBridge, BackToBackExchangesEachGetTheirAnswer) {
    Emulator().SetSettingsRecord({1, 2, 3, 4, 5, 6});
    for (int i = 0; i < 20; ++i) {
        const int out = OpenPipe("PIPE00");
        const int in = OpenPipe("PIPE01");
        ASSERT_GE(out, 0);
        ASSERT_GE(in, 0);
        ASSERT_EQ(Send(out, {0x23, 0x01, 0x01}), 3);
        Bytes answer(64);
        ASSERT_EQ(read(in, answer.data(), answer.size()), 64) << "exchange " << i;
        EXPECT_EQ(answer[5], 6);
        close(in);
        close(out);
    }
}

TEST_F(RealBridge, AReadWithNothingToTakeTimesOutAndNeverReadsAsTheEnd) {
    const int in = OpenPipe("PIPE01");
    ASSERT_GE(in, 0);
    char buffer[64];
    const auto start = Clock::now();
    EXPECT_EQ(read(in, buffer, sizeof buffer), -1);
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << strerror(errno);
    EXPECT_LT(Clock::now() - start, 5s);
    close(in);
}

// Unplugged in the middle of a stream: writes fail, the open read ends, presence goes, all
// within 2 s; plugged in again, the device is found and served.
TEST_F(RealBridge, AnUnplugMidStreamEndsEveryPipeAndAReplugIsFound) {
    const int out = OpenPipe("PIPE00");
    const int in = OpenPipe("PIPE01");
    ASSERT_GE(out, 0);
    ASSERT_GE(in, 0);
    Bytes opening(20, 0);
    opening[0] = '$';
    ASSERT_EQ(Send(out, opening), 20);
    Emulator().UnplugAfterOutBytes(64 * 1024);
    const Bytes block(2048, 0x5a);
    std::optional<Clock::time_point> unplugged_at;
    for (int i = 0; i < 1000; ++i) {
        if (!unplugged_at && !Emulator().Plugged()) unplugged_at = Clock::now();
        if (Send(out, block) < 0) break;
    }
    ASSERT_FALSE(Emulator().Plugged());
    if (unplugged_at) EXPECT_LT(Clock::now() - *unplugged_at, 2s);
    EXPECT_EQ(Send(out, block), -1);
    char buffer[64];
    const auto read_start = Clock::now();
    EXPECT_EQ(read(in, buffer, sizeof buffer), 0);
    EXPECT_LT(Clock::now() - read_start, 2s);
    EXPECT_TRUE(Within(2s, [] { return !Present(); }));
    EXPECT_EQ(OpenPipe("PIPE00"), -1);
    close(out);
    close(in);

    Emulator().Plug();
    ASSERT_TRUE(Within(2s, Present));
    Emulator().SetUserSpeeds({10, 20, 30, 40, 50});
    const int out2 = OpenPipe("PIPE00");
    const int in2 = OpenPipe("PIPE01");
    ASSERT_GE(out2, 0);
    ASSERT_GE(in2, 0);
    ASSERT_EQ(Send(out2, {0x23, 0x03, 0x01}), 3);
    Bytes answer(64);
    ASSERT_EQ(read(in2, answer.data(), answer.size()), 64);
    EXPECT_EQ(answer[4], 50);
    close(out2);
    close(in2);
}

TEST_F(RealBridge, OtherIdsAndUnknownNamesFindNothing) {
    setenv("PIPEBRIDGE_DEVICE", "dead:beef", 1);
    EXPECT_FALSE(Present());
    errno = 0;
    EXPECT_EQ(OpenPipe("PIPE00"), -1);
    EXPECT_EQ(errno, ENODEV);
    setenv("PIPEBRIDGE_DEVICE", "1209", 1);  // malformed: no device, rather than the default
    EXPECT_FALSE(Present());
    setenv("PIPEBRIDGE_DEVICE", "1209:0001", 1);
    EXPECT_TRUE(Within(2s, Present));

    char unterminated[32];
    std::memset(unterminated, 'P', sizeof unterminated);
    for (char* name : {const_cast<char*>("PIPE02"), const_cast<char*>(""),
                       const_cast<char*>("pipe00"), unterminated}) {
        char buffer[32] = {};
        std::memcpy(buffer, name, name == unterminated ? 32 : std::strlen(name));
        errno = 0;
        EXPECT_EQ(Lib().open_file(buffer), -1);
        EXPECT_EQ(errno, EINVAL);
    }
}

// A probe claims nothing; both pipes share one claim, given back when the last one closes; a
// thousand rounds leave no descriptor, thread or claim behind.
TEST_F(RealBridge, ProbesAndPipesHoldNothingOnceClosed) {
    // Pipes of an earlier test let go within one transfer slice.
    std::this_thread::sleep_for(600ms);
    const auto before = Emulator().Stats();
    const int probe = Lib().open_dev();
    ASSERT_GE(probe, 0);
    EXPECT_EQ(Emulator().Stats().claims, before.claims);
    const int out = OpenPipe("PIPE00");
    const int in = OpenPipe("PIPE01");
    ASSERT_GE(out, 0) << strerror(errno);
    ASSERT_GE(in, 0);
    EXPECT_EQ(Emulator().Stats().claims, before.claims + 1);
    close(probe);
    close(out);
    close(in);
    ASSERT_TRUE(Within(2s, [&] { return Emulator().Stats().releases == before.releases + 1; }));

    const ProcessUsage start = ProcessUsage::Now();
    for (int i = 0; i < 1000; ++i) {
        const int dev = Lib().open_dev();
        ASSERT_GE(dev, 0);
        close(dev);
        const int pipe = OpenPipe(i % 2 == 0 ? "PIPE00" : "PIPE01");
        ASSERT_GE(pipe, 0) << "round " << i << ": " << strerror(errno);
        close(pipe);
    }
    const ProcessUsage end = ProcessUsage::Settled(start, 3000);
    EXPECT_EQ(end.fds, start.fds) << util::testing::Describe(start, end);
    EXPECT_EQ(end.threads, start.threads) << util::testing::Describe(start, end);
    const auto after = Emulator().Stats();
    EXPECT_EQ(after.claims - after.releases, before.claims - before.releases);
}

}  // namespace
