// The backups around a database update, on any device link: before the write the device's
// settings, user speeds and user points go into a backup file; after it the device is compared
// with the backup and the owner is offered what changed back; and any earlier backup can be
// written back by hand. Every step runs through the link's operations, so the flow is the same on
// USB and on a serial port; only what the link can write differs (user points over USB cannot).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "orvixtool/devicelink/device_link.h"
#include "orvixtool/shell/dialog_host.h"

namespace devod {

class BackupFlow {
public:
    static constexpr char kCaption[] = "Backup";
    static constexpr char kFailedText[] =
        "The settings and user points of the device could not be backed up before the update:\n";
    static constexpr char kFailedQuestion[] = "\n\nWrite the database anyway?";
    static constexpr char kRestoreQuestion[] =
        "After the update the device's settings differ from the backup taken before it.\n\n"
        "Write the settings and user speeds of the backup back into the device?";
    static constexpr char kRestoredText[] = "The settings and user speeds were restored.";
    static constexpr char kPointsRestoreQuestion[] =
        "After the update the device's settings or user points differ from the backup taken "
        "before it.\n\nWrite them back into the device?";
    static constexpr char kPointsRestoredText[] = "The settings and user points were restored.";
    static constexpr char kPointsDifferText[] =
        "After the update the device's user points differ from the backup taken before it. User "
        "points cannot be written over USB; the backup keeps them in\n";
    static constexpr char kNotConnectedText[] = "Connect the device to restore a backup.";

    explicit BackupFlow(IPrompt& prompt) : prompt_(prompt) {}

    // Reads the device and saves the backup; `go_on` is told whether the write may go ahead: yes
    // after a backup, or when the owner writes without one.
    void BackUp(IDeviceLink& link, std::function<void(bool go_on)> go_on);
    // After a completed write: compares the device with the backup taken before it and offers to
    // write back what differs. Nothing without a backup.
    void CompareAfterWrite(IDeviceLink& link);
    // A backup file the owner picks, written back into the device after the owner agreed.
    void RestoreByHand(IDeviceLink* link);

    // The backup taken before the last write: its file, empty when none was taken.
    const std::string& LastBackupPath() const { return path_; }

private:
    using DataDone = std::function<void(const std::optional<DeviceData>&, const std::string&)>;
    // The settings, then the user points.
    void ReadAll(IDeviceLink& link, DataDone done);
    void Restore(IDeviceLink& link, const DeviceData& data, bool settings, bool points);

    IPrompt& prompt_;
    std::optional<DeviceData> backup_;
    std::string path_;
};

}  // namespace devod
