/*
 * Implements one port's session. Open reloads the model table, takes the named row, opens the port
 * at that row's NMEA rate and starts the thread. PostCommand hands one command at a time to Run on
 * that thread. Run stores the result before the state, with release ordering. Stop first closes
 * the port, so a running command fails at its next read or write, then signals the quit event and
 * joins.
 */
#include "qvlib/session/qv.h"

#include "qvlib/serial/win_codes.h"
#include "qvlib/util/clock.h"

namespace qv {

CQv::CQv() : model_(DefaultModel()) {}

CQv::~CQv() { Stop(); }

bool CQv::Open(ModelTable& models, const char* model_name, int port) {
    auto fail = [this](int cause) {
        open_error_ = cause;
        return false;
    };
    const ModelSource source = models.Load();
    std::optional<ModelInfo> row = models.Find(model_name != nullptr ? model_name : "");
    if (!row) {
        // When an unusable model.txt leaves the table empty, the file is reported as the cause
        // rather than the model name.
        return fail(source == ModelSource::kUnusableFile ? kOpenBadModelFile : kOpenUnknownModel);
    }
    model_ = *row;
    if (!command_event_.IsValid() || !quit_event_.IsValid()) return fail(kOpenNoThread);
    if (!port_.Open(port, model_.nmea_baud)) {
        // The serial layer's code, which is positive; anything else would read as one of the
        // library's own causes, so it counts as a port that does not work.
        const int code = port_.GetLastResult();
        return fail(code > 0 ? code : serial::kErrorGenFailure);
    }
    if (!Start()) {
        // The port opened but the thread did not start, so the port is closed again and the
        // session stays unopened.
        port_.Close();
        return fail(kOpenNoThread);
    }
    open_error_ = 0;
    return true;
}

void CQv::BeginStop() {
    port_.Shutdown();
    if (HasThread()) quit_event_.Set();
}

bool CQv::Stop() {
    BeginStop();
    if (HasThread()) Join();
    return !HasThread();
}

bool CQv::PostCommand(std::unique_ptr<CCommand> command) {
    if (!command || GetQueryState() == kStateRunning) return false;
    command_ = std::move(command);  // the previous command has finished: safe to destroy
    result_.store(0, std::memory_order_relaxed);
    state_.store(kStateRunning, std::memory_order_relaxed);
    // The pointer is published last, with release ordering, so the thread that takes it with
    // acquire also sees the new command and the reset result and state.
    posted_.store(command_.get(), std::memory_order_release);
    command_event_.Set();
    return true;
}

uint32_t CQv::Run() {
    for (;;) {
        uint32_t wait = util::CEvent::WaitAny({&command_event_, &quit_event_}, serial::kInfinite);
        if (wait == serial::kWaitObject0) {
            CCommand* command = posted_.exchange(nullptr, std::memory_order_acq_rel);
            // A signal with no command posted runs nothing and waits again.
            if (command == nullptr) continue;
            int result = command->Run();
            result_.store(result, std::memory_order_relaxed);
            state_.store(kStateDone, std::memory_order_release);
        } else if (wait == serial::kWaitObject0 + 1) {
            return 0;
        } else {
            // Any other wait outcome yields the thread and waits again.
            util::SleepMs(0);
        }
    }
}

}  // namespace qv
