// Runs QVLib requests on one port to their end, one after the other: the one way the programs
// drive a device. A step hands one request to the library and judges its end; a step's end may put
// further steps in front of the rest (the download mode the device was not yet in). A step may also
// be a search of the library's finder, which belongs to no port. The runner is
// polled: Poll() looks once and returns at once, so a window runs it one look per timer tick, and
// RunToEnd() polls on the client's clock until the end, a time-out or a stop, for a command line.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "common/qvclient/qv_api.h"

namespace util {
class Clock;
}

namespace qvclient {

// What a step's end is told: the query result (1 success) and the library, for the results.
struct StepEnd {
    IQvApi& api;
    int port;
    bool ok;
};

class Runner;

struct Step {
    std::string what;  // "mode check", "erase db": for progress and errors
    std::function<int(IQvApi&, int port)> request;  // hands the request over: 1 when taken
    // Judges the end; false stops the run with `why` of the runner (set through Fail) or "the
    // device reported a failure". Empty: the step must succeed.
    std::function<bool(const StepEnd&, Runner&)> end;
    bool reports_progress = false;  // a file write: the runner passes its progress on
    // A search of the finder (ReqFindDevice) instead of a request on the port: it has ended when
    // FindDeviceState() is 2, and its end is always told ok (the finder has no result; the end
    // reads what was found).
    bool finder_search = false;
};

// Told what a run does. Every call comes from the thread that polls.
class IRunObserver {
public:
    virtual ~IRunObserver() = default;
    virtual void StepStarted(const std::string& what) { (void)what; }
    virtual void Progress(int64_t done, int64_t total) {
        (void)done;
        (void)total;
    }
};

class Runner {
public:
    enum class State { kIdle, kRunning, kDone, kFailed };
    enum class Cause { kNone, kRefused, kDevice, kTimeout, kStopped };

    Runner(IQvApi& api, int port, IRunObserver* observer = nullptr)
        : api_(api), port_(port), observer_(observer) {}

    IQvApi& api() { return api_; }
    int port() const { return port_; }
    void SetObserver(IRunObserver* observer) { observer_ = observer; }

    // Queues a step at the end, or in front of the steps still to come (from a step's end).
    // A run that has done all its steps takes more and goes on with them; a failed run stays
    // failed and runs nothing more.
    void Add(Step step) {
        if (state_ == State::kDone) state_ = State::kIdle;
        steps_.push_back(std::move(step));
    }
    void AddNext(Step step) { steps_.push_front(std::move(step)); }
    // From a step's end: the reason the run fails (the end then returns false).
    void Fail(std::string why, Cause cause = Cause::kDevice);

    // Looks once: starts the next step when none runs, and judges a step that ended. Never waits.
    State Poll();
    // Polls every `poll_ms` on `clock` until the run ends, `timeout_ms` passes (0: never) or
    // `stop` says so.
    State RunToEnd(util::Clock& clock, uint64_t timeout_ms, uint32_t poll_ms,
                   const std::function<bool()>& stop = nullptr);
    // Forgets the steps still to come; a request that runs ends on its own in the library.
    void Cancel();
    // Ends a running run as timed out: for a caller that polls and keeps the time itself.
    void Expire();

    State state() const { return state_; }
    bool Running() const { return state_ == State::kRunning; }
    // Why the run failed, with the step: "erase db: the device reported a failure".
    const std::string& Error() const { return error_; }
    // The same without the step: "the device reported a failure".
    const std::string& Reason() const { return reason_; }
    Cause FailureCause() const { return cause_; }
    const std::string& CurrentStep() const { return current_.what; }

private:
    bool StartNext();
    void End(Cause cause, std::string why);
    void ReportProgress();

    IQvApi& api_;
    int port_;
    IRunObserver* observer_;
    std::deque<Step> steps_;
    Step current_;
    bool waiting_ = false;  // current_ was handed over and has not ended
    State state_ = State::kIdle;
    Cause cause_ = Cause::kNone;
    std::string error_, reason_, why_;
};

}  // namespace qvclient
