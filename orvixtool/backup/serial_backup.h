// The backup file of a device on a serial port: its six settings lists and its user points, kept
// as a GPX 1.1 file (the points with every field, as qvctl writes them; the settings lists in the
// metadata's <qv:backup link="serial" .../>).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "orvixtool/devicelink/qv_link.h"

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

}  // namespace devod
