// util::CThread and util::CEvent.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "qvlib/serial/win_codes.h"
#include "qvlib/util/event.h"
#include "qvlib/util/thread.h"

namespace {

// Records both thread identifiers from inside Run and then blocks on a manual event, so the test
// decides when Run returns.
class Worker : public util::CThread {
public:
    explicit Worker(uint32_t code) : code_(code) {}
    // Joins in its own destructor, so the members Run uses, such as go, outlive the thread.
    ~Worker() override { Join(); }
    util::CEvent go{util::CEvent::Kind::Manual};
    uint64_t seen_id = 0;
    uint64_t id_at_start = 0;

protected:
    uint32_t Run() override {
        id_at_start = ThreadId();
        seen_id = util::CurrentThreadId();
        go.Wait(serial::kInfinite);
        return code_;
    }

private:
    uint32_t code_;
};

}  // namespace

TEST(Thread, RunsOnItsOwnThreadAndReturnsItsExitCode) {
    Worker worker(42);
    ASSERT_TRUE(worker.Start());
    EXPECT_TRUE(worker.HasThread());
    EXPECT_FALSE(worker.Start());  // still running
    worker.go.Set();
    EXPECT_EQ(worker.Join(), 42u);
    EXPECT_FALSE(worker.HasThread());
    EXPECT_NE(worker.seen_id, util::CurrentThreadId());
    EXPECT_EQ(worker.id_at_start, worker.seen_id);  // identifier stored before Run began
    // A finished thread is released and a new one starts.
    ASSERT_TRUE(worker.Start());
    EXPECT_EQ(worker.Join(), 42u);
}

TEST(Event, AutoResetSignalWakesExactlyOneWait) {
    util::CEvent e(util::CEvent::Kind::Auto);
    // Nothing is signalled yet, so a zero time-out returns at once.
    EXPECT_EQ(e.Wait(0), serial::kWaitTimeout);
    e.Set();
    EXPECT_EQ(e.Wait(0), serial::kWaitObject0);
    // The first wait consumed the signal, so this one waits out its 10 ms.
    EXPECT_EQ(e.Wait(10), serial::kWaitTimeout);
}

TEST(Event, ManualResetStaysSignalledUntilReset) {
    util::CEvent e(util::CEvent::Kind::Manual, true);
    EXPECT_EQ(e.Wait(0), serial::kWaitObject0);
    EXPECT_EQ(e.Wait(0), serial::kWaitObject0);
    e.Reset();
    EXPECT_EQ(e.Wait(0), serial::kWaitTimeout);
}

TEST(Event, WaitAnyPrefersTheLowestSignalledIndex) {
    util::CEvent a(util::CEvent::Kind::Auto), b(util::CEvent::Kind::Auto);
    // b is signalled first, yet a wins because its index is lower; each auto-reset wait consumes
    // only the event it returns, so b comes next.
    b.Set();
    a.Set();
    EXPECT_EQ(util::CEvent::WaitAny({&a, &b}, 0), serial::kWaitObject0);
    EXPECT_EQ(util::CEvent::WaitAny({&a, &b}, 0), serial::kWaitObject0 + 1);
    EXPECT_EQ(util::CEvent::WaitAny({&a, &b}, 0), serial::kWaitTimeout);
}

TEST(Event, SignalFromAnotherThreadWakesAnEndlessWait) {
    util::CEvent e(util::CEvent::Kind::Auto);
    // Set may run before or after the wait begins; either way the signal stays until a wait
    // consumes it, so the endless wait returns.
    std::thread t([&] { e.Set(); });
    EXPECT_EQ(e.Wait(serial::kInfinite), serial::kWaitObject0);
    t.join();
}
