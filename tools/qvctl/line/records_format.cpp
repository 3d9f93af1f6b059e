/*
 * Turns records into the forms `qvctl records` prints and reads the times its filters accept.
 * FormatUtc gives the second-resolution UTC text every output uses; ParseTime reads either an age
 * counted back from a given now or a calendar stamp. RecordJson keeps every field with images and
 * steps as arrays, the table keeps seven columns with control characters escaped, and the CSV
 * keeps every field, images and steps each joined into one text and every field guarded against
 * spreadsheet formulas.
 */
#include "line/records_format.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <regex>

namespace qvctl {

using json = nlohmann::json;

std::string FormatUtc(int64_t ms) {
    // Integer division drops the milliseconds rather than rounding them: 1999 ms prints the same
    // second as 1000 ms.
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

std::optional<int64_t> ParseTime(const std::string& text, int64_t now_ms) {
    // An age is one to nine digits and one unit letter: "90s" is 90000 ms before now_ms, "7d" is
    // 604800000 ms before it.
    static const std::regex age(R"(^(\d{1,9})([smhd])$)");
    // A date alone, or with hour and minute and optional seconds, separated by "T" or a space,
    // with an optional trailing "Z"; each form is read as UTC.
    static const std::regex stamp(
        R"(^(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2}))?)?Z?$)");
    std::smatch m;
    if (std::regex_match(text, m, age)) {
        const int64_t unit = m[2] == "s"   ? 1000
                             : m[2] == "m" ? 60000
                             : m[2] == "h" ? 3600000
                                           : 86400000;
        return now_ms - std::stoll(m[1]) * unit;
    }
    if (!std::regex_match(text, m, stamp)) return std::nullopt;
    std::tm tm{};
    tm.tm_year = std::stoi(m[1]) - 1900;
    tm.tm_mon = std::stoi(m[2]) - 1;
    tm.tm_mday = std::stoi(m[3]);
    // Missing time parts count as zero, so a bare date means the start of that day in UTC.
    tm.tm_hour = m[4].matched ? std::stoi(m[4]) : 0;
    tm.tm_min = m[5].matched ? std::stoi(m[5]) : 0;
    tm.tm_sec = m[6].matched ? std::stoi(m[6]) : 0;
    // A plain range check before timegm; tm_sec 60 lets a leap second through, and whether the day
    // exists in its month is checked after.
    if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
        tm.tm_sec > 60) {
        return std::nullopt;
    }
    const std::tm given = tm;
    const std::time_t t = timegm(&tm);
    // timegm moves 31 April on to 1 May; such a date is refused rather than shifted.
    if (tm.tm_mday != given.tm_mday || tm.tm_mon != given.tm_mon) return std::nullopt;
    return static_cast<int64_t>(t) * 1000;
}

json RecordJson(const records::Record& r) {
    json images = json::array(), steps = json::array();
    for (const auto& i : r.images) {
        images.push_back({{"name", i.name}, {"size", i.size}, {"sha256", i.sha256}});
    }
    for (const auto& s : r.steps) {
        // A step's length is end minus start, so one whose end was never set past its start shows
        // 0.
        steps.push_back({{"name", s.name},
                         {"outcome", s.outcome},
                         {"started", FormatUtc(s.started_ms)},
                         {"ms", s.ended_ms - s.started_ms},
                         {"retries", s.retries}});
    }
    // A time of 0, as the ended_ms of an open record, prints as the epoch itself rather than as an
    // empty field.
    return {{"id", r.id},
            {"station", r.station},
            {"operator", r.operator_name},
            {"port", r.port},
            {"device_id", r.device_id},
            {"serial_number", r.serial},
            {"version_before", r.version_before},
            {"version_after", r.version_after},
            {"images", images},
            {"steps", steps},
            {"qc_verdict", r.qc_verdict},
            {"qc_report", r.qc_report},
            {"outcome", r.outcome},
            {"reason", r.reason},
            {"started", FormatUtc(r.started_ms)},
            {"ended", FormatUtc(r.ended_ms)}};
}

namespace {

// A field as a terminal may show it: control characters (C0, DEL, and C1 as UTF-8), which could
// move the cursor or change the terminal's state, are written as escapes ("\\n", "\\x1b").
std::string Printable(const std::string& text) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // A C1 control in UTF-8 is 0xC2 followed by a byte from 0x80 to 0x9F; the pair becomes one
        // escape of the second byte, so 0xC2 0x9B is written \x9b.
        const bool c1 = c == 0xc2 && i + 1 < text.size() &&
                        static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(text[i + 1]) <= 0x9f;
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f || c1) {
            // The pre-increment steps past the second byte of a C1 pair so it is not written
            // again.
            const auto v = c1 ? static_cast<unsigned char>(text[++i]) : c;
            out += "\\x";
            out += hex[v >> 4];
            out += hex[v & 0x0f];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace

std::string FormatRecordTable(const std::vector<records::Record>& records) {
    const std::vector<std::string> head = {"Started",       "Station", "Port",  "Device ID",
                                           "Serial number", "Outcome", "Reason"};
    std::vector<std::vector<std::string>> rows = {head};
    for (const auto& r : records) {
        rows.push_back({FormatUtc(r.started_ms), Printable(r.station), Printable(r.port),
                        Printable(r.device_id), Printable(r.serial), Printable(r.outcome),
                        Printable(r.reason)});
    }
    // Each column is as wide as its longest cell, header included, counted in bytes after
    // escaping.
    std::vector<size_t> width(head.size(), 0);
    for (const auto& row : rows) {
        for (size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], row[i].size());
    }
    std::string out;
    for (const auto& row : rows) {
        std::string line;
        for (size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            // Every column but the last is padded to its width plus two spaces: "COM3" in a 6-wide
            // column is followed by 4 spaces.
            if (i + 1 < row.size()) line += std::string(width[i] - row[i].size() + 2, ' ');
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out += line + "\n";
    }
    return out;
}

namespace {

// One CSV field: quoted when it holds a comma, a quote or a line break. A field that a
// spreadsheet would run as a formula (a device may answer anything) gets a leading quote mark:
// one starting with = + - @, or with a tab or carriage return before one of them.
std::string CsvField(std::string text) {
    // The mark goes in before quoting, so "=1+1" becomes '=1+1 and a negative number such as "-3"
    // is marked as well.
    if (!text.empty() && std::string("=+-@\t\r").find(text[0]) != std::string::npos) {
        text = "'" + text;
    }
    // A field with no comma, quote, CR or LF is written bare.
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string out = "\"";
    for (char c : text) {
        // Quotes are doubled inside a quoted field: a"b becomes "a""b".
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

}  // namespace

std::string FormatRecordCsv(const std::vector<records::Record>& records) {
    // Every line ends in CR LF, the header included.
    std::string out =
        "id,started,ended,station,operator,port,device_id,serial_number,version_before,"
        "version_after,images,steps,qc_verdict,qc_report,outcome,reason\r\n";
    for (const auto& r : records) {
        std::string images, steps;
        for (const auto& i : r.images) {
            // Images and steps are joined first; the joined text then passes through CsvField like
            // any other field.
            images += (images.empty() ? "" : "; ") + i.name + " " + std::to_string(i.size) + " " +
                      i.sha256;
        }
        for (const auto& s : r.steps) {
            steps += (steps.empty() ? "" : "; ") + s.name + " " + s.outcome;
        }
        // The order here has to match the sixteen names of the header line.
        const std::vector<std::string> fields = {r.id,
                                                 FormatUtc(r.started_ms),
                                                 FormatUtc(r.ended_ms),
                                                 r.station,
                                                 r.operator_name,
                                                 r.port,
                                                 r.device_id,
                                                 r.serial,
                                                 r.version_before,
                                                 r.version_after,
                                                 images,
                                                 steps,
                                                 r.qc_verdict,
                                                 r.qc_report,
                                                 r.outcome,
                                                 r.reason};
        for (size_t i = 0; i < fields.size(); ++i) {
            out += (i ? "," : "") + CsvField(fields[i]);
        }
        out += "\r\n";
    }
    return out;
}

}  // namespace qvctl
