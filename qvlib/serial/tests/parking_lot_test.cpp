// Operations whose cancel completes late or never, in virtual time: the call that gives up on
// one returns within its bound, and what the system may still write into (the operation's own
// buffer and record) lives until the operation has completed.
#include "qvlib/serial/parking_lot.h"

#include <gtest/gtest.h>

#include "qvlib/util/clock.h"
#include "qvlib/util/testsupport/test_clock.h"

namespace {

constexpr uint64_t kNever = ~uint64_t{0};

// A scripted operation: once cancelled, it completes `cancel_takes_ms` later (kNever: its cancel
// never completes) unless `completed` is set by the test, as the system would at last.
struct ScriptedOp : serial::ParkingLot::Op {
    ScriptedOp(uint64_t cancel_takes_ms, int* alive) : takes(cancel_takes_ms), alive(alive) {
        ++*alive;
    }
    ~ScriptedOp() override { --*alive; }
    void Cancel() override {
        ++cancels;
        cancelled_at = util::NowMs();
    }
    bool WaitDone(uint32_t ms) override {
        const uint64_t now = util::NowMs();
        const uint64_t done_at = completed                         ? now
                                 : cancels == 0 || takes == kNever ? kNever
                                                                   : cancelled_at + takes;
        if (done_at <= now + ms) {
            if (done_at > now) util::SleepMs(static_cast<uint32_t>(done_at - now));
            return true;
        }
        util::SleepMs(ms);
        return false;
    }
    uint64_t takes;
    int* alive;
    int cancels = 0;
    uint64_t cancelled_at = 0;
    bool completed = false;
};

TEST(ParkingLot, AnOperationWhoseCancelDoesNotCompleteIsParkedAndFreedWhenItCompletes) {
    util::testing::ScopedTestClock clock(0);
    constexpr uint32_t kBound = 500;
    const struct {
        uint64_t cancel_takes_ms;
        bool retired;      // completed within the bound
        uint64_t took_ms;  // how long the giving up took
    } cases[] = {
        {0, true, 0}, {200, true, 200}, {500, true, 500}, {501, false, 500}, {kNever, false, 500}};
    for (const auto& c : cases) {
        serial::ParkingLot lot;
        int alive = 0;
        auto op = std::make_unique<ScriptedOp>(c.cancel_takes_ms, &alive);
        ScriptedOp* seen = op.get();
        const uint64_t start = clock.clock.PeekMs();
        EXPECT_EQ(lot.Retire(std::move(op), kBound), c.retired) << c.cancel_takes_ms;
        EXPECT_EQ(clock.clock.PeekMs() - start, c.took_ms) << c.cancel_takes_ms;
        EXPECT_EQ(alive, c.retired ? 0 : 1) << c.cancel_takes_ms;
        EXPECT_EQ(lot.Parked(), c.retired ? 0u : 1u);
        if (c.retired) continue;
        // Still running: a sweep keeps it (and never waits for it).
        EXPECT_EQ(seen->cancels, 1);
        EXPECT_EQ(lot.Sweep(), 1u);
        EXPECT_EQ(clock.clock.PeekMs() - start, c.took_ms);
        EXPECT_EQ(alive, 1);
        // The system completes it at last: the next sweep frees it.
        seen->completed = true;
        EXPECT_EQ(lot.Sweep(), 0u);
        EXPECT_EQ(alive, 0);
    }
}

}  // namespace
