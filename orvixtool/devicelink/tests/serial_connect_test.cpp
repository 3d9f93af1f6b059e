// The Upgrade page with a serial link beside USB, against a scripted QVLib: the connect that tries
// only the port where a device was found before, the owner's search of the serial ports, the
// connection they make, what the owner is shown, and how the port is given back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <memory>

#include "common/qvclient/testsupport/scripted_qv_api.h"
#include "orvixtool/backup/serial_backup.h"
#include "orvixtool/config/settings.h"
#include "orvixtool/devicelink/serial_settings.h"
#include "orvixtool/settingspage/user_setting_dlg.h"
#include "orvixtool/testsupport/pages_harness.h"
#include "orvixtool/testsupport/simulated_usb_device.h"
#include "orvixtool/testsupport/test_env.h"
#include "sim/shop/z31shop.h"

using namespace devod;
using namespace devod::testing;

namespace {

using qvclient::ScriptedQvApi;
using Reply = ScriptedQvApi::Reply;

class SerialConnectTest : public ::testing::Test {
protected:
    SerialConnectTest() {
        shop_.SetStatus(z31sim::kLoginPath, 500);
        pages_.Initialise();
    }
    void TearDown() override { EXPECT_TRUE(prompt_.unexpected.empty()); }

    // Fires the pages' running timers, as the window would, until none of `ids` runs.
    void RunTimers(std::initializer_list<unsigned> ids, int limit = 1000) {
        for (int i = 0; i < limit; ++i) {
            bool any = false;
            for (unsigned id : ids) {
                if (pages_.timers.IsRunning(id)) {
                    upgrade_->OnTimer(id);
                    any = true;
                }
            }
            if (!any) return;
        }
        ADD_FAILURE() << "timers still running";
    }
    // Start-up until connected, the settings page's read of the device included.
    void StartUp() {
        upgrade_->OnTimer(CUpgradeDlgHttp::kTimerStartup);
        upgrade_->OnTimer(CUpgradeDlgHttp::kTimerProbe);
        RunTimers({kExchange});
    }
    static constexpr unsigned kExchange = CUpgradeDlgHttp::kTimerSerialExchange;
    // Where a device was found before.
    static void Remember(int port, const std::string& model) {
        Settings().SetSerialPort(port);
        Settings().SetSerialModel(model);
    }
    // The update button with the shop out of reach, and a file picked on the PC instead.
    void StartUpdateByHand(const std::string& path) {
        prompt_.boxes.clear();
        prompt_.AnswerLogin(LoginInput{"owner@example.com", "secret"});
        prompt_.AnswerBox(kIdYes);  // "Cannot connect to server ... update manually?"
        prompt_.AnswerFile(path);
        prompt_.AnswerBox(kIdYes);  // "Are you sure?"
        upgrade_->OnCommand(CUpgradeDlgHttp::kIdUpdateDatabase);
    }
    std::vector<std::string> Requests(size_t from = 0) const {
        std::vector<std::string> r;
        for (size_t i = from; i < qv_.calls.size(); ++i) {
            if (qv_.calls[i].rfind("Req", 0) == 0) r.push_back(qv_.calls[i]);
        }
        return r;
    }

    webtest::ConfigHome home_;
    webtest::TempDir data_;
    webtest::ScopedEnv data_home_{"XDG_DATA_HOME", data_.path()};
    // A shop whose login answers nonsense: the owner is offered a file on the PC.
    z31sim::Shop shop_;
    webtest::ScopedEnv web_host_{"DEVOD_WEB_HOST", "127.0.0.1"};
    webtest::ScopedEnv web_port_{"DEVOD_WEB_PORT", std::to_string(shop_.Port())};
    ScriptedQvApi qv_;
    PagesHarness pages_{&qv_};
    ScriptedPrompt& prompt_ = pages_.prompt;
    FakeMainWindow& main_ = pages_.main;
    std::unique_ptr<CUpgradeDlgHttp>& upgrade_ = pages_.upgrade;
};

TEST_F(SerialConnectTest, WithNothingRememberedNoPortIsOpenedAndTheFailureComesAtOnce) {
    upgrade_->OnTimer(CUpgradeDlgHttp::kTimerStartup);
    upgrade_->OnTimer(CUpgradeDlgHttp::kTimerProbe);
    // Nothing sent to any serial port, and nothing left running.
    EXPECT_TRUE(qv_.calls.empty());
    EXPECT_TRUE(pages_.timers.running.empty());
    EXPECT_EQ(main_.label, "NO CONNECTION");
    EXPECT_EQ(pages_.connection.State(), ConnectionState::Disconnected);
    ASSERT_EQ(prompt_.boxes.size(), 1u);
    EXPECT_EQ(prompt_.boxes[0].text, CUpgradeDlgHttp::kConnectFailedText);
    EXPECT_EQ(prompt_.boxes[0].caption, "FAIL");
}

TEST_F(SerialConnectTest, TheRememberedPortIsAskedOnceAndConnectedWithWhatTheDeviceTells) {
    Remember(6, "Z31STD");
    qv_.Script("ReqGetFWVersion", {{.text = "7.3.11122"}});
    qv_.Script("ReqGetDBVersion", {{.text = "2031.02.7"}});
    qv_.Script("ReqGetSerialNumber", {{.text = "Z31A0012345"}});
    StartUp();
    EXPECT_EQ(qv_.opened, (std::vector<std::pair<std::string, int>>{{"Z31STD", 6}}));
    // In download mode already: no switch before the queries; then the settings page's read.
    EXPECT_EQ(Requests(),
              (std::vector<std::string>{"ReqGetDeviceMode", "ReqGetFWVersion", "ReqGetDBVersion",
                                        "ReqGetSerialNumber", "ReqGetUserSetting"}));
    EXPECT_EQ(pages_.connection.Kind(), kSerialConnection);
    EXPECT_EQ(pages_.connection.Port(), 6);
    EXPECT_EQ(pages_.connection.State(), ConnectionState::Connected);
    EXPECT_EQ(main_.label, "COM6");
    EXPECT_EQ(main_.status, "Connected  FW 7.3.11122  DB 2031.02.7  S/N Z31A0012345");
    ASSERT_EQ(prompt_.boxes.size(), 1u);
    EXPECT_EQ(prompt_.boxes[0].caption, "SUCCESS");
    EXPECT_EQ(prompt_.boxes[0].text, "");
}

TEST_F(SerialConnectTest, ARememberedPortWhereNothingAnswersGetsOneModeCheckAndIsGivenBack) {
    struct Case {
        const char* name;
        Reply mode;
    };
    for (const Case& c : {Case{"no mode", {.mode = 0}}, Case{"check fails", {.result = 2}},
                          Case{"never ends", {.polls = 1000000}}}) {
        SCOPED_TRACE(c.name);
        ScriptedQvApi qv;
        qv.Script("ReqGetDeviceMode", {c.mode});
        PagesHarness pages(&qv);
        pages.Initialise();
        Remember(3, "Z21PRO");
        pages.upgrade->OnTimer(CUpgradeDlgHttp::kTimerStartup);
        pages.upgrade->OnTimer(CUpgradeDlgHttp::kTimerProbe);
        ScopedTestClock clock(1000);  // one second a tick: the request's limit comes
        for (int i = 0; i < 100 && pages.timers.IsRunning(kExchange); ++i) {
            pages.upgrade->OnTimer(kExchange);
        }
        EXPECT_EQ(qv.calls,
                  (std::vector<std::string>{"OpenDevice", "ReqGetDeviceMode", "CloseDevice"}));
        EXPECT_EQ(pages.connection.State(), ConnectionState::Disconnected);
        ASSERT_EQ(pages.prompt.boxes.size(), 1u);
        EXPECT_EQ(pages.prompt.boxes[0].caption, "FAIL");
    }
}

TEST_F(SerialConnectTest, UsbWinsWhenBothLinksHaveADevice) {
    SimulatedUsbDevice usb("both");
    Remember(3, "Z21PRO");
    StartUp();
    EXPECT_TRUE(qv_.calls.empty());
    EXPECT_EQ(pages_.connection.Kind(), kUsbConnection);
    EXPECT_EQ(main_.label, "USB");
}

TEST_F(SerialConnectTest, ADeviceInNormalOperationIsSwitchedBeforeItsVersionsAreRead) {
    Remember(4, "Z21PRO");
    qv_.Script("ReqGetDeviceMode", {{.mode = 1}});
    qv_.Script("ReqGetDBVersion", {{.result = 2}});  // a query that fails leaves its value out
    qv_.Script("ReqGetFWVersion", {{.text = "1.0"}});
    StartUp();
    EXPECT_EQ(Requests(), (std::vector<std::string>{"ReqGetDeviceMode", "ReqSetDeviceDNMode",
                                                    "ReqGetFWVersion", "ReqGetDBVersion",
                                                    "ReqGetSerialNumber", "ReqGetUserSetting"}));
    EXPECT_EQ(main_.status, "Connected  FW 1.0");
}

TEST_F(SerialConnectTest, DisconnectGivesThePortBackAfterFiftyMilliseconds) {
    Remember(4, "Z21PRO");
    StartUp();
    upgrade_->OnCommand(CUpgradeDlgHttp::kIdDisconnect);
    EXPECT_EQ(pages_.connection.State(), ConnectionState::Disconnected);
    EXPECT_TRUE(qv_.closed.empty());
    EXPECT_EQ(pages_.timers.running.at(CUpgradeDlgHttp::kTimerSerialClose), 50u);
    upgrade_->OnTimer(CUpgradeDlgHttp::kTimerSerialClose);
    EXPECT_EQ(qv_.closed, std::vector<int>{4});
    EXPECT_FALSE(pages_.timers.IsRunning(CUpgradeDlgHttp::kTimerSerialClose));

    // Connecting again right after a disconnection closes the port first, once.
    qv_.closed.clear();
    StartUp();
    upgrade_->OnCommand(CUpgradeDlgHttp::kIdDisconnect);
    upgrade_->OnCommand(CUpgradeDlgHttp::kIdConnect);
    EXPECT_EQ(qv_.closed, std::vector<int>{4});
}

TEST_F(SerialConnectTest, TheOwnersChoiceByHandOpensThatPort) {
    Remember(7, "Z31STD");
    qv_.Script("ReqGetDeviceMode", {{.mode = 0}, {.mode = 2}});  // nothing on COM7 at start-up
    StartUp();
    prompt_.boxes.clear();
    // Cancelled: nothing happens.
    prompt_.AnswerSerialPort(std::nullopt);
    upgrade_->ChooseSerialPortByHand();
    EXPECT_EQ(qv_.opened.size(), 1u);
    // Offered with the port and model last used, and every model of the table.
    ASSERT_EQ(prompt_.serial_offers.size(), 1u);
    EXPECT_EQ(prompt_.serial_offers[0].first, qv_.models);
    EXPECT_EQ(prompt_.serial_offers[0].second.port, 7);
    EXPECT_EQ(prompt_.serial_offers[0].second.model, "Z31STD");
    qv_.Script("ReqGetFWVersion", {{.text = "2.0"}});
    prompt_.AnswerSerialPort(SerialChoice{12, "Z40PRO"});
    upgrade_->ChooseSerialPortByHand();
    RunTimers({kExchange});
    EXPECT_EQ(upgrade_->DeviceLine(), "COM12: FW 2.0");
    EXPECT_EQ(main_.label, "COM12");
    EXPECT_EQ(pages_.connection.State(), ConnectionState::Connected);
    EXPECT_EQ(qv_.opened.back(), (std::pair<std::string, int>{"Z40PRO", 12}));
    // Remembered as the port to try at the next connect.
    EXPECT_EQ(Settings().SerialPort(), 12);

    // A port that cannot be opened: the connect failure, and the port is not kept.
    qv_.Script("OpenDevice", {{.accepted = false}});
    prompt_.boxes.clear();
    qv_.closed.clear();
    EXPECT_FALSE(upgrade_->ConnectSerialPort(13, "Z40PRO"));
    EXPECT_EQ(pages_.connection.State(), ConnectionState::Disconnected);
    ASSERT_EQ(prompt_.boxes.size(), 1u);
    EXPECT_EQ(prompt_.boxes[0].caption, "FAIL");
    EXPECT_EQ(qv_.closed, std::vector<int>{12});  // the earlier port was given back first
}

// The owner's search, over ports that lead to files in a folder of the test's: the list comes
// first, a port this process holds is left out, and the rest are asked in turn.
class SerialSearchTest : public SerialConnectTest {
protected:
    void SetUp() override {
        for (int port : {3, 5, 7}) std::ofstream(ports_.path() + "/com" + std::to_string(port));
        held_ = open((ports_.path() + "/com5").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(held_, 0);
        upgrade_->OnTimer(CUpgradeDlgHttp::kTimerStartup);
        upgrade_->OnTimer(CUpgradeDlgHttp::kTimerProbe);  // nothing remembered: the failure
        prompt_.boxes.clear();
    }
    void TearDown() override {
        close(held_);
        SerialConnectTest::TearDown();
    }
    webtest::TempDir ports_;
    webtest::ScopedEnv port_dir_{"QVLIB_PORT_DIR", ports_.path()};
    int held_ = -1;
};

TEST_F(SerialSearchTest, TheListComesFirstHeldPortsAreLeftOutAndTheFirstAnswerConnects) {
    prompt_.AnswerSerialPort(SerialChoice{0, "Z31STD"});
    prompt_.AnswerBox(kIdYes);
    // COM3 does not answer, COM7 does.
    qv_.Script("ReqGetDeviceMode", {{.mode = 0}, {.mode = 2}});
    upgrade_->SearchSerialPorts();
    ASSERT_FALSE(prompt_.boxes.empty());
    const std::string& plan = prompt_.boxes[0].text;
    EXPECT_NE(plan.find("COM3  " + ports_.path() + "/com3\n"), std::string::npos) << plan;
    EXPECT_NE(plan.find("COM7"), std::string::npos) << plan;
    const size_t left_out = plan.find("Left out");
    ASSERT_NE(left_out, std::string::npos) << plan;
    EXPECT_GT(plan.find("COM5"), left_out) << plan;
    EXPECT_NE(plan.find("PID " + std::to_string(getpid())), std::string::npos) << plan;
    // DISCONNECT stops the search while it runs.
    EXPECT_TRUE(pages_.upgrade_controls.IsEnabled(CUpgradeDlgHttp::kIdDisconnect));
    RunTimers({CUpgradeDlgHttp::kTimerSerialSearch, kExchange});
    EXPECT_EQ(qv_.opened, (std::vector<std::pair<std::string, int>>{
                              {"Z31STD", 3}, {"Z31STD", 7}, {"Z31STD", 7}}));
    EXPECT_EQ(main_.label, "COM7");
    EXPECT_EQ(pages_.connection.State(), ConnectionState::Connected);
    EXPECT_EQ(prompt_.boxes.back().caption, "SUCCESS");
}

TEST_F(SerialSearchTest, TheOwnerCanSayNoOrStopTheSearchAndNothingStaysOpen) {
    // No: nothing opened.
    prompt_.AnswerSerialPort(SerialChoice{0, "Z31STD"});
    prompt_.AnswerBox(kIdNo);
    upgrade_->SearchSerialPorts();
    EXPECT_TRUE(qv_.opened.empty());
    // Stopped while COM3 is asked: COM3 is given back and COM7 never opened.
    qv_.Script("ReqGetDeviceMode", {{.polls = 1000000}});
    prompt_.AnswerSerialPort(SerialChoice{0, "Z31STD"});
    prompt_.AnswerBox(kIdYes);
    upgrade_->SearchSerialPorts();
    upgrade_->OnTimer(CUpgradeDlgHttp::kTimerSerialSearch);
    ASSERT_TRUE(upgrade_->Searching());
    upgrade_->OnCommand(CUpgradeDlgHttp::kIdDisconnect);
    EXPECT_FALSE(upgrade_->Searching());
    EXPECT_FALSE(pages_.timers.IsRunning(CUpgradeDlgHttp::kTimerSerialSearch));
    EXPECT_EQ(qv_.opened, (std::vector<std::pair<std::string, int>>{{"Z31STD", 3}}));
    EXPECT_EQ(qv_.closed, std::vector<int>{3});
    EXPECT_EQ(pages_.connection.State(), ConnectionState::Disconnected);
    EXPECT_EQ(main_.status, CUpgradeDlgHttp::kSearchStoppedText);
}

TEST_F(SerialConnectTest, ADatabaseUpdateOnTheSerialLinkOffersMobFilesAndWritesThroughTheLibrary) {
    Remember(4, "Z21PRO");
    StartUp();
    StartUpdateByHand("/data/update.mob");
    ASSERT_EQ(prompt_.file_requests.size(), 1u);
    EXPECT_EQ(prompt_.file_requests[0].filter, "mob Files (*.mob)|*.mob|");
    EXPECT_EQ(prompt_.file_requests[0].default_extension, "mob");
    EXPECT_EQ(prompt_.file_requests[0].initial_name, "*.mob");
    // First the backup reads, with the device held busy, then the write.
    EXPECT_TRUE(pages_.connection.Busy());
    EXPECT_TRUE(upgrade_->WriteRunning() == false);
    RunTimers({kExchange});
    EXPECT_FALSE(upgrade_->LastBackupPath().empty());
    EXPECT_EQ(pages_.connection.State(), ConnectionState::Updating);
    EXPECT_TRUE(upgrade_->WriteRunning());
    qv_.Script("ReqGetDBVersion", {{.text = "2032.01.1"}});
    RunTimers({kExchange, CUpgradeDlgHttp::kTimerSerialWrite});
    EXPECT_EQ(qv_.written_paths, std::vector<std::string>{"/data/update.mob"});
    EXPECT_EQ(prompt_.boxes.back().text, "DB Upgrade : Completed!");
    EXPECT_EQ(pages_.connection.State(), ConnectionState::Connected);
    // The database version read again after the write.
    EXPECT_NE(main_.status.find("DB 2032.01.1"), std::string::npos) << main_.status;
}

TEST_F(SerialConnectTest, ClosingThePageDuringASerialWriteClosesThePort) {
    Remember(4, "Z21PRO");
    StartUp();
    qv_.Script("ReqWriteDB", {{.polls = 1000000}});
    StartUpdateByHand("/data/update.mob");
    RunTimers({kExchange});
    for (int i = 0; i < 20; ++i) upgrade_->OnTimer(CUpgradeDlgHttp::kTimerSerialWrite);
    ASSERT_TRUE(upgrade_->WriteRunning());
    upgrade_.reset();
    EXPECT_EQ(qv_.closed, std::vector<int>{4});
}

UserPointEntry SamplePoint(int n) {
    UserPointEntry p{};
    p.w0Bits0to3 = static_cast<uint16_t>(1 + n % 12);
    p.w1Bits11to15 = static_cast<uint16_t>(n % 24);
    p.latitude = 4813720 + n;
    p.longitude = -1157560 - n;
    p.direction = static_cast<int16_t>(n * 10);
    p.word10 = static_cast<uint16_t>(n);
    return p;
}

class SerialBackupTest : public SerialConnectTest {
protected:
    void SetUp() override {
        Remember(4, "Z21PRO");
        qv_.device_settings = {{80, 100}, {20}, {0}, {-300}, {}, {1}};
        qv_.device_points = {SamplePoint(1), SamplePoint(2)};
        StartUp();
    }
    void RunUpdate() { RunTimers({kExchange, CUpgradeDlgHttp::kTimerSerialWrite}); }
};

TEST_F(SerialBackupTest, TheDeviceIsBackedUpBeforeTheEraseAndTheBackupReadsBack) {
    const size_t before = qv_.calls.size();
    StartUpdateByHand("/data/update.mob");
    RunUpdate();
    const auto requests = Requests(before);
    const std::vector<std::string> start(requests.begin(), requests.begin() + 5);
    EXPECT_EQ(start, (std::vector<std::string>{"ReqGetUserSetting", "ReqGetUserDB",
                                               "ReqGetDeviceMode", "ReqEraseDB", "ReqWriteDB"}));
    std::string error;
    const auto kept = LoadSerialBackup(upgrade_->LastBackupPath(), &error);
    ASSERT_TRUE(kept) << error;
    EXPECT_EQ(kept->settings, qv_.device_settings);
    EXPECT_TRUE(SamePoints(kept->points, qv_.device_points));
    // Unchanged by the write: no question after it.
    EXPECT_EQ(prompt_.boxes.back().text, "DB Upgrade : Completed!");
}

TEST_F(SerialBackupTest, AWriteThatLostThePointsOffersThemBack) {
    const auto points = qv_.device_points;
    StartUpdateByHand("/data/update.mob");
    RunTimers({kExchange});
    qv_.device_points.clear();  // what the write does to the device
    prompt_.AnswerBox(kIdOk);   // "DB Upgrade : Completed!"
    prompt_.AnswerBox(kIdYes);  // write them back
    RunUpdate();
    std::vector<std::string> texts;
    for (const auto& b : prompt_.boxes) texts.push_back(b.text);
    EXPECT_EQ(std::vector<std::string>(texts.end() - 3, texts.end()),
              (std::vector<std::string>{"DB Upgrade : Completed!",
                                        CUpgradeDlgHttp::kSerialRestoreQuestion,
                                        CUpgradeDlgHttp::kSerialRestoredText}));
    EXPECT_TRUE(SamePoints(qv_.device_points, points));
    // Only what differed was written back.
    EXPECT_EQ(std::count(qv_.calls.begin(), qv_.calls.end(), "ReqSetUserSetting"), 0);
    EXPECT_EQ(std::count(qv_.calls.begin(), qv_.calls.end(), "ReqSetUserDB"), 1);
}

TEST_F(SerialBackupTest, EscapeAndExitSeeEveryWriteOfTheRestore) {
    // The restore after a write: the settings, then the user points. The window counts as
    // writing through both, not only through the database write.
    StartUpdateByHand("/data/update.mob");
    RunTimers({kExchange});
    qv_.device_points.clear();
    qv_.device_settings.unit = {1};
    qv_.Script("ReqSetUserSetting", {{.polls = 3}});
    qv_.Script("ReqSetUserDB", {{.polls = 3}});
    std::vector<std::string> seen;
    prompt_.AnswerBox(kIdOk);
    prompt_.AnswerBox(kIdYes);
    for (int i = 0; i < 1000; ++i) {
        bool any = false;
        for (unsigned id : {kExchange, unsigned{CUpgradeDlgHttp::kTimerSerialWrite}}) {
            if (!pages_.timers.IsRunning(id)) continue;
            any = true;
            const size_t calls = qv_.calls.size();
            upgrade_->OnTimer(id);
            for (size_t c = calls; c < qv_.calls.size(); ++c) {
                if (qv_.calls[c] == "ReqSetUserSetting" || qv_.calls[c] == "ReqSetUserDB") {
                    seen.push_back(qv_.calls[c] + (upgrade_->WriteRunning() ? " guarded" : ""));
                }
            }
        }
        if (!any) break;
    }
    EXPECT_EQ(seen,
              (std::vector<std::string>{"ReqSetUserSetting guarded", "ReqSetUserDB guarded"}));
    EXPECT_FALSE(upgrade_->WriteRunning());
    EXPECT_EQ(prompt_.boxes.back().text, CUpgradeDlgHttp::kSerialRestoredText);
}

TEST_F(SerialBackupTest, AFailedBackupAsksAndNoStopsTheWrite) {
    qv_.Script("ReqGetUserDB", {{.result = 2}});
    StartUpdateByHand("/data/update.mob");
    prompt_.AnswerBox(kIdNo);
    RunUpdate();
    EXPECT_TRUE(qv_.written_paths.empty());
    EXPECT_EQ(std::count(qv_.calls.begin(), qv_.calls.end(), "ReqEraseDB"), 0);
    EXPECT_NE(prompt_.boxes.back().text.find("did not send its user points"), std::string::npos);
    EXPECT_EQ(pages_.connection.State(), ConnectionState::Connected);
    EXPECT_FALSE(pages_.connection.Busy());
    // Going on writes the database without a backup.
    StartUpdateByHand("/data/update.mob");
    prompt_.AnswerBox(kIdYes);
    RunUpdate();
    EXPECT_EQ(qv_.written_paths, std::vector<std::string>{"/data/update.mob"});
    EXPECT_TRUE(upgrade_->LastBackupPath().empty());
}

TEST_F(SerialBackupTest, ABackupIsRestoredByHandAndOtherFilesAreRefused) {
    SerialDeviceData data{{{50, -1, 70}, {10}, {1}, {60}, {1}, {0}}, {SamplePoint(7)}};
    const std::string path = data_.path() + "/mine.gpx";
    std::ofstream(path) << FormatSerialBackup(data, 4, "Z21PRO", "2026-12-10T00:00:00Z");
    prompt_.AnswerFile(path);
    prompt_.AnswerBox(kIdYes);
    upgrade_->RestoreBackupByHand();
    RunTimers({kExchange});
    EXPECT_EQ(prompt_.boxes.back().text, CUpgradeDlgHttp::kSerialRestoredText);
    // Every slot as the backup has it, the empty one in its place.
    EXPECT_EQ(qv_.device_settings, data.settings);
    EXPECT_TRUE(SamePoints(qv_.device_points, data.points));

    std::string error;
    for (const std::string& bad :
         {std::string("<gpx version=\"1.1\" creator=\"x\"/>"),
          FormatSerialBackup(data, 4, "Z21PRO", "t")
              .replace(FormatSerialBackup(data, 4, "Z21PRO", "t").find("link=\"serial\""), 13,
                       "link=\"usb\""),
          FormatSerialBackup(data, 4, "Z21PRO", "t")
              .replace(FormatSerialBackup(data, 4, "Z21PRO", "t").find("gmt=\"60\""), 8,
                       "gmt=\"6x\"")}) {
        EXPECT_FALSE(ParseSerialBackup(bad, &error)) << bad;
    }
}

TEST_F(SerialBackupTest, TheSettingsPageReadsWritesAndExportsThroughTheLibrary) {
    // Read after the connection: km/h, the 24-hour clock, GMT -5 h without summer time, a 20 s
    // warning, user speeds 80 and 100.
    FakeControls& page = pages_.settings_controls;
    EXPECT_TRUE(page.IsChecked(CUserSettingDlg::kIdKmh));
    EXPECT_EQ(page.ComboSelection(CUserSettingDlg::kIdClockDisplay), 1);
    EXPECT_EQ(page.ComboSelection(CUserSettingDlg::kIdWarningMode), 3);
    EXPECT_EQ(page.GetText(CUserSettingDlg::kIdUserSpeed1), "80");
    EXPECT_EQ(page.GetText(CUserSettingDlg::kIdUserSpeed3), "0");
    EXPECT_NE(page.ComboText(CUserSettingDlg::kIdTimeZone,
                             page.ComboSelection(CUserSettingDlg::kIdTimeZone))
                  .find("-5 (New York"),
              std::string::npos);
    for (int id : CUserSettingDlg::kDeviceControls) EXPECT_TRUE(page.IsEnabled(id)) << id;

    // A user speed written: the lists go to the device with only that changed, every speed in
    // its slot.
    page.SetText(CUserSettingDlg::kIdUserSpeed3, "120");
    pages_.settings->OnCommand(CUserSettingDlg::kIdSpeedWrite);
    RunTimers({kExchange});
    EXPECT_EQ(qv_.device_settings.speeds, (std::vector<int>{80, 100, 120}));
    EXPECT_EQ(qv_.device_settings.gmt, std::vector<int>{-300});
    EXPECT_EQ(qv_.device_settings.warning, std::vector<int>{20});
    // The speed unit saved as mph.
    page.SetCheck(CUserSettingDlg::kIdKmh, false);
    page.SetCheck(CUserSettingDlg::kIdMph, true);
    pages_.settings->OnCommand(CUserSettingDlg::kIdUnitWrite);
    RunTimers({kExchange});
    EXPECT_EQ(qv_.device_settings.unit, std::vector<int>{1});

    // The export reads the user points through the library.
    const std::string path = data_.path() + "/points.xls";
    prompt_.boxes.clear();
    prompt_.AnswerFile(path);
    pages_.settings->OnCommand(CUserSettingDlg::kIdExport);
    RunTimers({kExchange});
    ASSERT_FALSE(prompt_.boxes.empty());
    EXPECT_EQ(prompt_.boxes.back().text, " Save User DB : Completed!");
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text,
              "No\tLat\tLong\tDir\r\n1\t48.13721\t-11.57561\t10\r\n"
              "2\t48.13722\t-11.57562\t20\r\n");
}

TEST_F(SerialBackupTest, SpeedsAreCheckedAndAnEmptySlotDoesNotMoveTheOthers) {
    // Slot by slot as the library tells it: slot 2 without a value, slot 4 at 90.
    qv_.setting_words = {80, 0xFFFF, 70, 0xFFFF, 90,     0xFFFF, 0xFFFF, 0xFFFF,
                         20, 0xFEC4, 0,  0xFFFF, 0xFFFF, 0xFFFF, 1,      0};
    pages_.settings->ReadUserSpeeds();
    RunTimers({kExchange});
    FakeControls& page = pages_.settings_controls;
    EXPECT_EQ(page.GetText(CUserSettingDlg::kIdUserSpeed2), "0");
    EXPECT_EQ(page.GetText(CUserSettingDlg::kIdUserSpeed5), "90");
    // 300 is refused by the field check, as on USB; -5 when written; nothing reaches the device.
    prompt_.boxes.clear();
    page.on_text_changed = [&](int id) { pages_.settings->OnTextChanged(id); };
    page.SetText(CUserSettingDlg::kIdUserSpeed1, "300");
    EXPECT_EQ(page.GetText(CUserSettingDlg::kIdUserSpeed1), "");
    page.SetText(CUserSettingDlg::kIdUserSpeed1, "-5");
    pages_.settings->OnCommand(CUserSettingDlg::kIdSpeedWrite);
    EXPECT_EQ(std::count(qv_.calls.begin(), qv_.calls.end(), "ReqSetUserSetting"), 0);
    ASSERT_EQ(prompt_.boxes.size(), 2u);
    // Only slot 1 changed: the empty slot 2 stays empty, 70 and 90 stay where they were.
    page.SetText(CUserSettingDlg::kIdUserSpeed1, "60");
    pages_.settings->OnCommand(CUserSettingDlg::kIdSpeedWrite);
    RunTimers({kExchange});
    EXPECT_EQ(qv_.device_settings.speeds, (std::vector<int>{60, -1, 70, -1, 90}));
}

TEST_F(SerialConnectTest, SettingsNotReadAtTheConnectAreMarkedAndAWriteAsksFirst) {
    Remember(4, "Z21PRO");
    qv_.device_settings = {{80, 100}, {20}, {0}, {-300}, {}, {1}};
    qv_.Script("ReqGetUserSetting", {{.result = 2}});
    StartUp();
    // Connected, but the owner learns what could not be read, and the fields show nothing.
    ASSERT_EQ(prompt_.boxes.size(), 1u);
    EXPECT_EQ(prompt_.boxes[0].caption, "SUCCESS");
    EXPECT_EQ(prompt_.boxes[0].text.rfind(CUpgradeDlgHttp::kUnreadText, 0), 0u);
    FakeControls& page = pages_.settings_controls;
    EXPECT_EQ(page.GetText(CUserSettingDlg::kIdUserSpeed1), "");
    EXPECT_FALSE(page.IsChecked(CUserSettingDlg::kIdKmh) ||
                 page.IsChecked(CUserSettingDlg::kIdMph));
    EXPECT_EQ(pages_.settings->PartsUnread(), unsigned{kAllSettingsParts});
    // A write of what was not read asks first; No writes nothing, Yes writes.
    prompt_.boxes.clear();
    page.SetCheck(CUserSettingDlg::kIdMph, true);
    for (int answer : {kIdNo, kIdYes}) {
        prompt_.AnswerBox(answer);
        pages_.settings->OnCommand(CUserSettingDlg::kIdUnitWrite);
        RunTimers({kExchange});
    }
    EXPECT_EQ(prompt_.boxes[0].text, CUserSettingDlg::kUnreadQuestion);
    EXPECT_EQ(prompt_.boxes[1].text, CUserSettingDlg::kUnreadQuestion);
    EXPECT_EQ(std::count(qv_.calls.begin(), qv_.calls.end(), "ReqSetUserSetting"), 1);
    // Written: the record counts as known now; the speeds still ask.
    EXPECT_EQ(pages_.settings->PartsUnread(), unsigned{kUserSpeedsPart});
}

TEST_F(SerialBackupTest, EveryWriteIntoTheDeviceCountsForEscapeAndExit) {
    struct Case {
        const char* name;
        const char* request;
        std::function<void()> start;
    };
    const std::string backup = data_.path() + "/b.gpx";
    std::ofstream(backup) << FormatSerialBackup({qv_.device_settings, qv_.device_points}, 4,
                                                "Z21PRO", "t");
    const std::vector<Case> cases = {
        {"settings", "ReqSetUserSetting",
         [&] { pages_.settings->OnCommand(CUserSettingDlg::kIdUnitWrite); }},
        {"user speeds", "ReqSetUserSetting",
         [&] { pages_.settings->OnCommand(CUserSettingDlg::kIdSpeedWrite); }},
        {"restore", "ReqSetUserDB",
         [&] {
             prompt_.AnswerFile(backup);
             prompt_.AnswerBox(kIdYes);
             upgrade_->RestoreBackupByHand();
         }},
        {"database", "ReqWriteDB", [&] { StartUpdateByHand("/data/update.mob"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qv_.Script(c.request, {{.polls = 5}});
        const auto made = [&] { return std::count(qv_.calls.begin(), qv_.calls.end(), c.request); };
        const auto before = made();
        c.start();
        // Once the write's request is with the device, the window counts as writing.
        bool guarded = false;
        for (int i = 0; i < 200 && !guarded; ++i) {
            guarded = made() > before && upgrade_->WriteRunning();
            for (unsigned id : {kExchange, unsigned{CUpgradeDlgHttp::kTimerSerialWrite}}) {
                if (!guarded && pages_.timers.IsRunning(id)) upgrade_->OnTimer(id);
            }
        }
        EXPECT_TRUE(guarded);
        RunTimers({kExchange, CUpgradeDlgHttp::kTimerSerialWrite});
        EXPECT_FALSE(upgrade_->WriteRunning());
    }
}

TEST(SerialSettingsViewTest, WhatThePageCannotShowIsKeptAsTheDeviceHasIt) {
    using namespace devod::usersettings;
    // India: GMT +5:30 with summer time off, a warning of 45 s the page has no mode for, a speed
    // of 300 the field cannot show.
    const SerialSettings device = {{60, -1, 90, 300, -1}, {45}, {1}, {330}, {0}, {0}};
    const DeviceSettings view = ViewOfSerialSettings(device, {});
    EXPECT_EQ(view.record[kByteUnit], 0);   // mph
    EXPECT_EQ(view.record[kByteClock], 1);  // 12-hour
    EXPECT_EQ(DecodeOffset(view.record[kByteOffset]), 5);
    EXPECT_EQ(view.record[kByteWarningMode], 0);
    EXPECT_EQ(view.speeds, (SpeedBlock{60, 0, 90, 0, 0}));
    EXPECT_EQ(view.summer_time, 1);
    EXPECT_EQ(SerialSettingsOfView(view, device), device);
    // Summer time on: the page's offset holds it, the device's GMT does not.
    DeviceSettings summer = view;
    summer.summer_time = 0;
    summer.record[kByteOffset] = EncodeOffset(6);
    const SerialSettings back = SerialSettingsOfView(summer, device);
    EXPECT_EQ(back.summer, std::vector<int>{1});
    EXPECT_EQ(back.gmt, std::vector<int>{330});
    EXPECT_EQ(ViewOfSerialSettings(back, {}).record[kByteOffset], EncodeOffset(6));
    // Only the parts asked for change.
    DeviceSettings speeds = view;
    speeds.speeds[1] = 50;
    speeds.record[kByteUnit] = 1;
    const SerialSettings only = SerialSettingsOfView(speeds, device, kUserSpeedsPart);
    EXPECT_EQ(only.speeds, (std::vector<int>{60, 50, 90, 300, -1}));
    EXPECT_EQ(only.unit, device.unit);
}

}  // namespace
