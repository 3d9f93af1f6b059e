// settings get and set: the user settings read, or changed slot by slot.
#include <charconv>
#include <optional>

#include "command.h"
#include "common/qvclient/settings_words.h"

namespace qvctl {
namespace {

using json = nlohmann::json;

using qvclient::kClockSlot;
using qvclient::kGmtSlot;
using qvclient::kNoValue;
using qvclient::kSummerSlot;
using qvclient::kUnitSlot;
using qvclient::kWarningSlot;
using qvclient::SettingsWords;
using qvclient::WordValue;

// The settings by name, as `settings get` prints them: "speeds" holds the speeds set, in slot
// order, "speed_slots" all five slots (null for an empty one).
json SettingsJson(const SettingsWords& words) {
    // Slots 0 to 4 are the speeds. speeds drops empty slots, while speed_slots keeps their places:
    // words {50, none, 80, none, none} give speeds [50, 80] and slots [50, null, 80, null, null].
    json speeds = json::array(), slots = json::array();
    for (int i = 0; i < 5; ++i) {
        if (words[i] != kNoValue) speeds.push_back(WordValue(words[i]));
        slots.push_back(words[i] == kNoValue ? json(nullptr) : json(WordValue(words[i])));
    }
    auto single = [&](int slot) {
        return words[slot] == kNoValue ? json(nullptr) : json(WordValue(words[slot]));
    };
    return {
        {"speeds", speeds},           {"speed_slots", slots},    {"warning", single(kWarningSlot)},
        {"unit", single(kUnitSlot)},  {"gmt", single(kGmtSlot)}, {"summer", single(kSummerSlot)},
        {"clock", single(kClockSlot)}};
}

// The same from the library's lists, for a library that cannot give the words: the speeds
// without their slots.
json SettingsListsJson(const qvclient::SettingsLists& lists) {
    // Only the first entry of each list is used, and an empty list becomes null.
    auto single = [](const std::vector<int>& list) {
        return list.empty() ? json(nullptr) : json(list.front());
    };
    return {{"speeds", lists.speeds},         {"warning", single(lists.warning)},
            {"unit", single(lists.unit)},     {"gmt", single(lists.gmt)},
            {"summer", single(lists.summer)}, {"clock", single(lists.clock)}};
}

void PrintSettings(const json& settings, Output& out) {
    for (const auto& [key, value] : settings.items()) {
        // The text line shows "-" for a missing value, while the JSON field keeps null.
        out.Value(key, key, value.is_null() ? json("-") : value);
        out.Field(key, value);
    }
}

void CmdSettingsGet(Session& s, Output& out) {
    s.EnsureDownloadMode();
    qvclient::SettingsLists lists;
    qvclient::Runner run(s.api(), s.port());
    // The Runner requests are run to the end before ReadSettingsWords, which then reads the same
    // exchange slot by slot; the words are preferred when the library can give them.
    qvclient::ReadSettings(run, &lists);
    s.RunToEnd(run);
    const auto words = qvclient::ReadSettingsWords(s.api(), s.port());
    PrintSettings(words ? SettingsJson(*words) : SettingsListsJson(lists), out);
}

// The values `settings set` changes; the others keep what the device holds.
struct SettingsChange {
    // speed[i] is set by --speed(i+1), so --speed1 fills speed[0], which is word slot 0.
    std::optional<int> speed[5];
    std::optional<int> warning, unit, gmt, summer, clock;
};

// A value the device keeps as given: its words are signed 16-bit, and -1 (FFFF) reads back as
// "no value", so -1 is refused unless it means "clear this slot".
CLI::Validator SettingRange(int min, int max, bool minus_one_clears = false) {
    return CLI::Validator(
        [=](std::string& text) -> std::string {
            // The whole text must be a number: "12x" and " 12" are both refused.
            long long value = 0;
            const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
            if (ec != std::errc() || end != text.data() + text.size()) return "not a number";
            // -1 is refused only when the range includes it and the option does not use -1 to
            // clear; --gmt -1 is refused this way, while --speed1 -1 is allowed.
            if (value == -1 && !minus_one_clears && min <= -1) {
                return "-1 cannot be stored: the device reads it back as \"no value\"";
            }
            if (value < min || value > max) {
                return text + " is outside " + std::to_string(min) + ".." + std::to_string(max) +
                       " (the device keeps signed 16-bit values)";
            }
            return "";
        },
        "INT in [" + std::to_string(min) + " - " + std::to_string(max) + "]");
}

void CmdSettingsSet(Session& s, const SettingsChange& change, Output& out) {
    s.EnsureDownloadMode();
    qvclient::SettingsLists read;
    qvclient::Runner run(s.api(), s.port());
    qvclient::ReadSettings(run, &read);
    s.RunToEnd(run);
    // Every slot not named goes back as the device sent it, in its place.
    auto words = qvclient::ReadSettingsWords(s.api(), s.port());
    // The check comes before any word is changed, so no write is sent.
    if (!words) {
        throw Failure{kExitDeviceFailure,
                      "the library does not tell the settings slot by slot, so a write could "
                      "move or drop settings that were not named; nothing was written"};
    }
    for (int i = 0; i < 5; ++i) {
        // Masking stores the 16-bit two's complement: -1 becomes FFFF (no value), and -300 becomes
        // FED4.
        if (change.speed[i]) (*words)[i] = *change.speed[i] & 0xFFFF;  // -1: no value
    }
    const std::pair<const std::optional<int>&, int> singles[] = {{change.warning, kWarningSlot},
                                                                 {change.unit, kUnitSlot},
                                                                 {change.gmt, kGmtSlot},
                                                                 {change.summer, kSummerSlot},
                                                                 {change.clock, kClockSlot}};
    for (const auto& [value, slot] : singles) {
        if (value) (*words)[slot] = *value & 0xFFFF;
    }
    qvclient::Runner write(s.api(), s.port());
    // Every slot, whether named or not, is written back from words, so unnamed settings keep what
    // the device sent.
    qvclient::WriteSettings(write, qvclient::ListsOfWords(*words));
    s.RunToEnd(write);
    // What is printed is the words that were written, not a fresh read from the device.
    PrintSettings(SettingsJson(*words), out);
}

SettingsChange g_change;
// Kept apart from g_change because the user gives 12 or 24, while the device slot holds 0 or 1.
std::optional<int> g_clock_hours;

void AddOptions(CLI::App& cmd) {
    cmd.require_subcommand(1);
    cmd.add_subcommand("get", "read the settings");
    auto* set =
        cmd.add_subcommand("set", "change the named settings; the others keep the device's values");
    for (int i = 0; i < 5; ++i) {
        set->add_option("--speed" + std::to_string(i + 1), g_change.speed[i],
                        "user speed " + std::to_string(i + 1) + " (-1: no value)")
            ->check(SettingRange(-1, 32767, /*minus_one_clears=*/true));
    }
    set->add_option("--warning", g_change.warning, "warning time in seconds")
        ->check(SettingRange(0, 32767));
    set->add_option("--unit", g_change.unit, "speed unit: 0 km/h, 1 mph")->check(CLI::Range(0, 1));
    set->add_option("--gmt", g_change.gmt,
                    "time zone offset in minutes (not -1, which the device reads as no value)")
        ->check(SettingRange(-1440, 1440));
    set->add_option("--summer", g_change.summer, "summer time: 0 off, 1 on")
        ->check(CLI::Range(0, 1));
    set->add_option("--clock", g_clock_hours, "clock: 12 or 24 hours")
        ->check(CLI::IsMember({12, 24}));
}

void OnSettings(Session& s, const CommandRun& run) {
    if (run.cmd.got_subcommand("get")) {
        CmdSettingsGet(s, run.out);
        return;
    }
    // The copy leaves g_change as parsed, and the clock conversion goes into the copy.
    SettingsChange change = g_change;
    // 24 hours is stored as 1 and 12 hours as 0.
    if (g_clock_hours) change.clock = *g_clock_hours == 24 ? 1 : 0;
    CmdSettingsSet(s, change, run.out);
}

}  // namespace

std::vector<Command> SettingsCommands() {
    return {
        {.name = "settings",
         .help = "read or change the user settings (switches to download mode)",
         .add_options = AddOptions,
         .on_device = OnSettings},
    };
}

}  // namespace qvctl
