/*
 * Parses z31usbemu's command line with CLI11 into a RunOptions. Options with a format are parsed
 * twice. A check parses into a throwaway value so that malformed text becomes a usage error. The
 * option function then parses the same text into `*options` and ignores the result, because only
 * text the check accepted reaches it. An option given more than once keeps its last value, and the
 * exit code, if any, comes from cli::Parse.
 */
#include "sim/usbemu/run_options.h"

#include <sys/un.h>

#include <charconv>
#include <string_view>

#include "sim/cli_support.h"
#include "sim/usb/options.h"

namespace z31sim::usbemu {
namespace {

// Needs exactly two hex digits per byte, e.g. "0a0b" with count 2 gives {0x0a, 0x0b}. Bytes before
// a bad pair are already written to `out` when it returns false.
bool ParseHexDigits(std::string_view text, std::uint8_t* out, std::size_t count) {
    if (text.size() != 2 * count) return false;
    for (std::size_t i = 0; i < count; ++i) {
        const auto [end, ec] =
            std::from_chars(text.data() + 2 * i, text.data() + 2 * i + 2, out[i], 16);
        // The end check refuses a pair that from_chars only partly consumed, such as "a" followed
        // by "g".
        if (ec != std::errc() || end != text.data() + 2 * i + 2) return false;
    }
    return true;
}

// "VVVV:PPPP", four hex digits each.
bool ParseId(std::string_view text, EmulatorOptions* out) {
    // Example: "1209:0001" becomes the digits "12090001", so b = {0x12, 0x09, 0x00, 0x01}, vendor
    // 0x1209 and product 0x0001.
    std::uint8_t b[4];
    if (text.size() != 9 || text[4] != ':') return false;
    const std::string digits = std::string(text.substr(0, 4)) + std::string(text.substr(5));
    if (!ParseHexDigits(digits, b, 4)) return false;
    out->vendor = static_cast<std::uint16_t>(b[0] << 8 | b[1]);
    out->product = static_cast<std::uint16_t>(b[2] << 8 | b[3]);
    return true;
}

// Each entry but the last must be followed by a comma and the last must not be. For five entries,
// "1,2,3,4" fails at the fourth (no comma where one is needed) and "1,2,3,4,5,6" fails at the
// fifth (a comma after it).
bool ParseSpeeds(std::string_view text, UserSpeedBytes* out) {
    for (std::size_t i = 0; i < out->size(); ++i) {
        const std::size_t comma = text.find(',');
        const bool last = i + 1 == out->size();
        if (last != (comma == std::string_view::npos)) return false;
        const std::string_view item = text.substr(0, comma);
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), value);
        // Refuses an empty item ("1,,3"), trailing junk ("4x") and values above 255.
        if (item.empty() || ec != std::errc() || end != item.data() + item.size() || value > 255) {
            return false;
        }
        (*out)[i] = static_cast<std::uint8_t>(value);
        if (!last) text.remove_prefix(comma + 1);
    }
    return true;
}

}  // namespace

std::optional<int> ParseRunOptions(const std::vector<std::string>& args, RunOptions* options) {
    RunOptions& o = *options;
    CLI::App app{"", "z31usbemu"};
    app.formatter(std::make_shared<cli::SynopsisFormatter>(
        "usage: z31usbemu [--id VVVV:PPPP] [--unplugged] [--settings HEX12] [--speeds A,..,E]\n"
        "                 [--points N] [--control -|PATH] -- COMMAND [ARGS...]\n"));
    app.footer(
        "Runs COMMAND with an emulated device that its libusb finds (UMOCKDEV_DIR and LD_PRELOAD "
        "are set for it) and exits with its exit code (128+N if signal N ended it). Control "
        "lines (plug, unplug, stall MS, stats) are read from standard input (-, the command then "
        "gets /dev/null) or from connections to a Unix socket at PATH.");
    // Repeating an option keeps the last occurrence instead of failing.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.add_option_function<std::string>(
           "--id", [&o](const std::string& v) { ParseId(v, &o.emulator); },
           "vendor and product id in hex (default 1209:0001)")
        ->type_name("VVVV:PPPP")
        ->check(cli::Valid("needs VVVV:PPPP in hex", [](const std::string& v) {
            // A scratch EmulatorOptions, so a check never changes `o`.
            EmulatorOptions e;
            return ParseId(v, &e);
        }));
    app.add_flag_callback(
        "--unplugged", [&o] { o.emulator.plugged = false; }, "start with the device unplugged");
    app.add_option_function<std::string>(
           "--settings",
           [&o](const std::string& v) { ParseHexDigits(v, o.settings.emplace().data(), 6); },
           "the 6-byte settings record as 12 hex digits")
        ->type_name("HEX12")
        ->check(cli::Valid("needs 12 hex digits", [](const std::string& v) {
            SettingsRecordBytes b;
            return ParseHexDigits(v, b.data(), b.size());
        }));
    app.add_option_function<std::string>(
           "--speeds", [&o](const std::string& v) { ParseSpeeds(v, &o.speeds.emplace()); },
           "the 5 user speeds, decimal 0..255")
        ->type_name("A,..,E")
        ->check(cli::Valid("needs 5 numbers from 0 to 255, separated by commas",
                           [](const std::string& v) {
                               UserSpeedBytes s;
                               return ParseSpeeds(v, &s);
                           }));
    app.add_option("--points", o.demo_points,
                   "N demo user points, 0.." + std::to_string(kMaxUserPoints))
        ->type_name("N")
        ->transform(cli::Decimal(0, static_cast<int>(kMaxUserPoints)));
    app.add_option("--control", o.control, "read control lines from - (stdin) or socket PATH")
        ->type_name("-|PATH")
        ->check(
            cli::Valid("needs - or a socket path of at most 107 bytes", [](const std::string& v) {
                // sun_path also holds the terminating NUL, hence the strict comparison. "-" passes
                // as a nonempty value.
                return !v.empty() && v.size() < sizeof(sockaddr_un{}.sun_path);
            }));
    // Takes the words after "--". An empty command line fails here with a usage error.
    app.add_option("command", o.command, "the program to run and its arguments")
        ->required()
        ->type_name("COMMAND");
    return cli::Parse(app, args);
}

}  // namespace z31sim::usbemu
