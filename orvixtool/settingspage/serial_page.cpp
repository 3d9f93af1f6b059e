// The UserSetting page's operations for a device on a serial port, through QVLib's settings
// lists and user point database, run on the page's timer.
#include <memory>

#include "common/qvclient/recipes.h"
#include "orvixtool/devicelink/serial_settings.h"
#include "orvixtool/devicelink/settings_codec.h"
#include "orvixtool/settingspage/user_setting_dlg.h"

using namespace devod::usersettings;

bool CUserSettingDlg::OnTimer(unsigned id) {
    // Only an existing serial run gets the timer; the result tells whether that run handled this
    // id.
    return serial_run_ != nullptr && serial_run_->OnTimer(id);
}

void CUserSettingDlg::RunSerial(const devod::TimedRun::Build& build,
                                std::function<void(bool ok)> then) {
    // The library ends every request on its own; the limit only guards against one that never
    // does.
    const bool running = serial_run_->Start(
        connection_.Port(), build,
        [this, then = std::move(then)](const qvclient::Runner& run) {
            // The busy mark is cleared only if this page set it, so a run already dropped by
            // DropSerialRun does not clear a busy state that something else set.
            if (serial_busy_) {
                serial_busy_ = false;
                connection_.SetBusy(false);
            }
            // The caller's continuation sees success only when the runner ended in kDone; any
            // other end state is passed on as a failure.
            then(run.state() == qvclient::Runner::State::kDone);
        },
        kSerialRequestLimitMs);
    // The page and the connection are marked busy only when Start accepted the run.
    if (running) {
        serial_busy_ = true;
        connection_.SetBusy(true);
    }
}

void CUserSettingDlg::DropSerialRun() {
    if (serial_run_ == nullptr || !serial_run_->Running()) return;
    serial_run_->Cancel();
    if (!serial_busy_) return;
    serial_busy_ = false;
    // The connection's busy flag is cleared only if it is still set.
    if (connection_.Busy()) connection_.SetBusy(false);
}

void CUserSettingDlg::ReadSerialSettings() {
    // The completion callback keeps a copy of this pointer, so the lists read from the device stay
    // alive until that callback runs.
    auto lists = std::make_shared<devod::SerialSettings>();
    RunSerial([&](qvclient::Runner& run) { qvclient::ReadSettings(run, lists.get()); },
              [this, lists](bool ok) {
                  // A failed read leaves the page's settings, speeds and controls as they were.
                  if (!ok) return;
                  serial_lists_ = *lists;
                  SettingsView view{settings_, speeds_, summer_time_};
                  // The device lists are merged into a view of the current page values, and the
                  // three results are copied back one by one.
                  view = ViewOfSerialSettings(serial_lists_, view);
                  settings_ = view.settings;
                  speeds_ = view.speeds;
                  summer_time_ = view.summer_time;
                  RefreshControls();
                  ShowSettingsBlock();
                  // The speeds go to consecutive control ids: speed i is shown in kIdUserSpeed1 +
                  // i.
                  for (size_t i = 0; i < speeds_.size(); ++i) {
                      controls_.SetText(kIdUserSpeed1 + static_cast<int>(i),
                                        std::to_string(speeds_[i]));
                  }
              });
}

void CUserSettingDlg::WriteSerialSettings(const char* done_text) {
    const SettingsView view{settings_, speeds_, summer_time_};
    // The lists to write are built from the page's current view over the lists last read from the
    // device.
    const devod::SerialSettings lists = SerialSettingsOfView(view, serial_lists_);
    RunSerial([&](qvclient::Runner& run) { qvclient::WriteSettings(run, lists); },
              [this, lists, done_text](bool ok) {
                  if (!ok) {
                      prompt_.MessageBox(kSerialFailedText, devod::kAppTitle, devod::kMbOk);
                      return;
                  }
                  // The written lists become the new last-known device lists only after the write
                  // succeeds.
                  serial_lists_ = lists;
                  prompt_.MessageBox(done_text, devod::kAppTitle, devod::kMbOk);
              });
}
