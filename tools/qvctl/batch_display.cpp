/*
 * Formats what batch and watch show, and implements BatchEvents, which every job thread calls.
 * Reports become JSON objects, table rows and summary text through the free helpers. BatchEvents
 * holds one State per port in a map ordered by port, guarded by one mutex. Each event updates that
 * port's DeviceLine, passes it to the live callback, and then outputs according to the style: one
 * JSON object per line, a plain line when a step or device ends, or nothing until Redraw repaints
 * every line in place with ANSI cursor escapes. JSON progress events are throttled per port.
 */
#include "batch_display.h"

#include <algorithm>

#include "progress.h"

namespace qvctl {

using json = nlohmann::json;

std::string OutcomeName(DeviceReport::Outcome outcome) {
    switch (outcome) {
        case DeviceReport::kOk: return "ok";
        case DeviceReport::kFailed: return "failed";
        case DeviceReport::kSkipped: return "skipped";
        case DeviceReport::kStopped: return "stopped";
    }
    // Reached only for a value outside the enum; it yields an empty name.
    return "";
}

namespace {

json VersionsJson(const Versions& v) {
    // A device with no versions read becomes JSON null rather than three empty strings.
    if (v.empty()) return nullptr;
    return {{"firmware", v.firmware}, {"database", v.database}, {"voice", v.voice}};
}

std::string Fit(std::string text, size_t width) {
    // Counts bytes: a longer text is cut to width bytes, and a shorter one is returned unchanged.
    if (text.size() > width) text.resize(width);
    return text;
}

std::string Pad(const std::string& text, size_t width) {
    // Never truncates, so text at or over the width pushes the following columns right.
    return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

}  // namespace

std::string VersionsText(const Versions& v) {
    if (v.empty()) return "-";
    return v.firmware + "/" + v.database + "/" + v.voice;
}

std::string FormatSeconds(double seconds) {
    char text[32];
    // One decimal, e.g. 12.345 becomes "12.3 s".
    std::snprintf(text, sizeof text, "%.1f s", seconds);
    return text;
}

json ReportJson(const DeviceReport& r) {
    json j = {{"port", r.port},
              {"device_id", r.device_id},
              {"serial_number", r.serial_number},
              {"before", VersionsJson(r.before)},
              {"after", VersionsJson(r.after)},
              {"outcome", OutcomeName(r.outcome)},
              {"ok", r.outcome == DeviceReport::kOk},
              {"bytes", r.bytes},
              {"seconds", r.seconds},
              {"exit", r.exit}};
    // These three keys appear only when non-empty; every other key is always present.
    if (!r.failed_step.empty()) j["failed_step"] = r.failed_step;
    if (!r.error.empty()) j["error"] = r.error;
    if (!r.verdict.empty()) j["verdict"] = r.verdict;
    return j;
}

std::string FormatDeviceLine(const DeviceLine& line, size_t width) {
    // Fixed columns: the port padded to 7 and the step to 15, e.g. "COM3" followed by three
    // spaces.
    std::string text = Pad("COM" + std::to_string(line.port), 7) + Pad(line.step, 15);
    // A set outcome wins over progress. A positive total means a step that counts bytes and gets a
    // bar; any other step shows only its elapsed time.
    if (!line.outcome.empty()) {
        text += line.outcome;
    } else if (line.total > 0) {
        text += FormatProgressBar(line.done, line.total, line.step_seconds);
    } else {
        text += "... " + FormatDuration(line.step_seconds);
    }
    return Fit(text, width);
}

std::string FormatSummary(const std::vector<DeviceReport>& reports) {
    const std::vector<std::string> head = {"Port",  "Device ID", "Serial number", "Before",
                                           "After", "Outcome",   "Time"};
    std::vector<std::vector<std::string>> rows = {head};
    for (const DeviceReport& r : reports) {
        std::string outcome = OutcomeName(r.outcome);
        if (!r.failed_step.empty()) outcome += " at " + r.failed_step;
        if (!r.error.empty()) outcome += ": " + r.error;
        rows.push_back({"COM" + std::to_string(r.port), r.device_id.empty() ? "-" : r.device_id,
                        r.serial_number.empty() ? "-" : r.serial_number, VersionsText(r.before),
                        VersionsText(r.after), outcome, FormatSeconds(r.seconds)});
    }
    // Widths are measured over every column but the last in row order, the time. Time is padded to
    // a fixed 7 plus 2, and the outcome is printed unpadded at the end.
    std::vector<size_t> widths(head.size(), 0);
    for (const auto& row : rows) {
        for (size_t i = 0; i + 1 < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
    }
    std::string text;
    for (const auto& row : rows) {
        std::string line;
        // The time goes before the outcome, which is the one column of any length.
        for (size_t i : {0, 1, 2, 3, 4, 6, 5}) {
            // Example: "12.3 s" is 6 characters and is padded to 9 before the outcome.
            line += i == 5 ? row[i] : Pad(row[i], (i == 6 ? 7 : widths[i]) + 2);
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        text += line + "\n";
    }
    return text;
}

std::string FormatTally(int ok, int failed, int skipped, int running) {
    return "serviced " + std::to_string(ok) + ", failed " + std::to_string(failed) + ", skipped " +
           std::to_string(skipped) + ", running " + std::to_string(running);
}

void BatchEvents::Emit(const json& event) {
    // Does not lock: every caller already holds mutex_, so lines from different threads never
    // interleave.
    std::fprintf(out_, "%s\n", event.dump().c_str());
    std::fflush(out_);
}

void BatchEvents::StepStarted(int port, const std::string& step) {
    std::lock_guard lock(mutex_);
    // operator[] creates the port's State on its first event.
    State& state = devices_[port];
    // A step of the same job keeps the device; a job after an ended one starts unknown.
    std::string device = state.line.outcome.empty() ? state.line.device : "";
    // Clears done, total, elapsed time and outcome. An empty outcome marks the line as running
    // again.
    state.line = DeviceLine{port, step, 0, 0, 0, "", std::move(device)};
    state.step_start = Clock::now();
    // -1 guarantees that the new step's first progress report is emitted.
    state.last_done = -1;
    if (live_) live_(state.line);
    if (style_ == Style::kJson) {
        Emit({{"event", "step"}, {"port", port}, {"step", step}, {"state", "start"}});
    }
}

void BatchEvents::Progress(int port, int64_t done, int64_t total) {
    std::lock_guard lock(mutex_);
    State& state = devices_[port];
    state.line.done = done;
    state.line.total = total;
    if (live_) live_(state.line);
    // The live callback still sees every call. A repeated done value emits no JSON event.
    if (style_ != Style::kJson || done == state.last_done) return;
    // As the single-port progress: every 200 ms at most, and always the first and last position.
    const auto now = Clock::now();
    // Dropped only when it is neither the first event of the step nor the final one (done >=
    // total) and comes within 200 ms. Example: done 500 of 1000 arriving 100 ms after the last
    // event is dropped.
    if (state.last_done >= 0 && done < total &&
        now - state.last_event < std::chrono::milliseconds(200)) {
        return;
    }
    state.last_event = now;
    state.last_done = done;
    Emit({{"event", "progress"},
          {"port", port},
          {"step", state.line.step},
          {"done", done},
          {"total", total}});
}

void BatchEvents::StepEnded(int port, bool ok, const std::string& detail) {
    std::lock_guard lock(mutex_);
    State& state = devices_[port];
    const double seconds = std::chrono::duration<double>(Clock::now() - state.step_start).count();
    if (style_ == Style::kJson) {
        json event = {{"event", "step"},
                      {"port", port},
                      {"step", state.line.step},
                      {"state", ok ? "ok" : "failed"},
                      {"seconds", seconds}};
        // The text is keyed "detail" on success and "error" on failure.
        if (!detail.empty()) event[ok ? "detail" : "error"] = detail;
        Emit(event);
    } else if (style_ == Style::kPlain) {
        // The temporary string lives until the end of the full expression, so its c_str stays
        // valid during fprintf. Terminal style prints nothing here; the next redraw shows the
        // change.
        std::fprintf(out_, "COM%d: %s %s%s (%s)\n", port, state.line.step.c_str(),
                     ok ? "ok" : "failed", detail.empty() ? "" : (": " + detail).c_str(),
                     FormatSeconds(seconds).c_str());
        std::fflush(out_);
    }
}

void BatchEvents::Identified(int port, const std::string& device) {
    std::lock_guard lock(mutex_);
    State& state = devices_[port];
    state.line.device = device;
    if (live_) live_(state.line);
}

void BatchEvents::DeviceEnded(const DeviceReport& report) {
    std::lock_guard lock(mutex_);
    State& state = devices_[report.port];
    // Set explicitly because this call may have created the State.
    state.line.port = report.port;
    // A non-empty outcome stops DrawLocked from updating the elapsed time. It also makes the next
    // StepStarted clear the device name.
    state.line.outcome = OutcomeName(report.outcome);
    if (!report.error.empty()) state.line.outcome += ": " + report.error;
    if (live_) live_(state.line);
    if (style_ == Style::kJson) {
        json event = ReportJson(report);
        event["event"] = "device";
        Emit(event);
    } else if (style_ == Style::kPlain) {
        std::fprintf(out_, "COM%d: %s\n", report.port, state.line.outcome.c_str());
        std::fflush(out_);
    }
}

void BatchEvents::Note(const std::string& text, const json& event) {
    std::lock_guard lock(mutex_);
    if (style_ == Style::kJson) {
        Emit(event);
    } else if (style_ == Style::kPlain) {
        std::fprintf(out_, "%s\n", text.c_str());
        std::fflush(out_);
    } else {
        // The terminal keeps only the latest note, so at most one note line is drawn.
        notes_.assign(1, text);
    }
}

void BatchEvents::Redraw(bool force) {
    // Checked before locking; style_ is const, so reading it needs no lock.
    if (style_ != Style::kTerminal) return;
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    if (!force && now - last_draw_ < std::chrono::milliseconds(100)) return;
    last_draw_ = now;
    DrawLocked();
}

void BatchEvents::DrawLocked() {
    // Back to the first line drawn, then every line again, cleared first.
    if (drawn_lines_ > 0) std::fprintf(out_, "\x1b[%zuA", drawn_lines_);
    const auto now = Clock::now();
    size_t lines = 0;
    for (auto& [port, state] : devices_) {
        if (state.line.outcome.empty()) {
            // Only running lines get a new elapsed time; ended lines keep the value they had when
            // they ended.
            state.line.step_seconds = std::chrono::duration<double>(now - state.step_start).count();
        }
        std::fprintf(out_, "\r\x1b[2K%s\n", FormatDeviceLine(state.line, 119).c_str());
        ++lines;
    }
    for (const std::string& note : notes_) {
        std::fprintf(out_, "\r\x1b[2K%s\n", Fit(note, 119).c_str());
        ++lines;
    }
    drawn_lines_ = lines;
    std::fflush(out_);
}

}  // namespace qvctl
