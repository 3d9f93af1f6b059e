/*
 * Turns the simulator's command line into a SimOptions and renders its help text, both through one
 * CLI11 app that Declare builds. Plain options bind straight to SimOptions fields. The --settings
 * and --speeds options go through parsers that fill optional arrays, and each is guarded by a
 * check that runs the same parser on a throwaway array. Usage and ParseOptions each build their
 * own app and SimOptions, so no state is shared between calls. DemoUserPoints makes a repeatable
 * series of points from a count alone.
 */
#include "sim/usb/options.h"

#include <sys/un.h>

#include <charconv>
#include <string_view>

#include "sim/cli_support.h"

namespace z31sim::usb {
namespace {

// The longest path a Unix socket address holds.
constexpr std::size_t kMaxSocketPath = sizeof(sockaddr_un{}.sun_path) - 1;

// Accepts only a whole decimal string with nothing trailing and a value no greater than max. With
// max 255, "255" passes, while "256", "12x" (parsing stops at x), "-1" and "" all fail. On failure
// *out is left untouched.
bool ParseUint(std::string_view text, unsigned max, unsigned* out) {
    if (text.empty()) return false;
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value > max) return false;
    *out = value;
    return true;
}

// Exactly 2 * N hex digits.
template <std::size_t N>
bool ParseHex(std::string_view text, std::array<std::uint8_t, N>* out) {
    // The length must be exactly 2 * N, so for N = 6 only 12 characters pass. Each pair is parsed
    // as base 16, so "0a" and "0A" both give 10. A bad pair can leave earlier bytes of *out
    // already written.
    if (text.size() != 2 * N) return false;
    for (std::size_t i = 0; i < N; ++i) {
        unsigned byte = 0;
        const auto [end, ec] =
            std::from_chars(text.data() + 2 * i, text.data() + 2 * i + 2, byte, 16);
        if (ec != std::errc() || end != text.data() + 2 * i + 2) return false;
        (*out)[i] = static_cast<std::uint8_t>(byte);
    }
    return true;
}

// N decimal values 0..255 separated by commas.
template <std::size_t N>
bool ParseByteList(std::string_view text, std::array<std::uint8_t, N>* out) {
    for (std::size_t i = 0; i < N; ++i) {
        const std::size_t comma = text.find(',');
        const bool last = i + 1 == N;
        // Every field but the last must end in a comma, and the last must not have one. For N = 5,
        // "1,2,3,4" fails at i = 3 because no comma is left, and "1,2,3,4,5,6" fails at i = 4
        // because one remains. An empty field such as "1,,2" fails in ParseUint.
        if (last != (comma == std::string_view::npos)) return false;
        unsigned value = 0;
        if (!ParseUint(text.substr(0, comma), 255, &value)) return false;
        (*out)[i] = static_cast<std::uint8_t>(value);
        if (!last) text.remove_prefix(comma + 1);
    }
    return true;
}

// The options, bound to `opts`.
void Declare(CLI::App& app, SimOptions& opts) {
    app.formatter(std::make_shared<cli::SynopsisFormatter>(
        "usage: z31usbsim [--socket PATH] [--settings HEX12] [--speeds A,B,C,D,E] [--points N]\n"));
    app.footer("Runs until SIGINT or SIGTERM.");
    // An option given twice counts as given last.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.add_option("--socket", opts.socket_path,
                   "socket to listen on (default: " + DefaultUsbSocketPath() + ")")
        ->type_name("PATH")
        ->check(cli::Valid(
            "needs a path of 1 to " + std::to_string(kMaxSocketPath) + " bytes",
            [](const std::string& v) { return !v.empty() && v.size() <= kMaxSocketPath; }));
    app.add_option_function<std::string>(
           "--settings", [&opts](const std::string& v) { ParseHex(v, &opts.settings.emplace()); },
           "the 6-byte settings record as 12 hex digits")
        ->type_name("HEX12")
        ->check(cli::Valid("needs 12 hex digits", [](const std::string& v) {
            SettingsRecordBytes bytes;
            return ParseHex(v, &bytes);
        }));
    app.add_option_function<std::string>(
           "--speeds", [&opts](const std::string& v) { ParseByteList(v, &opts.speeds.emplace()); },
           "the 5 user speeds, decimal 0..255")
        ->type_name("A,..,E")
        ->check(cli::Valid("needs 5 numbers from 0 to 255, separated by commas",
                           [](const std::string& v) {
                               UserSpeedBytes speeds;
                               return ParseByteList(v, &speeds);
                           }));
    app.add_option("--points", opts.demo_points,
                   "N demo user points, 0.." + std::to_string(kMaxUserPoints))
        ->type_name("N")
        ->transform(cli::Decimal(0, static_cast<int>(kMaxUserPoints)));
}

}  // namespace

std::string Usage() {
    SimOptions opts;
    CLI::App app{"", "z31usbsim"};
    Declare(app, opts);
    return app.help();
}

// The default socket path is set before parsing so that an absent --socket keeps it. A help
// request returns the options with help set rather than an error. Any other parse error writes its
// message through error, so error must not be null then.
std::optional<SimOptions> ParseOptions(const std::vector<std::string>& args, std::string* error) {
    SimOptions opts;
    opts.socket_path = DefaultUsbSocketPath();
    CLI::App app{"", "z31usbsim"};
    Declare(app, opts);
    try {
        app.parse(cli::Arguments(args));
    } catch (const CLI::CallForHelp&) {
        opts.help = true;
    } catch (const CLI::ParseError& e) {
        *error = e.what();
        return std::nullopt;
    }
    return opts;
}

std::vector<UserPoint> DemoUserPoints(std::size_t count) {
    std::vector<UserPoint> points;
    // The count is capped at kMaxUserPoints. For i = 2 the loop gives (74, 4814371, 1152735), and
    // i = 10 wraps the first field to 370 % 360 = 10.
    for (std::size_t i = 0; i < count && i < kMaxUserPoints; ++i) {
        const auto k = static_cast<std::int32_t>(i);
        points.push_back(
            {static_cast<std::uint16_t>((i * 37) % 360), 4812345 + k * 1013, 1156789 - k * 2027});
    }
    return points;
}

}  // namespace z31sim::usb
