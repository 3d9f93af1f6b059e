#include "orvixtool/update/serial_database_write.h"

#include <utility>

#include "common/qvclient/recipes.h"
#include "orvixtool/shell/progress_state.h"

namespace devod {

namespace {

// The update's steps by the names the client gives them.
constexpr std::pair<const char*, int> kSteps[] = {
    {"mode check", SerialDatabaseWrite::kStepModeCheck},
    {"switch to download mode", SerialDatabaseWrite::kStepDownloadMode},
    {"erase db", SerialDatabaseWrite::kStepErase},
    {"write db", SerialDatabaseWrite::kStepWrite},
};

}  // namespace

SerialDatabaseWrite::SerialDatabaseWrite(IControls& controls, ITimers& timers, IPrompt& prompt,
                                         ConnectionModel& connection, IQvLink& qv,
                                         std::function<void(bool written)> on_end)
    : controls_(controls),
      prompt_(prompt),
      connection_(connection),
      qv_(qv),
      on_end_(std::move(on_end)),
      run_(timers, qv, kTimerSerialWrite, kTickMs) {}

bool SerialDatabaseWrite::Start(const std::string& path) {
    if (run_.Running()) return false;
    port_ = connection_.Port();
    step_ = kStepModeCheck;
    // A failed switch lets the erase tell whether the device is ready for it; a mode the library
    // never reports ends the write instead of switching from it.
    const qvclient::ModeRule rule{.switch_required = false, .unknown_mode_fails = true};
    starting_ = true;
    const bool running = run_.Start(
        port_, [&](qvclient::Runner& run) { qvclient::UpdateDatabase(run, path, rule); },
        [this](const qvclient::Runner& run) { Ended(run); }, 0, this);
    starting_ = false;
    if (running) connection_.SetState(ConnectionState::Updating);
    return running;
}

void SerialDatabaseWrite::StepStarted(const std::string& what) {
    progress_looks_ = 0;
    for (const auto& [name, step] : kSteps) {
        if (what == name) step_ = step;
    }
}

void SerialDatabaseWrite::Progress(int64_t, int64_t) {
    // From the write's second look on, the bar follows the library's own range and position.
    if (progress_looks_++ == 0) return;
    controls_.SendMessage(kIdProgressWrite, kPbmSetRange32,
                          static_cast<uintptr_t>(qv_.GetQueryProgressMin(port_)),
                          qv_.GetQueryProgressMax(port_));
    controls_.SendMessage(kIdProgressWrite, kPbmSetPos,
                          static_cast<uintptr_t>(qv_.GetQueryProgressPos(port_)), 0);
}

void SerialDatabaseWrite::Ended(const qvclient::Runner& run) {
    if (run.state() == qvclient::Runner::State::kDone) {
        Succeed();
    } else {
        // No session on the port at the first look: the device is gone. The write never started,
        // so it has no end to report.
        Fail(/*started=*/!starting_);
    }
}

void SerialDatabaseWrite::Succeed() {
    connection_.SetState(ConnectionState::Connected);
    // The owner is told first, then whoever waits for the end, as on USB; the write counts as
    // running until then, so that closing the window meanwhile still tells the end (Stop).
    end_ = true;
    prompt_.MessageBox(kCompletedText, "COMPLETE", kMbOk);
    controls_.SendMessage(kIdProgressWrite, kPbmSetPos, 0, 0);
    step_ = kStepModeCheck;
    TellEnd();
}

void SerialDatabaseWrite::Fail(bool started) {
    step_ = kStepFailed;
    connection_.Disconnect();
    controls_.SendMessage(kIdProgressWrite, kPbmSetPos, 0, 0);
    if (started) end_ = false;
    prompt_.MessageBox(kWriteFailedText, "ERROR", kMbOk);
    TellEnd();
}

void SerialDatabaseWrite::Stop() {
    run_.Cancel();
    TellEnd();
}

void SerialDatabaseWrite::TellEnd() {
    if (!end_) return;
    const bool written = *end_;
    end_.reset();
    if (on_end_) on_end_(written);
}

}  // namespace devod
