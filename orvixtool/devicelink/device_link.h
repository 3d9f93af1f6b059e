// What the pages ask of a device, whatever link reaches it: who it is, its settings record and
// user speeds, its user points, a database write, and whether it is busy. A USB link (PipeBridge)
// and a serial link (QVLib) implement it; the connection model holds the one that is connected.
//
// Every operation ends by calling its `done` once, on the user-interface thread: at once on a
// link that works synchronously (USB), from a page timer on one that does not (serial). An
// operation asked for while the link is busy ends at once as failed. A failure comes with the
// reason the owner is told, or with none when the link's own rule is to tell nothing (over USB an
// exchange that cannot start, or a frame the device did not take, shows nothing: the connection
// state says what happened).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/qvclient/qv_api.h"
#include "orvixtool/devicelink/database_write.h"
#include "orvixtool/devicelink/settings_codec.h"

namespace devod {

// The parts of the settings an operation reads or writes.
enum SettingsPart : unsigned {
    kSettingsRecordPart = 1,  // speed unit, clock, time offset, warning mode
    kUserSpeedsPart = 2,
    kAllSettingsParts = 3,
};

// The settings as the pages show them and every link carries them.
struct DeviceSettings {
    // Byte 1 speed unit, 3 clock display, 4 hours from UTC with summer time included, 5 warning
    // mode; bytes 0 and 2 kept as read.
    usersettings::SettingsBlock record{};
    usersettings::SpeedBlock speeds{};
    int summer_time = 1;  // 0 on, 1 off, as the page's radios
    // A device on a serial port: its six lists slot by slot as last read (a user speed without a
    // value is -1 in its place), so that a write puts back everything the page does not show.
    std::optional<qvclient::SettingsLists> lists;
    // The parts a read took from the device (the others are as the read was given them).
    unsigned read_parts = 0;
    bool operator==(const DeviceSettings&) const = default;
};

// Everything an owner keeps in a device: what a backup holds.
struct DeviceData {
    DeviceSettings settings;
    std::vector<UserPointEntry> points;
};

// What the owner is shown of a device besides its connection.
struct DeviceFacts {
    std::string firmware;  // empty when the device did not tell
    std::string database;
    std::string serial_number;
    // "FW 7.3  DB 2031.02.7  S/N Z31A0012345", leaving out what is not known.
    std::string Summary() const;
};

class IDeviceLink {
public:
    using Done = std::function<void(bool ok, const std::string& error)>;
    using SettingsDone = std::function<void(const std::optional<DeviceSettings>& settings,
                                            const std::string& error)>;
    using PointsDone = std::function<void(const std::optional<std::vector<UserPointEntry>>& points,
                                          const std::string& error)>;
    // `present` false: no device answered on the link.
    using FactsDone = std::function<void(bool present, const DeviceFacts& facts)>;

    virtual ~IDeviceLink() = default;

    // kUsbConnection or kSerialConnection (the catalogue and file type depend on it).
    virtual int Kind() const = 0;
    // The serial port, 0 for USB.
    virtual int Port() const { return 0; }
    // How the main window's connection label names it: "USB", "COM3".
    virtual std::string Label() const = 0;
    // The model the port was opened as; empty for USB.
    virtual std::string Model() const { return {}; }

    // Whether a device answers, and what it tells of itself (a part it does not tell stays
    // empty). A device on a serial port is asked for its mode once, and switched to download mode
    // when it is in normal operation; nothing more is sent to a port where nothing answers.
    virtual void Identify(FactsDone done) = 0;
    // The parts asked for; `base` gives the parts not asked for. `done` gets the settings when at
    // least one part was read (`read_parts` says which), with the reason the others were not;
    // nothing when no part was read.
    virtual void ReadSettings(unsigned parts, const DeviceSettings& base, SettingsDone done) = 0;
    // Writes the parts asked for; the device keeps what the parts do not hold.
    virtual void WriteSettings(const DeviceSettings& settings, unsigned parts, Done done) = 0;
    virtual void ReadUserPoints(PointsDone done) = 0;
    // Whether this link can write user points into the device.
    virtual bool CanWriteUserPoints() const = 0;
    virtual void WriteUserPoints(const std::vector<UserPointEntry>& points, Done done) = 0;

    // The database write over this link: progress on bar 1018 and its outcome shown, the end
    // handler told whether the file got into the device.
    virtual IDatabaseWrite& DatabaseWrite() = 0;

    // An exchange with the device runs: nothing else may start.
    virtual bool Busy() const = 0;
    // A write into the device runs (database, settings, user speeds, user points): closing the
    // window now could leave the device half written.
    virtual bool Writing() const = 0;
    // A page timer that belongs to the link; false for a timer it does not know.
    virtual bool OnTimer(unsigned id) = 0;
    // Stops whatever runs, without its end (the link is being dropped or the window closes).
    virtual void Stop() = 0;
};

}  // namespace devod
