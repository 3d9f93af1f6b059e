/*
 * Answers one control line by looking its name up in a fixed table. Each table entry says whether
 * the command needs a number and gives the function it runs on the emulator. ControlCommand trims
 * the line's tail, splits the name at the first space, and checks the argument against the entry.
 * Any exception the emulator throws becomes an "error:" answer.
 */
#include "sim/usbemu/control.h"

#include <charconv>
#include <sstream>
#include <string_view>

namespace z31sim::usbemu {
namespace {

struct Command {
    std::string_view name;
    bool takes_number;
    std::string (*run)(UsbEmulator& emu, long number);
};

std::string Stats(UsbEmulator& emu, long) {
    const UsbCounts c = emu.Stats();
    std::ostringstream out;
    // Plug state and the emulator's counters, then the sizes of ReceivedOut and ReceivedStream.
    out << "plugged=" << (emu.Plugged() ? 1 : 0) << " claims=" << c.claims
        << " releases=" << c.releases << " submits=" << c.submits << " discards=" << c.discards
        << " out=" << emu.ReceivedOut().size() << " stream=" << emu.ReceivedStream().size();
    return out.str();
}

constexpr Command kCommands[] = {
    {"plug", false, [](UsbEmulator& emu, long) { return (emu.Plug(), std::string("ok")); }},
    {"unplug", false, [](UsbEmulator& emu, long) { return (emu.Unplug(), std::string("ok")); }},
    {"stall", true,
     [](UsbEmulator& emu, long ms) {
         emu.StallOut(std::chrono::milliseconds(ms));
         return std::string("ok");
     }},
    {"stats", false, Stats},
};

}  // namespace

std::string ControlCommand(UsbEmulator& emu, const std::string& line) {
    std::string_view text(line);
    while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
    const std::size_t space = text.find(' ');
    const std::string_view name = text.substr(0, space);
    const std::string_view rest =
        space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
    for (const Command& c : kCommands) {
        if (c.name != name) continue;
        long number = 0;
        if (c.takes_number) {
            const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), number);
            // The number must fill the argument exactly and lie in 0..3600000, one hour in
            // milliseconds. "stall 5ms", "stall -1" and a bare "stall" all give the error.
            if (rest.empty() || ec != std::errc() || end != rest.data() + rest.size() ||
                number < 0 || number > 3600000) {
                return "error: " + std::string(name) + " needs milliseconds 0..3600000";
            }
        } else if (!rest.empty()) {
            return "error: " + std::string(name) + " takes no argument";
        }
        try {
            // number stays 0 for commands that take none.
            return c.run(emu, number);
        } catch (const std::exception& e) {
            return std::string("error: ") + e.what();
        }
    }
    return "error: unknown command '" + std::string(name) + "' (plug, unplug, stall MS, stats)";
}

}  // namespace z31sim::usbemu
