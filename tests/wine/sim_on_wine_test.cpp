// qvlib.dll as a Windows program uses it, under Wine, against two simulated devices on
// pseudo-terminals that the prefix's dosdevices folder names COM3 and COM4 (with_simulator.sh
// starts them and lists them in SERIALCOMM). The devices start in normal operation (NMEA at
// 4800 baud) as "Z31STD" devices do.
#include <gtest/gtest.h>
#include <windows.h>
#include <winternl.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "qvlib/session/qvlib.h"
#include "tests/wine/process_handles.h"

namespace {

constexpr int kPort = 3;
constexpr int kOtherPort = 4;

bool WaitUntilDone(int port, int limit_ms = 20000) {
    for (int waited = 0; waited < limit_ms; waited += 5) {
        if (GetQueryState(port) == 2) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

int Query(int (*request)(int), int port = kPort) {
    if (request(port) != 1) return -1;
    if (!WaitUntilDone(port)) return -2;
    return GetQueryResult(port);
}

class OnWine : public ::testing::Test {
protected:
    void TearDown() override {
        CloseDevice(kPort);
        CloseDevice(kOtherPort);
    }
    // The session in download mode, the port at the command rate.
    void OpenInDownloadMode(int port = kPort) {
        ASSERT_EQ(OpenDevice("Z31STD", port), 1) << "open error " << GetOpenDeviceError(port);
        ASSERT_EQ(Query(ReqSetDeviceDNMode, port), 1);
    }
};

TEST_F(OnWine, PortNameIsTheWindowsDeviceName) {
    char name[32];
    ASSERT_EQ(GetPortName(12, name, sizeof name), 9);
    EXPECT_STREQ(name, "\\\\.\\COM12");
}

TEST_F(OnWine, VersionAndIdentityQueries) {
    OpenInDownloadMode();
    EXPECT_EQ(Query(ReqGetFWVersion), 1);
    EXPECT_STREQ(GetVersionResult(kPort), "1.20");
    EXPECT_EQ(Query(ReqGetDBVersion), 1);
    EXPECT_STREQ(GetVersionResult(kPort), "2024.05.1");
    EXPECT_EQ(Query(ReqGetDeviceID), 1);
    EXPECT_STREQ(GetVersionResult(kPort), "Z31S006");
    EXPECT_EQ(Query(ReqGetSerialNumber), 1);
    EXPECT_STREQ(GetVersionResult(kPort), "Z31A0012003");  // the port in its last digits
    // Back to normal operation: the NMEA stream at 4800 baud is recognised.
    EXPECT_EQ(Query(ReqResetDevice), 1);
    EXPECT_EQ(GetDeviceModeResult(kPort), 1);
}

TEST_F(OnWine, DatabaseWriteReportsProgressToTheEnd) {
    OpenInDownloadMode();
    const std::string path = "qv-wine-db.bin";
    std::string image(24 * 1024, '\0');
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7 + i / 251);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << image;
    ASSERT_EQ(ReqWriteDB(kPort, path.c_str()), 1);
    std::vector<int> positions;
    for (int waited = 0; GetQueryState(kPort) != 2 && waited < 60000; waited += 20) {
        positions.push_back(GetQueryProgressPos(kPort));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::remove(path.c_str());
    ASSERT_EQ(GetQueryState(kPort), 2);
    EXPECT_EQ(GetQueryResult(kPort), 1);
    EXPECT_EQ(GetQueryProgressMax(kPort), static_cast<int>(image.size()));
    EXPECT_EQ(GetQueryProgressPos(kPort), static_cast<int>(image.size()));
    // At 115200 baud the image takes about 2 s: the position was seen between the ends.
    bool between = false;
    for (int pos : positions) between |= pos > 0 && pos < static_cast<int>(image.size());
    EXPECT_TRUE(between);
    for (size_t i = 1; i < positions.size(); ++i) EXPECT_GE(positions[i], positions[i - 1]);
}

TEST_F(OnWine, FinderProbesThePortsTheRegistryLists) {
    ASSERT_EQ(ReqFindDevice("Z31STD"), 1);
    for (int waited = 0; FindDeviceState() != 2 && waited < 30000; waited += 10) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(FindDeviceState(), 2);
    std::vector<int> found;
    for (int i = 0; i < GetFoundDeviceCount(); ++i) found.push_back(GetFoundDevicePort(i));
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<int>{kPort, kOtherPort}));
}

TEST_F(OnWine, OpenCloseChurnLeaksNoHandle) {
    // The first round creates what stays for the process (the finder's and the table's objects).
    ASSERT_EQ(OpenDevice("Z31STD", kPort), 1);
    ASSERT_EQ(CloseDevice(kPort), 1);
    const int before = HandlesOfThisProcess();
    ASSERT_GT(before, 0);
    for (int round = 0; round < 30; ++round) {
        ASSERT_EQ(OpenDevice("Z31STD", kPort), 1) << "round " << round;
        // One command in the middle: the port may be left at either rate by the tests before,
        // and a mode check that has to look at both takes seconds.
        if (round == 15) {
            ASSERT_EQ(Query(ReqGetDeviceMode), 1) << "round " << round;
        }
        ASSERT_EQ(CloseDevice(kPort), 1);
    }
    const int after = HandlesOfThisProcess();
    EXPECT_LE(after, before + 2) << "handles before " << before << ", after " << after;
}

TEST_F(OnWine, APortWithoutDeviceIsRefused) {
    // COM12 names nothing in the prefix; COM9 is a link to a file, which is no serial port.
    EXPECT_EQ(OpenDevice("Z31STD", 12), 0);
    EXPECT_EQ(GetOpenDeviceError(12), 2);
    EXPECT_EQ(OpenDevice("Z31STD", 9), 0);
    EXPECT_EQ(GetOpenDeviceError(9), 31);
}

}  // namespace
