// The environment a command run under z31usbemu needs to reach the emulated device.
#pragma once

#include <string>

namespace z31sim::usbemu {

// The LD_PRELOAD value for the command: umockdev's preload library, after any sanitizer runtime
// (ASan and TSan insist on being the first library; one already in `existing`, else the one the
// command itself needs, `needed_runtime`, goes first), then the rest of `existing`.
std::string PreloadList(const std::string& existing, const std::string& needed_runtime);

// The sanitizer runtime (libasan.so.N or libtsan.so.N) that the ELF program `command` (looked up
// in PATH when it has no slash) names among its libraries; empty for anything else, scripts
// included. Preloading a runtime into a program built without it can crash that program (TSan).
std::string SanitizerRuntimeNeededBy(const std::string& command);

inline constexpr const char* kUmockdevPreload = "libumockdev-preload.so.0";

}  // namespace z31sim::usbemu
