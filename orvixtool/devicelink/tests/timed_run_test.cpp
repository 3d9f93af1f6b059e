// A QVLib run on a page timer, against a scripted QVLib: one look per tick, its end told once,
// its time limit on the program's clock, and a next run started from an end.
#include "orvixtool/devicelink/timed_run.h"

#include <gtest/gtest.h>

#include "common/qvclient/recipes.h"
#include "common/qvclient/testsupport/scripted_qv_api.h"
#include "orvixtool/testsupport/fake_dialog.h"
#include "qvlib/util/testsupport/test_clock.h"

namespace devod {
namespace {

using qvclient::Runner;
using qvclient::ScriptedQvApi;
using Reply = ScriptedQvApi::Reply;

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

TEST(TimedRunTest, EachRunEndsOnceOnATickAtOnceWhenRefusedOrAtItsLimit) {
    struct Case {
        const char* name;
        Reply mode_check;
        uint64_t limit_ms;
        Runner::State state;
        Runner::Cause cause;
        int ticks;
    };
    const std::vector<Case> cases = {
        {"ends on its third tick", {.polls = 2}, 0, Runner::State::kDone, Runner::Cause::kNone, 3},
        {"refused at the first look",
         {.accepted = false},
         0,
         Runner::State::kFailed,
         Runner::Cause::kRefused,
         0},
        // 100 ms go by between two looks: the limit of 15 s is reached on the 150th tick.
        {"never ends",
         {.polls = 1000000},
         15000,
         Runner::State::kFailed,
         Runner::Cause::kTimeout,
         150},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        util::testing::ScopedTestClock clock(100);
        ScriptedQvApi qv;
        qv.Script("ReqGetDeviceMode", {c.mode_check});
        testing::FakeTimers timers;
        TimedRun run(timers, qv, kTimer, 20);
        std::vector<std::pair<Runner::State, Runner::Cause>> ends;
        const bool running = run.Start(
            3, [](Runner& r) { qvclient::DownloadModeFirst(r); },
            [&](const Runner& r) { ends.emplace_back(r.state(), r.FailureCause()); }, c.limit_ms);
        EXPECT_EQ(running, c.ticks > 0);
        EXPECT_EQ(qv.calls.size(), 1u);  // the request handed over before Start returned
        EXPECT_EQ(Tick(timers, run), c.ticks);
        ASSERT_EQ(ends.size(), 1u);
        EXPECT_EQ(ends[0], std::make_pair(c.state, c.cause));
        EXPECT_FALSE(run.Running());
        EXPECT_FALSE(timers.IsRunning(kTimer));
    }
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
