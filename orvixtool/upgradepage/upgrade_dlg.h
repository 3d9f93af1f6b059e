// CUpgradeDlgHttp: the "Upgrade" page's behaviour, on its controls by id. It connects the device
// shortly after start-up and on request (USB first, then the serial port where a device was found
// before), searches the serial ports when the owner asks, disconnects it, shows the connection
// state on its controls and in the main window (the settings page follows the same connection
// model), and runs the database update of button 1017: a file from a source (the web shop, or the
// PC), a backup of the device, the link's write, the update log, and the comparison afterwards.
// Everything it asks of the device goes through the connected link.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "orvixtool/backup/backup_flow.h"
#include "orvixtool/devicelink/connection_model.h"
#include "orvixtool/devicelink/qv_link.h"
#include "orvixtool/devicelink/serial_link.h"
#include "orvixtool/devicelink/serial_search.h"
#include "orvixtool/devicelink/usb_link.h"
#include "orvixtool/shell/dialog_host.h"
#include "orvixtool/shell/main_window_link.h"
#include "orvixtool/update/serial_database_write.h"
#include "orvixtool/update/usb_database_write.h"
#include "orvixtool/update/web_database_source.h"
#include "orvixtool/web/web_prompt.h"

class CUpgradeDlgHttp {
public:
    enum : int {
        kIdProgressConnect = 1006,
        kIdConnect = 1009,
        kIdDisconnect = 1012,
        kIdGroupConnect = 1013,
        kIdGroupUpgrade = 1016,
        kIdUpdateDatabase = 1017,
        kIdProgressWrite = devod::UsbDatabaseWrite::kIdProgressWrite,
    };
    enum : unsigned {
        kTimerStartup = 4096,  // 500 ms after start-up: connect
        kTimerProbe = 4097,    // 100 ms after connect: probe
        kTimerSerialWrite = devod::SerialDatabaseWrite::kTimerSerialWrite,  // serial write steps
        kTimerSerialSearch = devod::SerialSearch::kTimerSearch,    // the owner's port search
        kTimerSerialClose = 4104,                                  // closes the port 50 ms after
        kTimerSerialExchange = devod::SerialLink::kTimerExchange,  // the serial link's requests
        kTimerWriteProgress = devod::UsbDatabaseWrite::kTimerWriteProgress,
        kTimerWriteDone = devod::UsbDatabaseWrite::kTimerWriteDone,
        kTimerWriteFailed = devod::UsbDatabaseWrite::kTimerWriteFailed,
    };
    using State = devod::ConnectionState;

    static constexpr const char* kCataloguePath = devod::WebDatabaseSource::kCataloguePath;
    static constexpr const char* kWorkFile = devod::WebDatabaseSource::kWorkFile;
    static constexpr const char* kWriteFailedText = devod::UsbDatabaseWrite::kWriteFailedText;
    static constexpr const char* kBackupCaption = devod::BackupFlow::kCaption;
    static constexpr const char* kBackupFailedText = devod::BackupFlow::kFailedText;
    static constexpr const char* kRestoreQuestion = devod::BackupFlow::kRestoreQuestion;
    static constexpr const char* kRestoredText = devod::BackupFlow::kRestoredText;
    static constexpr const char* kSerialRestoreQuestion = devod::BackupFlow::kPointsRestoreQuestion;
    static constexpr const char* kSerialRestoredText = devod::BackupFlow::kPointsRestoredText;
    static constexpr const char* kPointsDifferText = devod::BackupFlow::kPointsDifferText;
    static constexpr char kConnectFailedText[] =
        "Cannot connect to Z31.\n\nPlease check the USB cable is connected to \n\nthe DOWNLOAD "
        "socket on the Z31 \n\nand the necessary USB driver is installed."
        "\n\nThe program opens only the USB device you name: find its ids with lsusb "
        "(ID VVVV:PPPP) and put the line\n\n    device = VVVV:PPPP\n\ninto "
        "~/.config/DevodTool/pipebridge.conf, or start the program with "
        "PIPEBRIDGE_DEVICE=VVVV:PPPP.";
    // The device was found but went away while its settings were read.
    static constexpr char kLostWhileReadingText[] =
        "The Z31 was found, but it could not be opened when its settings were read:\n";
    static constexpr char kLostWhileReadingHint[] =
        "\n\nPlease check the cable, then connect again.";
    // Connected, but not every setting could be read.
    static constexpr char kUnreadText[] =
        "The Z31 is connected, but some of its settings could not be read:\n";
    static constexpr char kUnreadHint[] =
        "\n\nThe fields that were not read are left empty on the UserSetting page.";
    static constexpr char kSearchCaption[] = "Search serial ports";
    static constexpr char kNothingToSearchText[] = "There is no free serial port to search.";
    static constexpr char kNotFoundText[] = "No device answered on the serial ports searched.";
    static constexpr char kSearchStoppedText[] = "Search stopped";

    // With `qv`, a device that is not found on USB is looked for on the serial port where one was
    // found before, and the owner may search the serial ports; without, the page knows USB alone.
    CUpgradeDlgHttp(devod::IControls& controls, devod::ITimers& timers, devod::IPrompt& prompt,
                    devod::IWebPrompt& web_prompt, devod::ConnectionModel& connection,
                    devod::IQvLink* qv = nullptr);
    // Stops whatever runs on the device and gives a serial port back.
    ~CUpgradeDlgHttp();

    // How the write thread reaches this page's thread (a queue the user-interface thread runs).
    void SetUiPost(devod::SyncChannel::Post post) { usb_write_->SetUiPost(std::move(post)); }

    void SetMainWindow(devod::IMainWindow* main) { main_ = main; }
    bool OnInitDialog();
    void OnCommand(int id);
    void OnTimer(unsigned id);

    void OnAutoConnect();
    // Ends the connection, or stops a search of the serial ports.
    void OnDisconnect();
    void ShowConnected();
    // Shows a connection state on both pages and in the status field.
    void EnterState(State state) { connection_.SetState(state); }

    const std::string& DatabasePath() const { return database_path_; }
    void SetDatabasePath(const std::string& path) { database_path_ = path; }

    // The database update (button 1017): a confirmed file, the backup, then the connected link's
    // write; the source learns how it ended.
    void OnUpdateDatabase();
    // Login, catalogue, choice and download, or a file picked on the PC; true when the database
    // file path names a file the owner confirmed for writing.
    bool PrepareDatabaseFile();
    bool ChooseLocalFile() { return web_source_.ChooseLocalFile(); }
    // The USB write of the database file path.
    bool StartUsbWrite() { return usb_write_->Start(database_path_); }

    // Connects the device on a serial port as the given model (the owner's choice by hand, the
    // port remembered, or what the search found): opens the port, asks the device once for its
    // mode and reads its versions and serial number, then shows the connection. False, with the
    // connect failure shown, when the port cannot be opened.
    bool ConnectSerialPort(int port, const std::string& model);
    // The owner names the port and model (the main window's context menu); offered with the last
    // ones used. Nothing happens while a write runs or when the owner cancels.
    void ChooseSerialPortByHand();
    // The owner's search of the serial ports (the main window's context menu): the model, then the
    // ports that will be opened, then each in turn until a device answers. DISCONNECT stops it.
    void SearchSerialPorts();
    bool Searching() const { return serial_search_ != nullptr && serial_search_->Running(); }
    // Writes the settings and user speeds (and, where the link can, the user points) of a backup
    // the owner picks back into the device (the main window's context menu).
    void RestoreBackupByHand() { backups_.RestoreByHand(connection_.Link()); }
    devod::BackupFlow& Backups() { return backups_; }
    // The backup taken before the last database write: its file, empty when none was taken.
    const std::string& LastBackupPath() const { return backups_.LastBackupPath(); }
    // A line for the About box on the device connected over a serial port; empty otherwise.
    std::string DeviceLine() const;
    bool SerialLinkAvailable() const { return qv_ != nullptr; }
    // What the connected device told of itself.
    const devod::DeviceFacts& SerialFacts() const { return facts_; }

    // A write into the device runs: the database, the settings, the user speeds or the user
    // points (a restore included). Closing the window now could leave it half written.
    bool WriteRunning() const { return connection_.DeviceWriting() || usb_write_->Running(); }
    // Stops whatever runs on the device for good (the window is closing): the update log is told
    // that a file whose end was not known did not get into the device.
    void StopWrite();

    devod::UsbDatabaseWrite& UsbWrite() { return *usb_write_; }
    // The USB link the page connects.
    devod::UsbLink& Usb() { return *usb_link_; }
    const devod::UsbWriter& Writer() const { return usb_write_->Writer(); }

private:
    void OnConnectionChanged(const devod::ConnectionModel& connection);
    void EnableButtons(bool connect, bool disconnect, bool update);
    // Told once a database write's end has been handled and shown.
    void OnWriteEnded(bool written);
    // No device: the failure message.
    void FailConnect();
    // Connects the link the page holds for USB.
    void ConnectUsb();
    // Drops a serial link that is not connected, or was: its port is given back now.
    void DropSerialLink();
    // Tells the source how the confirmed file's update ended, once.
    void ReportPending(bool written);

    devod::IControls& controls_;
    devod::ITimers& timers_;
    devod::IPrompt& prompt_;
    devod::ConnectionModel& connection_;
    devod::IMainWindow* main_ = nullptr;
    std::string database_path_;
    devod::WebDatabaseSource web_source_;
    std::optional<devod::ConfirmedDatabase> pending_;  // the file being written, for its report
    devod::BackupFlow backups_;

    // The USB link, always there; its write, for the tests and the window.
    devod::UsbDatabaseWrite* usb_write_ = nullptr;
    std::unique_ptr<devod::UsbLink> usb_link_;
    // The serial link, when there is one.
    devod::IQvLink* qv_;
    std::unique_ptr<devod::SerialSearch> serial_search_;
    std::unique_ptr<devod::SerialLink> serial_link_;   // connecting or connected
    std::unique_ptr<devod::SerialLink> closing_link_;  // given back on kTimerSerialClose
    devod::DeviceFacts facts_;
};
