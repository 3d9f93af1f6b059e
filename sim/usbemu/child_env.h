// The environment a command run under z31usbemu needs to reach the emulated device.
#pragma once

#include <string>

namespace z31sim::usbemu {

// The LD_PRELOAD value for the command: umockdev's preload library, after any sanitizer runtime
// (ASan and TSan insist on being the first library; one already in `existing` or loaded in this
// process, `own_runtime`, goes first), then the rest of `existing`.
std::string PreloadList(const std::string& existing, const std::string& own_runtime);

// The path of the sanitizer runtime loaded in this process (libasan/libtsan), empty if none.
std::string OwnSanitizerRuntime();

inline constexpr const char* kUmockdevPreload = "libumockdev-preload.so.0";

}  // namespace z31sim::usbemu
