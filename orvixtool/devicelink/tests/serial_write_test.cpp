// The serial database write's steps against a scripted QVLib: which requests it makes in which
// order, what the bar shows, and how each ending looks on the pages.
#include <gtest/gtest.h>

#include "common/qvclient/testsupport/scripted_qv_api.h"
#include "orvixtool/devicelink/serial_link.h"
#include "orvixtool/shell/progress_state.h"
#include "orvixtool/testsupport/fake_dialog.h"
#include "orvixtool/testsupport/test_links.h"
#include "orvixtool/update/serial_database_write.h"

namespace devod {
namespace {

using namespace devod::testing;

using qvclient::ScriptedQvApi;
using Reply = ScriptedQvApi::Reply;
using Calls = std::vector<std::string>;

// Fixture that wires one SerialDatabaseWrite to fake controls, timers, prompt, a connection model
// and the scripted library. The end callback appends each outcome to ends_, and each connection
// state the write sets is recorded in states_.
class SerialWriteTest : public ::testing::Test {
protected:
    SerialWriteTest()
        : write_(controls_, timers_, prompt_, connection_, qv_,
                 [this](bool ok) { ends_.push_back(ok); }) {
        // The connection is attached to the test's serial link and set to Connected so that Start
        // finds a session. The listener is added after SetState, so states_ holds only the states
        // the write itself sets.
        connection_.SetLink(&link_);
        connection_.SetState(ConnectionState::Connected);
        connection_.AddListener([this](const ConnectionModel& m) { states_.push_back(m.State()); });
    }

    // Ticks timer 4098 while it runs; the number of ticks.
    int RunTicks(int limit = 1000) {
        int ticks = 0;
        // The limit bounds a write that never stops its timer. A return equal to the limit means
        // the steps never ended, which the failure test rules out with EXPECT_LT.
        while (timers_.IsRunning(SerialDatabaseWrite::kTimerSerialWrite) && ticks < limit) {
            write_.OnTimer(SerialDatabaseWrite::kTimerSerialWrite);
            ++ticks;
        }
        return ticks;
    }
    Calls Requests() const {
        Calls requests;
        // Gives the request names in the order the write sent them, so whole sequences can be
        // compared.
        for (const auto& c : qv_.calls) requests.push_back(c);
        return requests;
    }

    FakeControls controls_;
    FakeTimers timers_;
    ScriptedPrompt prompt_;
    ConnectionModel connection_;
    ScriptedQvApi qv_;
    // The connection's link on port 5; the write under test is the test's own.
    SerialLink link_{timers_, qv_, connection_, 5, "Z31STD", std::make_unique<NoDatabaseWrite>()};
    SerialDatabaseWrite write_;
    std::vector<bool> ends_;
    std::vector<ConnectionState> states_;
};

TEST_F(SerialWriteTest, DeviceInDownloadModeIsErasedThenWrittenWithTheBarFollowing) {
    // Four scripted polls keep ReqWriteDB running over several ticks, which lets the bar take the
    // library's range and position before the end resets it.
    qv_.Script("ReqWriteDB", {{.polls = 4}});
    qv_.progress_min = 10;
    qv_.progress_max = 5000;
    qv_.progress_pos = 1234;
    ASSERT_TRUE(write_.Start("/data/update.mob"));
    EXPECT_EQ(states_, std::vector{ConnectionState::Updating});
    // Start arms the write's timer itself, recorded here with the value 100, so the steps run only
    // from OnTimer.
    EXPECT_EQ(timers_.running.at(SerialDatabaseWrite::kTimerSerialWrite), 100u);
    RunTicks();
    EXPECT_EQ(Requests(), (Calls{"ReqGetDeviceMode", "ReqEraseDB", "ReqWriteDB"}));
    EXPECT_EQ(qv_.written_paths, std::vector<std::string>{"/data/update.mob"});
    ASSERT_EQ(prompt_.boxes.size(), 1u);
    EXPECT_EQ(prompt_.boxes[0].text, "DB Upgrade : Completed!");
    EXPECT_EQ(prompt_.boxes[0].caption, "COMPLETE");
    EXPECT_EQ(connection_.State(), ConnectionState::Connected);
    EXPECT_EQ(connection_.Kind(), kSerialConnection);
    EXPECT_EQ(ends_, std::vector{true});
    EXPECT_FALSE(write_.Running());
    // The bar followed the library's range and position while the write ran, and is back at 0.
    const ProgressState& bar = controls_.Progress(SerialDatabaseWrite::kIdProgressWrite);
    EXPECT_EQ(bar.Minimum(), 10);
    EXPECT_EQ(bar.Maximum(), 5000);
    EXPECT_EQ(bar.Pos(), 10);  // set to 0, held at the range's minimum
}

TEST_F(SerialWriteTest, BarIsSetFromTheSecondTickOfTheWriteOn) {
    qv_.Script("ReqWriteDB", {{.polls = 3}});
    qv_.progress_max = 800;
    qv_.progress_pos = 400;
    ASSERT_TRUE(write_.Start("f.mob"));
    // Mode check and erase; then the write's first tick while it runs leaves the bar untouched.
    for (int i = 0; i < 10 && write_.CurrentStep() != SerialDatabaseWrite::kStepWrite; ++i) {
        write_.OnTimer(SerialDatabaseWrite::kTimerSerialWrite);
    }
    ASSERT_EQ(write_.CurrentStep(), SerialDatabaseWrite::kStepWrite);
    // This is the first write tick, which must not yet show the scripted position of 400. The next
    // tick does.
    write_.OnTimer(SerialDatabaseWrite::kTimerSerialWrite);
    EXPECT_NE(controls_.Progress(SerialDatabaseWrite::kIdProgressWrite).Pos(), 400);
    write_.OnTimer(SerialDatabaseWrite::kTimerSerialWrite);
    EXPECT_EQ(controls_.Progress(SerialDatabaseWrite::kIdProgressWrite).Pos(), 400);
    EXPECT_EQ(controls_.Progress(SerialDatabaseWrite::kIdProgressWrite).Maximum(), 800);
}

TEST_F(SerialWriteTest, DeviceNotInDownloadModeIsSwitchedFirst) {
    // For each of modes 0, 1 and 3, ReqSetDeviceDNMode is sent between the mode check and the
    // erase. The same write object is started once per mode.
    for (int mode : {0, 1, 3}) {
        // The list of calls is emptied so that each round's Requests holds only that round's
        // calls.
        qv_.calls.clear();
        qv_.Script("ReqGetDeviceMode", {{.mode = mode}});
        ASSERT_TRUE(write_.Start("f.mob"));
        RunTicks();
        EXPECT_EQ(Requests(),
                  (Calls{"ReqGetDeviceMode", "ReqSetDeviceDNMode", "ReqEraseDB", "ReqWriteDB"}))
            << mode;
        // The link is attached again before the next round's Start.
        connection_.SetLink(&link_);
    }
    EXPECT_EQ(ends_, (std::vector{true, true, true}));
}

TEST_F(SerialWriteTest, EveryFailureEndsDisconnectedWithTheRetryMessage) {
    struct Case {
        const char* what;
        const char* request;
        Reply reply;
        Calls calls;
    };
    const std::vector<Case> cases = {
        {"erase refused by the device",
         "ReqEraseDB",
         {.result = 2},
         {"ReqGetDeviceMode", "ReqEraseDB"}},
        {"checksum error verdict",
         "ReqWriteDB",
         {.polls = 3, .result = 2},
         {"ReqGetDeviceMode", "ReqEraseDB", "ReqWriteDB"}},
        {"write not taken",
         "ReqWriteDB",
         {.accepted = false},
         {"ReqGetDeviceMode", "ReqEraseDB", "ReqWriteDB"}},
        {"erase not taken", "ReqEraseDB", {.accepted = false}, {"ReqGetDeviceMode", "ReqEraseDB"}},
        // A mode the library never reports: the steps end instead of waiting on it for ever.
        {"unknown mode", "ReqGetDeviceMode", {.mode = 7}, {"ReqGetDeviceMode"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh scripted API replaces the previous case's script and call list. The prompt, the
        // ends and the connection are reset as well, because every failure leaves the connection
        // Disconnected with no kind.
        ScriptedQvApi fresh;
        qv_ = fresh;
        qv_.Script(c.request, {c.reply});
        prompt_.boxes.clear();
        ends_.clear();
        connection_.SetLink(&link_);
        connection_.SetState(ConnectionState::Connected);
        ASSERT_TRUE(write_.Start("f.mob"));
        // Fewer than 1000 ticks shows that each failure stops the timer rather than polling for
        // ever.
        EXPECT_LT(RunTicks(), 1000);
        EXPECT_EQ(Requests(), c.calls);
        ASSERT_EQ(prompt_.boxes.size(), 1u);
        EXPECT_EQ(prompt_.boxes[0].text, "Error : DB write fail   \n\n  Retry to download!");
        EXPECT_EQ(prompt_.boxes[0].caption, "ERROR");
        EXPECT_EQ(connection_.State(), ConnectionState::Disconnected);
        EXPECT_EQ(connection_.Kind(), kNoConnection);
        EXPECT_EQ(ends_, std::vector{false});
        // A failed write puts the bar back to 0, since the fresh API leaves the range at its
        // minimum of 0.
        EXPECT_EQ(controls_.Progress(SerialDatabaseWrite::kIdProgressWrite).Pos(), 0);
    }
}

TEST_F(SerialWriteTest, NoSessionOnThePortRefusesTheStart) {
    // An unaccepted mode request makes Start fail at once. There is no timer and no end callback,
    // only an error box and a Disconnected connection.
    qv_.Script("ReqGetDeviceMode", {{.accepted = false}});
    EXPECT_FALSE(write_.Start("f.mob"));
    EXPECT_FALSE(write_.Running());
    EXPECT_FALSE(timers_.IsRunning(SerialDatabaseWrite::kTimerSerialWrite));
    ASSERT_EQ(prompt_.boxes.size(), 1u);
    EXPECT_EQ(prompt_.boxes[0].caption, "ERROR");
    EXPECT_EQ(connection_.State(), ConnectionState::Disconnected);
    EXPECT_TRUE(ends_.empty());  // a write that never started has no end to report
}

TEST_F(SerialWriteTest, StopEndsTheStepsWithoutAMessage) {
    // A million polls keep the write running through the ten ticks, so Stop lands while it is
    // still in progress.
    qv_.Script("ReqWriteDB", {{.polls = 1000000}});
    ASSERT_TRUE(write_.Start("f.mob"));
    for (int i = 0; i < 10; ++i) write_.OnTimer(SerialDatabaseWrite::kTimerSerialWrite);
    write_.Stop();
    EXPECT_FALSE(write_.Running());
    EXPECT_FALSE(timers_.IsRunning(SerialDatabaseWrite::kTimerSerialWrite));
    EXPECT_TRUE(prompt_.boxes.empty());
    EXPECT_TRUE(ends_.empty());
    // OnTimer returns false for any id other than kTimerSerialWrite, which leaves other timers to
    // their owners.
    EXPECT_FALSE(write_.OnTimer(4100));  // not its timer
}

}  // namespace
}  // namespace devod
