// Which USB device the bridge serves: a vendor and product id and the interface whose endpoints
// become the pipes. The choice comes from PIPEBRIDGE_DEVICE, else the user's configuration file,
// else the system's, else the default this build was made with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pipebridge {

struct DeviceChoice {
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    int interface_number = 0;
    friend bool operator==(const DeviceChoice&, const DeviceChoice&) = default;
};

inline constexpr char kDeviceEnv[] = "PIPEBRIDGE_DEVICE";

// "VVVV:PPPP" or "VVVV:PPPP:I": four hex digits each, an optional decimal interface 0..255.
// Surrounding blanks are allowed; anything else gives nullopt.
std::optional<DeviceChoice> ParseDeviceChoice(std::string_view text);

// "VVVV:PPPP" (with ":I" when the interface is not 0), lower-case hex as lsusb prints it.
std::string FormatDeviceChoice(const DeviceChoice& choice);

// The outcome of looking: the device, or none with the reason (a malformed setting names where
// it stood). `origin` says which source decided.
struct ChoiceResult {
    std::optional<DeviceChoice> device;
    // "detach = yes" in a configuration file: a kernel driver bound to the device's interface is
    // set aside while the device is claimed. Otherwise such a device is not claimed at all.
    bool detach = false;
    std::string origin;
    std::string error;
};

// The configuration files, the system's first; a later file overrides an earlier one:
// /etc/devodtool/pipebridge.conf, then $XDG_CONFIG_HOME/DevodTool/pipebridge.conf (by default
// ~/.config/DevodTool/pipebridge.conf).
std::vector<std::string> ConfigFiles();

// The largest configuration file read; a larger one is an error.
inline constexpr std::size_t kMaxConfigBytes = 64 * 1024;

// Decides from an environment value (null when unset) and the files: the environment, else the
// last file that has a device setting, else `fallback`. A file holds lines
// "device = VVVV:PPPP[:I]" and "detach = yes|no"; blank lines and lines starting with '#' are
// skipped; "detach" is taken from the last file that says it. A missing file says nothing. A file
// that cannot be read, is not a regular file (a folder, a FIFO, a device: it is opened without
// blocking and never read then), is larger than kMaxConfigBytes, or holds a malformed setting
// decides too: no device, and the error names the file and says why (echoed text cut short),
// rather than a silent fall back to a device the owner did not name.
ChoiceResult ChooseDevice(const char* env_value, const std::vector<std::string>& files,
                          const std::optional<DeviceChoice>& fallback);

}  // namespace pipebridge
