// The page with a device on a serial port, against a scripted QVLib: every exchange runs on the
// page's timer with the device held busy, and what the owner is shown waits for its end.
#include <gtest/gtest.h>

#include "common/qvclient/testsupport/scripted_qv_api.h"
#include "orvixtool/devicelink/connection_model.h"
#include "orvixtool/devicelink/serial_link.h"
#include "orvixtool/settingspage/user_setting_dlg.h"
#include "orvixtool/testsupport/fake_dialog.h"
#include "orvixtool/testsupport/test_links.h"
#include "qvlib/util/testsupport/test_clock.h"

namespace devod::testing {
namespace {

using qvclient::ScriptedQvApi;
using Reply = ScriptedQvApi::Reply;
// Tick drives only this timer id; once it stops running, the serial exchange has ended.
constexpr unsigned kTimer = SerialLink::kTimerExchange;

// The page, its serial link and the scripted QVLib share one connection model. Members are built
// in declaration order, so the link and the page are constructed after the timers, prompt,
// connection and QV API they take by reference.
struct SerialPage {
    SerialPage() {
        // Filling the page's boxes first gives the later read items to select.
        page.OnInitDialog();
        // The scripted device answers a read with these settings; the read test expects the first
        // user speed field to show 80 from them.
        qv.device_settings = {{80, 100}, {20}, {0}, {-300}, {}, {1}};
        connection.SetLink(&link);
        // The link is set before the state because the page's ReadyLink looks the link up through
        // this model and finds nothing without one.
        connection.SetState(ConnectionState::Connected);
    }
    // Ticks the page's timer while it runs; the number of ticks.
    int Tick(int limit = 1000) {
        // The limit stops a never-ending exchange: with 100 ms per tick, 1000 ticks are 100 s on
        // the test clock.
        int ticks = 0;
        for (; timers.IsRunning(kTimer) && ticks < limit; ++ticks) link.OnTimer(kTimer);
        return ticks;
    }

    util::testing::ScopedTestClock clock{100};  // 100 ms between two ticks
    FakeControls controls;
    FakeTimers timers;
    ScriptedPrompt prompt;
    ConnectionModel connection;
    ScriptedQvApi qv;
    SerialLink link{timers, qv, connection, 5, "Z31STD", std::make_unique<NoDatabaseWrite>()};
    CUserSettingDlg page{controls, prompt, connection};
};

// The connection's read runs on the timer, and the page shows nothing and keeps its device
// controls disabled until the link reports the end.
TEST(SerialPageTest, TheReadShowsTheDeviceOnlyOnceItEnded) {
    SerialPage s;
    // Three polls before the answer; Tick returns 4 for this script.
    s.qv.Script("ReqGetUserSetting", {{.polls = 3}});
    std::optional<std::string> problem;
    s.connection.AnnounceConnected([&](const std::string& p) { problem = p; });
    // Under way: the window goes on, the device is held busy, nothing is shown yet.
    EXPECT_TRUE(s.connection.Busy());
    EXPECT_FALSE(s.controls.IsEnabled(CUserSettingDlg::kIdSpeedRead));
    EXPECT_EQ(s.controls.GetText(CUserSettingDlg::kIdUserSpeed1), "");
    // The device is freed and the speeds are shown only after the last tick.
    EXPECT_EQ(s.Tick(), 4);
    EXPECT_FALSE(s.connection.Busy());
    EXPECT_TRUE(s.controls.IsEnabled(CUserSettingDlg::kIdSpeedRead));
    EXPECT_EQ(s.controls.GetText(CUserSettingDlg::kIdUserSpeed1), "80");
    // An empty problem means every asked part was read, because ReadParts passes the link's error
    // on only when some part is missing.
    EXPECT_EQ(problem, "");
}

TEST(SerialPageTest, AWriteTellsItsOutcomeAtItsEndAndADisconnectionDropsIt) {
    struct Case {
        const char* name;
        Reply write;
        bool disconnect;
        std::vector<std::string> boxes;
    };
    const std::string kFailed =
        std::string(CUserSettingDlg::kWriteFailedText) + "the device did not answer";
    const std::string kRefused =
        std::string(CUserSettingDlg::kWriteFailedText) + "the device did not take the settings";
    // "never ends" outlasts Tick's cap, so the stopped timer checked below shows the link gave up
    // on its own and reported no answer. "disconnected meanwhile" shows no box, because WriteParts
    // stays silent once the connection no longer holds the link that wrote.
    const std::vector<Case> cases = {
        {"taken", {.polls = 2}, false, {"Save User Setting : Complete!"}},
        {"refused by the device", {.result = 2}, false, {kRefused}},
        {"not taken", {.accepted = false}, false, {kFailed}},
        {"never ends", {.polls = 1000000}, false, {kFailed}},
        {"disconnected meanwhile", {.polls = 1000000}, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SerialPage s;
        s.qv.Script("ReqSetUserSetting", {c.write});
        s.page.OnCommand(CUserSettingDlg::kIdUnitWrite);
        // An accepted write shows nothing until it ends; only a write the link refused may have
        // reported already.
        EXPECT_TRUE(s.prompt.boxes.empty() || !c.write.accepted);
        // The device is held busy only when the link took the write.
        EXPECT_EQ(s.connection.Busy(), c.write.accepted);
        if (c.disconnect) s.connection.Disconnect();
        s.Tick();
        EXPECT_FALSE(s.timers.IsRunning(kTimer));
        EXPECT_FALSE(s.connection.Busy());
        std::vector<std::string> texts;
        for (const auto& box : s.prompt.boxes) texts.push_back(box.text);
        EXPECT_EQ(texts, c.boxes);
        // The prompt met no box it was not scripted for.
        EXPECT_TRUE(s.prompt.unexpected.empty());
    }
}

}  // namespace
}  // namespace devod::testing
