#include "orvixtool/upgradepage/upgrade_dlg.h"

#include <cstdio>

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
      backups_(prompt),
      qv_(qv) {
    auto usb_write = std::make_unique<UsbDatabaseWrite>(controls, timers, prompt, connection,
                                                        [this](bool w) { OnWriteEnded(w); });
    usb_write_ = usb_write.get();
    usb_link_ = std::make_unique<UsbLink>(connection_, std::move(usb_write));
    if (qv_ != nullptr) serial_search_ = std::make_unique<SerialSearch>(timers_, *qv_);
    connection_.SetLink(nullptr);
    connection_.AddListener([this](const ConnectionModel& model) { OnConnectionChanged(model); });
}

CUpgradeDlgHttp::~CUpgradeDlgHttp() {
    usb_link_->Stop();
    if (serial_search_) serial_search_->Cancel();
    // The links' destruction gives their ports back, ending whatever request still runs there.
    serial_link_.reset();
    closing_link_.reset();
}

bool CUpgradeDlgHttp::OnInitDialog() {
    SetProgressLook(controls_, kIdProgressConnect, {false, kWhite, kBlue, kBlue, kWhite});
    controls_.SendMessage(kIdProgressConnect, kPbmSetRange32, 0, 4);
    controls_.SendMessage(kIdProgressConnect, kPbmSetPos, 0, 0);

    SetProgressLook(controls_, kIdProgressWrite, {true, kWhite, kBlue, kWhite, kBlue});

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
        case kTimerStartup:
            timers_.KillTimer(kTimerStartup);
            OnAutoConnect();
            return;
        case kTimerProbe: {
            timers_.KillTimer(kTimerProbe);
            if (DevicePresent()) {
                ConnectUsb();
                return;
            }
            // Only where a device was found before, and only once: a port the owner never
            // connected is not opened unasked.
            Settings settings;
            const auto port = settings.SerialPort();
            const auto model = settings.SerialModel();
            if (qv_ != nullptr && port && model) {
                ConnectSerialPort(*port, *model);
            } else {
                FailConnect();
            }
            return;
        }
        case kTimerSerialClose:
            timers_.KillTimer(kTimerSerialClose);
            closing_link_.reset();
            return;
        default: break;
    }
    if (usb_link_->OnTimer(id)) return;
    if (serial_link_ && serial_link_->OnTimer(id)) return;
    if (serial_search_) serial_search_->OnTimer(id);
}

void CUpgradeDlgHttp::OnAutoConnect() {
    // A port still open from the last connection is given back before the probe.
    DropSerialLink();
    EnterState(State::Finding);
    timers_.SetTimer(kTimerProbe, 100);
}

void CUpgradeDlgHttp::ConnectUsb() {
    facts_ = {};
    connection_.SetLink(usb_link_.get());
    if (main_ != nullptr) main_->SetConnectionLabel(UsbLink::kLabel);
    ShowConnected();
}

void CUpgradeDlgHttp::FailConnect() {
    DropSerialLink();
    if (qv_ != nullptr && main_ != nullptr) main_->SetConnectionLabel("NO CONNECTION");
    OnDisconnect();
    controls_.SendMessage(kIdProgressConnect, kPbmSetPos, 0, 0);
    // The bridge's word on a device it found but may not use (another gadget with the same ids,
    // a kernel driver bound, no device named) goes to the log and into the box.
    const std::string reason = BridgeReason();
    if (reason.empty()) {
        prompt_.MessageBox(kConnectFailedText, "FAIL", kMbOk);
        return;
    }
    std::fprintf(stderr, "DevodTool: USB: %s\n", reason.c_str());
    prompt_.MessageBox(std::string(kConnectFailedText) + "\n\nUSB: " + reason, "FAIL", kMbOk);
}

void CUpgradeDlgHttp::DropSerialLink() {
    timers_.KillTimer(kTimerSerialClose);
    closing_link_.reset();
    if (serial_link_ == nullptr) return;
    if (connection_.Link() == serial_link_.get()) connection_.SetLink(nullptr);
    serial_link_.reset();
}

bool CUpgradeDlgHttp::ConnectSerialPort(int port, const std::string& model) {
    if (qv_ == nullptr || WriteRunning()) return false;
    if (serial_search_) serial_search_->Cancel();
    DropSerialLink();
    if (connection_.State() != State::Finding) EnterState(State::Finding);
    auto link = std::make_unique<SerialLink>(
        timers_, *qv_, connection_, port, model,
        std::make_unique<SerialDatabaseWrite>(controls_, timers_, prompt_, connection_, *qv_,
                                              [this](bool w) { OnWriteEnded(w); }));
    if (link->Open() != 1) {
        FailConnect();
        return false;
    }
    serial_link_ = std::move(link);
    if (main_ != nullptr) main_->SetStatus("Reading the device on COM" + std::to_string(port));
    facts_ = {};
    SerialLink* opened = serial_link_.get();
    opened->Identify([this, opened](bool present, const DeviceFacts& facts) {
        if (!present) {
            FailConnect();
            return;
        }
        // Remembered for the next connect: the one port opened unasked.
        Settings settings;
        settings.SetSerialPort(opened->Port());
        settings.SetSerialModel(opened->Model());
        facts_ = facts;
        connection_.SetLink(opened);
        if (main_ != nullptr) main_->SetConnectionLabel(opened->Label());
        ShowConnected();
    });
    return true;
}

void CUpgradeDlgHttp::ChooseSerialPortByHand() {
    if (qv_ == nullptr || WriteRunning() || connection_.State() == State::Finding) return;
    Settings settings;
    SerialChoice initial{settings.SerialPort().value_or(1), settings.SerialModel().value_or("")};
    const auto choice = prompt_.ChooseSerialPort(qv_->ModelNames(), initial);
    if (!choice) return;
    ConnectSerialPort(choice->port, choice->model);
}

void CUpgradeDlgHttp::SearchSerialPorts() {
    if (qv_ == nullptr || WriteRunning() || connection_.State() == State::Finding) return;
    const auto model =
        prompt_.ChooseSerialModel(qv_->ModelNames(), Settings().SerialModel().value_or(""));
    if (!model) return;
    const SerialSearch::Plan plan = serial_search_->MakePlan();
    if (plan.probe.empty()) {
        std::string text = kNothingToSearchText;
        if (!plan.held.empty()) {
            text += "\n\nIn use by another program:\n" + SerialSearch::HeldText(plan);
        }
        prompt_.MessageBox(text, kSearchCaption, kMbOk | kMbIconExclamation);
        return;
    }
    if (prompt_.MessageBox(SerialSearch::PlanText(plan, *model), kSearchCaption,
                           kMbYesNo | kMbIconQuestion) != kIdYes) {
        return;
    }
    DropSerialLink();
    connection_.SetLink(nullptr);
    std::vector<int> ports;
    for (const SerialPortEntry& e : plan.probe) ports.push_back(e.port);
    EnterState(State::Finding);
    serial_search_->Start(
        std::move(ports), *model,
        [this, model = *model](int port) {
            if (main_ != nullptr) {
                main_->SetStatus("Searching COM" + std::to_string(port) + " for " + model);
            }
        },
        [this, model = *model](std::optional<int> port) {
            if (port) {
                ConnectSerialPort(*port, model);
                return;
            }
            if (main_ != nullptr) main_->SetConnectionLabel("NO CONNECTION");
            OnDisconnect();
            prompt_.MessageBox(kNotFoundText, kSearchCaption, kMbOk | kMbIconExclamation);
        });
    // The search may have ended at once; while it runs, DISCONNECT stops it.
    if (Searching()) controls_.Enable(kIdDisconnect, true);
}

std::string CUpgradeDlgHttp::DeviceLine() const {
    if (connection_.Kind() != kSerialConnection) return "";
    const std::string facts = facts_.Summary();
    return "COM" + std::to_string(connection_.Port()) + (facts.empty() ? "" : ": " + facts);
}

void CUpgradeDlgHttp::ShowConnected() {
    EnterState(State::Connected);
    controls_.SendMessage(kIdProgressConnect, kPbmSetPos, 0, 0);
    IDeviceLink* link = connection_.Link();
    // The settings page reads the device's settings; the owner is told how the connect ended
    // once the reads have.
    connection_.AnnounceConnected([this, link](const std::string& problem) {
        if (connection_.State() != State::Connected || connection_.Link() != link) {
            // The device went away while it was read: it is not connected after all.
            prompt_.MessageBox(kLostWhileReadingText + problem + kLostWhileReadingHint, "FAIL",
                               kMbOk | kMbIconExclamation);
            return;
        }
        if (problem.empty()) {
            prompt_.MessageBox("", "SUCCESS", kMbOk);
        } else {
            prompt_.MessageBox(kUnreadText + problem + kUnreadHint, "SUCCESS",
                               kMbOk | kMbIconExclamation);
        }
    });
}

void CUpgradeDlgHttp::OnDisconnect() {
    if (Searching()) {
        serial_search_->Cancel();
        connection_.Disconnect();
        if (main_ != nullptr) main_->SetStatus(kSearchStoppedText);
        return;
    }
    connection_.Disconnect();
}

void CUpgradeDlgHttp::EnableButtons(bool connect, bool disconnect, bool update) {
    controls_.Enable(kIdConnect, connect);
    controls_.Enable(kIdDisconnect, disconnect);
    controls_.Enable(kIdUpdateDatabase, update);
}

void CUpgradeDlgHttp::OnConnectionChanged(const ConnectionModel& model) {
    const char* status = nullptr;
    std::string connected_status;
    switch (model.State()) {
        case State::NotConnected: return;
        case State::Finding:
            status = "Find the GPS";
            EnableButtons(false, Searching(), false);
            break;
        case State::Connected:
            status = "Connected";
            // What the device told of itself (a device on USB tells nothing).
            if (model.Link() != nullptr && !facts_.Summary().empty()) {
                connected_status = "Connected  " + facts_.Summary();
                status = connected_status.c_str();
            }
            // An exchange holds the device: nothing else may start meanwhile.
            EnableButtons(false, !model.Busy(), !model.Busy());
            break;
        case State::Disconnected:
            status = "Disconnect";
            EnableButtons(true, false, false);
            controls_.SendMessage(kIdProgressConnect, kPbmSetPos, 0, 0);
            // The serial port is given back a moment later, once the device has taken the last
            // bytes sent (and outside whatever callback of the link dropped the connection).
            if (serial_link_ != nullptr) {
                closing_link_ = std::move(serial_link_);
                timers_.SetTimer(kTimerSerialClose, 50);
            }
            break;
        case State::Updating:
            status = "Updating DB";
            EnableButtons(false, false, false);
            break;
    }
    if (main_ != nullptr) main_->SetStatus(status);
}

bool CUpgradeDlgHttp::PrepareDatabaseFile() {
    web_source_.SetSerialLink(connection_.Kind() == kSerialConnection);
    pending_ = web_source_.Prepare();
    return pending_.has_value();
}

void CUpgradeDlgHttp::OnUpdateDatabase() {
    if (!PrepareDatabaseFile()) return;
    IDeviceLink* link = connection_.Link();
    if (link == nullptr || !connection_.Ready(link->Kind())) {
        ReportPending(false);  // no device to write the confirmed file into
        return;
    }
    backups_.BackUp(*link, [this, link](bool go_on) {
        if (!go_on || connection_.Link() != link || !link->DatabaseWrite().Start(database_path_)) {
            ReportPending(false);
        }
        // A started write reports at its end.
    });
}

void CUpgradeDlgHttp::OnWriteEnded(bool written) {
    // The write's end has been handled and shown and its pipe or port request is over: the update
    // log is posted now, outside the write (an internet failure is shown here).
    RunCommand(prompt_, [&] { ReportPending(written); });
    IDeviceLink* link = connection_.Link();
    if (!written || link == nullptr) return;
    // What the device tells of itself now (the database version, on a serial port), then the
    // device compared with its backup.
    link->Identify([this, link](bool present, const DeviceFacts& facts) {
        if (connection_.Link() != link) return;
        if (present && !facts.database.empty()) facts_.database = facts.database;
        if (connection_.State() == State::Connected) EnterState(State::Connected);
        RunCommand(prompt_, [&] { backups_.CompareAfterWrite(*link); });
    });
}

void CUpgradeDlgHttp::ReportPending(bool written) {
    if (!pending_) return;
    ConfirmedDatabase database = std::move(*pending_);
    pending_.reset();
    const std::string reason = web_source_.Report(database, written);
    // A failed write has told the owner already; a written one is only missing from the log.
    if (written && !reason.empty()) {
        prompt_.MessageBox(WebDatabaseSource::kLogFailedText + reason,
                           WebDatabaseSource::kLogCaption, kMbOk | kMbIconExclamation);
    }
}

void CUpgradeDlgHttp::StopWrite() {
    if (!WriteRunning()) return;
    usb_link_->Stop();
    if (serial_link_) serial_link_->Stop();
    RunCommand(prompt_, [&] { ReportPending(false); });
}
