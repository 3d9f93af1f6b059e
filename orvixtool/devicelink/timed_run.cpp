/*
 * Drives one QVLib runner from a page timer. Start builds the runner and looks at it once, each
 * tick looks again and expires a run past its limit, and Finish hands the ended runner to `done`
 * once. Cancel drops a run without telling `done`.
 */
#include "orvixtool/devicelink/timed_run.h"

#include "qvlib/util/clock.h"

namespace devod {

bool TimedRun::Start(int port, const Build& build, Done done, uint64_t limit_ms,
                     qvclient::IRunObserver* observer) {
    // A run still going is dropped here, so its `done` never fires.
    Cancel();
    runner_ = std::make_unique<qvclient::Runner>(qv_, port, observer);
    build(*runner_);
    done_ = std::move(done);
    limit_ms_ = limit_ms;
    started_ms_ = util::NowMs();
    if (runner_->Poll() != qvclient::Runner::State::kRunning) {
        Finish();
        return false;
    }
    timers_.SetTimer(timer_id_, tick_ms_);
    return true;
}

bool TimedRun::OnTimer(unsigned id) {
    if (id != timer_id_) return false;
    if (!Running()) {
        timers_.KillTimer(timer_id_);
        return true;
    }
    // The limit is checked only while the runner still polls as running, and a limit of 0 never
    // expires a run.
    if (runner_->Poll() == qvclient::Runner::State::kRunning && limit_ms_ > 0 &&
        util::NowMs() - started_ms_ >= limit_ms_) {
        runner_->Expire();
    }
    if (!runner_->Running()) Finish();
    return true;
}

void TimedRun::Finish() {
    timers_.KillTimer(timer_id_);
    // The end may start the next run on this one: the runner it is told of stays alive meanwhile.
    const std::unique_ptr<qvclient::Runner> ended = std::move(runner_);
    Done done = std::move(done_);
    done_ = nullptr;
    if (done) done(*ended);
}

void TimedRun::Cancel() {
    timers_.KillTimer(timer_id_);
    if (runner_ != nullptr) runner_->Cancel();
    runner_.reset();
    done_ = nullptr;
}

}  // namespace devod
