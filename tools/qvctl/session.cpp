/*
 * Runs device requests on an open port through qvclient::Runner and turns how a run ended into an
 * exit code. A Session fixes one deadline when it is built; every RunToEnd polls the runner
 * against that deadline and the g_stop flag. It throws a Failure unless the runner reaches kDone.
 * Run, MustRun, EnsureDownloadMode and Version each build a runner, queue steps and hand it to
 * RunToEnd. Free helpers provide the finder search and the tables of erase and write requests.
 */
#include "session.h"

#include <unistd.h>

#include "port_state.h"
#include "qvlib/util/clock.h"

namespace qvctl {

std::atomic<bool> g_stop{false};
static_assert(std::atomic<bool>::is_always_lock_free,
              "the stop flag is stored by a signal handler");
// Stays stdout until SeparateLibraryOutput points it at the private copy.
FILE* g_out = stdout;

namespace {

// The library's clock: qvctl keeps real time.
class LibraryClock : public util::Clock {
public:
    uint64_t NowMs() override { return util::NowMs(); }
    void SleepMs(uint32_t ms) override { util::SleepMs(ms); }
};

// The value is truncated: 60 s gives 60000 ms, and 0.0004 s gives 0.
uint64_t Milliseconds(double seconds) { return static_cast<uint64_t>(seconds * 1000.0); }

// Tells a command's progress what the runner sees.
class ProgressObserver : public qvclient::IRunObserver {
public:
    explicit ProgressObserver(const Session::ProgressFn& progress) : progress_(progress) {}
    void Progress(int64_t done, int64_t total) override { progress_(done, total); }

private:
    // Only a reference is held, so the function must outlive the observer; in RunToEnd both live
    // only for the call.
    const Session::ProgressFn& progress_;
};

// Polls `run` until it ends, `deadline_ms` passes on the library's clock, or SIGINT or SIGTERM
// stops it; `look`, when given, is called at every look.
void PollToEnd(qvclient::Runner& run, uint64_t deadline_ms, std::chrono::milliseconds poll,
               const std::function<void()>& look = nullptr) {
    LibraryClock clock;
    // A request handed over at the deadline is still looked at once; 0 would mean no time-out.
    const uint64_t now = util::NowMs();
    // For example, with a deadline of 5000 and a current time of 5200, left_ms is 1, so the
    // request is still polled once.
    const uint64_t left_ms = deadline_ms > now ? deadline_ms - now : 1;
    run.RunToEnd(clock, left_ms, static_cast<uint32_t>(poll.count()), [&] {
        if (look) look();
        // Returning true asks the runner to stop, which happens once a signal has set g_stop.
        return g_stop.load();
    });
}

// How a run that did not end well ends the command: a request the library did not take exit 1,
// the deadline 4, SIGINT or SIGTERM 130, a step the device failed `device_failure` or exit 1.
Failure RunFailure(const qvclient::Runner& run, const Session::DeviceFailureFn& device_failure) {
    using Runner = qvclient::Runner;
    const std::string& what = run.CurrentStep();
    switch (run.FailureCause()) {
        case Runner::Cause::kRefused:
            return {kExitDeviceFailure, "the library did not accept the " + what + " request"};
        case Runner::Cause::kStopped: return {kExitInterrupted, "interrupted during " + what};
        case Runner::Cause::kTimeout: return {kExitTimeout, "time-out during " + what};
        // Any cause other than refusal, stop or time-out lands here, and a given device_failure
        // chooses the message and code.
        default:
            if (device_failure) return device_failure(run);
            return {kExitDeviceFailure, "the device reported a failure: " + what};
    }
}

}  // namespace

qvclient::IQvApi& Library() {
    // Built on first use and shared by every session and by the finder.
    static qvclient::QvLibApi library;
    return library;
}

Session::Session(const std::string& model, int port, double timeout_s, bool held,
                 qvclient::IQvApi& api)
    : api_(api),
      port_(port),
      keep_open_(held),
      deadline_ms_(util::NowMs() + Milliseconds(timeout_s)) {
    // An OpenDevice result other than 1 counts as failure to open.
    if (!held && api_.OpenDevice(model, port) != 1) {
        throw Failure{kExitNoDevice, OpenFailureText(api_, port, model)};
    }
}

void Session::RunToEnd(qvclient::Runner& run, const ProgressFn& progress,
                       const DeviceFailureFn& device_failure) {
    ProgressObserver observer(progress);
    // The observer is attached only when there is a callback, and it is detached before it goes
    // out of scope.
    if (progress) run.SetObserver(&observer);
    PollToEnd(run, deadline_ms_, poll_interval_);
    run.SetObserver(nullptr);
    // Any end other than kDone throws, so callers after this line can rely on success.
    if (run.state() != qvclient::Runner::State::kDone) throw RunFailure(run, device_failure);
}

int Session::Run(const std::string& what, Request request, const ProgressFn& progress) {
    // result stays 2 unless the step's end sets it. A failed run throws in RunToEnd, so the value
    // is returned only after the runner reached kDone.
    int result = 2;
    qvclient::Runner run(api_, port_);
    qvclient::Step step{what, std::move(request),
                        [&result](const qvclient::StepEnd& end, qvclient::Runner&) {
                            result = end.ok ? 1 : 2;
                            return true;
                        }};
    // The step reports progress only when someone is listening.
    step.reports_progress = static_cast<bool>(progress);
    run.Add(std::move(step));
    RunToEnd(run, progress);
    return result;
}

void Session::MustRun(const std::string& what, Request request) {
    qvclient::Runner run(api_, port_);
    // With no end handler, only the runner's own verdict decides, and a device failure ends the
    // command with exit 1.
    run.Add({what, std::move(request), nullptr});
    RunToEnd(run);
}

int Session::EnsureDownloadMode() {
    qvclient::Runner run(api_, port_);
    int mode = 0;
    // mode starts at 0 and is filled in by the mode check queued here; 1 means normal and 2 means
    // download, as ModeName spells them.
    qvclient::DownloadModeFirst(run, &mode);
    // Only the switch can fail: the mode check's own result is not judged, its mode is.
    RunToEnd(run, nullptr, [&](const qvclient::Runner&) {
        // A mode still at 0 means the check saw no device, giving exit 3; a known mode means the
        // switch itself failed, giving exit 1.
        return mode == 0
                   ? Failure{kExitNoDevice, "no device answers on COM" + std::to_string(port_)}
                   : Failure{kExitDeviceFailure, "the device did not enter download mode"};
    });
    return mode;
}

std::string Session::Version(qvclient::IdentityPart part) {
    qvclient::Runner run(api_, port_);
    qvclient::Identity identity;
    qvclient::ReadIdentity(run, part, &identity, /*required=*/true);
    RunToEnd(run);
    // One part was read; the others stay empty.
    const std::string text = identity.firmware + identity.database + identity.voice +
                             identity.device_id + identity.serial_number;
    if (log_ != nullptr) {
        static const std::map<qvclient::IdentityPart, JobLog::Part> kParts = {
            {qvclient::kFirmware, JobLog::Part::kFirmware},
            {qvclient::kDatabase, JobLog::Part::kDatabase},
            {qvclient::kVoice, JobLog::Part::kVoice},
            {qvclient::kDeviceId, JobLog::Part::kDeviceId},
            {qvclient::kSerialNumber, JobLog::Part::kSerialNumber}};
        // A part missing from the map is returned but not logged.
        if (const auto it = kParts.find(part); it != kParts.end()) log_->Note(it->second, text);
    }
    return text;
}

std::string ModeName(int mode) {
    switch (mode) {
        case 1: return "normal";
        case 2: return "download";
        default: return "none";
    }
}

qvclient::Step FinderSearch(const std::string& model, std::vector<int>* found) {
    qvclient::Step search{"the search",
                          [model](qvclient::IQvApi& api, int) { return api.ReqFindDevice(model); },
                          [found](const qvclient::StepEnd& end, qvclient::Runner&) {
                              // Ports are appended in the order the library lists them, after
                              // anything already in `found`.
                              const int count = end.api.GetFoundDeviceCount();
                              for (int i = 0; i < count; ++i) {
                                  found->push_back(end.api.GetFoundDevicePort(i));
                              }
                              return true;
                          }};
    search.finder_search = true;
    return search;
}

std::vector<int> FindDevices(const std::string& model, double timeout_s, bool json_out) {
    std::vector<int> found;
    qvclient::Runner run(Library(), 0);  // the finder belongs to no port
    run.Add(FinderSearch(model, &found));
    // The last argument tells the reporter whether standard error is a terminal.
    qvctl::ProgressReporter progress("find", json_out, g_out, isatty(STDERR_FILENO) == 1);
    // Asked at every look, so the spinner turns while the search runs.
    const auto spin = [&] { progress.Spin("searching for " + model); };
    PollToEnd(run, util::NowMs() + Milliseconds(timeout_s), kPollInterval, spin);
    // A refused search is checked before RunFailure, so it ends with exit 3 rather than the exit 1
    // a refusal gets elsewhere.
    if (run.FailureCause() == qvclient::Runner::Cause::kRefused) {
        throw Failure{kExitNoDevice,
                      "no search started for " + model + " (unknown model or no port to probe)"};
    }
    if (run.state() != qvclient::Runner::State::kDone) throw RunFailure(run, nullptr);
    return found;
}

const std::map<std::string, EraseRequest>& EraseRequests() {
    using Api = qvclient::IQvApi;
    // The static map is built on first call. Each entry is a member pointer, called as
    // (api.*request)(port).
    static const std::map<std::string, EraseRequest> requests = {
        {"fw", &Api::ReqEraseFW},   {"db", &Api::ReqEraseDB},
        {"voc", &Api::ReqEraseVOC}, {"boot", &Api::ReqEraseBootloader},
        {"all", &Api::ReqEraseAll}, {"serial", &Api::ReqEraseSerialNumber}};
    return requests;
}

const std::map<std::string, WriteRequest>& WriteRequests() {
    using Api = qvclient::IQvApi;
    // Only four areas can be written; "all" and "serial" appear in the erase table alone.
    static const std::map<std::string, WriteRequest> requests = {
        {"fw", &Api::ReqWriteFW},
        {"db", &Api::ReqWriteDB},
        {"voc", &Api::ReqWriteVOC},
        {"boot", &Api::ReqWriteBootloader}};
    return requests;
}

}  // namespace qvctl
