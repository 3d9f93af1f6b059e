// The emulator's control lines, for scripts and benchmarks that run a program under z31usbemu:
// one command a line, one answer line each.
//
//   plug            -> "ok"              the device appears
//   unplug          -> "ok"              the device goes
//   stall MS        -> "ok"              OUT URBs are held for MS milliseconds
//   stats           -> "plugged=1 claims=1 releases=0 submits=12 discards=3 out=5 stream=1040"
//   anything else   -> "error: ..."
#pragma once

#include <string>

#include "sim/usbemu/usb_emulator.h"

namespace z31sim::usbemu {

// Carries out one command line (without its newline) and returns the answer (without one).
std::string ControlCommand(UsbEmulator& emu, const std::string& line);

}  // namespace z31sim::usbemu
