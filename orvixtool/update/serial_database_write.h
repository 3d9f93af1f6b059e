// The database write to a device on a serial port, through QVLib: the client's database update
// (the device's mode checked, download mode taken when it is not there, the database area erased,
// the file written) run on timer 4098, with the library's progress copied to bar 1018.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "orvixtool/devicelink/connection_model.h"
#include "orvixtool/devicelink/database_write.h"
#include "orvixtool/devicelink/qv_link.h"
#include "orvixtool/devicelink/timed_run.h"
#include "orvixtool/shell/dialog_host.h"

namespace devod {

class SerialDatabaseWrite : public IDatabaseWrite, private qvclient::IRunObserver {
public:
    enum : int { kIdProgressWrite = 1018 };
    enum : unsigned { kTimerSerialWrite = 4098 };
    enum Step : int {
        kStepModeCheck = 0,
        kStepDownloadMode = 1,
        kStepErase = 3,
        kStepWrite = 4,
        kStepFailed = 100,
    };
    static constexpr unsigned kTickMs = 100;
    static constexpr char kCompletedText[] = "DB Upgrade : Completed!";
    static constexpr char kWriteFailedText[] = "Error : DB write fail   \n\n  Retry to download!";

    // `on_end` is told, on the page's thread, whether each started write got into the device.
    SerialDatabaseWrite(IControls& controls, ITimers& timers, IPrompt& prompt,
                        ConnectionModel& connection, IQvLink& qv,
                        std::function<void(bool written)> on_end);

    // Asks for the device's mode on the connection's port, shows the Updating state and starts the
    // steps. False, with the failure shown, when the library takes no request on that port.
    bool Start(const std::string& path) override;
    bool OnTimer(unsigned id) override { return run_.OnTimer(id); }
    void SetEndHandler(std::function<void(bool written)> on_end) override {
        on_end_ = std::move(on_end);
    }
    // Until the end has been shown and told.
    bool Running() const override { return run_.Running() || end_.has_value(); }
    // Stops the steps (the window is closing). The library's running request ends when the port
    // is closed.
    void Stop() override;

    int CurrentStep() const { return step_; }

private:
    // IRunObserver: the step that runs, and the write's progress on each look.
    void StepStarted(const std::string& what) override;
    void Progress(int64_t done, int64_t total) override;
    void Ended(const qvclient::Runner& run);
    void Succeed();
    void Fail(bool started = true);
    // Tells the end handler the end that is known, once.
    void TellEnd();

    IControls& controls_;
    IPrompt& prompt_;
    ConnectionModel& connection_;
    IQvLink& qv_;
    std::function<void(bool)> on_end_;
    TimedRun run_;
    int port_ = 0;
    int step_ = kStepModeCheck;
    int progress_looks_ = 0;
    bool starting_ = false;    // within Start's first look
    std::optional<bool> end_;  // how the write ended, until it has been shown and told
};

}  // namespace devod
