// The Windows serial layer itself (serial::CSerial, CSerialPort) on a Wine COM port whose far end
// is a simulated device (COM4, with_simulator.sh): the device control block round trip, the
// result codes, a read's time-out, and a read ended from another thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "qvlib/serial/serial.h"
#include "qvlib/serial/serial_port.h"
#include "qvlib/serial/win32_handle.h"

namespace {

using namespace serial;
using Clock = std::chrono::steady_clock;

constexpr int kPort = 4;
constexpr char kDevice[] = "\\\\.\\COM4";

TEST(SerialOnWine, SettingsGoThroughTheDeviceControlBlockAndBack) {
    CSerial port;
    ASSERT_EQ(port.Open(kDevice, 0, 0, true), kSuccess);
    EXPECT_EQ(port.Open(kDevice, 0, 0, true), kErrorAlreadyInitialized);
    const struct {
        uint32_t baud;
        uint8_t parity, stop_bits;
    } cases[] = {{4800, 0, 0}, {115200, 2, 2}, {9600, 1, 0}, {57600, 0, 2}};
    for (const auto& c : cases) {
        ASSERT_EQ(port.Configure(c.baud, 8, c.parity, c.stop_bits), kSuccess) << c.baud;
        EXPECT_EQ(port.GetBaudRate(), static_cast<int32_t>(c.baud));
        EXPECT_EQ(port.GetDataBits(), 8);
        EXPECT_EQ(port.GetParity(), c.parity);  // parity checking is on exactly with parity
        EXPECT_EQ(port.GetStopBits(), c.stop_bits);
    }
    EXPECT_EQ(port.SetFlowControl(3), kErrorInvalidArg);
    EXPECT_EQ(port.SetReadMode(2), kErrorInvalidArg);
    ASSERT_EQ(port.SetFlowControl(CSerial::kFlowSoftware), kSuccess);
    EXPECT_EQ(port.GetFlowControl(), CSerial::kFlowSoftware);
    ASSERT_EQ(port.SetFlowControl(CSerial::kFlowNone), kSuccess);
    EXPECT_EQ(port.GetFlowControl(), CSerial::kFlowNone);
    ASSERT_EQ(port.SetEventCharacter('\n'), kSuccess);
    EXPECT_EQ(port.GetEventCharacter(), '\n');
    EXPECT_EQ(port.GetEventMask(), kEvBreak | kEvErr | kEvRxChar | kEvRxFlag);
    EXPECT_EQ(port.Close(), kSuccess);
    EXPECT_EQ(port.GetBaudRate(), -1);
    EXPECT_EQ(port.GetLastResult(), kErrorInvalidHandle);
}

TEST(SerialOnWine, ASilentLineEndsTheReadAtItsTimeOut) {
    // The device streams at 4800 baud; at 115200 nothing it sends arrives.
    CSerialPort port;
    ASSERT_TRUE(port.Open(kPort, 115200)) << port.GetLastResult();
    char buffer[64];
    uint32_t got = 99;
    const auto start = Clock::now();
    EXPECT_FALSE(port.Read(buffer, sizeof buffer, &got, 300));
    const auto took = Clock::now() - start;
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(port.GetLastResult(), kErrorTimeout);
    EXPECT_GE(took, std::chrono::milliseconds(280));
    EXPECT_LT(took, std::chrono::milliseconds(1500));
}

TEST(SerialOnWine, TheStreamIsReadAtItsRateAndCappedAtTheCapacity) {
    CSerialPort port;
    ASSERT_TRUE(port.Open(kPort, 4800)) << port.GetLastResult();
    char buffer[8];
    uint32_t got = 0;
    ASSERT_TRUE(port.Read(buffer, sizeof buffer, &got, 3000));
    EXPECT_GE(got, 1u);
    EXPECT_LE(got, sizeof buffer);
}

TEST(SerialOnWine, ShutdownFromAnotherThreadEndsABlockedRead) {
    CSerialPort port;
    ASSERT_TRUE(port.Open(kPort, 115200)) << port.GetLastResult();
    std::atomic<bool> result{true};
    const auto start = Clock::now();
    std::thread reader([&] {
        char buffer[16];
        uint32_t got = 0;
        result = port.Read(buffer, sizeof buffer, &got, 60000);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    port.Shutdown();
    reader.join();  // would take a minute if the close did not cancel the read
    EXPECT_FALSE(result);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    EXPECT_FALSE(port.IsOpen());
    EXPECT_FALSE(port.Open(kPort, 115200));
}

TEST(SerialOnWine, WhatWouldBreakTheProtocolIsTurnedOffInTheDeviceControlBlock) {
    // A block as another program may leave it in the driver.
    DCB dirty{};
    dirty.fBinary = FALSE;
    dirty.fAbortOnError = TRUE;
    dirty.fDsrSensitivity = TRUE;
    dirty.fNull = TRUE;
    dirty.fErrorChar = TRUE;
    dirty.fOutxCtsFlow = TRUE;
    dirty.fOutxDsrFlow = TRUE;
    dirty.fOutX = TRUE;
    dirty.fInX = TRUE;
    dirty.fDtrControl = DTR_CONTROL_HANDSHAKE;
    dirty.fRtsControl = RTS_CONTROL_HANDSHAKE;
    dirty.XonLim = 65535;
    dirty.XonChar = dirty.XoffChar = 0;
    dirty.BaudRate = 57600;
    for (bool with_flow : {true, false}) {
        DCB dcb = dirty;
        serial::platform::ProtocolDcb(&dcb, with_flow);
        EXPECT_TRUE(dcb.fBinary);
        EXPECT_FALSE(dcb.fAbortOnError);
        EXPECT_FALSE(dcb.fDsrSensitivity);
        EXPECT_FALSE(dcb.fNull);
        EXPECT_FALSE(dcb.fErrorChar);
        EXPECT_LE(dcb.XonLim, 1024);
        EXPECT_NE(dcb.XonChar, dcb.XoffChar);
        EXPECT_EQ(dcb.BaudRate, 57600u);  // the layer's own settings are left to it
        // Flow control goes only when the port is opened; later SetFlowControl decides.
        EXPECT_EQ(!dcb.fOutxCtsFlow && !dcb.fOutxDsrFlow && !dcb.fOutX && !dcb.fInX, with_flow);
        EXPECT_EQ(dcb.fDtrControl == DTR_CONTROL_ENABLE && dcb.fRtsControl == RTS_CONTROL_ENABLE,
                  with_flow);
    }
}

TEST(SerialOnWine, APortLeftDirtyByAnotherHandleIsConfiguredWhole) {
    {
        HANDLE h = CreateFileA(kDevice, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                               nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        ASSERT_TRUE(GetCommState(h, &dcb));
        dcb.fOutX = dcb.fInX = TRUE;
        dcb.fOutxCtsFlow = TRUE;
        dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
        dcb.fAbortOnError = dcb.fDsrSensitivity = dcb.fNull = TRUE;
        ASSERT_TRUE(SetCommState(h, &dcb));
        COMMTIMEOUTS timeouts{};
        ASSERT_TRUE(GetCommTimeouts(h, &timeouts));
        timeouts.WriteTotalTimeoutMultiplier = 7;
        timeouts.WriteTotalTimeoutConstant = 7;
        ASSERT_TRUE(SetCommTimeouts(h, &timeouts));
        CloseHandle(h);
    }
    CSerialPort port;
    ASSERT_TRUE(port.Open(kPort, 115200)) << port.GetLastResult();
    // The write time-outs are the layer's own: the line's time per byte twice over, plus 2 s.
    uint32_t per_byte = 0, constant = 0;
    ASSERT_EQ(port.Serial().GetWriteTimeouts(&per_byte, &constant), kSuccess);
    EXPECT_EQ(per_byte, 1u);
    EXPECT_EQ(constant, 2000u);
    EXPECT_EQ(port.Serial().GetFlowControl(), CSerial::kFlowNone);
    // What the driver holds now, seen through a second handle (Wine allows one): no flow control
    // is left of the other program's (Wine keeps only these between handles).
    HANDLE h =
        CreateFileA(kDevice, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    ASSERT_TRUE(GetCommState(h, &dcb));
    CloseHandle(h);
    EXPECT_FALSE(dcb.fOutX);
    EXPECT_FALSE(dcb.fInX);
    EXPECT_FALSE(dcb.fOutxCtsFlow);
    EXPECT_EQ(dcb.BaudRate, 115200u);
}

}  // namespace
