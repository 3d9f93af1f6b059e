// The ways the programs use a device, each as steps queued on a runner: the download mode first,
// the identity read, the database update, and the settings and user point transfers. What a step
// reads is left in the caller's variable, which must outlive the run.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/qvclient/request_runner.h"

namespace qvclient {

// How strictly the download mode is taken.
struct ModeRule {
    // A failed switch fails the run; otherwise the steps after it go on and tell for themselves.
    bool switch_required = true;
    // A mode the library never reports (above 3) fails the run at the check instead of being
    // switched from.
    bool unknown_mode_fails = false;
};

// A mode check; when it does not find the device in download mode, the switch to it follows at
// once. A device that shows no mode and does not take the switch fails as "no device answers".
// `mode`, when given, receives the mode found by the check (0 none, 1 normal, 2 download).
void DownloadModeFirst(Runner& run, int* mode = nullptr, ModeRule rule = {});

// One mode check for a port that may hold no device: when the check fails or finds no mode, the
// run fails as "no device answers" and nothing more is sent. `then`, when given, is told the mode
// found and may queue what follows on it (AddNext).
void CheckDeviceAnswers(Runner& run, std::function<void(int mode, Runner& run)> then = nullptr);

struct Identity {
    std::string firmware, database, voice, device_id, serial_number;  // empty: not read or failed
};
enum IdentityPart : unsigned {
    kFirmware = 1,
    kDatabase = 2,
    kVoice = 4,
    kDeviceId = 8,
    kSerialNumber = 16,
};
// Reads the parts asked for, in the order of the enumeration. `required`: a failed query fails
// the run; otherwise it leaves its part empty and the run goes on.
void ReadIdentity(Runner& run, unsigned parts, Identity* out, bool required);

// The database update: download mode first, the database area erased, then the file written with
// the library's progress passed on.
void UpdateDatabase(Runner& run, const std::string& path, ModeRule rule = {});

void ReadSettings(Runner& run, SettingsLists* out);
void WriteSettings(Runner& run, const SettingsLists& lists);
void ReadUserPoints(Runner& run, std::vector<UserPointEntry>* out);
void WriteUserPoints(Runner& run, const std::vector<UserPointEntry>& points);

}  // namespace qvclient
