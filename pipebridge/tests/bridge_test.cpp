// The real bridge, loaded as the program loads it, on an emulated device under the real libusb.
// One emulator serves the whole process: the bridge keeps its libusb context for the process's
// life, so every test starts from a plugged device with nothing received.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pipebridge/pipebridge.h"
#include "qvlib/util/testsupport/process_usage.h"
#include "sim/usb/device_data.h"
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
        // The emulator's ids: the bridge has no default pair of its own.
        setenv("PIPEBRIDGE_DEVICE", "1209:0001", 1);
        Lib();
        if (Emulator().Shape() != z31sim::usbemu::DeviceShape{}) {
            Emulator().Reshape({});
        } else if (!Emulator().Plugged()) {
            Emulator().Plug();
        }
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

// A probe claims nothing; the first pipe claims the interface and the claim is kept while the
// device stays connected (no driver detached and given back around every exchange); a thousand
// rounds leave no descriptor or thread behind and make no new claim.
TEST_F(RealBridge, ProbesClaimNothingAndTheClaimOutlivesThePipes) {
    const auto before = Emulator().Stats();
    const int probe = Lib().open_dev();
    ASSERT_GE(probe, 0);
    EXPECT_EQ(Emulator().Stats().claims, before.claims);
    close(probe);
    const int out = OpenPipe("PIPE00");
    const int in = OpenPipe("PIPE01");
    ASSERT_GE(out, 0) << strerror(errno);
    ASSERT_GE(in, 0);
    close(out);
    close(in);
    const auto held = Emulator().Stats();
    EXPECT_LE(held.claims, before.claims + 1);
    EXPECT_EQ(held.releases, before.releases);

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
    EXPECT_LE(end.fds, start.fds) << util::testing::Describe(start, end);
    EXPECT_LE(end.threads, start.threads) << util::testing::Describe(start, end);
    const auto after = Emulator().Stats();
    EXPECT_EQ(after.claims, held.claims);
    EXPECT_EQ(after.releases, held.releases);
}

// What a drain says: 1 when the device took every byte, 0 or the end when something was dropped;
// -1 when nothing came within `bound`.
int Drain(int fd, std::chrono::milliseconds bound) {
    if (shutdown(fd, SHUT_WR) != 0) return -1;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(bound.count())) != 1) return -1;
    std::uint8_t status = 0;
    const ssize_t n = recv(fd, &status, 1, MSG_DONTWAIT);
    return n == 1 ? status : 0;
}

Bytes Stream(std::size_t body) {
    Bytes stream(20 + body);
    stream[0] = '$';
    for (std::size_t i = 1; i < stream.size(); ++i) stream[i] = static_cast<std::uint8_t>(i * 13);
    return stream;
}

// Writes the opening message and the body in 2048-byte blocks as the program does, then drains.
int WriteStream(int out, const Bytes& stream, std::chrono::milliseconds drain_bound) {
    if (send(out, stream.data(), 20, MSG_NOSIGNAL) != 20) return -1;
    for (std::size_t at = 20; at < stream.size(); at += 2048) {
        const std::size_t n = std::min<std::size_t>(2048, stream.size() - at);
        ssize_t sent;
        // A send that times out while the device holds back is tried again, as the writer does.
        do {
            sent = send(out, stream.data() + at, n, MSG_NOSIGNAL);
        } while (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
        if (sent != static_cast<ssize_t>(n)) return -1;
    }
    return Drain(out, drain_bound);
}

std::vector<z31sim::UserPoint> Points(int count) {
    std::vector<z31sim::UserPoint> points;
    for (int i = 1; i <= count; ++i) {
        points.push_back({static_cast<std::uint16_t>(i), i * 1000, -i * 1000});
    }
    return points;
}

// Every reply reaches the reads that ask for it, whole and cut exactly where the reads cut it, on
// both speeds and whether or not the device ends a full-packet reply with a zero-length packet;
// and a database stream arrives byte for byte with the drain saying so.
TEST_F(RealBridge, RepliesAndStreamsPassOnEverySpeedAndPacketEnding) {
    using z31sim::usbemu::DeviceShape;
    const struct {
        const char* name;
        DeviceShape shape;
    } cases[] = {
        {"full speed, no ZLP", {.full_speed = true, .zlp_after_full_packet = false}},
        {"full speed, ZLP", {.full_speed = true, .zlp_after_full_packet = true}},
        {"high speed, no ZLP", {.full_speed = false, .zlp_after_full_packet = false}},
        {"high speed, ZLP", {.full_speed = false, .zlp_after_full_packet = true}},
    };
    const auto points = Points(60);
    const Bytes block1 = z31sim::usb::EncodePointBlock(points, 0);
    const Bytes block2 = z31sim::usb::EncodePointBlock(points, 50);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Emulator().Reshape(c.shape);
        ASSERT_TRUE(Within(2s, Present));
        Emulator().SetSettingsRecord({1, 2, 3, 4, 5, 6});
        Emulator().SetUserPoints(points);
        Emulator().ClearReceived();
        const int out = OpenPipe("PIPE00");
        const int in = OpenPipe("PIPE01");
        ASSERT_GE(out, 0);
        ASSERT_GE(in, 0);
        ASSERT_EQ(Send(out, {0x23, 0x01, 0x01}), 3);
        Bytes answer(64);
        ASSERT_EQ(read(in, answer.data(), answer.size()), 64);
        EXPECT_EQ(Bytes(answer.begin(), answer.begin() + 6), (Bytes{1, 2, 3, 4, 5, 6}));
        // The count and both blocks come at once, one unbroken run of packets at full speed.
        ASSERT_EQ(Send(out, {0x23, 0x02, 0x01}), 3);
        Bytes count(64), first(512), second(512);
        ASSERT_EQ(read(in, count.data(), count.size()), 64);
        ASSERT_EQ(read(in, first.data(), first.size()), 512);
        ASSERT_EQ(read(in, second.data(), second.size()), 512);
        EXPECT_EQ(count[0], 60);
        EXPECT_EQ(first, block1);
        EXPECT_EQ(second, block2);
        close(in);
        const Bytes stream = Stream(5 * 2048 + 100);
        EXPECT_EQ(WriteStream(out, stream, 10s), 1);
        close(out);
        EXPECT_EQ(Emulator().ReceivedStream(), stream);
    }
}

// A STALL on OUT mid-stream is cleared and the rest of the block sent again: the stream arrives
// byte for byte. One on IN mid-reply is cleared too and nothing of the reply is lost.
TEST_F(RealBridge, AStallMidStreamIsClearedAndNothingIsLost) {
    Emulator().Reshape({.full_speed = true, .zlp_after_full_packet = false});
    ASSERT_TRUE(Within(2s, Present));
    Emulator().ClearReceived();
    const int out = OpenPipe("PIPE00");
    ASSERT_GE(out, 0);
    Emulator().StallOutAfterBytes(20 + 2048 + 1000);  // inside the second block
    const Bytes stream = Stream(4 * 2048);
    EXPECT_EQ(WriteStream(out, stream, 10s), 1);
    close(out);
    EXPECT_EQ(Emulator().ReceivedStream(), stream);
    EXPECT_GE(Emulator().Stats().clear_halts, 1u);

    const auto points = Points(100);
    Emulator().SetUserPoints(points);
    Emulator().ClearReceived();  // the stream is over: a request is a request again
    const int out2 = OpenPipe("PIPE00");
    const int in = OpenPipe("PIPE01");
    ASSERT_GE(out2, 0);
    ASSERT_GE(in, 0);
    Emulator().StallInAfterPackets(3);  // inside the first block
    ASSERT_EQ(Send(out2, {0x23, 0x02, 0x01}), 3);
    Bytes count(64), first(512), second(512);
    ASSERT_EQ(read(in, count.data(), count.size()), 64);
    ASSERT_EQ(read(in, first.data(), first.size()), 512);
    ASSERT_EQ(read(in, second.data(), second.size()), 512);
    EXPECT_EQ(first, z31sim::usb::EncodePointBlock(points, 0));
    EXPECT_EQ(second, z31sim::usb::EncodePointBlock(points, 50));
    close(in);
    close(out2);
}

// A device that takes the last blocks late: the drain waits for them and says so; one that never
// takes them: the drain says they were dropped, within its bound.
TEST_F(RealBridge, TheDrainWaitsForALateDeviceAndReportsOneThatNeverTakes) {
    for (const auto late : {3000ms, 3600000ms}) {
        SCOPED_TRACE(late.count());
        Emulator().Reshape({.full_speed = true});
        ASSERT_TRUE(Within(2s, Present));
        Emulator().ClearReceived();
        const Bytes stream = Stream(6 * 2048);
        Emulator().TakeLateAfterStreamBytes(20 + 4 * 2048, late);
        const int out = OpenPipe("PIPE00");
        ASSERT_GE(out, 0);
        const auto start = Clock::now();
        const int drained = WriteStream(out, stream, 15s);
        close(out);
        if (late < 10s) {
            EXPECT_EQ(drained, 1);
            EXPECT_GE(Clock::now() - start, 2500ms);
            EXPECT_EQ(Emulator().ReceivedStream(), stream);
        } else {
            EXPECT_EQ(drained, 0) << "a stream the device never took reported as drained";
            EXPECT_LT(Emulator().ReceivedStream().size(), stream.size());
        }
    }
}

// Devices with the emulator's ids that are not the Z31's (another interface class, other
// endpoints) and a Z31 with a kernel driver bound are never claimed, and the reason is given;
// "detach = yes" takes the driver over.
TEST_F(RealBridge, ADeviceThatIsNotOursIsLeftAloneWithTheReason) {
    using z31sim::usbemu::DeviceShape;
    using z31sim::usbemu::EndpointLayout;
    const struct {
        DeviceShape shape;
        const char* reason;
    } cases[] = {
        {{.interface_class = 0x03}, "class 0x03"},
        {{.layout = EndpointLayout::kBulkInOnly}, "lacks a bulk OUT and a bulk IN"},
        {{.layout = EndpointLayout::kInterruptOutIn}, "lacks a bulk OUT and a bulk IN"},
        {{.driver_bound = true}, "kernel driver"},
    };
    const PipeBridgeReasonFn reason = reinterpret_cast<PipeBridgeReasonFn>(
        dlsym(dlopen(PIPEBRIDGE_REAL, RTLD_NOW | RTLD_NOLOAD), "pipebridge_reason"));
    ASSERT_NE(reason, nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        const auto before = Emulator().Stats();
        Emulator().Reshape(c.shape);
        EXPECT_FALSE(Within(500ms, Present));
        errno = 0;
        EXPECT_EQ(OpenPipe("PIPE00"), -1);
        EXPECT_EQ(errno, ENODEV);
        EXPECT_NE(std::string(reason()).find(c.reason), std::string::npos) << reason();
        const auto after = Emulator().Stats();
        EXPECT_EQ(after.claims, before.claims);
        EXPECT_EQ(after.detaches, before.detaches);
    }
    EXPECT_TRUE(Emulator().DriverBound());

    // With "detach = yes" the driver is set aside for the claim.
    char dir[] = "/tmp/pipebridge-conf-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string folder = std::string(dir) + "/DevodTool";
    mkdir(folder.c_str(), 0700);
    FILE* conf = fopen((folder + "/pipebridge.conf").c_str(), "w");
    ASSERT_NE(conf, nullptr);
    fputs("detach = yes\n", conf);
    fclose(conf);
    setenv("XDG_CONFIG_HOME", dir, 1);
    setenv("PIPEBRIDGE_DEVICE", "1209:0001:0", 1);  // a new choice: the files are read again
    EXPECT_TRUE(Within(2s, Present));
    const int out = OpenPipe("PIPE00");
    EXPECT_GE(out, 0) << strerror(errno);
    EXPECT_FALSE(Emulator().DriverBound());
    if (out >= 0) close(out);
    unsetenv("XDG_CONFIG_HOME");
    std::filesystem::remove_all(dir);
}

// Frames written through a pipe closed a moment ago go out before those of the pipe opened next,
// also while the device holds back: one OUT queue per device.
TEST_F(RealBridge, FramesOfSuccessivePipesGoOutInTheOrderWritten) {
    Emulator().StallOut(500ms);
    for (std::uint8_t i = 1; i <= 4; ++i) {
        const int out = OpenPipe("PIPE00");
        ASSERT_GE(out, 0);
        ASSERT_EQ(Send(out, Frame({0x23, 0x03, 0x02, i}, 64)), 64);
        close(out);
    }
    ASSERT_TRUE(Within(4s, [] { return Emulator().ReceivedFrames().size() == 4; }));
    const auto frames = Emulator().ReceivedFrames();
    for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i][3], i + 1);
}

// The drain's promise under a seeded schedule of faults (a STALL somewhere in the stream, a device
// that takes the end late, one that never takes it, none): whenever the drain says the device took
// everything, the device holds the stream byte for byte; it says so in every round whose device
// took it all in the end. The checker reads the whole history afterwards.
TEST_F(RealBridge, ADrainedStreamIsAlwaysWholeUnderASeededScheduleOfFaults) {
    const unsigned seed = static_cast<unsigned>(std::random_device{}());
    std::printf("seed %u\n", seed);
    RecordProperty("seed", static_cast<int>(seed));
    std::mt19937 random(seed);
    enum Fault { kNone, kStall, kLate, kNever };
    struct Round {
        Fault fault;
        int drained;
        bool whole;
    };
    std::vector<Round> history;
    for (int round = 0; round < 6; ++round) {
        const Fault fault = static_cast<Fault>(round == 0 ? kNever : random() % 3);
        const std::size_t blocks = 1 + random() % 6;
        const Bytes stream = Stream(blocks * 2048 - random() % 2000);
        const std::size_t at = 20 + random() % (stream.size() - 20);
        Emulator().Reshape({.full_speed = random() % 2 == 0, .zlp_after_full_packet = false});
        ASSERT_TRUE(Within(2s, Present));
        Emulator().ClearReceived();
        if (fault == kStall) Emulator().StallOutAfterBytes(at);
        if (fault == kLate) Emulator().TakeLateAfterStreamBytes(at, 800ms);
        // Never: the last block is held for an hour.
        const std::size_t tail =
            (stream.size() - 20) % 2048 == 0 ? 2048 : (stream.size() - 20) % 2048;
        if (fault == kNever) Emulator().TakeLateAfterStreamBytes(stream.size() - tail, 3600000ms);
        const int out = OpenPipe("PIPE00");
        ASSERT_GE(out, 0);
        const int drained = WriteStream(out, stream, 15s);
        close(out);
        history.push_back({fault, drained, Emulator().ReceivedStream() == stream});
    }
    for (std::size_t i = 0; i < history.size(); ++i) {
        SCOPED_TRACE("round " + std::to_string(i) + ", fault " + std::to_string(history[i].fault));
        if (history[i].drained == 1) EXPECT_TRUE(history[i].whole);
        EXPECT_EQ(history[i].drained == 1, history[i].fault != kNever);
    }
}

}  // namespace
