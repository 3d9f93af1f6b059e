// Connection management, step by step: the page logic with fake controls and hand-fired timers,
// against the simulated device behind our PipeBridge.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>

#include "orvixtool/devicelink/connection_model.h"
#include "orvixtool/devicelink/pipe_bridge.h"
#include "orvixtool/settingspage/user_setting_dlg.h"
#include "orvixtool/testsupport/pages_harness.h"
#include "orvixtool/testsupport/simulated_usb_device.h"
#include "orvixtool/upgradepage/upgrade_dlg.h"
#include "sim/usb/z31usb.h"

using namespace devod;
using namespace devod::testing;

namespace {

// PagesHarness builds both pages with fake controls, hand-fired timers, a scripted prompt and a
// fake main window. The reference members are only short names for its parts.
class ConnectionTest : public ::testing::Test {
protected:
    void SetUp() override { pages_.Initialise(); }
    // Any prompt that had no scripted answer is recorded in unexpected, so every test must end
    // with none.
    void TearDown() override { EXPECT_TRUE(prompt_.unexpected.empty()); }

    // Runs the start-up connect: the 500 ms timer, then the 100 ms probe.
    void StartUp() {
        // Asserting that the timer runs first checks that the page itself started it before the
        // test fires it by hand.
        ASSERT_TRUE(timers_.IsRunning(CUpgradeDlgHttp::kTimerStartup));
        upgrade_->OnTimer(CUpgradeDlgHttp::kTimerStartup);
        ASSERT_TRUE(timers_.IsRunning(CUpgradeDlgHttp::kTimerProbe));
        upgrade_->OnTimer(CUpgradeDlgHttp::kTimerProbe);
        // The probe fires once: if it kept running, the window would probe again on its own.
        EXPECT_FALSE(timers_.IsRunning(CUpgradeDlgHttp::kTimerProbe));
    }
    bool Enabled(int id) const { return upgrade_controls_.IsEnabled(id); }
    void ExpectButtons(bool connect, bool disconnect, bool update) const {
        EXPECT_EQ(Enabled(CUpgradeDlgHttp::kIdConnect), connect);
        EXPECT_EQ(Enabled(CUpgradeDlgHttp::kIdDisconnect), disconnect);
        EXPECT_EQ(Enabled(CUpgradeDlgHttp::kIdUpdateDatabase), update);
    }
    // True only when every listed device control is enabled. A single disabled one makes it false.
    bool SettingsDeviceControlsEnabled() const {
        for (int id : CUserSettingDlg::kDeviceControls) {
            if (!settings_controls_.IsEnabled(id)) return false;
        }
        return true;
    }

    ScopedTestClock clock_;
    // Declared before pages_, so the simulated device is built before the harness and destroyed
    // after it.
    SimulatedUsbDevice device_{"connect"};
    PagesHarness pages_;
    // These references bind to pages_ members, which works because pages_ is declared, and so
    // initialised, above them.
    FakeControls& upgrade_controls_ = pages_.upgrade_controls;
    FakeControls& settings_controls_ = pages_.settings_controls;
    FakeTimers& timers_ = pages_.timers;
    ScriptedPrompt& prompt_ = pages_.prompt;
    FakeMainWindow& main_ = pages_.main;
    std::unique_ptr<CUpgradeDlgHttp>& upgrade_ = pages_.upgrade;
    std::unique_ptr<CUserSettingDlg>& settings_ = pages_.settings;
};

}  // namespace

TEST_F(ConnectionTest, StartUpFindsTheDeviceAndReadsItsSettings) {
    // The km/h check and the time zone checked at the end of the test come from this record.
    device_->SetSettingsRecord({0x00, 0x01, 0x00, 0x01, 0x89, 0x03});
    // The fifth speed, 255, is expected unchanged in kIdUserSpeed5.
    device_->SetUserSpeeds({30, 40, 50, 60, 255});
    // The timers are fired one at a time, not through StartUp(), so the Finding state between them
    // can be checked.
    upgrade_->OnTimer(CUpgradeDlgHttp::kTimerStartup);
    // Finding: everything waits for the probe.
    EXPECT_EQ(main_.status, "Find the GPS");
    ExpectButtons(false, false, false);
    // The summer-time control stays hidden until settings have been read.
    EXPECT_FALSE(settings_controls_.IsShown(CUserSettingDlg::kIdSummerOn));
    EXPECT_FALSE(SettingsDeviceControlsEnabled());

    upgrade_->OnTimer(CUpgradeDlgHttp::kTimerProbe);
    EXPECT_EQ(pages_.connection.Kind(), kUsbConnection);
    EXPECT_EQ(main_.label, "USB");
    EXPECT_EQ(main_.status, "Connected");
    ExpectButtons(false, true, true);
    EXPECT_TRUE(SettingsDeviceControlsEnabled());
    EXPECT_TRUE(settings_controls_.IsShown(CUserSettingDlg::kIdSummerOn));
    // A successful connect shows exactly one box, with an empty text and the caption SUCCESS.
    ASSERT_EQ(prompt_.boxes.size(), 1u);
    EXPECT_EQ(prompt_.boxes[0].text, "");
    EXPECT_EQ(prompt_.boxes[0].caption, "SUCCESS");
    // The settings record first, then the user speeds.
    auto frames = device_->ReceivedFrames();
    ASSERT_EQ(frames.size(), 2u);
    // The two read requests are compared byte for byte, in the order they were sent.
    EXPECT_EQ(frames[0], (z31sim::Bytes{0x23, 0x01, 0x01}));
    EXPECT_EQ(frames[1], (z31sim::Bytes{0x23, 0x03, 0x01}));
    EXPECT_TRUE(settings_controls_.IsChecked(CUserSettingDlg::kIdKmh));
    EXPECT_EQ(settings_controls_.ComboText(
                  CUserSettingDlg::kIdTimeZone,
                  settings_controls_.ComboSelection(CUserSettingDlg::kIdTimeZone)),
              "-9 (Alaska)");
    EXPECT_EQ(settings_controls_.GetText(CUserSettingDlg::kIdUserSpeed5), "255");
}

// With no device, the probe fails, so the kind, label, buttons and settings controls all return to
// their disconnected form.
TEST_F(ConnectionTest, AbsentDeviceEndsDisconnectedWithTheFailureMessage) {
    device_->SetAttached(false);
    StartUp();
    EXPECT_EQ(pages_.connection.Kind(), kNoConnection);
    EXPECT_EQ(main_.status, "Disconnect");
    EXPECT_EQ(main_.label, "");
    ExpectButtons(true, false, false);
    EXPECT_FALSE(SettingsDeviceControlsEnabled());
    EXPECT_FALSE(settings_controls_.IsShown(CUserSettingDlg::kIdSummerGroup));
    ASSERT_EQ(prompt_.boxes.size(), 1u);
    EXPECT_EQ(prompt_.boxes[0].text, CUpgradeDlgHttp::kConnectFailedText);
    EXPECT_EQ(prompt_.boxes[0].caption, "FAIL");
    // The connect progress bar is set back to zero after a failure.
    EXPECT_EQ(upgrade_controls_.Progress(CUpgradeDlgHttp::kIdProgressConnect).Pos(), 0);
    // No second attempt on its own.
    EXPECT_TRUE(timers_.running.empty());
}

TEST_F(ConnectionTest, MissingPipeBridgeCountsAsNoDevice) {
    // Pointing the bridge at a library that does not exist makes loading fail, and the page treats
    // that exactly like an absent device, sending no frames.
    PipeBridge::SetLibraryPath("/nonexistent/libPipeBridge.so");
    StartUp();
    EXPECT_EQ(main_.status, "Disconnect");
    ASSERT_EQ(prompt_.boxes.size(), 1u);
    EXPECT_EQ(prompt_.boxes[0].caption, "FAIL");
    EXPECT_TRUE(device_->ReceivedFrames().empty());
}

TEST_F(ConnectionTest, DisconnectKeepsTheLabelAndReconnectRunsEverythingAgain) {
    StartUp();
    ASSERT_EQ(main_.status, "Connected");
    upgrade_->OnCommand(CUpgradeDlgHttp::kIdDisconnect);
    EXPECT_EQ(pages_.connection.Kind(), kNoConnection);
    EXPECT_EQ(main_.status, "Disconnect");
    // Disconnect clears the status but leaves the link label as it was.
    EXPECT_EQ(main_.label, "USB");
    ExpectButtons(true, false, false);
    EXPECT_FALSE(SettingsDeviceControlsEnabled());

    // Connect starts the probe again directly, so no start-up timer is needed this time.
    upgrade_->OnCommand(CUpgradeDlgHttp::kIdConnect);
    EXPECT_EQ(main_.status, "Find the GPS");
    upgrade_->OnTimer(CUpgradeDlgHttp::kTimerProbe);
    EXPECT_EQ(main_.status, "Connected");
    // Four frames: the two reads of the first connect plus the same two again.
    EXPECT_EQ(device_->ReceivedFrames().size(), 4u);  // both reads again
    ASSERT_EQ(prompt_.boxes.size(), 2u);
    EXPECT_EQ(prompt_.boxes[1].caption, "SUCCESS");
}

TEST_F(ConnectionTest, AnUnpluggedDeviceIsOnlyNoticedAtTheNextOperation) {
    StartUp();
    // Nothing polls the device, so the unplug changes nothing visible until the next device
    // operation.
    device_->SetAttached(false);
    EXPECT_EQ(main_.status, "Connected");
    // The next settings read finds the device gone; the pages end disconnected and usable.
    settings_->OnCommand(CUserSettingDlg::kIdModeRead);
    EXPECT_EQ(main_.status, "Disconnect");
    ExpectButtons(true, false, false);
}

TEST_F(ConnectionTest, ASettingsReadThatDropsTheNewConnectionSaysSoInsteadOfSuccess) {
    device_->SetPipeRefused(z31sim::Pipe::kIn, true);  // the device is there, its reply pipe not
    StartUp();
    EXPECT_EQ(pages_.connection.Kind(), kNoConnection);
    EXPECT_EQ(main_.status, "Disconnect");
    ExpectButtons(true, false, false);
    ASSERT_EQ(prompt_.boxes.size(), 1u);
    EXPECT_EQ(prompt_.boxes[0].caption, "FAIL");
    // rfind with position 0 tests for a prefix: the text must start with kLostWhileReadingText,
    // and more detail may follow it.
    EXPECT_EQ(prompt_.boxes[0].text.rfind(CUpgradeDlgHttp::kLostWhileReadingText, 0), 0u);
}

TEST_F(ConnectionTest, SettingsActionsBeforeAnyConnectionChangeNothing) {
    // The five speed fields are filled so that a speed write would have values to send if it ran.
    for (int id = 0; id < 5; ++id)
        settings_controls_.SetText(CUserSettingDlg::kIdUserSpeed1 + id, "50");
    // Each of these command ids is sent with no connection; none may send a frame, change the
    // status or show a box.
    for (int id : {1039, 1062, 1081, 1030, 1040, 1063, 1082, 1031, 1089}) settings_->OnCommand(id);
    EXPECT_TRUE(device_->ReceivedFrames().empty());
    EXPECT_EQ(main_.status, "");
    ExpectButtons(true, true, true);  // as the template has them until the first connect
    EXPECT_TRUE(SettingsDeviceControlsEnabled());
    EXPECT_TRUE(prompt_.boxes.empty());
    // After a disconnection, likewise.
    StartUp();
    // OnDisconnect is called directly instead of the Disconnect button command.
    upgrade_->OnDisconnect();
    // The frame count is taken after the start-up reads, so only frames sent by the commands below
    // would change it.
    const size_t frames = device_->ReceivedFrames().size();
    for (int id : {1039, 1040, 1031, 1089}) settings_->OnCommand(id);
    EXPECT_EQ(device_->ReceivedFrames().size(), frames);
    EXPECT_EQ(main_.status, "Disconnect");
    ExpectButtons(true, false, false);
}

TEST_F(ConnectionTest, ProgressBarsGetTheirColoursAtInitialisation) {
    // The fake controls keep what Initialise set on each bar, so no connection is needed to check
    // it.
    const ProgressState& connect = upgrade_controls_.Progress(CUpgradeDlgHttp::kIdProgressConnect);
    EXPECT_FALSE(connect.ShowPercent());
    EXPECT_EQ(connect.Maximum(), 4);
    // Colours are compared as raw 32-bit values, and the connect bar uses the same pair of values
    // as the write bar's text.
    EXPECT_EQ(connect.BarColour(), 0x00FF6633u);
    EXPECT_EQ(connect.BkColour(), 0x00FFFFFFu);
    const ProgressState& write = upgrade_controls_.Progress(CUpgradeDlgHttp::kIdProgressWrite);
    // The write bar shows a percentage, and its colours are set through the text colours rather
    // than the bar colours.
    EXPECT_TRUE(write.ShowPercent());
    EXPECT_EQ(write.TextColour(), 0x00FF6633u);
    EXPECT_EQ(write.TextBkColour(), 0x00FFFFFFu);
}
