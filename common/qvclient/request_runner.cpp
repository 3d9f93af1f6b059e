/*
 * Poll drives one step at a time. An idle run turns running; a step not yet handed over is
 * started; a handed-over step is watched until the port's query state, or the finder's state for a
 * search, reaches 2, and then its end is called. Every failure goes through End, which drops the
 * queued steps and builds Error as "step: reason". why_ and cause_ are cleared before each end, so
 * only a Fail from that end sets the reason.
 */
#include "common/qvclient/request_runner.h"

#include "qvlib/util/clock.h"

namespace qvclient {

void Runner::Fail(std::string why, Cause cause) {
    why_ = std::move(why);
    cause_ = cause;
}

bool Runner::StartNext() {
    // An empty queue ends the run as done; returning false leaves nothing waiting.
    if (steps_.empty()) {
        state_ = State::kDone;
        return false;
    }
    current_ = std::move(steps_.front());
    steps_.pop_front();
    if (observer_ != nullptr) observer_->StepStarted(current_.what);
    // A request the session does not take leaves the query state of the one before: waiting on it
    // would judge the wrong request.
    if (current_.request(api_, port_) != 1) {
        End(Cause::kRefused, "the library did not take the request");
        return false;
    }
    waiting_ = true;
    return true;
}

Runner::State Runner::Poll() {
    if (state_ == State::kIdle) state_ = State::kRunning;
    if (state_ != State::kRunning) return state_;
    if (!waiting_) {
        StartNext();
        return state_;
    }
    bool ok = true;
    if (current_.finder_search) {
        // A search has no result to read, so its end is always told ok.
        if (api_.FindDeviceState() != 2) return state_;
    } else {
        if (api_.GetQueryState(port_) != 2) {
            // While the write runs, each look passes progress on; the final report follows only a
            // successful end.
            if (current_.reports_progress) ReportProgress();
            return state_;
        }
        ok = api_.GetQueryResult(port_) == 1;
        if (ok && current_.reports_progress) ReportProgress();
    }
    waiting_ = false;
    why_.clear();
    cause_ = Cause::kNone;
    // A step without an end must succeed: the query's outcome alone decides.
    const bool go_on = current_.end ? current_.end(StepEnd{api_, port_, ok}, *this) : ok;
    if (!go_on) {
        // An end that returned false without calling Fail is taken as a device failure with the
        // generic text.
        End(cause_ == Cause::kNone ? Cause::kDevice : cause_,
            why_.empty() ? "the device reported a failure" : why_);
        return state_;
    }
    StartNext();
    return state_;
}

void Runner::ReportProgress() {
    if (observer_ == nullptr) return;
    const int min = api_.GetQueryProgressMin(port_);
    observer_->Progress(api_.GetQueryProgressPos(port_) - min,
                        api_.GetQueryProgressMax(port_) - min);
}

Runner::State Runner::RunToEnd(util::Clock& clock, uint64_t timeout_ms, uint32_t poll_ms,
                               const std::function<bool()>& stop) {
    const uint64_t start = clock.NowMs();
    while (Poll() == State::kRunning) {
        if (stop && stop()) {
            End(Cause::kStopped, "interrupted");
            break;
        }
        // The time counts from the start of this call; a timeout of 0 never expires.
        if (timeout_ms > 0 && clock.NowMs() - start >= timeout_ms) {
            Expire();
            break;
        }
        // A look that started a step or ended the run does not sleep.
        if (waiting_) clock.SleepMs(poll_ms);
    }
    return state_;
}

void Runner::Cancel() {
    steps_.clear();
    waiting_ = false;
    // A run that is not running keeps its state; only the queue is dropped.
    if (state_ == State::kRunning) End(Cause::kStopped, "cancelled");
}

void Runner::Expire() {
    if (state_ == State::kRunning) End(Cause::kTimeout, "time-out");
}

void Runner::End(Cause cause, std::string why) {
    steps_.clear();
    waiting_ = false;
    cause_ = cause;
    state_ = State::kFailed;
    error_ = current_.what.empty() ? why : current_.what + ": " + why;
    reason_ = std::move(why);
}

}  // namespace qvclient
