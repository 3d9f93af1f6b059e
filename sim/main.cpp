// z31sim: runs simulated Z31 devices on pseudo-terminals until SIGINT or SIGTERM, one by default
// or one a port with --ports, plugged and unplugged by commands on standard input.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/ports/port_list.h"
#include "sim/cli_support.h"
#include "sim/stop_signals.h"
#include "sim/z31sim.h"

namespace {

// Stands in for CLI11's usage line through SynopsisFormatter in Declare, so it has to be kept in
// step with the options Declare adds; nothing checks the two against each other.
constexpr const char* kSynopsis =
    "usage: z31sim [--port-dir DIR] [--port N | --ports LIST [--plugged on|off]]\n"
    "              [--nmea-baud B] [--command-baud B]\n"
    "              [--mode normal|download] [--nmea-period MS] [--fw V] [--db V] [--voc V]\n"
    "              [--id ID] [--serial S] [--settings W0,...,W15] [--points N]\n"
    "              [KNOB ...] [--on LIST KNOB ...]\n"
    "Creates DIR/comN (DIR defaults to $QVLIB_PORT_DIR, N to 1) linked to a pseudo-terminal\n"
    "on which a simulated Z31 answers, and runs until interrupted. --ports runs one device a\n"
    "port of the LIST (\"3-18\", \"3,5-8\"), each with the serial number S with its last three\n"
    "characters replaced by the port number (Z31A0012003 on port 3); --plugged off starts\n"
    "with none of them plugged. Knobs apply to every device; after --on LIST, up to the next\n"
    "--on, only to those ports.\n";

// Becomes the help page's footer. RunCommand reads the argument of "plug" and "unplug" as a port
// list, so "plug 3-5" brings up three devices.
constexpr const char* kCommands =
    "Commands on standard input, one a line: \"unplug N\" pulls the device on port N (its\n"
    "pty closes, its link goes), \"plug N\" brings a new device up on port N, \"list\" prints\n"
    "the ports with a device, \"quit\" stops the simulator.";

// The heading under which Declare lists every knob option, apart from the device's own options.
constexpr const char* kKnobGroup = "Knobs (defaults first)";

using Setting = std::function<void(z31sim::Device&)>;

// A knob: its option, the syntax of its value (the default first), what it does, the check of a
// value and the setting a checked value makes.
struct Knob {
    // The option's flag. TakeKnobs matches it by string against option->get_name(), the same way
    // it recognises "--on".
    std::string name;
    // Only the type name shown in the help; the first alternative names the device's default,
    // which is never applied by this code.
    std::string value;
    std::string help;
    // Run by CLI11 on each value before TakeKnobs calls `setting`, so `setting` may take its text
    // as already well formed.
    CLI::Validator check;
    // Turns one checked value into a Setting; Fleet::Plug applies it to each device in scope.
    std::function<Setting(const std::string&)> setting;
};

// A pointer to a Device member function taking T. Each knob builder binds one and calls it through
// `.*`.
template <typename T>
using Setter = void (z31sim::Device::*)(T);

// A knob makes a Setting only when it is given. An unused knob leaves the Device as it was built,
// and `on_by_default` only orders the help text.
Knob Switch(std::string name, bool on_by_default, std::string help, Setter<bool> set) {
    return {std::move(name), on_by_default ? "on|off" : "off|on", std::move(help),
            z31sim::cli::OneOf({"on", "off"}), [set](const std::string& v) -> Setting {
                // Compares once, at parse time. OneOf admits only "on" and "off", so "on" gives
                // true and "off" gives false.
                return [set, on = v == "on"](z31sim::Device& d) { (d.*set)(on); };
            }};
}

// The choice names, in the order given, serve twice: as the help text "a|b|c" and as the list
// OneOf accepts.
template <typename T>
Knob Choice(std::string name, std::vector<std::pair<std::string, T>> choices, std::string help,
            Setter<T> set) {
    std::vector<std::string> names;
    for (const auto& choice : choices) names.push_back(choice.first);
    return {std::move(name), CLI::detail::join(names, "|"), std::move(help),
            z31sim::cli::OneOf(names), [choices, set](const std::string& v) -> Setting {
                // T{} is only a starting value. OneOf has already required a match, so the loop
                // always overwrites it; with duplicate names the last one wins. For example,
                // "--verdict fail" gives WriteVerdict::Fail.
                T value{};
                for (const auto& [choice, choice_value] : choices) {
                    if (choice == v) value = choice_value;
                }
                return [set, value](z31sim::Device& d) { (d.*set)(value); };
            }};
}

// Decimal runs here as a check, and CLI11's check does not keep the rewritten text. It still
// guarantees a full decimal in [min, max], so std::stoi at 358 reads the same number and does not
// throw.
Knob Number(std::string name, std::string value, std::string help, int min, int max,
            Setter<int> set) {
    return {std::move(name), std::move(value), std::move(help), z31sim::cli::Decimal(min, max),
            [set](const std::string& v) -> Setting {
                return [set, n = std::stoi(v)](z31sim::Device& d) { (d.*set)(n); };
            }};
}

// "N,GAP": the pieces (1 or more) and the gap between two in ms (0 or more).
std::optional<std::pair<int, int>> ParseSplit(std::string_view text) {
    // Splits at the first comma. In "3,20,1" the second part is "20,1", and its parse fails the
    // end-pointer test below.
    const auto comma = text.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    int pieces = 0, gap = 0;
    const std::string_view first = text.substr(0, comma), second = text.substr(comma + 1);
    const auto a = std::from_chars(first.data(), first.data() + first.size(), pieces);
    const auto b = std::from_chars(second.data(), second.data() + second.size(), gap);
    // Each part must parse completely. Empty parts fail from_chars, and "-1" parses but fails the
    // range test. So "3,20" gives {3, 20}, while "0,5" and "3," are rejected.
    if (a.ec != std::errc() || a.ptr != first.data() + first.size() || b.ec != std::errc() ||
        b.ptr != second.data() + second.size() || pieces < 1 || gap < 0) {
        return std::nullopt;
    }
    return std::pair{pieces, gap};
}

// The knobs in the order the help lists them.
std::vector<Knob> Knobs() {
    using z31sim::Device;
    using z31sim::QcVerdict;
    using z31sim::WriteVerdict;
    // Converted because Number and Decimal take int bounds.
    constexpr int kMaxPoints = static_cast<int>(z31sim::kMaxUserPoints);
    // This order only sets the help listing. Knobs are applied in command-line order, from
    // TakeKnobs through Plug, so when the same knob is given twice for a port the later one wins.
    return {
        Switch("--pacing", true, "take the host's bytes at its line speed, 10 bits a byte",
               &Device::SetPacedReception),
        Switch("--erase-answer", true, "erases answer \"Completed!\"; off: no answer, no erase",
               &Device::SetEraseAnswers),
        Choice<WriteVerdict>("--verdict",
                             {{"succeed", WriteVerdict::Succeed},
                              {"fail", WriteVerdict::Fail},
                              {"checksum", WriteVerdict::CheckSumErr},
                              {"format", WriteVerdict::ErrorInFormat},
                              {"id", WriteVerdict::IdMismatch},
                              {"none", WriteVerdict::None}},
                             "the answer to an image: WriteSucceed!, WriteFail*,\n"
                             "CheckSumErr*, ErrorInFormat*, ID Mismatch*, or none;\n"
                             "the bootloader shows its prompt only for succeed",
                             &Device::SetWriteVerdict),
        Switch("--verdict-during-stream", false,
               "the verdict after the first 4096 bytes, not at the end",
               &Device::SetVerdictDuringStream),
        Switch("--quit-ignored", false, "\"qq\" answers the prompt and stays in download mode",
               &Device::SetQuitIgnored),
        Choice<QcVerdict>("--qc-verdict",
                          {{"pass", QcVerdict::Pass},
                           {"fail", QcVerdict::Fail},
                           {"notdone", QcVerdict::NotDone},
                           {"none", QcVerdict::None}},
                          "the verdict in the \"$qcresult\" reply", &Device::SetQcVerdict),
        Switch("--qc-short", false, "the \"$qcresult\" reply is under 512 bytes",
               &Device::SetQcShortReply),
        Switch("--qc-end", true, "the \"$viewqc\" report ends with \"END\"",
               &Device::SetQcViewEndMarker),
        Switch("--read-completed", true,
               "the settings and user point reads end with \"Completed!\"",
               &Device::SetReadCompleted),
        Number("--settings-line", "80|79|81", "characters after \"$0000*\" in the settings read",
               79, 81, &Device::SetSettingsLineLength),
        Number("--invalid-points", "N",
               "N records a host throws away (month 0) between the\n"
               "stored ones in a user point read (0)",
               0, kMaxPoints, &Device::SetInvalidUserPoints),
        Switch("--points-cut", false, "the user point read stops before \"$9999*\"",
               &Device::SetUserPointReplyCut),
        Switch("--write-answer", true,
               "settings and user point writes answer WriteSucceed! or\n"
               "WriteFail*; off: no answer, nothing stored",
               &Device::SetWriteAnswers),
        Switch("--silent", false, "record commands but neither act, answer nor stream",
               &Device::SetSilent),
        Switch("--nul-in-replies", false, "NUL bytes before each reply and its markers",
               &Device::SetNulInReplies),
        Number("--reply-delay", "MS", "wait before each reply (0)", 0, INT_MAX,
               &Device::SetReplyDelayMs),
        {"--split-reply", "N,GAP", "send each reply in N pieces GAP ms apart (1,0)",
         z31sim::cli::Valid("needs N,GAP with N >= 1 and GAP >= 0",
                            [](const std::string& v) { return ParseSplit(v).has_value(); }),
         [](const std::string& v) -> Setting {
             // Has a value, because the Valid check above already ran the same ParseSplit on this
             // text.
             const auto [pieces, gap] = *ParseSplit(v);
             return [pieces, gap](z31sim::Device& d) { d.SetSplitReply(pieces, gap); };
         }},
    };
}

// Sixteen hex words of up to four digits separated by commas.
std::optional<z31sim::Settings> ParseSettings(std::string_view text) {
    // Parses exactly sixteen words. Each of the first fifteen ends at the next comma; the last
    // takes whatever text remains.
    z31sim::Settings words{};
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::size_t end = i + 1 < words.size() ? text.find(',') : text.size();
        // Fewer than fifteen commas ends the parse here. With more than fifteen, the last word
        // still contains a comma, and from_chars stops there, failing the end test at 454.
        if (end == std::string_view::npos) return std::nullopt;
        const std::string_view word = text.substr(0, end);
        unsigned value = 0;
        // Base 16 accepts both "ffff" and "FFFF". A "0x" prefix parses as 0 and then stops at 'x',
        // which fails the end test.
        const auto [p, ec] = std::from_chars(word.data(), word.data() + word.size(), value, 16);
        // At most four hex digits caps the value at 0xFFFF, so the narrowing to uint16_t at 458
        // loses nothing. "0050" gives 0x50.
        if (word.empty() || word.size() > 4 || ec != std::errc() ||
            p != word.data() + word.size()) {
            return std::nullopt;
        }
        words[i] = static_cast<std::uint16_t>(value);
        // On the last word `end` equals the size, and std::min keeps remove_prefix within the
        // view.
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    return words;
}

// Reports ParsePortList's own error text. The --ports and --on handlers parse the same text again
// and dereference the result, relying on this check.
CLI::Validator PortList() {
    return CLI::Validator(
        [](std::string& text) {
            std::string error;
            return qvports::ParsePortList(text, &error) ? std::string() : error;
        },
        "");
}

// A knob and the ports it is for (empty: every port).
struct ScopedKnob {
    // Copied from the --on in effect when the knob appeared. Empty means the knob applies to every
    // port.
    std::vector<int> ports;
    Setting set;
};

struct Options {
    std::string port_dir;
    // Filled by parsing. Fleet::Plug copies it per device, then overwrites the port and, with
    // --ports, the serial number.
    z31sim::DeviceConfig cfg;
    std::vector<int> ports;  // --ports; empty: cfg.port_number alone
    bool plugged = true;     // --plugged off: no device until a "plug" command
    // The knobs, set on each device once it runs.
    std::vector<ScopedKnob> knobs;
};

// Declares the options on `app`: the device's are bound to `opt`; --on and the knobs are taken
// in their order by TakeKnobs once the command line is parsed.
void Declare(CLI::App& app, Options& opt, const std::vector<Knob>& knobs) {
    // The formatter and the footer only shape app.help(), which is printed for --help and after
    // errors.
    app.formatter(std::make_shared<z31sim::cli::SynopsisFormatter>(kSynopsis));
    app.footer(kCommands);
    // An option given twice counts as given last.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    z31sim::DeviceConfig& c = opt.cfg;
    using z31sim::cli::Decimal;
    using z31sim::cli::OneOf;

    // When --port-dir is absent, the QVLIB_PORT_DIR environment variable fills it. main still
    // rejects the case where both are empty.
    app.add_option("--port-dir", opt.port_dir, "the folder of the comN links")
        ->type_name("DIR")
        ->envname("QVLIB_PORT_DIR");
    // A transform rather than a check, so CLI11 converts the rewritten plain decimal. "010" is
    // stored as 10, not read as octal.
    app.add_option("--port", c.port_number, "the port of the one device (1)")
        ->type_name("N")
        ->transform(Decimal(1));
    // The dereference depends on the PortList check having rejected anything ParsePortList cannot
    // parse.
    app.add_option_function<std::string>(
           "--ports",
           [&opt](const std::string& v) { opt.ports = *qvports::ParsePortList(v, nullptr); },
           "one device a port of the LIST")
        ->type_name("LIST")
        ->check(PortList());
    app.add_option_function<std::string>(
           "--plugged", [&opt](const std::string& v) { opt.plugged = v == "on"; },
           "off: no device until a \"plug\" command")
        ->type_name("on|off")
        ->check(OneOf({"on", "off"}));
    app.add_option("--nmea-baud", c.nmea_baud, "the line speed in normal operation (4800)")
        ->type_name("B")
        ->transform(Decimal(1));
    app.add_option("--command-baud", c.command_baud, "the line speed in download mode (115200)")
        ->type_name("B")
        ->transform(Decimal(1));
    // Any value other than "normal" means download; OneOf leaves only these two.
    app.add_option_function<std::string>(
           "--mode",
           [&c](const std::string& v) {
               c.start_mode = v == "normal" ? z31sim::Mode::Normal : z31sim::Mode::Download;
           },
           "the mode the device starts in")
        ->type_name("normal|download")
        ->check(OneOf({"normal", "download"}));
    app.add_option("--nmea-period", c.nmea_period_ms, "the time between two NMEA bursts (1000)")
        ->type_name("MS")
        ->transform(Decimal(1));
    // Builds the help text from the DeviceConfig value at declaration time, before parsing can
    // overwrite it, so the help shows the default.
    app.add_option("--fw", c.fw_version, "the firmware version (" + c.fw_version + ")")
        ->type_name("V");
    app.add_option("--db", c.db_version, "the database version (" + c.db_version + ")")
        ->type_name("V");
    app.add_option("--voc", c.voc_version, "the voice data version (" + c.voc_version + ")")
        ->type_name("V");
    app.add_option("--id", c.device_id, "the device ID (" + c.device_id + ")")->type_name("ID");
    // An empty serial number is accepted. Plug rewrites the last three characters only when there
    // are at least three.
    app.add_option("--serial", c.serial_number,
                   "the stored serial number (" + c.serial_number + "); empty: none")
        ->type_name("S");
    app.add_option_function<std::string>(
           "--settings", [&c](const std::string& v) { c.settings = *ParseSettings(v); },
           "the 16 stored settings words in hex (default 0050,0064,\n"
           "FFFF,FFFF,FFFF,FFFF,FFFF,FFFF,0014,FED4,0000,FFFF,FFFF,FFFF,0001,0000)")
        ->type_name("W0,...,W15")
        ->check(
            z31sim::cli::Valid("needs 16 hex words of up to 4 digits, separated by commas",
                               [](const std::string& v) { return ParseSettings(v).has_value(); }));
    // The int reaching the callback has passed through Decimal's rewriting transform.
    // SampleUserPoints replaces the whole stored list rather than adding to it.
    app.add_option_function<int>(
           "--points", [&c](int n) { c.user_points = z31sim::SampleUserPoints(n); },
           "stores N made-up valid user points (0.." + std::to_string(z31sim::kMaxUserPoints) +
               ", default 0)")
        ->type_name("N")
        ->transform(Decimal(0, static_cast<int>(z31sim::kMaxUserPoints)));
    // Bound to no variable: its values stay in the option's results, where TakeKnobs reads them
    // one per occurrence.
    app.add_option("--on",
                   "the knobs after it, up to the next --on, are for\n"
                   "these ports only")
        ->type_name("LIST")
        ->check(PortList())
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);

    // Knob options have no variable or callback; their values are read only by TakeKnobs.
    for (const Knob& knob : knobs) {
        app.add_option(knob.name, knob.help)
            ->type_name(knob.value)
            ->check(knob.check)
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
            ->group(kKnobGroup);
    }
}

// The knobs of the parsed command line in their order, each for the ports of the --on before it.
std::vector<ScopedKnob> TakeKnobs(const CLI::App& app, const std::vector<Knob>& knobs) {
    std::vector<ScopedKnob> taken;
    // Empty until the first --on, so the knobs before it apply to every port. Each --on replaces
    // the scope rather than adding to it.
    std::vector<int> scope;
    // The values of each option taken so far: --on and the knobs keep every value given, one a
    // time the option appears in the parse order.
    std::map<const CLI::Option*, std::size_t> used;
    // parse_order lists an option once per occurrence. Take "--pacing off --on 3 --pacing on": the
    // order is pacing, on, pacing. The first --pacing takes results[0] "off" with an empty scope,
    // and the second takes results[1] "on" for {3}.
    for (const CLI::Option* option : app.parse_order()) {
        // Counts the occurrences of each option so that every occurrence takes the next result in
        // turn.
        const auto value = [&] { return option->results().at(used[option]++); };
        if (option->get_name() == "--on") {
            scope = *qvports::ParsePortList(value(), nullptr);
            continue;
        }
        // Options that are not knobs, such as --port, match no name and are skipped.
        for (const Knob& knob : knobs) {
            if (knob.name == option->get_name()) taken.push_back({scope, knob.setting(value())});
        }
    }
    return taken;
}

// The devices of one run, one a port, plugged and unplugged while the run goes on.
class Fleet {
public:
    // Holds a reference, so `opt` must outlive the Fleet; in main it does.
    explicit Fleet(const Options& opt) : opt_(opt) {}
    ~Fleet() { Clear(); }

    // Brings a device up on the port: its path. Throws what Device throws, or std::runtime_error
    // when the port has a device already.
    std::string Plug(int port) {
        // Taken because Plug is called both from main and from the CommandReader thread.
        std::lock_guard lock(mutex_);
        if (devices_.count(port) != 0) {
            throw std::runtime_error("z31sim: port " + std::to_string(port) + " has a device");
        }
        z31sim::DeviceConfig cfg = opt_.cfg;
        cfg.port_number = port;
        // The serial is rewritten only when --ports was given. With a serial ending in "345", port
        // 3 gives "003" as the last three characters.
        if (!opt_.ports.empty() && cfg.serial_number.size() >= 3) {
            char digits[8];
            // The modulo keeps three digits, so port 1017 gives "017".
            std::snprintf(digits, sizeof digits, "%03d", port % 1000);
            cfg.serial_number.replace(cfg.serial_number.size() - 3, 3, digits);
        }
        // If the constructor throws, the map is untouched and the port stays free for a later
        // "plug".
        auto device = std::make_unique<z31sim::Device>(opt_.port_dir, cfg);
        // Applied in command-line order, each only when its scope is empty or contains this port.
        for (const auto& knob : opt_.knobs) {
            if (knob.ports.empty() ||
                std::find(knob.ports.begin(), knob.ports.end(), port) != knob.ports.end()) {
                knob.set(*device);
            }
        }
        // Read before the move at 621 empties `device`.
        std::string path = device->PortPath();
        devices_[port] = std::move(device);
        return path;
    }
    // Pulls the device on the port, as a cable pulled out: its path, or empty without one.
    std::string Unplug(int port) {
        // The device leaves the map under the lock. HangUp and its destruction at return then run
        // without holding mutex_.
        std::unique_ptr<z31sim::Device> device;
        {
            std::lock_guard lock(mutex_);
            auto found = devices_.find(port);
            if (found == devices_.end()) return {};
            device = std::move(found->second);
            devices_.erase(found);
        }
        std::string path = device->PortPath();
        device->HangUp();
        return path;
    }
    // Ascending, because std::map is ordered by port.
    std::vector<int> Ports() const {
        std::lock_guard lock(mutex_);
        std::vector<int> ports;
        for (const auto& [port, device] : devices_) ports.push_back(port);
        return ports;
    }
    void Clear() {
        std::lock_guard lock(mutex_);
        devices_.clear();
    }

private:
    const Options& opt_;
    // Mutable so that the const Ports() can lock it.
    mutable std::mutex mutex_;
    std::map<int, std::unique_ptr<z31sim::Device>> devices_;
};

// Flushes each line, so a program reading a piped stdout sees it at once rather than when the
// buffer fills.
void Say(const std::string& line) {
    std::printf("z31sim: %s\n", line.c_str());
    std::fflush(stdout);
}

// Carries out one command line of standard input; false for "quit".
bool RunCommand(Fleet& fleet, const std::string& line) {
    // The verb is everything before the first space. "plug 3-5" gives "plug" and "3-5", while a
    // bare "list" gives an empty rest. Extra words after "quit" or "list" are ignored.
    const auto space = line.find(' ');
    const std::string verb = line.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    if (verb == "quit") return false;
    if (verb == "list") {
        Say("ports " + qvports::FormatPortList(fleet.Ports()));
        return true;
    }
    if (verb != "plug" && verb != "unplug") {
        std::fprintf(stderr, "z31sim: '%s' is not a command (plug N, unplug N, list, quit)\n",
                     line.c_str());
        return true;
    }
    std::string error;
    const auto ports = qvports::ParsePortList(rest, &error);
    if (!ports) {
        std::fprintf(stderr, "z31sim: %s: %s\n", verb.c_str(), error.c_str());
        return true;
    }
    // Each port is handled on its own, so a failure on one port is reported and the remaining
    // ports are still tried.
    for (const int port : *ports) {
        try {
            if (verb == "plug") {
                Say("device on " + fleet.Plug(port));
            } else {
                const std::string path = fleet.Unplug(port);
                if (path.empty()) {
                    std::fprintf(stderr, "z31sim: no device on port %d\n", port);
                } else {
                    Say("unplugged " + path);
                }
            }
        } catch (const std::exception& e) {
            // The duplicate-port error from Plug already carries the "z31sim:" prefix.
            std::fprintf(stderr, "%s\n", e.what());
        }
    }
    return true;
}

// Reads commands from standard input on a thread of its own until "quit", the end of the input,
// or Stop. "quit" stops the program as SIGTERM would.
class CommandReader {
public:
    explicit CommandReader(Fleet& fleet) : fleet_(fleet) {
        // Created before the thread, because Run polls wake_[0]. A throw here comes before any
        // thread exists, so there is nothing to join.
        if (::pipe(wake_) != 0) throw std::runtime_error("z31sim: no pipe for the command reader");
        thread_ = std::thread([this] { Run(); });
    }
    ~CommandReader() {
        const char byte = 0;
        (void)!::write(wake_[1], &byte, 1);
        // The pipe ends are closed only after the join, so Run never polls a descriptor that has
        // been closed.
        thread_.join();
        ::close(wake_[0]);
        ::close(wake_[1]);
    }
    CommandReader(const CommandReader&) = delete;
    CommandReader& operator=(const CommandReader&) = delete;

private:
    void Run() {
        std::string pending;
        for (;;) {
            pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            // A failed poll, for example one interrupted by a signal, is simply retried.
            if (::poll(fds, 2, -1) < 0) continue;
            // The wake-up is checked before standard input, so destruction stops the reader even
            // when input is waiting.
            if (fds[1].revents != 0) return;
            char buffer[512];
            const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (n <= 0) return;  // the input ended (or is not readable): run on without commands
            // A partial line stays in `pending` until its newline arrives in a later read.
            pending.append(buffer, static_cast<size_t>(n));
            for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
                std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                // Strips the CR from CRLF input, so "list\r" is read as "list". Empty lines are
                // skipped.
                if (!line.empty() && line.back() == '\r') line.pop_back();
                if (line.empty()) continue;
                if (!RunCommand(fleet_, line)) {
                    ::kill(::getpid(), SIGTERM);
                    return;
                }
            }
        }
    }

    Fleet& fleet_;
    // Run polls the read end [0]; the destructor writes one byte to [1] to wake it.
    int wake_[2] = {-1, -1};
    std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    const std::vector<Knob> knobs = Knobs();
    CLI::App app{"", "z31sim"};
    Declare(app, opt, knobs);
    // Passes the arguments after the program name. Parse returns an exit code only for help or a
    // bad command line.
    if (const auto exit_code = z31sim::cli::Parse(app, {argv + 1, argv + argc})) return *exit_code;
    // Runs only after parsing, because it reads the results and the parse order that parsing fills
    // in.
    opt.knobs = TakeKnobs(app, knobs);
    if (opt.port_dir.empty()) {
        std::fprintf(stderr, "z31sim: no port folder: give --port-dir or set QVLIB_PORT_DIR\n%s",
                     app.help().c_str());
        return z31sim::cli::kUsageError;
    }

    z31sim::StopSignals stop_signals;

    try {
        // Declared before `commands`, so the reader's destructor joins its thread before the Fleet
        // destroys the devices it may still be touching.
        Fleet fleet(opt);
        // Without --ports, the single --port (or its default) is the only port.
        const std::vector<int> ports =
            opt.ports.empty() ? std::vector<int>{opt.cfg.port_number} : opt.ports;
        if (opt.plugged) {
            for (const int port : ports) Say("device on " + fleet.Plug(port));
        }
        CommandReader commands(fleet);
        stop_signals.Wait();
    } catch (const std::invalid_argument& e) {
        std::fprintf(stderr, "%s\n%s", e.what(), app.help().c_str());
        return z31sim::cli::kUsageError;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
