// A QVLib run on a page timer, against a scripted QVLib: a next run started from an end, and a
// cancelled run. Its other endings are tested through the pages that run on it.
#include "orvixtool/devicelink/timed_run.h"

#include <gtest/gtest.h>

#include "common/qvclient/recipes.h"
#include "common/qvclient/testsupport/scripted_qv_api.h"
#include "orvixtool/testsupport/fake_dialog.h"

namespace devod {
namespace {

using qvclient::Runner;
using qvclient::ScriptedQvApi;

constexpr unsigned kTimer = 4200;

// Ticks the timer while it runs; the number of ticks.
int Tick(testing::FakeTimers& timers, TimedRun& run, int limit = 1000) {
    int ticks = 0;
    while (timers.IsRunning(kTimer) && ticks < limit) {
        run.OnTimer(kTimer);
        ++ticks;
    }
    return ticks;
}

TEST(TimedRunTest, AnEndMayStartTheNextRunAndCancelTellsNothing) {
    ScriptedQvApi qv;
    testing::FakeTimers timers;
    TimedRun run(timers, qv, kTimer, 20);
    std::vector<std::string> ends;
    qvclient::Identity identity;
    auto read = [&](Runner& r) {
        qvclient::ReadIdentity(r, qvclient::kFirmware, &identity, /*required=*/false);
    };
    run.Start(
        3, [](Runner& r) { qvclient::DownloadModeFirst(r); },
        [&](const Runner& first) {
            ends.push_back(first.CurrentStep());
            EXPECT_TRUE(run.Start(
                3, read, [&](const Runner& second) { ends.push_back(second.CurrentStep()); }));
        });
    EXPECT_EQ(Tick(timers, run), 4);
    EXPECT_EQ(ends, (std::vector<std::string>{"mode check", "firmware version"}));
    EXPECT_EQ(qv.calls, (std::vector<std::string>{"ReqGetDeviceMode", "ReqGetFWVersion"}));

    qv.Script("ReqGetDeviceMode", {{.polls = 1000000}});
    run.Start(
        3, [](Runner& r) { qvclient::DownloadModeFirst(r); },
        [&](const Runner&) { ends.push_back("cancelled run"); });
    run.OnTimer(kTimer);
    run.Cancel();
    EXPECT_FALSE(run.Running());
    EXPECT_FALSE(timers.IsRunning(kTimer));
    EXPECT_EQ(ends.size(), 2u);
    EXPECT_FALSE(run.OnTimer(kTimer + 1));  // not its timer
}

}  // namespace
}  // namespace devod
