// Command line of z31usbemu.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "sim/usb/z31usb.h"
#include "sim/usbemu/usb_emulator.h"

namespace z31sim::usbemu {

struct RunOptions {
    EmulatorOptions emulator;
    std::optional<SettingsRecordBytes> settings;
    std::optional<UserSpeedBytes> speeds;
    std::size_t demo_points = 0;
    std::string control;  // "" none, "-" standard input, else a Unix socket path
    std::vector<std::string> command;
};

// Parses the arguments after the program name. Nothing when the program is to run with
// `*options`; otherwise its exit code, after the help or the error is written.
std::optional<int> ParseRunOptions(const std::vector<std::string>& args, RunOptions* options);

}  // namespace z31sim::usbemu
