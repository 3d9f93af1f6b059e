// What qvctl's commands share: exit codes, the stop flag, the output stream, an open port that
// runs requests to their end, the device search and the request tables.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/qvclient/qv_api.h"
#include "common/qvclient/recipes.h"
#include "common/qvclient/request_runner.h"
#include "line/job_log.h"
#include "progress.h"

namespace qvctl {

using Clock = std::chrono::steady_clock;

enum ExitCode {
    kExitOk = 0,
    kExitDeviceFailure = 1,
    kExitUsage = 2,
    kExitNoDevice = 3,
    kExitTimeout = 4,
    kExitInterrupted = 130,
};

// Short enough that a request's end is seen within a few milliseconds; a poll is an atomic read.
constexpr auto kPollInterval = std::chrono::milliseconds(2);
constexpr double kDefaultTimeoutS = 60;
constexpr double kWriteTimeoutS = 600;

// Set by SIGINT and SIGTERM; the polling loops see it and end the command.
// A lock-free atomic, so that the handler may store it and every job thread see it.
extern std::atomic<bool> g_stop;

// qvctl's own standard output (see SeparateLibraryOutput in main.cpp).
extern FILE* g_out;

// A command that cannot go on: its exit code and what to tell the user.
struct Failure {
    int code;
    std::string message;
};

// "normal", "download" or "none" for a mode result.
std::string ModeName(int mode);

// The library, as the commands reach it.
qvclient::IQvApi& Library();

// One open port, closed again when the command ends (also on a failure or an interruption). Its
// requests run on the client's runner, polled by the command's deadline and stop flag.
class Session {
public:
    // Opens the port, or with `held` takes it as the caller opened it and leaves it open. A port
    // that cannot be opened ends the command (exit 3) with the reason (OpenFailureText).
    Session(const std::string& model, int port, double timeout_s, bool held = false,
            qvclient::IQvApi& api = Library());
    // Closes the port, unless it is the caller's.
    ~Session() {
        if (!keep_open_) api_.CloseDevice(port_);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    qvclient::IQvApi& api() { return api_; }
    int port() const { return port_; }
    // How often a running request is looked at (kPollInterval unless changed): many sessions
    // polled at once look less often, so that together they cost no more.
    void SetPollInterval(std::chrono::milliseconds interval) { poll_interval_ = interval; }
    // The job's log, told each part of the identity the session reads; null: none kept.
    void SetLog(JobLog* log) { log_ = log; }
    JobLog* log() { return log_; }

    using Request = std::function<int(qvclient::IQvApi&, int port)>;
    using ProgressFn = std::function<void(int64_t done, int64_t total)>;
    // The failure a step the device failed ends the command with.
    using DeviceFailureFn = std::function<Failure(const qvclient::Runner&)>;

    // Runs the steps queued on `run` (a runner on this port) to their end. A request the library
    // does not take ends the command with exit 1, the deadline with 4, SIGINT or SIGTERM with 130,
    // a step the device failed with `device_failure` ("the device reported a failure: <step>"
    // unless given). `progress` is told the progress of the steps that report it.
    void RunToEnd(qvclient::Runner& run, const ProgressFn& progress = nullptr,
                  const DeviceFailureFn& device_failure = nullptr);

    // Hands one request to the session and waits for its end; the query result (1 or 2). The
    // progress, when followed, is told the position in the command's range while it runs (and
    // once more at its end when it succeeded).
    int Run(const std::string& what, Request request, const ProgressFn& progress = nullptr);
    int Run(const std::string& what, Request request, qvctl::ProgressReporter* progress) {
        return Run(what, std::move(request), ProgressFn([progress](int64_t done, int64_t total) {
                       progress->Update(done, total);
                   }));
    }

    // Runs a request that must succeed: a device failure ends the command with exit code 1.
    void MustRun(const std::string& what, Request request);

    // Puts the device into download mode unless the mode check finds it there already; the mode
    // found by that check. A device that shows no mode and does not switch ends the command with
    // exit 3.
    int EnsureDownloadMode();

    // One part of the identity, a query that must succeed: the text the device answered.
    std::string Version(qvclient::IdentityPart part);

private:
    qvclient::IQvApi& api_;
    int port_;
    bool keep_open_;
    uint64_t deadline_ms_;  // on the library's clock
    std::chrono::milliseconds poll_interval_ = kPollInterval;
    JobLog* log_ = nullptr;
};

// The finder's search for devices of a model, as a step of a runner (on port 0: the finder
// belongs to no port); its end appends the ports found, in probe order, to `found`.
qvclient::Step FinderSearch(const std::string& model, std::vector<int>* found);

// Searches for devices of a model; the ports found, in probe order.
std::vector<int> FindDevices(const std::string& model, double timeout_s, bool json_out);

// The erase and write requests by area name.
using EraseRequest = int (qvclient::IQvApi::*)(int port);
using WriteRequest = int (qvclient::IQvApi::*)(int port, const std::string& path);
const std::map<std::string, EraseRequest>& EraseRequests();
const std::map<std::string, WriteRequest>& WriteRequests();

}  // namespace qvctl
