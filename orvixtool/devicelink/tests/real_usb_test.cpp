// DevodTool's USB link over the real bridge (libusb) on the emulated device, through the pages as
// the owner drives them: the connect, a settings write, the user point export, a database write
// byte for byte, and a cable pulled mid-write; all at full speed (64-byte packets) with no
// zero-length packets, as a real device may be. Then the devices real life brings: one that takes
// the last blocks late or never, one that stalls mid-stream, and one with a kernel driver bound.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "orvixtool/devicelink/connection_model.h"
#include "orvixtool/settingspage/user_setting_dlg.h"
#include "orvixtool/testsupport/emulated_usb_device.h"
#include "orvixtool/testsupport/pages_harness.h"
#include "orvixtool/testsupport/ui_queue.h"
#include "orvixtool/upgradepage/upgrade_dlg.h"

using namespace devod;
using namespace devod::testing;
using namespace std::chrono_literals;

namespace {

using Page = CUserSettingDlg;
using z31sim::usbemu::DeviceShape;
constexpr DeviceShape kFullSpeed{.full_speed = true, .zlp_after_full_packet = false};
using Upgrade = CUpgradeDlgHttp;

// Polls `condition` for up to `bound`: the device takes a frame on its own thread, after the
// page's write has returned.
template <typename Condition>
bool Within(std::chrono::milliseconds bound, Condition condition) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

class RealUsbTest : public ::testing::Test {
protected:
    void SetUp() override {
        device_->Reshape(kFullSpeed);
        ASSERT_TRUE(EmulatedUsbDevice::SeenWithin(true, 3s));
        dir_ =
            std::filesystem::temp_directory_path() / ("devod-realusb-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir_);
        // The device's data is the process's: every test sets what it reads.
        device_->SetSettingsRecord({0x00, 0x01, 0x00, 0x01, 0x89, 0x03});
        device_->SetUserSpeeds({30, 40, 50, 60, 255});
        device_->SetUserPoints({});
        upgrade_->SetUiPost([this](std::function<void()> call) { ui_.Post(std::move(call)); });
        pages_.Initialise();
    }
    void TearDown() override {
        upgrade_.reset();
        ui_.Drop();
        std::filesystem::remove_all(dir_);
        EXPECT_TRUE(prompt_.unexpected.empty());
    }

    // The start-up connect: the 500 ms timer, then the 100 ms probe.
    void Connect() {
        upgrade_->OnTimer(Upgrade::kTimerStartup);
        upgrade_->OnTimer(Upgrade::kTimerProbe);
        ASSERT_EQ(main_.status, "Connected");
        prompt_.boxes.clear();
        device_->ClearReceived();
    }
    std::string Contents(const std::string& path) const {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::string WriteDatabase(size_t size) {
        file_.resize(size);
        for (size_t i = 0; i < size; ++i) file_[i] = static_cast<uint8_t>(i * 7 + i / 251);
        file_[0] = '$';
        const std::string path = (dir_ / "db.hdr").string();
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(file_.data()),
                   static_cast<std::streamsize>(file_.size()));
        return path;
    }
    // What the device is to receive of file_: the opening message, then the body.
    z31sim::Bytes Expected() const {
        z31sim::Bytes stream(file_.begin(), file_.begin() + UsbWriter::kOpeningSize);
        stream.insert(stream.end(), file_.begin() + UsbWriter::kHeaderSize, file_.end());
        return stream;
    }

    EmulatedUsbDevice device_;  // first: the emulator is made before the bridge is loaded
    std::filesystem::path dir_;
    std::vector<uint8_t> file_;
    ScopedTestClock scoped_clock_;
    UiQueue ui_;
    PagesHarness pages_;
    FakeControls& settings_controls_ = pages_.settings_controls;
    ScriptedPrompt& prompt_ = pages_.prompt;
    FakeMainWindow& main_ = pages_.main;
    std::unique_ptr<Upgrade>& upgrade_ = pages_.upgrade;
    std::unique_ptr<Page>& settings_ = pages_.settings;
};

}  // namespace

TEST_F(RealUsbTest, ConnectFindsTheDeviceAndShowsItsSettings) {
    upgrade_->OnTimer(Upgrade::kTimerStartup);
    upgrade_->OnTimer(Upgrade::kTimerProbe);
    EXPECT_EQ(pages_.connection.Kind(), kUsbConnection);
    EXPECT_EQ(main_.label, "USB");
    EXPECT_EQ(main_.status, "Connected");
    ASSERT_EQ(prompt_.boxes.size(), 1u);
    EXPECT_EQ(prompt_.boxes[0].caption, "SUCCESS");
    EXPECT_EQ(device_->ReceivedFrames(),
              (std::vector<z31sim::Bytes>{{0x23, 0x01, 0x01}, {0x23, 0x03, 0x01}}));
    EXPECT_TRUE(settings_controls_.IsChecked(Page::kIdKmh));
    EXPECT_EQ(settings_controls_.ComboText(Page::kIdTimeZone,
                                           settings_controls_.ComboSelection(Page::kIdTimeZone)),
              "-9 (Alaska)");
    EXPECT_EQ(settings_controls_.GetText(Page::kIdUserSpeed5), "255");
}

TEST_F(RealUsbTest, SavedSettingsAndSpeedsAreWhatTheDeviceHolds) {
    Connect();
    settings_controls_.ComboSelect(Page::kIdWarningMode, 4);
    settings_->OnCommand(Page::kIdModeSave);
    const z31sim::SettingsRecordBytes record = {0x00, 0x01, 0x00, 0x01, 0x89, 0x04};
    EXPECT_TRUE(Within(2s, [&] { return device_->SettingsRecord() == record; }));
    const char* speeds[] = {"10", "0", "255", "7", "99"};
    for (int i = 0; i < 5; ++i) settings_controls_.SetText(Page::kIdUserSpeed1 + i, speeds[i]);
    settings_->OnCommand(Page::kIdSpeedWrite);
    const z31sim::UserSpeedBytes held = {10, 0, 255, 7, 99};
    EXPECT_TRUE(Within(2s, [&] { return device_->UserSpeeds() == held; }));
    ASSERT_EQ(prompt_.boxes.size(), 2u);
    EXPECT_EQ(prompt_.boxes[0].text, "Save User Setting : Complete!");
    EXPECT_EQ(prompt_.boxes[1].text, "Save User Speed : Complete!");
    EXPECT_EQ(main_.status, "Connected");
}

TEST_F(RealUsbTest, ExportedFileHoldsTheDevicesPoints) {
    // Sixty points fill the first 512-byte transfer and part of the second.
    std::vector<z31sim::UserPoint> points;
    std::string lines = "No\tLat\tLong\tDir\r\n";
    for (int i = 1; i <= 60; ++i) {
        points.push_back({static_cast<uint16_t>(i), i * 100000, -i * 100000});
        char line[64];
        std::snprintf(line, sizeof line, "%d\t%d.00000\t-%d.00000\t%d\r\n", i, i, i, i);
        lines += line;
    }
    device_->SetUserPoints(points);
    Connect();
    const std::string path = (dir_ / "points.xls").string();
    prompt_.AnswerFile(path);
    settings_->OnCommand(Page::kIdExport);
    ASSERT_EQ(prompt_.boxes.size(), 1u);
    EXPECT_EQ(prompt_.boxes[0].text, " Save User DB : Completed!");
    EXPECT_EQ(Contents(path), lines);
}

TEST_F(RealUsbTest, DatabaseWriteArrivesByteForByte) {
    Connect();
    upgrade_->SetDatabasePath(WriteDatabase(UsbWriter::kHeaderSize + 2048 * 3 + 700));
    ASSERT_TRUE(upgrade_->StartUsbWrite());
    ASSERT_TRUE(ui_.RunUntil([&] { return main_.status != "Updating DB"; }));
    EXPECT_EQ(main_.status, "Connected");
    EXPECT_TRUE(device_->WaitForStreamBytes(Expected().size(), 5s));
    EXPECT_EQ(device_->ReceivedStream(), Expected());
    EXPECT_EQ(device_->ReceivedTransferSizes(), (std::vector<size_t>{20, 2048, 2048, 2048, 700}));
    upgrade_->OnTimer(Upgrade::kTimerWriteDone);
    ASSERT_FALSE(prompt_.boxes.empty());
    EXPECT_EQ(prompt_.boxes.back().text, "DB Upgrade : Completed!");
}

TEST_F(RealUsbTest, AnUnplugMidWriteFailsItAndTheDeviceIsFoundAgainAfterAPlug) {
    Connect();
    // The device goes once it has taken the opening message and two blocks.
    device_->UnplugAfterOutBytes(20 + 2 * 2048);
    upgrade_->SetDatabasePath(WriteDatabase(UsbWriter::kHeaderSize + 2048 * 100));
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(upgrade_->StartUsbWrite());
    ASSERT_TRUE(ui_.RunUntil([&] { return main_.status != "Updating DB"; }));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(main_.status, "Disconnect");
    EXPECT_EQ(pages_.connection.Kind(), kNoConnection);
    EXPECT_TRUE(pages_.upgrade_controls.IsEnabled(Upgrade::kIdConnect));
    upgrade_->OnTimer(Upgrade::kTimerWriteFailed);
    ASSERT_FALSE(prompt_.boxes.empty());
    EXPECT_EQ(prompt_.boxes.back().text, Upgrade::kWriteFailedText);
    // What the device took is the stream's start, unchanged.
    const z31sim::Bytes taken = device_->ReceivedStream();
    EXPECT_EQ(taken.size(), 20u + 2 * 2048);
    EXPECT_TRUE(std::equal(taken.begin(), taken.end(), Expected().begin()));

    device_->Plug();
    ASSERT_TRUE(EmulatedUsbDevice::SeenWithin(true, 3s));
    device_->ClearReceived();
    prompt_.boxes.clear();
    upgrade_->OnCommand(Upgrade::kIdConnect);
    upgrade_->OnTimer(Upgrade::kTimerProbe);
    EXPECT_EQ(main_.status, "Connected");
    EXPECT_EQ(device_->ReceivedFrames().size(), 2u);
}

// A device busy storing takes the last block 3 s late: the write is reported done only once it
// arrived. One that never takes it fails the write, and the owner is never told it completed.
TEST_F(RealUsbTest, TheWriteIsDoneOnlyOnceTheDeviceTookTheLastBlock) {
    for (const auto late : {3000ms, 3600000ms}) {
        SCOPED_TRACE(late.count());
        device_->Reshape(kFullSpeed);
        ASSERT_TRUE(EmulatedUsbDevice::SeenWithin(true, 3s));
        Connect();
        prompt_.boxes.clear();
        device_->TakeLateAfterStreamBytes(UsbWriter::kOpeningSize + 3 * 2048, late);
        upgrade_->SetDatabasePath(WriteDatabase(UsbWriter::kHeaderSize + 2048 * 3 + 700));
        ASSERT_TRUE(upgrade_->StartUsbWrite());
        ASSERT_TRUE(ui_.RunUntil([&] { return main_.status != "Updating DB"; }));
        const z31sim::Bytes taken = device_->ReceivedStream();
        if (late < 10s) {
            EXPECT_EQ(main_.status, "Connected");
            EXPECT_EQ(taken, Expected()) << "reported done before the device took it all";
            upgrade_->OnTimer(Upgrade::kTimerWriteDone);
            ASSERT_FALSE(prompt_.boxes.empty());
            EXPECT_EQ(prompt_.boxes.back().text, "DB Upgrade : Completed!");
        } else {
            EXPECT_EQ(main_.status, "Disconnect");
            EXPECT_LT(taken.size(), Expected().size());
            upgrade_->OnTimer(Upgrade::kTimerWriteFailed);
            ASSERT_FALSE(prompt_.boxes.empty());
            EXPECT_EQ(prompt_.boxes.back().text, Upgrade::kWriteFailedText);
            for (const auto& box : prompt_.boxes) EXPECT_NE(box.text, "DB Upgrade : Completed!");
        }
    }
}

// A STALL in the middle of a block: the bridge clears it and sends the rest; every byte arrives
// once, in order.
TEST_F(RealUsbTest, AStallMidStreamStillWritesTheDatabaseByteForByte) {
    Connect();
    device_->StallOutAfterBytes(UsbWriter::kOpeningSize + 2048 + 1000);
    upgrade_->SetDatabasePath(WriteDatabase(UsbWriter::kHeaderSize + 2048 * 4 + 300));
    ASSERT_TRUE(upgrade_->StartUsbWrite());
    ASSERT_TRUE(ui_.RunUntil([&] { return main_.status != "Updating DB"; }));
    EXPECT_EQ(main_.status, "Connected");
    EXPECT_EQ(device_->ReceivedStream(), Expected());
    EXPECT_GE(device_->Stats().clear_halts, 1u);
}

// A device with the right ids whose interface a kernel driver holds is not the program's: it is
// left alone (no detach, no claim, no request) and the failure box says why.
TEST_F(RealUsbTest, ADeviceWithABoundDriverIsLeftAloneAndReported) {
    DeviceShape bound = kFullSpeed;
    bound.driver_bound = true;
    device_->Reshape(bound);
    const auto before = device_->Stats();
    ASSERT_TRUE(Within(3s, [] {
        DevicePresent();
        return BridgeReason().find("kernel driver") != std::string::npos;
    }));
    upgrade_->OnTimer(Upgrade::kTimerStartup);
    upgrade_->OnTimer(Upgrade::kTimerProbe);
    EXPECT_EQ(pages_.connection.Kind(), kNoConnection);
    ASSERT_EQ(prompt_.boxes.size(), 1u);
    EXPECT_EQ(prompt_.boxes[0].caption, "FAIL");
    EXPECT_NE(prompt_.boxes[0].text.find("kernel driver"), std::string::npos);
    EXPECT_NE(prompt_.boxes[0].text.find("pipebridge.conf"), std::string::npos);
    EXPECT_TRUE(device_->DriverBound());
    EXPECT_EQ(device_->Stats().claims, before.claims);
    EXPECT_TRUE(device_->ReceivedOut().empty());
}
