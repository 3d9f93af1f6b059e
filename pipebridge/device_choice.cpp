/*
 * Decides which USB device the bridge serves and whether a bound kernel driver may be detached.
 * ChooseDevice walks the files from ConfigFiles backwards, using ReadConfig to get bytes without
 * blocking and ReadFileSetting to turn them into a device value, a detach flag or an error. The
 * environment value, when set and non-empty, then overrides any file, and the fallback is used
 * only when no file names a device. ParseDeviceChoice checks the chosen text and
 * FormatDeviceChoice writes the same form back.
 */
#include "pipebridge/device_choice.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace pipebridge {
namespace {

// Returns a view into `text`'s own storage, so the source must outlive it; all-blank input gives
// an empty view.
std::string_view Trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// Exactly four hex digits of either case; "1a2B" gives 1*4096 + 10*256 + 2*16 + 11 = 6699. Four
// digits top out at 0xFFFF, so the cast cannot wrap.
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

// One to three decimal digits, then limited to 0..255: "007" gives 7, "256" and "1000" give
// nothing.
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

// Text from a file or the environment, as an error message shows it: at most 40 characters.
std::string Echo(std::string_view text) {
    constexpr std::size_t kMaxEcho = 40;
    // Longer text becomes its first 40 characters plus "...", 43 in all.
    if (text.size() <= kMaxEcho) return std::string(text);
    return std::string(text.substr(0, kMaxEcho)) + "...";
}

// What one file says: the value of its last "device = ..." line and of its last "detach" line,
// or an error. A line that is neither blank, a comment nor a setting is an error.
struct FileSetting {
    std::optional<std::string> value;
    std::optional<bool> detach;
    // Empty means the file was read and every line understood.
    std::string error;
};

// The file's bytes, read without ever blocking on something that is not a regular file. Nothing
// (and no error) when it does not exist.
std::optional<std::string> ReadConfig(const std::string& path, std::string* error) {
    // O_NONBLOCK keeps opening a FIFO from hanging, and O_NOCTTY stops a terminal from becoming
    // the controlling one; the type checks below then refuse such files.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        // A missing file, or a path through a non-folder, is treated as silent: no text and
        // `error` left empty.
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        *error = path + ": cannot be read: " + std::strerror(errno);
        return std::nullopt;
    }
    std::string text;
    struct stat info {};
    // fstat on the opened descriptor checks the very file that is read, not whatever the path
    // names later.
    if (fstat(fd, &info) != 0) {
        *error = path + ": cannot be read: " + std::strerror(errno);
    } else if (S_ISDIR(info.st_mode)) {
        *error = path + ": is a folder, not a file";
    } else if (!S_ISREG(info.st_mode)) {
        *error = path + ": is not a regular file (a FIFO, socket or device)";
    } else if (static_cast<std::uintmax_t>(info.st_size) > kMaxConfigBytes) {
        *error = path + ": is larger than 64 KiB";
    } else {
        // One byte more than allowed tells a file that grew since fstat.
        text.resize(kMaxConfigBytes + 1);
        std::size_t got = 0;
        while (got < text.size()) {
            const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                *error = path + ": cannot be read: " + std::strerror(errno);
                break;
            }
            // End of file; the loop also stops once kMaxConfigBytes + 1 bytes are in.
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        text.resize(got);
        // `got` can exceed the limit only when the file grew after fstat.
        if (error->empty() && got > kMaxConfigBytes) *error = path + ": is larger than 64 KiB";
    }
    ::close(fd);
    if (!error->empty()) return std::nullopt;
    return text;
}

FileSetting ReadFileSetting(const std::string& path) {
    FileSetting setting;
    const std::optional<std::string> text = ReadConfig(path, &setting.error);
    if (!text) return setting;
    std::istringstream in(*text);
    std::string line;
    // Counts every line, blank and comment lines too, so the number in an error matches the file.
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        const std::string_view trimmed = Trim(line);
        if (trimmed.empty() || trimmed.front() == '#') continue;
        const auto eq = trimmed.find('=');
        const std::string where = path + ":" + std::to_string(number) + ": ";
        const std::string_view key =
            eq == std::string_view::npos ? std::string_view() : Trim(trimmed.substr(0, eq));
        const std::string_view value =
            eq == std::string_view::npos ? std::string_view() : Trim(trimmed.substr(eq + 1));
        if (key == "device") {
            // Any text is taken here and checked only in ChooseDevice; a later device line
            // replaces an earlier one.
            setting.value = std::string(value);
        } else if (key == "detach" && (value == "yes" || value == "no")) {
            setting.detach = value == "yes";
        } else if (key == "detach") {
            setting.error = where + "detach = \"" + Echo(value) + "\" is not yes or no";
            // Stops at the first bad line; values set before it stay in `setting`, but
            // ChooseDevice looks at `error` first.
            return setting;
        } else {
            setting.error =
                where + "\"" + Echo(trimmed) + "\" is not device = VVVV:PPPP or detach = yes|no";
            return setting;
        }
    }
    return setting;
}

}  // namespace

// "1a2b:3c4d:2" gives vendor 0x1a2b, product 0x3c4d, interface 2; without a second colon the
// product is the rest and the interface stays 0. "a1b2:c3d4:1:2" fails because "1:2" is not
// decimal.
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
    // Each field is at most four hex digits, so 24 bytes always hold the result.
    std::snprintf(text, sizeof text, "%04x:%04x", choice.vendor, choice.product);
    std::string out = text;
    // Interface 0 is left out, so "1a2b:3c4d:0" formats as "1a2b:3c4d".
    if (choice.interface_number != 0) out += ":" + std::to_string(choice.interface_number);
    return out;
}

std::vector<std::string> ConfigFiles() {
    std::vector<std::string> files{"/etc/devodtool/pipebridge.conf"};
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    // Only an absolute XDG_CONFIG_HOME counts; an empty or relative one falls back to HOME, and
    // with neither only the system file is listed.
    if (xdg != nullptr && xdg[0] == '/') {
        files.push_back(std::string(xdg) + "/DevodTool/pipebridge.conf");
    } else if (home != nullptr && home[0] == '/') {
        files.push_back(std::string(home) + "/.config/DevodTool/pipebridge.conf");
    }
    return files;
}

ChoiceResult ChooseDevice(const char* env_value, const std::vector<std::string>& files,
                          const std::optional<DeviceChoice>& fallback) {
    ChoiceResult result;
    // An empty variable counts as unset.
    const bool from_env = env_value != nullptr && env_value[0] != '\0';
    // The user's file (the last) first, until one names a device: that one decides, and "detach"
    // comes from the files read up to it. One that cannot be read or is malformed is an error,
    // unless the environment decides anyway.
    std::optional<std::string> value;
    std::optional<bool> detach;
    // Files before the deciding one are never read, so their detach line is ignored. Example: user
    // file says only "detach = yes", system file says "device = 1a2b:3c4d": both are read, detach
    // is true, origin is the system file.
    for (auto it = files.rbegin(); it != files.rend() && !value; ++it) {
        FileSetting setting = ReadFileSetting(*it);
        if (!setting.error.empty()) {
            // With the environment set, an unreadable or malformed file is skipped instead of
            // deciding.
            if (from_env) continue;
            result.origin = *it;
            result.error = setting.error;
            return result;
        }
        // Reading backwards, the first detach seen is the one from the latest file.
        if (setting.detach && !detach) detach = setting.detach;
        if (setting.value) {
            value = setting.value;
            result.origin = *it;
        }
    }
    // Applied to every outcome below, including the environment and fallback ones.
    result.detach = detach.value_or(false);
    if (from_env) {
        result.origin = kDeviceEnv;
        // A malformed environment value gives an error with no device; it never falls back to a
        // file.
        result.device = ParseDeviceChoice(env_value);
        if (!result.device) {
            result.error = std::string(kDeviceEnv) + "=\"" + Echo(env_value) +
                           "\" is not VVVV:PPPP or VVVV:PPPP:INTERFACE";
        }
        return result;
    }
    if (!value) {
        result.origin = "built-in default";
        // `fallback` may itself be empty, which leaves no device and no error.
        result.device = fallback;
        return result;
    }
    result.device = ParseDeviceChoice(*value);
    if (!result.device) {
        // origin names the file whose device line decided, so the error points to it.
        result.error = result.origin + ": device = \"" + Echo(*value) +
                       "\" is not VVVV:PPPP or VVVV:PPPP:INTERFACE";
    }
    return result;
}

}  // namespace pipebridge
