// The measuring part of the USB database write benchmarks: DevodTool's UsbWriter streams a
// database of a given body size through one PipeBridge library into a device, on real time. The
// write is paced at one 2048-byte block per 100 ms, so at best it moves 20480 bytes a second; the
// figure is the share of that pace the whole write reaches, from the start of the write thread to
// its "finished" message, the opening message included. The device must have received the stream
// byte for byte.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace bench {

// What the device received of the database stream.
struct ReceivedStream {
    // Waits until the device holds `bytes` bytes of the stream; false after `bound`.
    std::function<bool(std::size_t bytes, std::chrono::milliseconds bound)> wait_for;
    std::function<std::vector<std::uint8_t>()> bytes;
};

// The stream as a simulated or emulated device keeps it (WaitForStreamBytes, ReceivedStream).
template <typename Device>
ReceivedStream ReceivedBy(const Device& device) {
    return {[&device](std::size_t bytes, std::chrono::milliseconds bound) {
                return device.WaitForStreamBytes(bytes, bound);
            },
            [&device] { return device.ReceivedStream(); }};
}

struct UsbWriteRun {
    std::string bridge_library;  // the PipeBridge the writer's pipe comes from
    std::size_t body = 1024 * 1024;
    ReceivedStream received;
    const char* figure_name = "";
    double goal = 0.99;  // the least share of the pacing limit that passes
};

// Runs the write, prints its line and its RESULT line; the exit code for main (0: goal met).
int MeasureUsbWrite(const UsbWriteRun& run);

// The body size from the program's first argument, in KiB (default 1024).
std::size_t BodyFromArgs(int argc, char** argv);

}  // namespace bench
