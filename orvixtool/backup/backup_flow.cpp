/*
 * Runs the backup steps on an IDeviceLink whose reads and writes report through callbacks, each
 * next step running inside the previous one's callback. ReadAll chains a full settings read into a
 * user-point read. BackUp saves that data and keeps it in backup_ and path_. CompareAfterWrite
 * uses that kept backup once, reads the device again and offers Restore for what differs, while
 * RestoreByHand restores from a file the owner picks.
 */
#include "orvixtool/backup/backup_flow.h"

#include <filesystem>

#include "orvixtool/backup/device_backup.h"

namespace devod {

namespace {

// A failure the link gives no reason for.
std::string Reason(const std::string& error) {
    return error.empty() ? "the device did not answer" : error;
}

}  // namespace

void BackupFlow::ReadAll(IDeviceLink& link, DataDone done) {
    link.ReadSettings(
        kAllSettingsParts, {},
        [this, &link, done = std::move(done)](const std::optional<DeviceSettings>& settings,
                                              const std::string& error) {
            // A read that returned fewer than all settings parts counts as failed, so a backup
            // never holds a partial settings view.
            if (!settings || settings->read_parts != kAllSettingsParts) {
                done(std::nullopt, error);
                return;
            }
            // The settings are captured by value, so the point read's callback does not depend on
            // the outer callback's argument.
            link.ReadUserPoints([settings = *settings, done](
                                    const std::optional<std::vector<UserPointEntry>>& points,
                                    const std::string& why) {
                if (!points) {
                    done(std::nullopt, why);
                    return;
                }
                done(DeviceData{settings, *points}, "");
            });
        });
}

void BackupFlow::BackUp(IDeviceLink& link, std::function<void(bool go_on)> go_on) {
    // Cleared first, so a failed or declined backup leaves nothing for CompareAfterWrite, and
    // LastBackupPath reads empty.
    backup_.reset();
    path_.clear();
    ReadAll(link, [this, &link, go_on = std::move(go_on)](const std::optional<DeviceData>& data,
                                                          const std::string& error) {
        // why starts as the read's reason; when the read worked but saving failed, SaveBackupText
        // replaces it with the reason the save failed.
        std::string why = Reason(error);
        std::string path;
        if (data) {
            path = usersettings::SaveBackupText(
                FormatDeviceBackup(*data, link, usersettings::BackupTime()), &why);
        }
        if (data && !path.empty()) {
            backup_ = *data;
            path_ = path;
            go_on(true);
            return;
        }
        // Without a backup the owner decides: only Yes lets the write go ahead.
        go_on(prompt_.MessageBox(std::string(kFailedText) + why + kFailedQuestion, kCaption,
                                 kMbYesNo | kMbIconExclamation) == kIdYes);
    });
}

void BackupFlow::CompareAfterWrite(IDeviceLink& link) {
    if (!backup_) return;
    // Moved out and cleared before reading, so each backup is compared at most once; path_ stays
    // for the messages.
    DeviceData backup = std::move(*backup_);
    backup_.reset();
    ReadAll(link, [this, &link, backup = std::move(backup)](const std::optional<DeviceData>& now,
                                                            const std::string& error) {
        if (!now) {
            prompt_.MessageBox(
                "The device could not be read to compare it with the backup taken before the "
                "update:\n" +
                    Reason(error) + "\n\nThe backup is kept in\n" + path_,
                kCaption, kMbOk | kMbIconExclamation);
            return;
        }
        const bool settings = !(now->settings == backup.settings);
        const bool points = !qvclient::SamePoints(now->points, backup.points);
        // Differing points count towards a restore only when the link can write them; otherwise
        // they only lead to the message below that names the backup's path.
        const bool writable_points = points && link.CanWriteUserPoints();
        if (settings || writable_points) {
            const char* question =
                link.CanWriteUserPoints() ? kPointsRestoreQuestion : kRestoreQuestion;
            if (prompt_.MessageBox(question, kCaption, kMbYesNo | kMbIconQuestion) == kIdYes) {
                Restore(link, backup, settings, writable_points);
            }
        }
        // Points that the link cannot write back: the owner learns where the backup keeps them.
        if (points && !writable_points) {
            prompt_.MessageBox(kPointsDifferText + path_, kCaption, kMbOk | kMbIconExclamation);
        }
    });
}

void BackupFlow::RestoreByHand(IDeviceLink* link) {
    // A busy link is refused the same way as a missing one.
    if (link == nullptr || link->Busy()) {
        prompt_.MessageBox(kNotConnectedText, kCaption, kMbOk);
        return;
    }
    FileDialogRequest request;
    request.save = false;
    request.filter = "Backup Files (*.gpx)|*.gpx|";
    request.default_extension = "gpx";
    request.initial_name = "*.gpx";
    request.initial_folder = usersettings::BackupFolder();
    request.file_must_exist = true;
    const auto path = prompt_.FileDialog(request);
    if (!path) return;
    std::string error;
    // The link's kind picks the format, so a backup taken over the other kind of link is refused.
    const auto data = LoadDeviceBackup(*path, link->Kind(), &error);
    if (!data) {
        prompt_.MessageBox("This file cannot be restored: " + error, kCaption,
                           kMbOk | kMbIconExclamation);
        return;
    }
    const bool points = link->CanWriteUserPoints();
    const std::string name = std::filesystem::path(*path).filename().string();
    const std::string what = points ? "settings and user points" : "settings and user speeds";
    if (prompt_.MessageBox("Write the " + what + " of \"" + name + "\" into the device?", kCaption,
                           kMbYesNo | kMbIconQuestion) != kIdYes) {
        return;
    }
    Restore(*link, *data, true, points);
}

void BackupFlow::Restore(IDeviceLink& link, const DeviceData& data, bool settings, bool points) {
    // The success text depends on what the link can write, not on the points flag.
    const bool with_points = link.CanWriteUserPoints();
    auto told = [this, with_points](bool ok, const std::string& error) {
        if (ok) {
            prompt_.MessageBox(with_points ? kPointsRestoredText : kRestoredText, kCaption, kMbOk);
        } else {
            prompt_.MessageBox("The backup could not be restored: " + Reason(error), kCaption,
                               kMbOk | kMbIconExclamation);
        }
    };
    // data and told are captured by value for the link's later callback; a failed settings write
    // ends here, so points are never written after one.
    auto write_points = [&link, points, data, told](bool ok, const std::string& error) {
        if (!ok || !points) {
            told(ok, error);
            return;
        }
        link.WriteUserPoints(data.points, told);
    };
    if (settings) {
        link.WriteSettings(data.settings, kAllSettingsParts, write_points);
    } else {
        // Without settings the chain starts at the points step, as though a settings write had
        // succeeded.
        write_points(true, "");
    }
}

}  // namespace devod
