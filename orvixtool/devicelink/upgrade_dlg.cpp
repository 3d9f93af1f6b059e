/*
 * Runs the device page. It finds the device over USB or, when a QV link is given, over a serial
 * port, and writes a database from the web source into it. ConnectionModel holds the connection's
 * kind and state, and its listener sets the buttons and status line on each change. An update runs
 * PrepareDatabaseFile, a backup of the device, the USB or serial write, then ReportPending at the
 * write's end, and then a comparison with the backup. The serial helpers each look at their run on
 * page timers, which OnTimer routes to them.
 */
#include "orvixtool/devicelink/upgrade_dlg.h"

#include <filesystem>

#include "orvixtool/config/settings.h"
#include "orvixtool/devicelink/pipe_bridge.h"
#include "orvixtool/shell/command_guard.h"
#include "orvixtool/shell/progress_look.h"

using namespace devod;

namespace {

constexpr ColorRef kWhite = 0x00FFFFFF;
constexpr ColorRef kBlue = 0x00FF6633;

}  // namespace

CUpgradeDlgHttp::CUpgradeDlgHttp(IControls& controls, ITimers& timers, IPrompt& prompt,
                                 IWebPrompt& web_prompt, ConnectionModel& connection, IQvLink* qv)
    : controls_(controls),
      timers_(timers),
      prompt_(prompt),
      connection_(connection),
      web_source_(prompt, web_prompt, database_path_),
      usb_write_(controls, timers, prompt, connection,
                 [this](bool written) { OnWriteEnded(written); }),
      qv_(qv) {
    // The serial helpers exist only with a QV link; the serial paths check qv_ or the helper
    // before use.
    if (qv_ != nullptr) {
        serial_search_ = std::make_unique<SerialSearch>(timers_, *qv_);
        serial_info_ = std::make_unique<SerialDeviceInfo>(timers_, *qv_);
        serial_backup_ = std::make_unique<SerialBackup>(timers_, *qv_);
        serial_write_ = std::make_unique<SerialDatabaseWrite>(
            controls_, timers_, prompt_, connection_, *qv_,
            [this](bool written) { OnSerialWriteEnded(written); });
    }
    // The page starts with no connection; from here on, every connection change reaches
    // OnConnectionChanged.
    connection_.SetKind(kNoConnection);
    connection_.AddListener([this](const ConnectionModel& model) { OnConnectionChanged(model); });
}

CUpgradeDlgHttp::~CUpgradeDlgHttp() {
    // Without a QV link there are no serial helpers to stop and no port to close.
    if (qv_ == nullptr) return;
    // The write and the runs are stopped before the port they use is closed.
    serial_write_->Stop();
    serial_search_->Cancel();
    serial_info_->Cancel();
    serial_backup_->Cancel();
    // Closing the port ends whatever request still runs on it.
    CloseSerialPort();
}

bool CUpgradeDlgHttp::OnInitDialog() {
    SetProgressLook(controls_, kIdProgressConnect, {false, kWhite, kBlue, kBlue, kWhite});
    // The connect bar runs from 0 to 4.
    controls_.SendMessage(kIdProgressConnect, kPbmSetRange32, 0, 4);
    controls_.SendMessage(kIdProgressConnect, kPbmSetPos, 0, 0);

    SetProgressLook(controls_, kIdProgressWrite, {true, kWhite, kBlue, kWhite, kBlue});

    // The first connect attempt starts half a second after the page opens, from OnTimer.
    timers_.SetTimer(kTimerStartup, 500);
    return true;
}

void CUpgradeDlgHttp::OnCommand(int id) {
    switch (id) {
        case kIdConnect: OnAutoConnect(); break;
        case kIdDisconnect: OnDisconnect(); break;
        case kIdUpdateDatabase: OnUpdateDatabase(); break;
        default: break;
    }
}

void CUpgradeDlgHttp::OnTimer(unsigned id) {
    switch (id) {
        // Each one-shot timer is killed before it is acted on, so it fires once.
        case kTimerStartup:
            timers_.KillTimer(kTimerStartup);
            OnAutoConnect();
            break;
        case kTimerProbe:
            timers_.KillTimer(kTimerProbe);
            // USB is probed first; the serial search runs only with a QV link, and without one a
            // missing device fails the connect at once.
            if (DevicePresent()) {
                connection_.SetKind(kUsbConnection);
                if (main_ != nullptr) main_->SetConnectionLabel("USB");
                ShowConnected();
            } else if (qv_ != nullptr) {
                StartSerialSearch();
            } else {
                FailConnect();
            }
            break;
        case kTimerSerialClose:
            timers_.KillTimer(kTimerSerialClose);
            CloseSerialPort();
            break;
        default:
            // An id that is not a page timer goes first to the USB write, then to each serial
            // helper in turn; the first that claims it ends the dispatch.
            if (usb_write_.OnTimer(id)) {
                // The completion box has been shown: now the device is compared with its backup.
                if (id == kTimerWriteDone) RunCommand(prompt_, [&] { CompareWithBackup(); });
                break;
            }
            if (qv_ != nullptr) {
                if (serial_write_->OnTimer(id) || serial_search_->OnTimer(id) ||
                    serial_info_->OnTimer(id) || serial_backup_->OnTimer(id)) {
                    break;
                }
            }
            break;
    }
}

void CUpgradeDlgHttp::OnAutoConnect() {
    // A port still open from the last connection is closed before the search.
    CloseSerialPort();
    // Finding disables every button until the probe 100 ms later decides the connection.
    EnterState(State::Finding);
    timers_.SetTimer(kTimerProbe, 100);
}

void CUpgradeDlgHttp::FailConnect() {
    // The label is set only with a QV link, where a serial label may have been shown before.
    if (qv_ != nullptr && main_ != nullptr) main_->SetConnectionLabel("NO CONNECTION");
    OnDisconnect();
    controls_.SendMessage(kIdProgressConnect, kPbmSetPos, 0, 0);
    prompt_.MessageBox(kConnectFailedText, "FAIL", kMbOk);
}

void CUpgradeDlgHttp::StartSerialSearch() {
    // The search order comes from the QV model names and the serial model remembered in the
    // settings.
    const auto order = SerialSearch::SearchOrder(qv_->ModelNames(), Settings().SerialModel());
    serial_search_->Start(
        order,
        [this](const std::string& text) {
            if (main_ != nullptr) main_->SetStatus(text);
        },
        [this](const std::optional<SerialSearch::Found>& found) {
            if (found) {
                ConnectSerialPort(found->port, found->model);
            } else {
                FailConnect();
            }
        });
}

bool CUpgradeDlgHttp::ConnectSerialPort(int port, const std::string& model) {
    // A port is never switched during a write.
    if (qv_ == nullptr || WriteRunning()) return false;
    // Any search or info read still running is dropped, and the old port is closed, before the new
    // one opens.
    serial_search_->Cancel();
    serial_info_->Cancel();
    CloseSerialPort();
    if (connection_.State() != State::Finding) EnterState(State::Finding);
    // Only a result of 1 counts as opened; anything else fails the connect.
    if (qv_->OpenDevice(model, port) != 1) {
        FailConnect();
        return false;
    }
    open_port_ = port;
    serial_model_ = model;
    connection_.SetKind(kSerialConnection, port);
    if (main_ != nullptr) {
        main_->SetConnectionLabel("COM" + std::to_string(port));
        main_->SetStatus("Reading the device on COM" + std::to_string(port));
    }
    // The port and model are remembered, so the next search and the hand choice start from them.
    Settings settings;
    settings.SetSerialPort(port);
    settings.SetSerialModel(model);
    // The facts are cleared so that the status shows nothing of a former device; ShowConnected
    // waits for the info read to end.
    serial_facts_ = {};
    serial_info_->Start(port, SerialDeviceInfo::What::kEverything,
                        [this](const SerialDeviceFacts& facts) {
                            serial_facts_ = facts;
                            ShowConnected();
                        });
    return true;
}

void CUpgradeDlgHttp::ChooseSerialPortByHand() {
    // Nothing is chosen during a write or while a search is finding.
    if (qv_ == nullptr || WriteRunning() || connection_.State() == State::Finding) return;
    Settings settings;
    // Without a saved port, the choice starts at port 1 and an empty model.
    SerialChoice initial{settings.SerialPort().value_or(1), settings.SerialModel().value_or("")};
    const auto choice = prompt_.ChooseSerialPort(qv_->ModelNames(), initial);
    if (!choice) return;
    ConnectSerialPort(choice->port, choice->model);
}

std::string CUpgradeDlgHttp::DeviceLine() const {
    // Empty for USB or no connection; on serial it is, for example, "COM3" or "COM3: " plus the
    // facts summary.
    if (connection_.Kind() != kSerialConnection) return "";
    const std::string facts = serial_facts_.Summary();
    return "COM" + std::to_string(connection_.Port()) + (facts.empty() ? "" : ": " + facts);
}

void CUpgradeDlgHttp::CloseSerialPort() {
    // A pending delayed close is dropped first, so that it cannot later close a port opened since.
    timers_.KillTimer(kTimerSerialClose);
    // open_port_ of 0 means no port is open.
    if (open_port_ == 0 || qv_ == nullptr) return;
    qv_->CloseDevice(open_port_);
    open_port_ = 0;
}

void CUpgradeDlgHttp::ShowConnected() {
    EnterState(State::Connected);
    controls_.SendMessage(kIdProgressConnect, kPbmSetPos, 0, 0);
    connection_.AnnounceConnected();  // the settings page reads the device's settings
    // The reads may have found the device gone and dropped the connection: then there is no
    // success to tell.
    if (connection_.State() != State::Connected || connection_.Kind() == kNoConnection) return;
    prompt_.MessageBox("", "SUCCESS", kMbOk);
}

void CUpgradeDlgHttp::OnDisconnect() { connection_.Disconnect(); }

void CUpgradeDlgHttp::EnableButtons(bool connect, bool disconnect, bool update) {
    controls_.Enable(kIdConnect, connect);
    controls_.Enable(kIdDisconnect, disconnect);
    controls_.Enable(kIdUpdateDatabase, update);
}

void CUpgradeDlgHttp::OnConnectionChanged(const ConnectionModel& model) {
    const char* status = nullptr;
    std::string connected_status;
    // NotConnected changes neither buttons nor status.
    switch (model.State()) {
        case State::NotConnected: return;
        case State::Finding:
            status = "Find the GPS";
            EnableButtons(false, false, false);
            break;
        case State::Connected:
            status = "Connected";
            // status points into connected_status, which lives until SetStatus at the end of this
            // method.
            if (model.Kind() == kSerialConnection && !serial_facts_.Summary().empty()) {
                connected_status = "Connected  " + serial_facts_.Summary();
                status = connected_status.c_str();
            }
            // A settings exchange holds the device: nothing else may start meanwhile.
            EnableButtons(false, !model.Busy(), !model.Busy());
            break;
        case State::Disconnected:
            status = "Disconnect";
            EnableButtons(true, false, false);
            controls_.SendMessage(kIdProgressConnect, kPbmSetPos, 0, 0);
            // The serial port is closed a moment later, once the device has taken the last
            // bytes sent.
            if (open_port_ != 0) timers_.SetTimer(kTimerSerialClose, 50);
            break;
        case State::Updating:
            status = "Updating DB";
            EnableButtons(false, false, false);
            break;
    }
    if (main_ != nullptr) main_->SetStatus(status);
}

// The web source is told whether the link is serial. pending_ keeps the confirmed database until
// ReportPending, and it is empty when there is nothing to write.
bool CUpgradeDlgHttp::PrepareDatabaseFile() {
    web_source_.SetSerialLink(connection_.Kind() == kSerialConnection);
    pending_ = web_source_.Prepare();
    return pending_.has_value();
}

// Each branch reports pending_, at once on a failure or from the write's end. A USB write that
// does not start falls through to the failure report, because the serial branch needs a serial
// kind.
void CUpgradeDlgHttp::OnUpdateDatabase() {
    if (!PrepareDatabaseFile()) return;
    if (connection_.Kind() == kUsbConnection) {
        // A backup that fails and is not accepted by the owner ends the update before any write.
        if (!BackUpBeforeWrite()) {
            ReportPending(false);
            return;
        }
        if (StartUsbWrite()) return;  // reported at its end
    }
    if (connection_.Kind() == kSerialConnection && serial_write_) {
        BackUpThenWriteSerial();  // reported at its end
        return;
    }
    ReportPending(false);
}

void CUpgradeDlgHttp::OnWriteEnded(bool written) {
    // Runs from the write thread's end message, outside any command: a failure is shown here.
    RunCommand(prompt_, [&] { ReportPending(written); });
}

bool CUpgradeDlgHttp::BackUpBeforeWrite() {
    using namespace devod::usersettings;
    backup_.reset();
    backup_path_.clear();
    std::string error;
    auto data = ReadUsbDeviceData(connection_, &error);
    std::string path;
    if (data) path = SaveBackup(*data, &error);
    if (data && !path.empty()) {
        backup_ = std::move(*data);
        backup_path_ = path;
        return true;
    }
    return prompt_.MessageBox(std::string(kBackupFailedText) + error + kBackupFailedQuestion,
                              kBackupCaption, kMbYesNo | kMbIconExclamation) == kIdYes;
}

void CUpgradeDlgHttp::CompareWithBackup() {
    using namespace devod::usersettings;
    // The backup is used once: it is moved out and reset before the device is read again.
    if (!backup_) return;
    const UsbDeviceData backup = std::move(*backup_);
    backup_.reset();
    // A device no longer ready on USB is not compared, and no box is shown.
    if (!connection_.Ready(kUsbConnection)) return;
    std::string error;
    const auto now = ReadUsbDeviceData(connection_, &error);
    if (!now) {
        prompt_.MessageBox(
            "The device could not be read to compare it with the backup taken "
            "before the update:\n" +
                error + "\n\nThe backup is kept in\n" + backup_path_,
            kBackupCaption, kMbOk | kMbIconExclamation);
        return;
    }
    // Changed settings are offered for restore; changed points are only reported, with the
    // backup's path.
    if (!now->SameSettings(backup) && prompt_.MessageBox(kRestoreQuestion, kBackupCaption,
                                                         kMbYesNo | kMbIconQuestion) == kIdYes) {
        if (WriteUsbSettings(connection_, backup, &error)) {
            prompt_.MessageBox(kRestoredText, kBackupCaption, kMbOk);
        } else {
            prompt_.MessageBox("The settings could not be restored: " + error, kBackupCaption,
                               kMbOk | kMbIconExclamation);
        }
    }
    if (now->points != backup.points) {
        prompt_.MessageBox(kPointsDifferText + backup_path_, kBackupCaption,
                           kMbOk | kMbIconExclamation);
    }
}

void CUpgradeDlgHttp::RestoreBackupByHand() {
    using namespace devod::usersettings;
    // The serial restore is taken when serial is ready and the backup helper exists; otherwise a
    // ready USB connection is needed.
    const bool serial = connection_.Ready(kSerialConnection) && serial_backup_ != nullptr;
    if (!serial && !connection_.Ready(kUsbConnection)) {
        prompt_.MessageBox("Connect the device to restore a backup.", kBackupCaption, kMbOk);
        return;
    }
    FileDialogRequest request;
    request.save = false;
    request.filter = "Backup Files (*.gpx)|*.gpx|";
    request.default_extension = "gpx";
    request.initial_name = "*.gpx";
    request.initial_folder = BackupFolder();
    request.file_must_exist = true;
    const auto path = prompt_.FileDialog(request);
    if (!path) return;
    std::string error;
    const std::string name = std::filesystem::path(*path).filename().string();
    // The serial restore writes both settings and points after a Yes; the USB path below writes
    // the backup's settings through WriteUsbSettings.
    if (serial) {
        const auto data = LoadSerialBackup(*path, &error);
        if (!data) {
            prompt_.MessageBox("This file cannot be restored: " + error, kBackupCaption,
                               kMbOk | kMbIconExclamation);
            return;
        }
        if (prompt_.MessageBox(
                "Write the settings and user points of \"" + name + "\" into the device?",
                kBackupCaption, kMbYesNo | kMbIconQuestion) == kIdYes) {
            RestoreSerial(*data, true, true);
        }
        return;
    }
    const auto data = LoadBackup(*path, &error);
    if (!data) {
        prompt_.MessageBox("This file cannot be restored: " + error, kBackupCaption,
                           kMbOk | kMbIconExclamation);
        return;
    }
    if (prompt_.MessageBox(
            "Write the settings and user speeds of \"" + name + "\" into the device?",
            kBackupCaption, kMbYesNo | kMbIconQuestion) != kIdYes) {
        return;
    }
    if (WriteUsbSettings(connection_, *data, &error)) {
        prompt_.MessageBox(kRestoredText, kBackupCaption, kMbOk);
    } else {
        prompt_.MessageBox("The settings could not be restored: " + error, kBackupCaption,
                           kMbOk | kMbIconExclamation);
    }
}

void CUpgradeDlgHttp::BackUpThenWriteSerial() {
    // Any backup from an earlier update is dropped, so that the later comparison uses only this
    // one.
    serial_backup_data_.reset();
    backup_path_.clear();
    connection_.SetBusy(true);  // nothing else may start while the device is read
    // The read is asynchronous: the write starts from its callback, which also clears the busy
    // flag.
    serial_backup_->Read(open_port_, [this](const std::optional<SerialDeviceData>& data,
                                            const std::string& error) {
        connection_.SetBusy(false);
        std::string why = error;
        std::string path;
        if (data) {
            path = usersettings::SaveBackupText(
                FormatSerialBackup(*data, open_port_, serial_model_, usersettings::BackupTime()),
                &why);
        }
        // The data is kept only when its text backup was saved; otherwise the owner's No ends the
        // update as failed.
        if (data && !path.empty()) {
            serial_backup_data_ = *data;
            backup_path_ = path;
        } else if (prompt_.MessageBox(std::string(kBackupFailedText) + why + kBackupFailedQuestion,
                                      kBackupCaption, kMbYesNo | kMbIconExclamation) != kIdYes) {
            ReportPending(false);
            return;
        }
        // A write that does not start is reported at once; one that starts is reported through
        // OnSerialWriteEnded.
        if (!serial_write_->Start(database_path_)) ReportPending(false);
    });
}

void CUpgradeDlgHttp::OnSerialWriteEnded(bool written) {
    // The write is reported to the web log first; a failed write or a changed connection stops
    // here, with no reread or comparison.
    OnWriteEnded(written);
    if (!written || connection_.Kind() != kSerialConnection) return;
    // The database version again, so that the owner sees the update took; then the device is
    // compared with its backup.
    serial_info_->Start(open_port_, SerialDeviceInfo::What::kDatabaseVersion,
                        [this](const SerialDeviceFacts& facts) {
                            // Only the database version is replaced; the other facts read at
                            // connect are kept.
                            serial_facts_.database = facts.database;
                            if (connection_.State() == State::Connected) {
                                EnterState(State::Connected);
                            }
                            CompareSerialWithBackup();
                        });
}

void CUpgradeDlgHttp::CompareSerialWithBackup() {
    // Nothing is compared without a backup from this update or a ready serial connection.
    if (!serial_backup_data_ || !connection_.Ready(kSerialConnection)) return;
    connection_.SetBusy(true);
    serial_backup_->Read(
        open_port_, [this](const std::optional<SerialDeviceData>& now, const std::string& error) {
            connection_.SetBusy(false);
            // The backup is moved out and reset, so it is compared once.
            const SerialDeviceData backup = std::move(*serial_backup_data_);
            serial_backup_data_.reset();
            if (!now) {
                prompt_.MessageBox(
                    "The device could not be read to compare it with the backup taken "
                    "before the update:\n" +
                        error + "\n\nThe backup is kept in\n" + backup_path_,
                    kBackupCaption, kMbOk | kMbIconExclamation);
                return;
            }
            // Settings and points are compared apart, so a restore writes back only the parts that
            // differ.
            const bool settings = !(now->settings == backup.settings);
            const bool points = !SamePoints(now->points, backup.points);
            if (!settings && !points) return;
            if (prompt_.MessageBox(kSerialRestoreQuestion, kBackupCaption,
                                   kMbYesNo | kMbIconQuestion) == kIdYes) {
                RestoreSerial(backup, settings, points);
            }
        });
}

void CUpgradeDlgHttp::RestoreSerial(const SerialDeviceData& data, bool settings, bool points) {
    // The device stays busy until the write's callback, which shows one box for success or
    // failure.
    connection_.SetBusy(true);
    serial_backup_->Write(
        open_port_, data, settings, points, [this](bool written, const std::string& error) {
            connection_.SetBusy(false);
            prompt_.MessageBox(written ? std::string(kSerialRestoredText)
                                       : "The backup could not be restored: " + error,
                               kBackupCaption, written ? kMbOk : kMbOk | kMbIconExclamation);
        });
}

void CUpgradeDlgHttp::ReportPending(bool written) {
    // pending_ is moved out and reset before reporting, so a second call for the same update does
    // nothing.
    if (!pending_) return;
    ConfirmedDatabase database = std::move(*pending_);
    pending_.reset();
    // reason is what Report returns; when it is not empty after a written database, the owner gets
    // the log box.
    const std::string reason = web_source_.Report(database, written);
    // A failed write has told the owner already; a written one is only missing from the log.
    if (written && !reason.empty()) {
        prompt_.MessageBox(WebDatabaseSource::kLogFailedText + reason,
                           WebDatabaseSource::kLogCaption, kMbOk | kMbIconExclamation);
    }
}

void CUpgradeDlgHttp::StopWrite() {
    // Whichever write runs is stopped, and the update is reported as not written.
    if (!WriteRunning()) return;
    if (usb_write_.Running()) usb_write_.Stop();
    if (serial_write_ && serial_write_->Running()) serial_write_->Stop();
    RunCommand(prompt_, [&] { ReportPending(false); });
}
