#include "pipebridge/device_choice.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace pipebridge {
namespace {

std::string_view Trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

std::optional<std::uint16_t> ParseHex4(std::string_view text) {
    if (text.size() != 4) return std::nullopt;
    std::uint16_t value = 0;
    for (char c : text) {
        int digit = 0;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return std::nullopt;
        }
        value = static_cast<std::uint16_t>(value * 16 + digit);
    }
    return value;
}

std::optional<int> ParseInterface(std::string_view text) {
    if (text.empty() || text.size() > 3) return std::nullopt;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value > 255) return std::nullopt;
    return value;
}

// The value of the last "device = ..." line of a file, or nullopt when it has none. A line that
// is neither blank, a comment nor a device line is an error.
struct FileSetting {
    std::optional<std::string> value;
    std::string error;
};

FileSetting ReadFileSetting(const std::string& path) {
    FileSetting setting;
    std::ifstream in(path);
    if (!in) return setting;
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        const std::string_view text = Trim(line);
        if (text.empty() || text.front() == '#') continue;
        const auto eq = text.find('=');
        if (eq == std::string_view::npos || Trim(text.substr(0, eq)) != "device") {
            setting.error = path + ":" + std::to_string(number) + ": expected device = VVVV:PPPP";
            return setting;
        }
        setting.value = std::string(Trim(text.substr(eq + 1)));
    }
    return setting;
}

}  // namespace

std::optional<DeviceChoice> ParseDeviceChoice(std::string_view text) {
    text = Trim(text);
    const auto first = text.find(':');
    if (first == std::string_view::npos) return std::nullopt;
    const auto second = text.find(':', first + 1);
    const auto vendor = ParseHex4(text.substr(0, first));
    const auto product = ParseHex4(text.substr(
        first + 1, second == std::string_view::npos ? std::string_view::npos : second - first - 1));
    if (!vendor || !product) return std::nullopt;
    DeviceChoice choice{*vendor, *product, 0};
    if (second != std::string_view::npos) {
        const auto interface_number = ParseInterface(text.substr(second + 1));
        if (!interface_number) return std::nullopt;
        choice.interface_number = *interface_number;
    }
    return choice;
}

std::string FormatDeviceChoice(const DeviceChoice& choice) {
    char text[24];
    std::snprintf(text, sizeof text, "%04x:%04x", choice.vendor, choice.product);
    std::string out = text;
    if (choice.interface_number != 0) out += ":" + std::to_string(choice.interface_number);
    return out;
}

std::vector<std::string> ConfigFiles() {
    std::vector<std::string> files{"/etc/devodtool/pipebridge.conf"};
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    if (xdg != nullptr && xdg[0] == '/') {
        files.push_back(std::string(xdg) + "/DevodTool/pipebridge.conf");
    } else if (home != nullptr && home[0] == '/') {
        files.push_back(std::string(home) + "/.config/DevodTool/pipebridge.conf");
    }
    return files;
}

ChoiceResult ChooseDevice(const char* env_value, const std::vector<std::string>& files,
                          const DeviceChoice& fallback) {
    ChoiceResult result;
    if (env_value != nullptr && env_value[0] != '\0') {
        result.origin = kDeviceEnv;
        result.device = ParseDeviceChoice(env_value);
        if (!result.device) {
            result.error = std::string(kDeviceEnv) + "=\"" + env_value +
                           "\" is not VVVV:PPPP or VVVV:PPPP:INTERFACE";
        }
        return result;
    }
    // The last file is the user's: the first file from the end that says anything decides.
    std::optional<std::string> value;
    for (auto it = files.rbegin(); it != files.rend() && !value; ++it) {
        FileSetting setting = ReadFileSetting(*it);
        if (!setting.error.empty()) {
            result.origin = *it;
            result.error = setting.error;
            return result;
        }
        if (setting.value) {
            value = setting.value;
            result.origin = *it;
        }
    }
    if (!value) {
        result.origin = "built-in default";
        result.device = fallback;
        return result;
    }
    result.device = ParseDeviceChoice(*value);
    if (!result.device) {
        result.error =
            result.origin + ": device = \"" + *value + "\" is not VVVV:PPPP or VVVV:PPPP:INTERFACE";
    }
    return result;
}

}  // namespace pipebridge
