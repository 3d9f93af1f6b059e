// What qvctl batch and watch show: each device's report, its line while its job runs, the end
// table, and the events of all jobs as a redrawn screen, plain lines or JSON.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace qvctl {

struct Versions {
    std::string firmware, database, voice;
    bool empty() const { return firmware.empty() && database.empty() && voice.empty(); }
};

// How one device's job ended.
struct DeviceReport {
    int port = 0;
    std::string device_id;
    std::string serial_number;
    Versions before;  // read when the device was identified
    Versions after;   // read by check-version (the last one), else empty
    enum Outcome { kOk, kFailed, kSkipped, kStopped } outcome = kFailed;
    std::string failed_step;  // the step that failed, for kFailed and kStopped
    std::string error;        // why, for kFailed, kStopped and kSkipped
    std::string verdict;      // the device's verdict on the last image write, if any
    int64_t bytes = 0;        // written by the job's write steps
    double seconds = 0;
    int exit = 0;  // the exit code the same job alone would have had
};
std::string OutcomeName(DeviceReport::Outcome outcome);
// "firmware/database/voice", or "-" when none was read.
std::string VersionsText(const Versions& v);
// "12.3 s".
std::string FormatSeconds(double seconds);
nlohmann::json ReportJson(const DeviceReport& report);

// What the display shows of one device while its job runs.
struct DeviceLine {
    int port = 0;
    std::string step;
    int64_t done = 0, total = 0;  // bytes of a write step
    double step_seconds = 0;      // time since the step began
    std::string outcome;          // empty while running: "ok", "failed: ...", "skipped: ..."
    std::string device;           // its serial number (else its device ID), once identified
};
// "COM3   write db       [#####-----]  50%  512.0 KiB / 1.0 MiB  11.2 KiB/s  0:45 left", cut to
// `width` columns.
std::string FormatDeviceLine(const DeviceLine& line, size_t width);
// The end table: port, device ID, serial number, versions before and after, outcome, time.
std::string FormatSummary(const std::vector<DeviceReport>& reports);
// "serviced 3, failed 1, skipped 1, running 2".
std::string FormatTally(int ok, int failed, int skipped, int running);

// The events of all jobs: a redrawn screen on a terminal, plain lines otherwise, or one JSON
// object a line, each tagged with its port. Called from every job's thread.
class BatchEvents {
public:
    enum class Style { kTerminal, kPlain, kJson };
    BatchEvents(Style style, FILE* out) : style_(style), out_(out) {}

    // Told every device's line as it changes (the live state of the station's ports), under the
    // events' lock: it must be quick. Set before any job starts.
    using LiveFn = std::function<void(const DeviceLine&)>;
    void SetLive(LiveFn live) { live_ = std::move(live); }

    void StepStarted(int port, const std::string& step);
    void Progress(int port, int64_t done, int64_t total);
    void StepEnded(int port, bool ok, const std::string& detail);
    // The device on the port as known now: its serial number, else its device ID.
    void Identified(int port, const std::string& device);
    void DeviceEnded(const DeviceReport& report);
    // A line of its own (the watch tally, a note): printed as it is, or as a JSON event.
    void Note(const std::string& text, const nlohmann::json& event);
    // Redraws the terminal screen (at most every 100 ms; `force` draws now). Plain and JSON
    // output print as events come and ignore this.
    void Redraw(bool force = false);

private:
    using Clock = std::chrono::steady_clock;
    struct State {
        DeviceLine line;
        Clock::time_point step_start;
        Clock::time_point last_event{};
        int64_t last_done = -1;
    };
    void Emit(const nlohmann::json& event);
    void DrawLocked();

    const Style style_;
    FILE* out_;
    LiveFn live_;
    std::mutex mutex_;
    std::map<int, State> devices_;
    std::vector<std::string> notes_;  // terminal: the latest note, drawn under the devices
    size_t drawn_lines_ = 0;
    Clock::time_point last_draw_{};
};

}  // namespace qvctl
