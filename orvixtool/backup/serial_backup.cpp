/*
 * Writes and reads the backup of a device on a serial port as GPX text through qvpoints.
 * FormatSerialBackup hands the points to qvpoints::WriteGpx along with backup attributes: link,
 * port, model and time, then the six settings lists, each as comma-joined integers.
 * ParseSerialBackup reverses this. It requires a "link" attribute equal to "serial" and every list
 * in kLists to parse. LoadSerialBackup reads a whole file, refuses one over 32 MiB, then parses
 * it. Both directions walk kLists, so a list added there is written and read alike.
 */
#include "orvixtool/backup/serial_backup.h"

#include <fstream>
#include <sstream>

#include "common/userpoints/points_file.h"

namespace devod {

namespace {

// Pairs an attribute name with a pointer to a SerialSettings member, so that one loop handles
// every list.
struct ListField {
    const char* name;
    std::vector<int> SerialSettings::*list;
};
constexpr ListField kLists[] = {
    {"speeds", &SerialSettings::speeds}, {"warning", &SerialSettings::warning},
    {"unit", &SerialSettings::unit},     {"gmt", &SerialSettings::gmt},
    {"summer", &SerialSettings::summer}, {"clock", &SerialSettings::clock},
};

// Joins the values with commas, e.g. {1,-2,30} gives "1,-2,30". An empty vector gives an empty
// string.
std::string Join(const std::vector<int>& values) {
    std::string text;
    for (size_t i = 0; i < values.size(); ++i)
        text += (i > 0 ? "," : "") + std::to_string(values[i]);
    return text;
}

std::optional<std::vector<int>> Split(const std::string& text) {
    std::vector<int> values;
    // An empty attribute is an empty list, matching what Join writes for one.
    if (text.empty()) return values;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        size_t used = 0;
        int value = 0;
        try {
            // stoi throws on an item that is not a number (such as the empty item in "1,,2") or
            // that is outside int; either makes the whole list damaged.
            value = std::stoi(item, &used);
        } catch (...) {
            return std::nullopt;
        }
        // used stops at the first character that is not part of the number, so "12x" fails here.
        // Values must lie in -32768..65535.
        if (used != item.size() || value < -32768 || value > 65535) return std::nullopt;
        values.push_back(value);
    }
    // getline yields no empty item after a final comma, so without this check "1,2," would pass as
    // {1,2}.
    if (text.back() == ',') return std::nullopt;
    return values;
}

}  // namespace

std::string FormatSerialBackup(const SerialDeviceData& data, int port, const std::string& model,
                               const std::string& time_utc) {
    qvpoints::Attributes backup = {
        {"link", "serial"}, {"port", std::to_string(port)}, {"model", model}, {"time", time_utc}};
    // The lists follow the four fixed attributes, in kLists order.
    for (const ListField& f : kLists) backup.emplace_back(f.name, Join(data.settings.*f.list));
    return qvpoints::WriteGpx(data.points, backup);
}

// error must point somewhere; it is set on every empty return.
std::optional<SerialDeviceData> ParseSerialBackup(const std::string& text, std::string* error) {
    const qvpoints::PointsParseResult parsed = qvpoints::ParseGpx(text);
    if (!parsed.ok()) {
        *error = "line " + std::to_string(parsed.error_line) + ": " + parsed.error;
        return std::nullopt;
    }
    // Returns the first attribute with that name, as a pointer into parsed, which outlives every
    // use below.
    auto attribute = [&](const char* name) -> const std::string* {
        for (const auto& [key, value] : parsed.backup) {
            if (key == name) return &value;
        }
        return nullptr;
    };
    const std::string* link = attribute("link");
    if (link == nullptr) {
        *error = "a GPX file, but no DevodTool backup";
        return std::nullopt;
    }
    if (*link != "serial") {
        *error = "a backup of a device on another link";
        return std::nullopt;
    }
    SerialDeviceData data;
    for (const ListField& f : kLists) {
        const std::string* value = attribute(f.name);
        // A missing attribute and one that fails Split are refused alike.
        const auto list = value != nullptr ? Split(*value) : std::nullopt;
        if (!list) {
            *error = std::string("the backup's ") + f.name + " list is missing or damaged";
            return std::nullopt;
        }
        data.settings.*f.list = *list;
    }
    data.points = parsed.points;
    return data;
}

std::optional<SerialDeviceData> LoadSerialBackup(const std::string& path, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "the file cannot be read";
        return std::nullopt;
    }
    std::stringstream text;
    text << in.rdbuf();
    // The limit is checked only after the whole file is in memory.
    if (text.str().size() > (32u << 20)) {
        *error = "the file is too large for a backup";
        return std::nullopt;
    }
    return ParseSerialBackup(text.str(), error);
}

}  // namespace devod
