// The backup of a device on a serial port, taken through QVLib before every database write: its
// six settings lists and its user points, kept as a GPX 1.1 file (the points with every field, as
// qvctl writes them; the settings lists in the metadata's <qv:backup link="serial" .../>), and
// written back on request. Reads and writes run as the client's transfers on a page timer.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "orvixtool/devicelink/qv_link.h"
#include "orvixtool/devicelink/timed_run.h"
#include "orvixtool/shell/dialog_host.h"

namespace devod {

struct SerialDeviceData {
    SerialSettings settings;
    std::vector<UserPointEntry> points;
};

std::string FormatSerialBackup(const SerialDeviceData& data, int port, const std::string& model,
                               const std::string& time_utc);
// Nothing, with the reason, for a file that is not a backup of a device on a serial port.
std::optional<SerialDeviceData> ParseSerialBackup(const std::string& text, std::string* error);
std::optional<SerialDeviceData> LoadSerialBackup(const std::string& path, std::string* error);

class SerialBackup {
public:
    enum : unsigned { kTimerBackup = 4106 };
    static constexpr unsigned kPollMs = 100;
    using ReadDone =
        std::function<void(const std::optional<SerialDeviceData>&, const std::string&)>;
    using WriteDone = std::function<void(bool written, const std::string& error)>;

    SerialBackup(ITimers& timers, IQvLink& qv) : run_(timers, qv, kTimerBackup, kPollMs) {}

    // Reads the settings and the user points, putting the device into download mode first when
    // it is not there. `done` runs once, with the data or the reason it could not be read.
    void Read(int port, ReadDone done);
    // Writes the settings lists and/or the user points of `data` into the device.
    void Write(int port, const SerialDeviceData& data, bool settings, bool points, WriteDone done);
    bool OnTimer(unsigned id) { return run_.OnTimer(id); }
    bool Running() const { return run_.Running(); }
    void Cancel() { run_.Cancel(); }

private:
    TimedRun run_;
};

}  // namespace devod
