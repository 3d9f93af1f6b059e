/*
 * Runs one job on many ports at once and turns the results into an exit code. RunBatch starts one
 * thread per port, each calling RunJob and then setting its own atomic done flag, while the main
 * thread redraws the shared BatchEvents display until every flag is set or a deadline passes.
 * FinishJobs sorts the reports, chooses the exit code, writes the optional report file and prints
 * a JSON result or a table. A port whose thread has not ended by the deadline is given a report
 * from StuckReport, and the process ends with _exit instead of joining that thread. StartLiveFeed
 * forwards each display line to the station's live state.
 */
#include "batch.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "safe_file.h"
#include "session.h"
#include "watchdog.h"

namespace qvctl {

using json = nlohmann::json;

// A positive --timeout always wins. Otherwise a job with at least one write step gets the write
// time-out, and any other job gets the default. A zero or negative value falls through to these
// defaults.
double JobTimeout(const BatchOptions& options) {
    if (options.timeout_s > 0) return options.timeout_s;
    const bool writes = std::any_of(options.job.begin(), options.job.end(),
                                    [](const BatchStep& s) { return s.kind == BatchStep::kWrite; });
    return writes ? kWriteTimeoutS : kDefaultTimeoutS;
}

BatchEvents::Style StyleOf(const BatchOptions& options) {
    if (options.json) return BatchEvents::Style::kJson;
    // Terminal style only when g_out is a tty, since isatty returns 1 there. Output redirected to
    // a file or pipe gets plain lines, with no cursor escapes.
    return isatty(fileno(g_out)) == 1 ? BatchEvents::Style::kTerminal : BatchEvents::Style::kPlain;
}

// The stuck thread may still be writing its own report, so none of it is read here. The failed
// step is given as "?", the time as the whole time-out, and a fresh JobLog keeps the record.
DeviceReport StuckReport(int port, double timeout_s, StationStore* station) {
    DeviceReport r;
    r.port = port;
    r.outcome = DeviceReport::kFailed;
    r.failed_step = "?";
    r.error =
        "time-out: a library call did not return within " + FormatSeconds(timeout_s) + " and 1 s";
    r.exit = kExitTimeout;
    r.seconds = timeout_s;
    if (station != nullptr) {
        JobLog log(station->who(), "COM" + std::to_string(port));
        KeepRecord(station, log, r);
    }
    return r;
}

std::unique_ptr<LiveFeed> StartLiveFeed(StationStore* station, BatchEvents& events) {
    // Without a station SetLive is never called, so the events have no live callback.
    if (station == nullptr) return nullptr;
    auto feed = std::make_unique<LiveFeed>(
        [station](const records::LiveState& state) { station->PublishLive(state); });
    // The lambda keeps a raw pointer to the feed, so the caller must hold the returned unique_ptr
    // for as long as the events can still fire.
    events.SetLive([feed = feed.get()](const DeviceLine& line) {
        records::LiveState state;
        state.port = "COM" + std::to_string(line.port);
        state.device_id = line.device;  // shown as the device: its serial number, else its ID
        state.step = line.step;
        // Example: done 300 of total 1200 gives 25. The clamp keeps the result within 0..100, and
        // a total of 0 gives 0 instead of dividing by zero.
        state.progress =
            line.total > 0
                ? static_cast<int>(std::clamp<int64_t>(line.done * 100 / line.total, 0, 100))
                : 0;
        state.outcome = line.outcome;
        // rfind at position 0 tests for the prefix "ok". A finished step that had no byte count
        // then shows 100 rather than 0.
        if (line.outcome.rfind("ok", 0) == 0) state.progress = 100;
        state.updated_ms = SystemWallMs();
        feed->Set(state);
    });
    return feed;
}

// The end of a batch or a watch: the summary, the report file and the exit code.
int FinishJobs(const std::string& command, std::vector<DeviceReport> reports,
               const BatchOptions& options, BatchEvents& events, bool interrupted) {
    // Threads finish in any order; sorting puts the table, the JSON devices and the failed list in
    // port order.
    std::sort(reports.begin(), reports.end(),
              [](const DeviceReport& a, const DeviceReport& b) { return a.port < b.port; });
    // Forced, so the terminal shows every final line before the summary is printed under it.
    events.Redraw(true);
    std::vector<int> failed;
    json devices = json::array();
    for (const DeviceReport& r : reports) {
        // Skipped devices are not counted as failures.
        if (r.outcome == DeviceReport::kFailed || r.outcome == DeviceReport::kStopped) {
            failed.push_back(r.port);
        }
        devices.push_back(ReportJson(r));
    }
    const bool stuck = std::any_of(reports.begin(), reports.end(),
                                   [](const DeviceReport& r) { return r.exit == kExitTimeout; });
    // Precedence: interrupted beats stuck, and stuck beats device failure. Example: one port timed
    // out without a stop, so the code is kExitTimeout, even though that port is also in failed.
    int code = interrupted      ? kExitInterrupted
               : stuck          ? kExitTimeout
               : failed.empty() ? kExitOk
                                : kExitDeviceFailure;
    json result = {{"event", "result"}, {"command", command}, {"ok", code == kExitOk},
                   {"exit", code},      {"devices", devices}, {"failed", failed}};
    if (!options.report_file.empty()) {
        try {
            // The file holds the same object as the JSON result, without the "event" key, indented
            // by 2.
            json file = result;
            file.erase("event");
            SaveFileAtomically(options.report_file, file.dump(2) + "\n");
        } catch (const Failure& f) {
            // The devices are done; the exit code says that their report is missing.
            std::fprintf(stderr, "qvctl: the report was not saved: %s\n", f.message.c_str());
            // A failure code already chosen is kept; only an otherwise successful run takes the
            // save failure's code.
            if (code == kExitOk) code = f.code;
            result["ok"] = false;
            result["exit"] = code;
            result["error"] = "the report was not saved: " + f.message;
        }
    }
    if (options.json) {
        std::fprintf(g_out, "%s\n", result.dump().c_str());
    } else {
        std::fprintf(g_out, "\n%s", FormatSummary(reports).c_str());
    }
    std::fflush(g_out);
    // stderr gets one line naming each failed port with its error, in port order, e.g. "qvctl: 1
    // of 3 devices failed: COM4 (...)".
    if (!failed.empty()) {
        std::string names;
        for (const DeviceReport& r : reports) {
            if (std::find(failed.begin(), failed.end(), r.port) == failed.end()) continue;
            names += (names.empty() ? "" : ", ") + ("COM" + std::to_string(r.port)) + " (" +
                     r.error + ")";
        }
        std::fprintf(stderr, "qvctl: %zu of %zu devices failed: %s\n", failed.size(),
                     reports.size(), names.c_str());
    }
    return code;
}

int RunBatch(const BatchOptions& options) {
    std::vector<int> ports = options.ports;
    // --find replaces the --ports list with the ports the finder reports.
    if (!options.find_model.empty()) ports = FindDevices(options.find_model, 60, options.json);
    if (ports.empty()) throw Failure{kExitNoDevice, "no " + options.find_model + " device found"};

    BatchEvents events(StyleOf(options), g_out);
    const auto live = StartLiveFeed(options.station, events);
    // Pre-sized so each thread writes only its own slot and no lock is needed.
    std::vector<DeviceReport> reports(ports.size());
    // done[i] is stored (release) by job i after it has written reports[i]; reports[i] is read
    // only after done[i] was seen true (acquire).
    std::vector<std::atomic<bool>> done(ports.size());
    std::vector<std::thread> jobs;
    const double timeout_s = JobTimeout(options);
    // Every job starts now, so every request has ended by then, or a library call is stuck.
    const auto give_up =
        Clock::now() +
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout_s)) +
        kWatchdogGrace;
    for (size_t i = 0; i < ports.size(); ++i) {
        // Captures everything by reference and i by value. reports, done, events and options must
        // outlive the thread, which holds on both exits because they are locals of this function.
        jobs.emplace_back([&, i] {
            reports[i] = RunJob(options.model, ports[i], options.job, timeout_s, events, nullptr,
                                false, options.station);
            done[i].store(true, std::memory_order_release);
        });
    }
    const auto all_done = [&] {
        return std::all_of(done.begin(), done.end(), [](const std::atomic<bool>& d) {
            return d.load(std::memory_order_acquire);
        });
    };
    // Polls every 20 ms. Redraw throttles itself to 100 ms, so most of these calls draw nothing.
    while (!all_done() && Clock::now() < give_up) {
        events.Redraw();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (all_done()) {
        // Joined only once every done flag is set, so each join waits just for a thread that is
        // already returning.
        for (std::thread& job : jobs) job.join();
        return FinishJobs("batch", std::move(reports), options, events, g_stop.load());
    }
    // A job is stuck in the library: the others' reports, a time-out for it, and an end that
    // does not wait for its thread.
    std::vector<DeviceReport> ended;
    // Only finished slots are read. An unfinished slot may still be written by its thread, so it
    // is replaced by a stuck report.
    for (size_t i = 0; i < ports.size(); ++i) {
        ended.push_back(done[i].load(std::memory_order_acquire)
                            ? reports[i]
                            : StuckReport(ports[i], timeout_s, options.station));
    }
    const int code = FinishJobs("batch", std::move(ended), options, events, g_stop.load());
    // _exit runs no destructors and flushes no stdio buffers, so everything is flushed first.
    // Returning instead would destroy the joinable std::thread objects, which calls
    // std::terminate.
    std::fflush(nullptr);
    _exit(code);
}

}  // namespace qvctl
