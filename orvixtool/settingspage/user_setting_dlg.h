// CUserSettingDlg: the "UserSetting" page's behaviour, on its controls by id. It shows the device's
// user settings, checks what the owner types, reads and writes the settings record and the user
// speeds through the connected device link, and exports the device's user points to a
// tab-separated ".xls" file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "orvixtool/devicelink/connection_model.h"
#include "orvixtool/devicelink/device_link.h"
#include "orvixtool/shell/dialog_host.h"
#include "orvixtool/shell/main_window_link.h"

class CUserSettingDlg {
public:
    // Control ids of the page.
    enum : int {
        kIdUserSpeed1 = 1020,
        kIdUserSpeed2,
        kIdUserSpeed3,
        kIdUserSpeed4,
        kIdUserSpeed5,
        kIdSpeedRead = 1030,
        kIdSpeedWrite = 1031,
        kIdDistanceBar1 = 1034,
        kIdDistanceBar2 = 1035,
        kIdDistanceLabel1 = 1036,
        kIdDistanceLabel2 = 1037,
        kIdWarningMode = 1038,
        kIdModeRead = 1039,
        kIdModeSave = 1040,
        kIdExport = 1089,
        kIdKmh = 1078,
        kIdMph = 1080,
        kIdUnitRead = 1081,
        kIdUnitWrite = 1082,
        kIdSummerGroup = 1009,
        kIdSummerOn = 1000,
        kIdSummerOff = 1001,
        kIdClockDisplay = 1002,
        kIdTimeZone = 1060,
        kIdTimeRead = 1062,
        kIdTimeSave = 1063,
    };
    // The eleven device controls, enabled and disabled together, in this order.
    static constexpr std::array<int, 11> kDeviceControls = {1002, 1060, 1081, 1082, 1062, 1063,
                                                            1030, 1031, 1089, 1039, 1040};

    // Observes the connection: shows each of its states on this page's controls, and reads the
    // device's settings and user speeds whenever a connection has been made.
    CUserSettingDlg(devod::IControls& controls, devod::IPrompt& prompt,
                    devod::ConnectionModel& connection);
    static constexpr char kWriteFailedText[] = "The Z31 did not take the settings:\n";
    // A write of a part the page could not read replaces values the owner has not seen.
    static constexpr char kUnreadQuestion[] =
        "The device's settings could not be read, so this page does not show what the device "
        "holds.\n\nReplace the device's values with the ones on this page?";

    bool OnInitDialog();
    // Button clicks, selection and text changes, by control id.
    void OnCommand(int id);
    void OnTextChanged(int id);

    // 1 while the device is being found, 2 when connected.
    void ApplyConnectionState(int state);
    // The Disconnected and Updating states of the connection, as this page shows them.
    void ShowDisconnected();
    void ShowUpdating();
    void OnConnectionChanged(const devod::ConnectionModel& connection);

    // The device operations. Each does nothing, and changes nothing, unless a device is connected
    // and free.
    void ReadSettings();    // settings record read
    void ReadUserSpeeds();  // user speed read
    void SaveWarningMode();
    void SaveLocalTime();
    void SaveSpeedUnit();
    void WriteUserSpeeds();
    void ExportUserPoints();
    void UpdateDistances();

    const std::array<uint8_t, 6>& SettingsBlock() const { return settings_; }
    const std::array<uint8_t, 5>& UserSpeeds() const { return speeds_; }
    int SummerTimeChoice() const { return summer_time_; }
    // The parts of the settings (kSettingsRecordPart, kUserSpeedsPart) the connection's read could
    // not read, shown empty; a later read or write of a part clears it.
    unsigned PartsUnread() const { return parts_unread_; }

private:
    // The connected link when it is free for an operation; null otherwise.
    devod::IDeviceLink* ReadyLink() const;
    // Reads the parts and shows them; `done` is told what could not be read (empty: nothing).
    // The connection's read (`at_connect`) shows a part it could not read as unknown; a later read
    // that fails leaves the page as it was.
    void ReadParts(unsigned parts, bool at_connect,
                   std::function<void(const std::string& problem)> done);
    // Shows the parts of what was read.
    void ShowRead(const devod::DeviceSettings& read, unsigned parts);
    // Shows parts not read as unknown: empty speed fields, no unit, nothing selected.
    void ShowUnread(unsigned parts);
    // The page's settings as a link writes them.
    devod::DeviceSettings PageSettings() const;
    // Writes the parts of the page's settings; `done_text` is shown when the device took them. A
    // part the connection's read could not read is written only once the owner agreed.
    void WriteParts(unsigned parts, const char* done_text);
    // The summer-time radios from the member, and the member from the radios.
    void RefreshControls();
    void RefreshMembers();
    void EnableDeviceControls(bool enabled);
    void UpdateUnitLabels();
    void CheckSpeedField(int id);
    void ShowSettingsBlock();
    // Time zone box item <-> table row, whether or not the box still offers row 0.
    int SelectedTimeZoneRow() const;
    void SelectTimeZoneRow(size_t row);

    devod::IControls& controls_;
    devod::IPrompt& prompt_;
    devod::ConnectionModel& connection_;
    // Byte 1 speed unit, 3 clock display, 4 hours offset, 5 warning mode; 0 and 2 kept as read.
    std::array<uint8_t, 6> settings_{};
    std::array<uint8_t, 5> speeds_{};
    int summer_time_ = 1;  // 0 "On", 1 "Off", -1 neither
    // What a device on a serial port holds beyond the page's fields, as last read.
    std::optional<qvclient::SettingsLists> lists_;
    unsigned parts_unread_ = 0;
};
