// The threading rule of the exports: calls on different ports may come from different threads at
// once, each port's calls from one thread at a time. Sixteen threads each open, drive and close
// a port of their own, over and over, on scripted lines; ThreadSanitizer judges the shared state
// (device table, model table, diagnostics) and every thread must see its own device's answers.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qvlib/serial/testsupport/scripted_port.h"
#include "qvlib/session/qvlib.h"
#include "qvlib/util/testsupport/test_clock.h"

namespace {

constexpr int kPorts = 16;
constexpr int kRounds = 6;

// Polls the port's request to its end; false when it does not end within the loop's bound.
bool WaitDone(int port) {
    for (int i = 0; i < 200000; ++i) {
        if (GetQueryState(port) == 2) return true;
        std::this_thread::yield();
    }
    return false;
}

TEST(ExportThreads, SixteenPortsFromSixteenThreadsEachSeeTheirOwnDevice) {
    util::testing::ScopedTestClock clock(1);
    std::vector<std::unique_ptr<ScriptedPort>> devices;
    for (int port = 1; port <= kPorts; ++port) {
        auto device = std::make_unique<ScriptedPort>(port);
        // Each device answers with a version of its own, and takes and confirms a settings
        // write; the replies come a little later, so requests of all threads overlap.
        device->Answer("rvfw\r", "OK!$" + std::to_string(port) + ".00\r", 20);
        device->Answer("\r\n", "\r\nQV>>", 10);
        device->Answer("ra\r", "", 0);
        devices.push_back(std::move(device));
    }
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int port = 1; port <= kPorts; ++port) {
        threads.emplace_back([port, &failures] {
            const std::string want = std::to_string(port) + ".00";
            for (int round = 0; round < kRounds; ++round) {
                if (OpenDevice("Z31STD", port) != 1) {
                    ++failures;
                    continue;
                }
                AddGMT(port, port * 10);
                if (GetGMT(port, 0) != port * 10) ++failures;
                for (int query = 0; query < 3; ++query) {
                    if (ReqGetFWVersion(port) != 1 || !WaitDone(port) ||
                        GetQueryResult(port) != 1 || GetVersionResult(port) != want) {
                        ++failures;
                    }
                }
                if (CloseDevice(port) != 1) ++failures;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    for (int port = 1; port <= kPorts; ++port) EXPECT_EQ(IsDeviceOpened(port), 0);
}

}  // namespace
