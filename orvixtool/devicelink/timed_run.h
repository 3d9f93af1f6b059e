// A QVLib run on a page timer: the client's runner, looked at once per tick of one timer of the
// page, so that the window keeps running while the device works. Every serial operation of the
// pages runs on one of these; what they do is the steps they queue.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "common/qvclient/request_runner.h"
#include "orvixtool/devicelink/qv_link.h"
#include "orvixtool/shell/dialog_host.h"

namespace devod {

class TimedRun {
public:
    using Build = std::function<void(qvclient::Runner& run)>;
    // Told once how the run ended (state, error, cause); it may start the next run at once.
    using Done = std::function<void(const qvclient::Runner& run)>;

    TimedRun(ITimers& timers, IQvLink& qv, unsigned timer_id, unsigned tick_ms)
        : timers_(timers), qv_(qv), timer_id_(timer_id), tick_ms_(tick_ms) {}

    // Drops a run still going (without its end), queues the steps `build` gives on a new runner
    // for `port` and looks once at once, so that the first request is handed over before this
    // returns. `done` runs at the end, from a tick, or at once when that first look already ended
    // the run (the library took no request). `limit_ms` (0: none) ends a run that takes longer,
    // on the program's clock, as a time-out. True while the run goes on.
    bool Start(int port, const Build& build, Done done, uint64_t limit_ms = 0,
               qvclient::IRunObserver* observer = nullptr);
    // One look per tick of its timer; false for another timer.
    bool OnTimer(unsigned id);
    bool Running() const { return runner_ != nullptr && runner_->Running(); }
    // Stops looking; `done` is not told. A request that runs ends on its own in the library (or
    // when its port is closed).
    void Cancel();

private:
    void Finish();

    ITimers& timers_;
    IQvLink& qv_;
    unsigned timer_id_, tick_ms_;
    std::unique_ptr<qvclient::Runner> runner_;
    Done done_;
    uint64_t started_ms_ = 0, limit_ms_ = 0;
};

}  // namespace devod
