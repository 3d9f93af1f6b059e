/*
 * Drives the user settings page: it fills and checks the controls, follows the connection model,
 * and turns the page's commands into reads and writes on the link the connection holds. Reads go
 * through ReadParts, whose callback stores what came back in settings_, speeds_, summer_time_ and
 * lists_ and shows it. Saves first put control values into those members, then WriteParts hands
 * PageSettings to the link. parts_unread_ records the parts the connection's own read could not
 * get, so that writing such a part first asks the owner. Device operations start only when
 * ReadyLink finds a link that is ready and not busy.
 */
#include "orvixtool/settingspage/user_setting_dlg.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "orvixtool/devicelink/settings_codec.h"
#include "orvixtool/shell/progress_look.h"

using namespace devod::usersettings;

namespace {

// The group and its two radios are shown and hidden together.
constexpr int kIdSummerControls[] = {CUserSettingDlg::kIdSummerGroup, CUserSettingDlg::kIdSummerOn,
                                     CUserSettingDlg::kIdSummerOff};
// The only two values ApplyConnectionState acts on.
constexpr int kStateFinding = 1;
constexpr int kStateConnected = 2;

// The distance bars: white bar and text on blue, the distance written over the bar.
constexpr devod::ColorRef kBarBackground = 0x00FF6633;
constexpr devod::ColorRef kBarForeground = 0x00FFFFFF;

constexpr char kSpeedTooHighText[] = "Error: Please enter a value less than 255";
constexpr char kSettingsSavedText[] = "Save User Setting : Complete!";
constexpr char kSpeedsSavedText[] = "Save User Speed : Complete!";
// %d is filled with the field's 1-based number; the 96-byte buffer in WriteUserSpeeds holds the
// message with any int.
constexpr char kSpeedEmptyText[] =
    "Error: User speed %d is empty.\nPlease enter a value from 0 to 255.";
constexpr char kSpeedRangeText[] =
    "Error: User speed %d is not a value from 0 to 255.\nPlease enter a value from 0 to 255.";

// Gives the bar its look, then sets its range from 0 to kDistanceBarRange.
void SetupDistanceBar(devod::IControls& controls, int id) {
    devod::SetProgressLook(controls, id,
                           {false, kBarBackground, kBarForeground, kBarBackground, kBarForeground});
    controls.SendMessage(id, devod::kPbmSetRange32, 0, kDistanceBarRange);
}

// The bar runs inverted: its position is the range minus the distance, so with a range of 1000,
// 600 m sets position 400. Thirty-two characters hold the text with any int.
void ShowDistance(devod::IControls& controls, int id, int metres) {
    char text[32];
    std::snprintf(text, sizeof text, "Distance : %d m", metres);
    controls.SetText(id, text);
    controls.SendMessage(id, devod::kPbmSetPos, static_cast<uintptr_t>(kDistanceBarRange - metres),
                         0);
}

}  // namespace

// Registers for connection changes, and takes over the read that starts each connection.
CUserSettingDlg::CUserSettingDlg(devod::IControls& controls, devod::IPrompt& prompt,
                                 devod::ConnectionModel& connection)
    : controls_(controls), prompt_(prompt), connection_(connection) {
    connection_.AddListener(
        [this](const devod::ConnectionModel& model) { OnConnectionChanged(model); });
    connection_.SetConnectedHandler([this](devod::ConnectionModel::ReadsDone done) {
        // Each connection starts from a clean state: no part is marked unread and no old lists
        // remain. The read then marks what it misses, because at_connect is true.
        parts_unread_ = 0;
        lists_.reset();
        ReadParts(devod::kAllSettingsParts, /*at_connect=*/true, std::move(done));
    });
}

// Returns null when there is no link, the model does not report the link's kind as ready, or the
// link is still busy with an exchange.
devod::IDeviceLink* CUserSettingDlg::ReadyLink() const {
    devod::IDeviceLink* link = connection_.Link();
    return link != nullptr && connection_.Ready(link->Kind()) && !link->Busy() ? link : nullptr;
}

void CUserSettingDlg::OnConnectionChanged(const devod::ConnectionModel& model) {
    switch (model.State()) {
        case devod::ConnectionState::Finding: ApplyConnectionState(kStateFinding); break;
        case devod::ConnectionState::Connected:
            // A device held busy by an exchange is shown as updating, so the controls stay
            // disabled until the exchange ends.
            if (model.Busy()) {
                ShowUpdating();
            } else {
                ApplyConnectionState(kStateConnected);
            }
            break;
        case devod::ConnectionState::Disconnected: ShowDisconnected(); break;
        case devod::ConnectionState::Updating: ShowUpdating(); break;
        // Not connected leaves the page as it is.
        case devod::ConnectionState::NotConnected: break;
    }
}

bool CUserSettingDlg::OnInitDialog() {
    SetupDistanceBar(controls_, kIdDistanceBar2);
    SetupDistanceBar(controls_, kIdDistanceBar1);

    // Each box is emptied first, so that running this again does not repeat the items.
    controls_.ComboReset(kIdWarningMode);
    for (size_t i = 0; i < kWarningModes.size(); ++i) {
        // Items are inserted at their own index, so item i of the box is row i of kWarningModes.
        controls_.ComboInsert(kIdWarningMode, static_cast<int>(i), std::string(kWarningModes[i]));
    }
    controls_.ComboSelect(kIdWarningMode, 0);
    // Shows mode 0's 600 m on both bars before any device is read.
    UpdateDistances();

    // Neither unit radio is checked until a read sets one.
    controls_.SetCheck(kIdMph, false);
    controls_.SetCheck(kIdKmh, false);

    controls_.ComboReset(kIdTimeZone);
    controls_.ComboReset(kIdClockDisplay);
    for (auto item : kClockDisplays) controls_.ComboAdd(kIdClockDisplay, std::string(item));
    for (const auto& zone : kTimeZones) controls_.ComboAdd(kIdTimeZone, std::string(zone.name));
    // Selecting row 0 makes the database zone the starting choice.
    controls_.ComboSelect(kIdTimeZone, 0);
    controls_.ComboSelect(kIdClockDisplay, 0);
    // The summer-time radios show the choice the page starts with ("Off").
    RefreshControls();
    return true;
}

void CUserSettingDlg::OnCommand(int id) {
    switch (id) {
        case kIdSpeedRead: ReadUserSpeeds(); break;
        case kIdSpeedWrite: WriteUserSpeeds(); break;
        // All three read commands read the same whole settings record.
        case kIdModeRead:
        case kIdTimeRead:
        case kIdUnitRead: ReadSettings(); break;
        case kIdModeSave: SaveWarningMode(); break;
        case kIdTimeSave: SaveLocalTime(); break;
        case kIdUnitWrite: SaveSpeedUnit(); break;
        case kIdExport: ExportUserPoints(); break;
        case kIdKmh:
        case kIdMph: UpdateUnitLabels(); break;
        case kIdWarningMode: UpdateDistances(); break;
        default: break;
    }
}

void CUserSettingDlg::OnTextChanged(int id) {
    if (id >= kIdUserSpeed1 && id <= kIdUserSpeed5) CheckSpeedField(id);
}

void CUserSettingDlg::CheckSpeedField(int id) {
    // Checked while a device is connected, on whatever link: then the field can be written.
    if (connection_.Link() == nullptr) return;
    if (ParseSpeedField(controls_.GetText(id)) <= kMaxUserSpeed) return;
    prompt_.MessageBox(kSpeedTooHighText, devod::kAppTitle, devod::kMbOk);
    // The field is emptied and focused so the owner types the value again.
    controls_.SetText(id, "");
    controls_.SetFocus(id);
}

void CUserSettingDlg::UpdateDistances() {
    auto distances = DistancesForMode(controls_.ComboSelection(kIdWarningMode));
    // No selection gives no distances, and the bars keep what they last showed.
    if (!distances) return;
    ShowDistance(controls_, kIdDistanceBar1, distances->first);
    ShowDistance(controls_, kIdDistanceBar2, distances->second);
}

void CUserSettingDlg::UpdateUnitLabels() {
    const bool mph = controls_.IsChecked(kIdMph);
    controls_.SetText(kIdDistanceLabel1, mph ? "50 mph" : "80 Km/h");
    controls_.SetText(kIdDistanceLabel2, mph ? "74.5 mph" : "120 Km/h");
}

void CUserSettingDlg::RefreshControls() {
    // A choice of -1 unchecks both radios.
    controls_.SetCheck(kIdSummerOn, summer_time_ == 0);
    controls_.SetCheck(kIdSummerOff, summer_time_ == 1);
}

void CUserSettingDlg::RefreshMembers() {
    // If both radios are checked, On wins; if neither is, the choice becomes -1.
    if (controls_.IsChecked(kIdSummerOn)) {
        summer_time_ = 0;
    } else if (controls_.IsChecked(kIdSummerOff)) {
        summer_time_ = 1;
    } else {
        summer_time_ = -1;
    }
}

void CUserSettingDlg::EnableDeviceControls(bool enabled) {
    for (int id : kDeviceControls) controls_.Enable(id, enabled);
}

void CUserSettingDlg::ApplyConnectionState(int state) {
    // Any other state returns before the page changes.
    if (state != kStateFinding && state != kStateConnected) return;
    const bool connected = state == kStateConnected;
    // Row 0, "the zone of the database", is offered only until the first connection.
    if (connected && controls_.ComboCount(kIdTimeZone) > 0 &&
        controls_.ComboText(kIdTimeZone, 0) == kTimeZones[0].name) {
        controls_.ComboDelete(kIdTimeZone, 0);
    }
    for (int id : kIdSummerControls) controls_.Show(id, connected);
    RefreshControls();
    EnableDeviceControls(connected);
}

// Unlike ApplyConnectionState, this always hides the summer controls and disables the device
// controls.
void CUserSettingDlg::ShowDisconnected() {
    for (int id : kIdSummerControls) controls_.Show(id, false);
    RefreshControls();
    EnableDeviceControls(false);
}

// Leaves the summer controls as they are shown and only disables the device controls while the
// device is busy.
void CUserSettingDlg::ShowUpdating() {
    RefreshControls();
    EnableDeviceControls(false);
}

// Returns the kTimeZones row of the selected item, or -1 when nothing is selected or no row fits.
int CUserSettingDlg::SelectedTimeZoneRow() const {
    const int item = controls_.ComboSelection(kIdTimeZone);
    if (item < 0) return -1;
    if (auto row = FindTimeZoneByName(controls_.ComboText(kIdTimeZone, item))) {
        return static_cast<int>(*row);
    }
    // An item of unknown text: the box as it stands after the first connection.
    return item + 1 < static_cast<int>(kTimeZones.size()) ? item + 1 : -1;
}

// Matches by text because item indexes shift once row 0 is gone. If no item matches, the selection
// stays.
void CUserSettingDlg::SelectTimeZoneRow(size_t row) {
    const int count = controls_.ComboCount(kIdTimeZone);
    for (int item = 0; item < count; ++item) {
        if (controls_.ComboText(kIdTimeZone, item) == kTimeZones[row].name) {
            controls_.ComboSelect(kIdTimeZone, item);
            return;
        }
    }
}

void CUserSettingDlg::ReadParts(unsigned parts, bool at_connect,
                                std::function<void(const std::string& problem)> done) {
    // With no ready link, a caller that asked to hear back is told the device is busy, and nothing
    // is read.
    devod::IDeviceLink* link = ReadyLink();
    if (link == nullptr) {
        if (done) done("the device is busy");
        return;
    }
    link->ReadSettings(
        parts, PageSettings(),
        [this, link, parts, at_connect, done = std::move(done)](
            const std::optional<devod::DeviceSettings>& read, const std::string& error) {
            // Keeps only the parts that were both asked for and read; a missing result counts as
            // nothing read.
            const unsigned got = read ? read->read_parts & parts : 0;
            if (got != 0) ShowRead(*read, got);
            const unsigned missing = parts & ~got;
            // Only the connection's read marks what it could not read (while the
            // device is still there); a later read that fails leaves the page as
            // it was.
            if (missing != 0 && at_connect && connection_.Link() == link) {
                // Emptying the controls keeps the owner from taking values the device never sent
                // as its own.
                ShowUnread(missing);
            }
            // The link's error is passed on only when some asked part is missing.
            if (done) done(missing != 0 ? error : "");
        });
}

void CUserSettingDlg::ShowRead(const devod::DeviceSettings& read, unsigned parts) {
    if ((parts & devod::kSettingsRecordPart) != 0) {
        // summer_time_ is set before ShowSettingsBlock because it subtracts the summer hour from
        // the offset.
        settings_ = read.record;
        summer_time_ = read.summer_time;
        RefreshControls();
        ShowSettingsBlock();
    }
    if ((parts & devod::kUserSpeedsPart) != 0) {
        speeds_ = read.speeds;
        for (size_t i = 0; i < speeds_.size(); ++i) {
            controls_.SetText(kIdUserSpeed1 + static_cast<int>(i), std::to_string(speeds_[i]));
        }
    }
    // The lists are replaced on every read that returns, whichever parts were asked for.
    lists_ = read.lists;
    // Parts read now no longer need the owner's confirmation before a write.
    parts_unread_ &= ~parts;
}

void CUserSettingDlg::ShowUnread(unsigned parts) {
    // Stays marked until a read gets the part or a write stores it.
    parts_unread_ |= parts;
    if ((parts & devod::kSettingsRecordPart) != 0) {
        controls_.SetCheck(kIdKmh, false);
        controls_.SetCheck(kIdMph, false);
        for (int id : {kIdClockDisplay, kIdTimeZone, kIdWarningMode}) controls_.ComboSelect(id, -1);
    }
    if ((parts & devod::kUserSpeedsPart) != 0) {
        // Empties all five speed fields.
        for (size_t i = 0; i < speeds_.size(); ++i) {
            controls_.SetText(kIdUserSpeed1 + static_cast<int>(i), "");
        }
    }
}

devod::DeviceSettings CUserSettingDlg::PageSettings() const {
    devod::DeviceSettings page;
    page.record = settings_;
    page.speeds = speeds_;
    // A choice of -1 (no radio) is sent to the link as 1.
    page.summer_time = summer_time_ < 0 ? 1 : summer_time_;
    page.lists = lists_;
    return page;
}

void CUserSettingDlg::WriteParts(unsigned parts, const char* done_text) {
    devod::IDeviceLink* link = ReadyLink();
    if (link == nullptr) return;
    // If a part to be written was never read at connection, the owner must answer Yes; any other
    // answer writes nothing.
    if ((parts & parts_unread_) != 0 &&
        prompt_.MessageBox(kUnreadQuestion, devod::kAppTitle,
                           devod::kMbYesNo | devod::kMbIconExclamation) != devod::kIdYes) {
        return;
    }
    link->WriteSettings(PageSettings(), parts,
                        [this, link, parts, done_text](bool ok, const std::string& error) {
                            if (ok) {
                                // The device holds what the page shows; the link keeps the lists it wrote.
                                parts_unread_ &= ~parts;
                                lists_.reset();
                                prompt_.MessageBox(done_text, devod::kAppTitle, devod::kMbOk);
                                return;
                            }
                            // A device that went away has dropped the connection, which shows for itself; a
                            // failure without a reason is one the link does not tell.
                            if (connection_.Link() != link || error.empty()) return;
                            // The box shows kWriteFailedText followed by the link's reason, for
                            // example "the device did not answer".
                            prompt_.MessageBox(kWriteFailedText + error, devod::kAppTitle,
                                               devod::kMbOk | devod::kMbIconExclamation);
                        });
}

void CUserSettingDlg::ReadSettings() { ReadParts(devod::kSettingsRecordPart, false, nullptr); }

void CUserSettingDlg::ShowSettingsBlock() {
    // Unit 1 is km/h, and any other value is shown as mph.
    const bool kmh = settings_[kByteUnit] == 1;
    controls_.SetCheck(kIdKmh, kmh);
    controls_.SetCheck(kIdMph, !kmh);
    UpdateUnitLabels();

    // A clock byte of 1 selects the first display item; any other value selects the second.
    controls_.ComboSelect(kIdClockDisplay, settings_[kByteClock] == 1 ? 0 : 1);

    // The device keeps the offset with summer time included.
    int hours = DecodeOffset(settings_[kByteOffset]);
    // With summer time on, one hour is taken off; for example, 0x89 decodes to -9 and shows as
    // -10.
    if (summer_time_ == 0) hours -= 1;
    // Hours with no row leave the zone selection as it was.
    if (auto row = FindTimeZoneRow(hours)) SelectTimeZoneRow(*row);

    const uint8_t mode = settings_[kByteWarningMode];
    // A mode above 5 is shown as mode 0.
    controls_.ComboSelect(kIdWarningMode, mode > 5 ? 0 : mode);
    UpdateDistances();
}

void CUserSettingDlg::ReadUserSpeeds() { ReadParts(devod::kUserSpeedsPart, false, nullptr); }

void CUserSettingDlg::SaveWarningMode() {
    if (ReadyLink() == nullptr) return;
    const int mode = controls_.ComboSelection(kIdWarningMode);
    // With no selection (-1), mode 0 is stored.
    settings_[kByteWarningMode] = static_cast<uint8_t>(mode > 0 ? mode : 0);
    WriteParts(devod::kSettingsRecordPart, kSettingsSavedText);
}

void CUserSettingDlg::SaveLocalTime() {
    if (ReadyLink() == nullptr) return;
    // summer_time_ is taken from the radios first; both the offset below and PageSettings use it,
    // and the choice stays after the save.
    RefreshMembers();
    const int clock = controls_.ComboSelection(kIdClockDisplay);
    settings_[kByteClock] =
        clock >= 0 && controls_.ComboText(kIdClockDisplay, clock) == kClockDisplays[0];
    // No zone chosen (or the database's zone, which has no hours of its own): offset 0.
    const int row = SelectedTimeZoneRow();
    if (row <= 0) {
        settings_[kByteOffset] = 0;
    } else {
        // Summer time adds an hour the same way ShowSettingsBlock removes it; for example, Seoul's
        // 9 is written as 10.
        const int hours = kTimeZones[row].hours + (summer_time_ == 0 ? 1 : 0);
        settings_[kByteOffset] = EncodeOffset(hours);
    }
    WriteParts(devod::kSettingsRecordPart, kSettingsSavedText);
}

void CUserSettingDlg::SaveSpeedUnit() {
    if (ReadyLink() == nullptr) return;
    // Writes 0 for mph and 1 otherwise, including when neither unit radio is checked.
    settings_[kByteUnit] = controls_.IsChecked(kIdMph) ? 0 : 1;
    WriteParts(devod::kSettingsRecordPart, kSettingsSavedText);
}

void CUserSettingDlg::WriteUserSpeeds() {
    if (ReadyLink() == nullptr) return;
    // An empty field (never typed, or emptied by the field check) is not a speed of 0: the owner
    // is told which field it is and nothing is written.
    std::array<uint8_t, 5> speeds{};
    // Fields are checked in order, and the first bad field stops the write with its box and focus.
    for (size_t i = 0; i < speeds.size(); ++i) {
        const int id = kIdUserSpeed1 + static_cast<int>(i);
        const std::string text = controls_.GetText(id);
        // Text made only of spaces and tabs counts as empty.
        if (text.find_first_not_of(" \t") == std::string::npos) {
            char message[96];
            std::snprintf(message, sizeof message, kSpeedEmptyText, static_cast<int>(i) + 1);
            prompt_.MessageBox(message, devod::kAppTitle, devod::kMbOk);
            controls_.SetFocus(id);
            return;
        }
        // Whatever the field check let through: a value the device cannot hold is refused here,
        // never cut to its low byte.
        const int value = ParseSpeedField(text);
        // Because ParseSpeedField holds at the int limits, an overflowing field also fails here
        // instead of wrapping into range.
        if (value < 0 || value > kMaxUserSpeed) {
            char message[128];
            std::snprintf(message, sizeof message, kSpeedRangeText, static_cast<int>(i) + 1);
            prompt_.MessageBox(message, devod::kAppTitle, devod::kMbOk);
            controls_.SetFocus(id);
            return;
        }
        speeds[i] = static_cast<uint8_t>(value);
    }
    // The page's speeds change only once all five fields have passed, so a refused write leaves
    // them as they were.
    speeds_ = speeds;
    WriteParts(devod::kUserSpeedsPart, kSpeedsSavedText);
}
