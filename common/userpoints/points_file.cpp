/*
 * Reads and writes a device's user points as GPX waypoints or CSV rows, and checks each point
 * before taking it. kFields lists the fields besides position with their ranges, getters and
 * setters, so both writers emit and both parsers demand the same fields in the same order.
 * ReadPointsFile picks the format by extension, refuses oversized files, streams CSV line by line
 * through FileLines into ParseCsvLines and reads GPX whole into ParseGpx. Each parser stops at the
 * first bad point and returns its line and reason. A point is kept only when every field fits its
 * range and DeviceRefusal finds nothing.
 */
#include "common/userpoints/points_file.h"

#include <tinyxml2.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "qvlib/util/regular_file.h"

namespace qvpoints {

namespace {

// Bound to the qv prefix in written files; reading matches element names by their local part only,
// so neither prefix nor namespace is checked.
constexpr char kExtensionNamespace[] = "urn:qvlib:user-point:1";
constexpr char kExtensionElement[] = "qv:point";

// One field of a point besides its position, with the values a file may give it. The signed
// 16-bit fields also take 32768-65535, the same bits written unsigned (as spreadsheet exports of
// the device's points do for the direction).
struct Field {
    const char* name;
    long min;
    long max;
    long (*get)(const UserPointEntry&);
    void (*set)(UserPointEntry&, long);
};

// Builds a Field whose name is the member's name as text, whose getter widens the member to long
// and whose setter casts back to the given type, so 65535 set on a signed field is stored by a
// cast to int16_t.
#define QVCTL_FIELD(member, lo, hi, type)                                                         \
    Field {                                                                                       \
#member, lo, hi,                                                                          \
            [](const UserPointEntry&                                                              \
                   p) { return long{p.member}; }, [](UserPointEntry & p,                          \
                                                     long v) { p.member = static_cast<type>(v); } \
    }

// This order is the order of the CSV columns after the position and of the attributes written on
// each point element.
const Field kFields[] = {
    QVCTL_FIELD(direction, -32768, 65535, int16_t), QVCTL_FIELD(w0Bits0to3, 0, 15, uint16_t),
    QVCTL_FIELD(w0Bits4to9, 0, 63, uint16_t),       QVCTL_FIELD(w0Bits10to15, 0, 63, uint16_t),
    QVCTL_FIELD(w1Bits0to1, 0, 3, uint16_t),        QVCTL_FIELD(w1Bits2to5, 0, 15, uint16_t),
    QVCTL_FIELD(w1Bits6to10, 0, 31, uint16_t),      QVCTL_FIELD(w1Bits11to15, 0, 31, uint16_t),
    QVCTL_FIELD(word2, 0, 65535, uint16_t),         QVCTL_FIELD(word5, 0, 65535, uint16_t),
    QVCTL_FIELD(word9, -32768, 65535, int16_t),     QVCTL_FIELD(word10, 0, 65535, uint16_t),
};

#undef QVCTL_FIELD

// GPX's ranges of a waypoint's position, in 1/100000 degree: latitude -90 to 90, longitude from
// -180 up to below 180.
constexpr std::int32_t kMaxLatitude = 9000000;
constexpr std::int32_t kMinLongitude = -18000000;
constexpr std::int32_t kMaxLongitude = 17999999;

// Drops leading and trailing whitespace; an all-space string gives an empty one.
std::string Trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

// A plain decimal integer ("-12"); nothing for anything else.
std::optional<long> ParseInteger(const std::string& text) {
    // Callers trim first, so any space, "" or a lone sign fails; a running value past 100000000000
    // is refused at once and never grows further.
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    if (i == text.size()) return std::nullopt;
    long value = 0;
    for (; i < text.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
        value = value * 10 + (text[i] - '0');
        if (value > 100000000000L) return std::nullopt;
    }
    return negative ? -value : value;
}

// Why a point cannot go to the device as it stands; empty when it can. A host reading the points
// back drops those the device counts as empty, so they would not survive a round trip.
std::string DeviceRefusal(const UserPointEntry& p) {
    // Only the first failing check is reported, in this order.
    if (p.w0Bits0to3 < 1 || p.w0Bits0to3 > 12) {
        return "w0Bits0to3 is " + std::to_string(p.w0Bits0to3) +
               ": a point's w0Bits0to3 must be 1-12, or the device's points list drops it";
    }
    if (p.w1Bits11to15 > 24) {
        return "w1Bits11to15 is " + std::to_string(p.w1Bits11to15) +
               ": a point's w1Bits11to15 must be at most 24, or the device's points list drops it";
    }
    if (p.w0Bits4to9 > 60) {
        return "w0Bits4to9 is " + std::to_string(p.w0Bits4to9) +
               ": a point's w0Bits4to9 must be at most 60, or the device's points list drops it";
    }
    return "";
}

PointsParseResult Fault(int line, std::string reason) {
    PointsParseResult r;
    r.error_line = line;
    r.error = std::move(reason);
    return r;
}

// Sets one field from its text; the reason when the text does not fit the field.
std::string SetField(UserPointEntry& p, const Field& f, const std::string& text) {
    // The text is trimmed for parsing but quoted as given; "16" for w0Bits0to3 fails as
    // "w0Bits0to3 16 is outside 0-15", and the entry is unchanged on any failure.
    const auto value = ParseInteger(Trim(text));
    if (!value) return std::string(f.name) + " \"" + text + "\" is not a whole number";
    if (*value < f.min || *value > f.max) {
        return std::string(f.name) + " " + std::to_string(*value) + " is outside " +
               std::to_string(f.min) + "-" + std::to_string(f.max);
    }
    f.set(p, *value);
    return "";
}

// Compares only what follows the last colon, so "qv:point", "x:point" and "point" all match
// "point"; a null name matches nothing.
bool NameIs(const char* name, const char* local) {
    if (name == nullptr) return false;
    const char* colon = std::strrchr(name, ':');
    return std::strcmp(colon != nullptr ? colon + 1 : name, local) == 0;
}

// The first direct child with that local name; later ones of the same name are ignored.
const tinyxml2::XMLElement* ChildNamed(const tinyxml2::XMLElement* parent, const char* local) {
    for (auto* e = parent->FirstChildElement(); e != nullptr; e = e->NextSiblingElement()) {
        if (NameIs(e->Name(), local)) return e;
    }
    return nullptr;
}

// Caps quoted input at 40 characters plus "..." so a huge attribute cannot swell an error message.
std::string Quoted(const char* text) {
    std::string s(text);
    if (s.size() > 40) s = s.substr(0, 40) + "...";
    return "\"" + s + "\"";
}

}  // namespace

// The extension counts only when no slash follows the last dot: "a.b/points" has none, and "x.GPX"
// is GPX since case is folded.
std::optional<PointsFormat> PointsFormatOf(const std::string& path) {
    const auto dot = path.rfind('.');
    if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return std::nullopt;
    std::string ext = path.substr(dot + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (ext == "gpx") return PointsFormat::kGpx;
    if (ext == "csv") return PointsFormat::kCsv;
    return std::nullopt;
}

// Works on the magnitude in 64 bits so INT32_MIN can be negated, and writes the sign itself so a
// value under one degree keeps it: -5 gives "-0.00005", 1234567 gives "12.34567".
std::string FormatDegrees(std::int32_t value) {
    const std::int64_t v = value;
    const std::int64_t a = v < 0 ? -v : v;
    char text[32];
    std::snprintf(text, sizeof text, "%s%" PRId64 ".%05" PRId64, v < 0 ? "-" : "", a / 100000,
                  a % 100000);
    return text;
}

// Reads a sign, whole degrees and five decimal places exactly, rounds on the sixth and ignores any
// further digits: "12.345678" gives 1234567, plus 1 for the 8, so 1234568. "5." gives 500000; "."
// and "" fail with no digit, and exponents or trailing text fail because the whole string must be
// used. The range of a position is left to callers.
std::optional<std::int32_t> ParseDegrees(const std::string& text) {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    std::int64_t whole = 0;
    int digits = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i, ++digits) {
        whole = whole * 10 + (text[i] - '0');
        if (whole > 100000) return std::nullopt;  // far beyond 32 bits of 1/100000 degree
    }
    std::int64_t fraction = 0;
    bool round_up = false;
    if (i < text.size() && text[i] == '.') {
        ++i;
        int places = 0;
        for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
            ++digits;
            if (places < 5) {
                fraction = fraction * 10 + (text[i] - '0');
            } else if (places == 5) {
                round_up = text[i] >= '5';  // half away from zero
            }
            ++places;
        }
        // Scales a short fraction to five places: "-0.5" has fraction 5 after the loop, 50000
        // here, and gives -50000.
        for (; places < 5; ++places) fraction *= 10;
    } else {
        fraction = 0;
    }
    if (digits == 0 || i != text.size()) return std::nullopt;
    std::int64_t units = whole * 100000 + fraction + (round_up ? 1 : 0);
    if (negative) units = -units;
    // A whole part of 100000 passes the loop, but that is 10000000000 units and is refused here.
    if (units > INT32_MAX || units < INT32_MIN) return std::nullopt;
    return static_cast<std::int32_t>(units);
}

// Points with no backup attributes, so the metadata name is "User points".
std::string WriteGpx(const std::vector<UserPointEntry>& points) { return WriteGpx(points, {}); }

// Leaves <gpx> open for the caller's waypoints and closing. Any backup attributes go on one
// qv:backup element in the metadata's extensions, which ParseGpx reads back by local name.
void OpenGpx(tinyxml2::XMLPrinter& out, const char* creator, const char* name,
             const Attributes& backup) {
    out.PushHeader(false, true);
    out.OpenElement("gpx");
    out.PushAttribute("version", "1.1");
    out.PushAttribute("creator", creator);
    out.PushAttribute("xmlns", "http://www.topografix.com/GPX/1/1");
    out.PushAttribute("xmlns:xsi", "http://www.w3.org/2001/XMLSchema-instance");
    out.PushAttribute(
        "xsi:schemaLocation",
        "http://www.topografix.com/GPX/1/1 http://www.topografix.com/GPX/1/1/gpx.xsd");
    out.PushAttribute("xmlns:qv", kExtensionNamespace);
    out.OpenElement("metadata");
    out.OpenElement("name");
    out.PushText(name);
    out.CloseElement();
    if (!backup.empty()) {
        out.OpenElement("extensions");
        out.OpenElement("qv:backup");
        for (const auto& [key, value] : backup) out.PushAttribute(key.c_str(), value.c_str());
        out.CloseElement();
        out.CloseElement();
    }
    out.CloseElement();
}

// Clamps lat and lon into GPX's ranges so the file stays valid GPX; the waypoint stays open for
// the caller.
void OpenWaypoint(tinyxml2::XMLPrinter& out, std::int32_t latitude, std::int32_t longitude) {
    out.OpenElement("wpt");
    out.PushAttribute("lat",
                      FormatDegrees(std::clamp(latitude, -kMaxLatitude, kMaxLatitude)).c_str());
    out.PushAttribute("lon",
                      FormatDegrees(std::clamp(longitude, kMinLongitude, kMaxLongitude)).c_str());
}

// For a position outside GPX's range, writes the exact value in 1/100000 degree on the extension
// element; ParseGpx prefers it to the clamped lat or lon, so such points come back unchanged.
void PushClampedPosition(tinyxml2::XMLPrinter& out, std::int32_t latitude, std::int32_t longitude) {
    if (latitude < -kMaxLatitude || latitude > kMaxLatitude) {
        out.PushAttribute("latitude", static_cast<int64_t>(latitude));
    }
    if (longitude < kMinLongitude || longitude > kMaxLongitude) {
        out.PushAttribute("longitude", static_cast<int64_t>(longitude));
    }
}

std::string WriteGpx(const std::vector<UserPointEntry>& points, const Attributes& backup) {
    tinyxml2::XMLPrinter out;
    OpenGpx(out, "qvctl", backup.empty() ? "User points" : "Device backup", backup);
    for (size_t i = 0; i < points.size(); ++i) {
        const UserPointEntry& p = points[i];
        OpenWaypoint(out, p.latitude, p.longitude);
        char name[24];
        // Waypoints are named by their place, 0001 onward; ParseGpx does not read the name.
        std::snprintf(name, sizeof name, "%04zu", i + 1);
        out.OpenElement("name");
        out.PushText(name);
        out.CloseElement();
        out.OpenElement("extensions");
        out.OpenElement(kExtensionElement);
        for (const Field& f : kFields) out.PushAttribute(f.name, static_cast<int64_t>(f.get(p)));
        PushClampedPosition(out, p.latitude, p.longitude);
        out.CloseElement();
        out.CloseElement();
        out.CloseElement();
    }
    out.CloseElement();
    return out.CStr();
}

// Takes the root's <wpt> children in order, skips other elements and stops at the first bad one.
// Each needs a point extension, a position from its raw attribute or from lat/lon, and every
// kFields attribute; faults name the line of the waypoint or of its extension.
PointsParseResult ParseGpx(const std::string& text) {
    tinyxml2::XMLDocument doc;
    if (doc.Parse(text.data(), text.size()) != tinyxml2::XML_SUCCESS) {
        const char* why = doc.ErrorStr();
        return Fault(std::max(doc.ErrorLineNum(), 1),
                     std::string("not well-formed XML: ") + (why != nullptr ? why : "?"));
    }
    const tinyxml2::XMLElement* root = doc.RootElement();
    if (root == nullptr || !NameIs(root->Name(), "gpx")) {
        return Fault(root != nullptr ? root->GetLineNum() : 1,
                     "not a GPX file: the root element is not <gpx>");
    }
    PointsParseResult result;
    if (auto* metadata = ChildNamed(root, "metadata")) {
        if (auto* extensions = ChildNamed(metadata, "extensions")) {
            // Every attribute of the backup element is kept in document order, with no check of
            // names or values.
            if (auto* backup = ChildNamed(extensions, "backup")) {
                for (auto* a = backup->FirstAttribute(); a != nullptr; a = a->Next()) {
                    result.backup.emplace_back(a->Name(), a->Value());
                }
            }
        }
    }
    for (auto* wpt = root->FirstChildElement(); wpt != nullptr; wpt = wpt->NextSiblingElement()) {
        if (!NameIs(wpt->Name(), "wpt")) continue;
        const int line = wpt->GetLineNum();
        // Checked before the waypoint is parsed, so the file fails at the first waypoint past the
        // limit.
        if (result.points.size() == kMaxPointsInFile) {
            return Fault(line, "more than " + std::to_string(kMaxPointsInFile) +
                                   " points: the device holds no more");
        }
        const tinyxml2::XMLElement* ext = nullptr;
        if (auto* extensions = ChildNamed(wpt, "extensions")) ext = ChildNamed(extensions, "point");
        if (ext == nullptr) {
            return Fault(line, std::string("waypoint without its <") + kExtensionElement +
                                   "> extension (the direction and the packed fields)");
        }
        UserPointEntry p{};
        struct Position {
            const char* wpt_attr;
            const char* raw_attr;
            std::int32_t min, max;
            const char* range;
            std::int32_t UserPointEntry::*member;
        };
        const Position positions[] = {{"lat", "latitude", -kMaxLatitude, kMaxLatitude, "-90 to 90",
                                       &UserPointEntry::latitude},
                                      {"lon", "longitude", kMinLongitude, kMaxLongitude,
                                       "-180 up to below 180", &UserPointEntry::longitude}};
        // A raw value on the extension wins over lat/lon and is not range-checked, so it may be
        // any 32-bit value.
        for (const Position& pos : positions) {
            if (const char* raw = ext->Attribute(pos.raw_attr)) {
                const auto value = ParseInteger(Trim(raw));
                if (!value || *value < INT32_MIN || *value > INT32_MAX) {
                    return Fault(ext->GetLineNum(), std::string(pos.raw_attr) + " " + Quoted(raw) +
                                                        " is not a 32-bit whole number");
                }
                p.*pos.member = static_cast<std::int32_t>(*value);
                continue;
            }
            const char* attr = wpt->Attribute(pos.wpt_attr);
            if (attr == nullptr) {
                return Fault(line, std::string("waypoint without ") + pos.wpt_attr);
            }
            const auto value = ParseDegrees(Trim(attr));
            if (!value || *value < pos.min || *value > pos.max) {
                return Fault(line, std::string(pos.wpt_attr) + " " + Quoted(attr) +
                                       " is not a number of degrees from " + pos.range);
            }
            p.*pos.member = *value;
        }
        // Every field must be present; a missing one fails even where its value would be 0.
        for (const Field& f : kFields) {
            const char* attr = ext->Attribute(f.name);
            if (attr == nullptr) {
                return Fault(ext->GetLineNum(),
                             std::string(kExtensionElement) + " without " + f.name);
            }
            if (std::string why = SetField(p, f, attr); !why.empty()) {
                return Fault(ext->GetLineNum(), why);
            }
        }
        if (std::string why = DeviceRefusal(p); !why.empty()) return Fault(ext->GetLineNum(), why);
        result.points.push_back(p);
    }
    return result;
}

namespace {

// The CSV columns: the point's number, its position, then the fields in table order.
std::vector<std::string> CsvHeader() {
    std::vector<std::string> names = {"number", "latitude", "longitude"};
    for (const Field& f : kFields) names.push_back(f.name);
    return names;
}

// Splits a line at its commas into at most `most` fields; a line with more is cut there (the
// caller refuses it by the count), so a line of many commas costs no more than one of the
// expected width.
std::vector<std::string> SplitCsvLine(const std::string& line, size_t most) {
    std::vector<std::string> fields;
    size_t start = 0;
    while (fields.size() < most) {
        const size_t comma = line.find(',', start);
        // With no comma left, comma - start reaches past the end, and substr stops at the line's
        // end.
        std::string field = Trim(line.substr(start, comma - start));
        // Spreadsheets may quote any field.
        if (field.size() >= 2 && field.front() == '"' && field.back() == '"') {
            field = Trim(field.substr(1, field.size() - 2));
        }
        fields.push_back(field);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return fields;
}

// Where the lines of a CSV text come from: Next gives the next line without its LF, or false at
// the end. A line longer than kMaxCsvLineLength is not kept whole: `too_long` is set and the line
// cut, so that memory stays bounded by one line of sensible length whatever the file holds.
class LineSource {
public:
    virtual ~LineSource() = default;
    virtual bool Next(std::string& line, bool& too_long) = 0;
};

// Holds a reference, so the text must outlive it. A last line without LF is still returned, and a
// text ending in LF gives no empty line after it. Each line keeps at most kMaxCsvLineLength+1
// characters.
class TextLines : public LineSource {
public:
    explicit TextLines(const std::string& text) : text_(text) {}
    bool Next(std::string& line, bool& too_long) override {
        if (pos_ >= text_.size()) return false;
        size_t end = text_.find('\n', pos_);
        if (end == std::string::npos) end = text_.size();
        too_long = end - pos_ > kMaxCsvLineLength;
        line.assign(text_, pos_, std::min(end - pos_, kMaxCsvLineLength + 1));
        pos_ = end + 1;
        return true;
    }

private:
    const std::string& text_;
    size_t pos_ = 0;
};

// Reads byte by byte from a file the caller owns, keeping at most kMaxCsvLineLength+1 characters
// and reading on to the LF with too_long set for the bytes dropped. An empty file gives no line;
// "\n" alone gives one empty line.
class FileLines : public LineSource {
public:
    explicit FileLines(std::FILE* file) : file_(file) {}
    bool Next(std::string& line, bool& too_long) override {
        line.clear();
        too_long = false;
        int c = getc_unlocked(file_);
        if (c == EOF) return false;
        for (; c != EOF && c != '\n'; c = getc_unlocked(file_)) {
            if (line.size() <= kMaxCsvLineLength) {
                line.push_back(static_cast<char>(c));
            } else {
                too_long = true;
            }
        }
        return true;
    }

private:
    std::FILE* file_;
};

}  // namespace

// Writes the header and then one row per point, numbered from 1, each ending in LF; positions are
// written as given, without the clamping GPX does.
std::string WriteCsv(const std::vector<UserPointEntry>& points) {
    std::string out;
    const auto header = CsvHeader();
    for (size_t i = 0; i < header.size(); ++i) out += (i > 0 ? "," : "") + header[i];
    out += "\n";
    for (size_t i = 0; i < points.size(); ++i) {
        const UserPointEntry& p = points[i];
        out += std::to_string(i + 1) + "," + FormatDegrees(p.latitude) + "," +
               FormatDegrees(p.longitude);
        for (const Field& f : kFields) out += "," + std::to_string(f.get(p));
        out += "\n";
    }
    return out;
}

namespace {

// line_no counts every line read, blank and comment lines too, so faults name the file's own line.
// Blank and '#' lines are skipped anywhere; the first other line must be the header, matched field
// by field regardless of case, quotes or surrounding spaces, and each later line becomes one
// point.
PointsParseResult ParseCsvLines(LineSource& source) {
    PointsParseResult result;
    const auto header = CsvHeader();
    bool header_seen = false;
    std::string line;
    bool too_long = false;
    for (int line_no = 1; source.Next(line, too_long); ++line_no) {
        // A spreadsheet's UTF-8 byte order mark is skipped.
        if (line_no == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
        if (too_long) {
            return Fault(line_no, "a line longer than " + std::to_string(kMaxCsvLineLength) +
                                      " characters: not a points file");
        }
        if (line.find('\0') != std::string::npos)
            return Fault(line_no, "a NUL byte: not a text file");
        // Drops the CR of a CRLF line end; other trailing spaces are left to Trim.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::string trimmed = Trim(line);
        if (trimmed.empty() || trimmed[0] == '#') continue;
        // Asks for one field more than the header so that a wide line shows up as a wrong count.
        std::vector<std::string> fields = SplitCsvLine(line, header.size() + 1);
        if (!header_seen) {
            std::vector<std::string> lower = fields;
            std::vector<std::string> want = header;
            auto to_lower = [](std::string& s) {
                std::transform(s.begin(), s.end(), s.begin(),
                               [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            };
            for (auto& s : lower) to_lower(s);
            for (auto& s : want) to_lower(s);
            if (lower != want) {
                std::string names;
                for (size_t i = 0; i < header.size(); ++i) names += (i > 0 ? "," : "") + header[i];
                return Fault(line_no, "the first line must be the header " + names);
            }
            header_seen = true;
            continue;
        }
        if (fields.size() != header.size()) {
            // The split stopped one field past the header, so the count reported comes from the
            // whole line's commas: a row of 20 fields reports 20, not 16.
            const auto found = std::count(line.begin(), line.end(), ',') + 1;
            return Fault(line_no, std::to_string(header.size()) + " fields expected, " +
                                      std::to_string(found) + " found");
        }
        if (result.points.size() == kMaxPointsInFile) {
            return Fault(line_no, "more than " + std::to_string(kMaxPointsInFile) +
                                      " points: the device holds no more");
        }
        // The number column is only checked; a point's place comes from its row order.
        if (!ParseInteger(fields[0])) {
            return Fault(line_no, "number \"" + fields[0] + "\" is not a whole number");
        }
        UserPointEntry p{};
        // Unlike lat and lon in GPX, these are not range-checked; any value within 32 bits of
        // 1/100000 degree is taken.
        const auto lat = ParseDegrees(fields[1]);
        const auto lon = ParseDegrees(fields[2]);
        if (!lat)
            return Fault(line_no, "latitude \"" + fields[1] + "\" is not a number of degrees");
        if (!lon) {
            return Fault(line_no, "longitude \"" + fields[2] + "\" is not a number of degrees");
        }
        p.latitude = *lat;
        p.longitude = *lon;
        // Field i of the table sits in column 3 + i, after number, latitude and longitude.
        for (size_t i = 0; i < std::size(kFields); ++i) {
            if (std::string why = SetField(p, kFields[i], fields[3 + i]); !why.empty()) {
                return Fault(line_no, why);
            }
        }
        if (std::string why = DeviceRefusal(p); !why.empty()) return Fault(line_no, why);
        result.points.push_back(p);
    }
    if (!header_seen) return Fault(1, "empty file: no header line");
    return result;
}

}  // namespace

PointsParseResult ParseCsv(const std::string& text) {
    TextLines lines(text);
    return ParseCsvLines(lines);
}

// Any format other than kGpx is parsed as CSV.
PointsParseResult ParsePoints(PointsFormat format, const std::string& text) {
    return format == PointsFormat::kGpx ? ParseGpx(text) : ParseCsv(text);
}

PointsParseResult ReadPointsFile(const std::string& path) {
    const auto format = PointsFormatOf(path);
    if (!format) return Fault(0, "the file name must end in .gpx or .csv");
    util::FilePtr file;
    int64_t size = 0;
    switch (util::OpenRegularFile(path.c_str(), &file, &size)) {
        case util::FileOpen::kOpened: break;
        case util::FileOpen::kNotRegular: return Fault(0, "not a regular file");
        case util::FileOpen::kCannotOpen: return Fault(0, std::strerror(errno));
    }
    if (static_cast<std::uintmax_t>(size) > kMaxPointsFileBytes) {
        return Fault(0, "too large for a points file (" + std::to_string(size) + " bytes)");
    }
    PointsParseResult result;
    if (*format == PointsFormat::kCsv) {
        FileLines lines(file.get());
        result = ParseCsvLines(lines);
    } else {
        std::string text(static_cast<size_t>(size), '\0');
        // fread may return fewer bytes than the size seen at open, so the text is cut to what was
        // read.
        text.resize(std::fread(text.data(), 1, text.size(), file.get()));
        result = ParseGpx(text);
    }
    // A read error replaces any parse result, since a parse of partial input may look valid.
    if (std::ferror(file.get()) != 0) result = Fault(0, "cannot be read");
    return result;
}

}  // namespace qvpoints
