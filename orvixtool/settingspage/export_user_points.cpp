// The page's export of the device's user points to a tab-separated ".xls" file.
#include <algorithm>
#include <memory>
#include <string>

#include "orvixtool/devicelink/usb_link.h"
#include "orvixtool/devicelink/user_point_export.h"
#include "orvixtool/settingspage/user_setting_dlg.h"

using namespace devod::usersettings;

namespace {

devod::FileDialogRequest SaveAsRequest() {
    devod::FileDialogRequest request;
    request.save = true;
    request.default_extension = "xls";
    request.initial_name = "*.xls";
    // The spreadsheet file first (the default), GPX for map programs beside it.
    request.filter = "csv Files (*.xls)|*.xls|GPX Files (*.gpx)|*.gpx|";
    request.overwrite_prompt = true;
    request.hide_read_only = true;
    return request;
}

// Asks the owner where to save the points and saves them. Returns the text of the closing message
// box.
std::string SaveUserPoints(const std::vector<UserPoint>& points, devod::IPrompt& prompt) {
    if (points.empty()) return "NO user DB ";
    auto path = prompt.FileDialog(SaveAsRequest());
    if (!path) return "Canceled to save user db";
    const std::string text =
        IsGpxFileName(*path) ? FormatUserPointsGpx(points) : FormatUserPoints(points);
    const std::string error = SaveTextFile(*path, text);
    return error.empty() ? " Save User DB : Completed!" : error;
}

}  // namespace

void CUserSettingDlg::ExportUserPoints() {
    devod::IDeviceLink* link = ReadyLink();
    if (link == nullptr) return;
    link->ReadUserPoints([this, link](const std::optional<std::vector<UserPointEntry>>& read,
                                      const std::string& error) {
        // A device that went away has dropped the connection, which shows for itself; a failure
        // without a reason is one the link does not tell.
        if (!read && (connection_.Link() != link || error.empty())) return;
        std::string result = error;
        if (read) {
            std::vector<UserPoint> points;
            for (const UserPointEntry& p : *read) points.push_back(devod::UsbPointOfEntry(p));
            result = SaveUserPoints(points, prompt_);
        }
        prompt_.MessageBox(result, devod::kAppTitle, devod::kMbOk);
    });
}
