/*
 * Runs the recipes and the runner against ScriptedQvApi, whose replies are scripted per request
 * name. The tests check which requests were made, the final state, the error text, the progress
 * passed on and what reads leave in the caller's variables. Requests with no script answer as the
 * cases expect of them: the mode check reports download mode, and every query succeeds.
 */
#include <gtest/gtest.h>

#include "common/qvclient/recipes.h"
#include "common/qvclient/testsupport/scripted_qv_api.h"
#include "qvlib/util/testsupport/test_clock.h"

namespace qvclient {
namespace {

using Reply = ScriptedQvApi::Reply;
using Calls = std::vector<std::string>;

struct Seen : IRunObserver {
    Calls steps;
    std::vector<std::pair<int64_t, int64_t>> progress;
    void StepStarted(const std::string& what) override { steps.push_back(what); }
    void Progress(int64_t done, int64_t total) override { progress.emplace_back(done, total); }
};

// Gives 60 s at 10 ms per look on a test clock. The time-out test below shows that the clock's
// sleeps move it forward without real waiting.
Runner::State RunAll(Runner& run) {
    util::testing::TestClock clock;
    return run.RunToEnd(clock, 60000, 10);
}

TEST(RunnerTest, DatabaseUpdateTakesTheDownloadModeFirstAndStopsAtTheFirstFailure) {
    struct Case {
        const char* name;
        std::map<std::string, std::vector<Reply>> script;
        Calls calls;
        Runner::State state;
        std::string error;
    };
    // Each case scripts one reply to fail and expects the run to stop at that step. The error text
    // also tells whether the cause was the library refusing the request or the device's result.
    const std::vector<Case> cases = {
        {"normal mode",
         {{"ReqGetDeviceMode", {{.mode = 1}}}},
         {"ReqGetDeviceMode", "ReqSetDeviceDNMode", "ReqEraseDB", "ReqWriteDB"},
         Runner::State::kDone,
         ""},
        {"download mode already",
         {},
         {"ReqGetDeviceMode", "ReqEraseDB", "ReqWriteDB"},
         Runner::State::kDone,
         ""},
        {"no device",
         {{"ReqGetDeviceMode", {{.result = 2, .mode = 0}}},
          {"ReqSetDeviceDNMode", {{.result = 2}}}},
         {"ReqGetDeviceMode", "ReqSetDeviceDNMode"},
         Runner::State::kFailed,
         "switch to download mode: no device answers"},
        {"erase refused by the device",
         {{"ReqEraseDB", {{.result = 2}}}},
         {"ReqGetDeviceMode", "ReqEraseDB"},
         Runner::State::kFailed,
         "erase db: the device did not erase its database"},
        {"request not taken",
         {{"ReqWriteDB", {{.accepted = false}}}},
         {"ReqGetDeviceMode", "ReqEraseDB", "ReqWriteDB"},
         Runner::State::kFailed,
         "write db: the library did not take the request"},
        {"write without verdict",
         {{"ReqWriteDB", {{.result = 2}}}},
         {"ReqGetDeviceMode", "ReqEraseDB", "ReqWriteDB"},
         Runner::State::kFailed,
         "write db: the device did not accept the database"},
    };
    for (const Case& c : cases) {
        ScriptedQvApi api;
        for (const auto& [request, replies] : c.script) api.Script(request, replies);
        Seen seen;
        Runner run(api, 3, &seen);
        UpdateDatabase(run, "/tmp/db.hdr");
        EXPECT_EQ(RunAll(run), c.state) << c.name;
        EXPECT_EQ(api.calls, c.calls) << c.name;
        EXPECT_EQ(run.Error(), c.error) << c.name;
        if (c.state == Runner::State::kDone) {
            EXPECT_EQ(api.written_paths, Calls{"/tmp/db.hdr"});
            ASSERT_FALSE(seen.progress.empty()) << c.name;
            // The last progress report is taken after the write's successful end.
            EXPECT_EQ(seen.progress.back(), std::make_pair(int64_t{0}, int64_t{100}));
        }
    }
}

TEST(RunnerTest, PolledOneLookAtATimeItNeverWaitsAndEndsOnItsTimeOut) {
    ScriptedQvApi api;
    api.Script("ReqGetDeviceMode", {{.polls = 3}});
    Runner run(api, 3);
    DownloadModeFirst(run);
    int looks = 0;
    while (run.Poll() == Runner::State::kRunning) ++looks;
    EXPECT_EQ(looks, 4);  // the request handed over, three looks while it runs, then its end
    EXPECT_EQ(run.state(), Runner::State::kDone);

    // The new script replaces the old one for the later runners on the same api.
    api.Script("ReqGetDeviceMode", {{.polls = 1000000}});
    Runner slow(api, 3);
    DownloadModeFirst(slow);
    util::testing::TestClock clock(0);
    // With a 5000 ms limit and 10 ms looks the run expires when the test clock reaches exactly
    // 5000.
    EXPECT_EQ(slow.RunToEnd(clock, 5000, 10), Runner::State::kFailed);
    EXPECT_EQ(slow.FailureCause(), Runner::Cause::kTimeout);
    EXPECT_EQ(clock.PeekMs(), 5000u);
    bool stop = false;
    Runner stopped(api, 3);
    DownloadModeFirst(stopped);
    // The lambda returns the result of the assignment, so the stop is seen after the first look
    // and the run ends as stopped.
    EXPECT_EQ(stopped.RunToEnd(clock, 0, 10, [&] { return stop = true; }), Runner::State::kFailed);
    EXPECT_EQ(stopped.FailureCause(), Runner::Cause::kStopped);
}

TEST(RunnerTest, TransfersLeaveWhatTheyReadAndAnOptionalIdentityPartMayFail) {
    ScriptedQvApi api;
    api.device_settings.speeds = {60, 80};
    api.device_points.resize(2);
    api.Script("ReqGetFWVersion", {{.result = 2}});
    api.Script("ReqGetSerialNumber", {{.text = "Z31A0000042"}});
    Identity identity;
    SettingsLists settings;
    std::vector<UserPointEntry> points;
    Runner run(api, 3);
    // The firmware query is scripted to fail and is optional, so it leaves its field empty while
    // the serial number is still read.
    ReadIdentity(run, kFirmware | kSerialNumber, &identity, /*required=*/false);
    ReadSettings(run, &settings);
    ReadUserPoints(run, &points);
    ASSERT_EQ(RunAll(run), Runner::State::kDone) << run.Error();
    EXPECT_EQ(identity.firmware, "");
    EXPECT_EQ(identity.serial_number, "Z31A0000042");
    EXPECT_EQ(settings.speeds, (std::vector<int>{60, 80}));
    EXPECT_EQ(points.size(), 2u);

    // A run that is done takes more steps and runs them.
    settings.unit = {1};
    // Add on a done run sets it back to idle, so the same runner sends the writes.
    WriteSettings(run, settings);
    WriteUserPoints(run, {});
    ASSERT_EQ(RunAll(run), Runner::State::kDone);
    EXPECT_EQ(api.device_settings.unit, std::vector<int>{1});
    EXPECT_TRUE(api.device_points.empty());

    Runner required(api, 3);
    ReadIdentity(required, kFirmware, &identity, /*required=*/true);
    // ReadIdentity's end calls no Fail, so a required part fails with the runner's generic text.
    EXPECT_EQ(RunAll(required), Runner::State::kFailed);
    EXPECT_EQ(required.Error(), "firmware version: the device reported a failure");
}

TEST(RunnerTest, TheModeRuleDecidesWhatAnUnknownModeAndAFailedSwitchDo) {
    struct Case {
        const char* name;
        ModeRule rule;
        int mode;
        int switch_result;
        Calls calls;
        std::string reason;  // empty: the run ends well
    };
    const std::vector<Case> cases = {
        {"unknown mode switched from", {}, 7, 1, {"ReqGetDeviceMode", "ReqSetDeviceDNMode"}, ""},
        {"unknown mode fails",
         {.unknown_mode_fails = true},
         7,
         1,
         {"ReqGetDeviceMode"},
         "the device reported an unknown mode"},
        {"failed switch fails",
         {},
         1,
         2,
         {"ReqGetDeviceMode", "ReqSetDeviceDNMode"},
         "the device did not enter download mode"},
        {"failed switch left to the next steps",
         {.switch_required = false},
         1,
         2,
         {"ReqGetDeviceMode", "ReqSetDeviceDNMode"},
         ""},
    };
    for (const Case& c : cases) {
        ScriptedQvApi api;
        api.Script("ReqGetDeviceMode", {{.mode = c.mode}});
        api.Script("ReqSetDeviceDNMode", {{.result = c.switch_result}});
        Runner run(api, 3);
        DownloadModeFirst(run, nullptr, c.rule);
        EXPECT_EQ(RunAll(run), c.reason.empty() ? Runner::State::kDone : Runner::State::kFailed)
            << c.name;
        EXPECT_EQ(api.calls, c.calls) << c.name;
        EXPECT_EQ(run.Reason(), c.reason) << c.name;
    }
}

TEST(RunnerTest, AFinderSearchStepEndsOnTheFindersStateWithoutAnyPortRequest) {
    ScriptedQvApi api;
    api.Script("ReqFindDevice Z31STD", {{.polls = 2, .found = {6, 9}}});
    int port = 0;
    // The end captures `port` by reference, so the copies of this step queued below write to the
    // same variable.
    Step search{"device search", [](IQvApi& a, int) { return a.ReqFindDevice("Z31STD"); },
                [&](const StepEnd& end, Runner&) {
                    port = end.api.GetFoundDevicePort(0);
                    return end.ok;
                }};
    search.finder_search = true;
    Runner run(api, 0);
    run.Add(search);
    int looks = 0;
    // No request runs on the port (its query state stays 0): only the finder can end the step.
    while (run.Poll() == Runner::State::kRunning && looks < 100) ++looks;
    EXPECT_EQ(looks, 3);  // the search handed over, two looks while it runs, then its end
    EXPECT_EQ(run.state(), Runner::State::kDone);
    EXPECT_EQ(port, 6);

    // A finder that does not take the search fails the run as refused before any polling.
    api.Script("ReqFindDevice Z31STD", {{.accepted = false}});
    Runner refused(api, 0);
    refused.Add(search);
    EXPECT_EQ(RunAll(refused), Runner::State::kFailed);
    EXPECT_EQ(refused.FailureCause(), Runner::Cause::kRefused);
}

}  // namespace
}  // namespace qvclient
