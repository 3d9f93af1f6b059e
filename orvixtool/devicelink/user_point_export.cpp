/*
 * Decodes the user points the device sends as 10-byte little-endian records, and turns them into
 * tab-separated text or a GPX document for saving. DecodeUserPoints produces the UserPoint values
 * that FormatUserPoints and FormatUserPointsGpx render, both numbering the points from 1 in device
 * order. EntryOfUsbPoint and UsbPointOfEntry convert between this record and the entry shape
 * shared by every link. SaveTextFile returns a message instead of a flag, and an empty message
 * means success.
 */
#include "orvixtool/devicelink/user_point_export.h"

#include <tinyxml2.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/userpoints/points_file.h"

namespace devod::usersettings {
namespace {

// Reads the bytes from last to first, so the first byte ends up lowest: bytes 34 12 give 0x1234.
uint32_t LittleEndian(const uint8_t* p, size_t size) {
    uint32_t value = 0;
    for (size_t i = size; i-- > 0;) value = (value << 8) | p[i];
    return value;
}

std::string SystemError(int error) { return std::strerror(error); }

}  // namespace

std::vector<UserPoint> DecodeUserPoints(std::span<const uint8_t> bytes, size_t count) {
    // Keeps only whole points: 25 bytes hold two points, so a count of 5 becomes 2 and the partial
    // third point is dropped.
    if (count > bytes.size() / kPointSize) count = bytes.size() / kPointSize;
    std::vector<UserPoint> points(count);
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* p = bytes.data() + i * kPointSize;
        points[i].direction = static_cast<uint16_t>(LittleEndian(p, 2));
        // The cast to int32_t makes a value with its top bit set negative: bytes FF FF FF FF give
        // -1, which is -0.00001 degree.
        points[i].latitude = static_cast<int32_t>(LittleEndian(p + 2, 4));
        points[i].longitude = static_cast<int32_t>(LittleEndian(p + 6, 4));
    }
    return points;
}

std::string FormatUserPoints(std::span<const UserPoint> points) {
    std::string text = "No\tLat\tLong\tDir\r\n";
    char line[96];
    for (size_t i = 0; i < points.size(); ++i) {
        const UserPoint& point = points[i];
        // Device units are 1/100000 degree, so a latitude of 5234567 prints as 52.34567.
        std::snprintf(line, sizeof line, "%zu\t%.5f\t%.5f\t%u\r\n", i + 1,
                      point.latitude / 100000.0, point.longitude / 100000.0,
                      static_cast<unsigned>(point.direction));
        text += line;
    }
    return text;
}

std::string FormatUserPointsGpx(std::span<const UserPoint> points) {
    return FormatUserPointsGpx(points, {});
}

std::string FormatUserPointsGpx(std::span<const UserPoint> points,
                                const std::vector<std::pair<std::string, std::string>>& backup) {
    tinyxml2::XMLPrinter out;
    // Without backup attributes the document is titled as plain user points; with them it is
    // titled as a backup.
    qvpoints::OpenGpx(out, "DevodTool", backup.empty() ? "User points" : "DevodTool backup",
                      backup);
    for (size_t i = 0; i < points.size(); ++i) {
        const UserPoint& p = points[i];
        qvpoints::OpenWaypoint(out, p.latitude, p.longitude);
        out.OpenElement("name");
        out.PushText(std::to_string(i + 1).c_str());
        out.CloseElement();
        out.OpenElement("extensions");
        out.OpenElement("qv:point");
        out.PushAttribute("direction", static_cast<unsigned>(p.direction));
        qvpoints::PushClampedPosition(out, p.latitude, p.longitude);
        // These three calls close qv:point, extensions and the waypoint that OpenWaypoint opened,
        // in that order.
        out.CloseElement();
        out.CloseElement();
        out.CloseElement();
    }
    out.CloseElement();
    return out.CStr();
}

bool IsGpxFileName(const std::string& path) {
    // A name shorter than four characters cannot end in ".gpx", and this check also keeps substr
    // in range; "a.GPX" matches.
    if (path.size() < 4) return false;
    std::string ext = path.substr(path.size() - 4);
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext == ".gpx";
}

std::string SaveTextFile(const std::string& path, const std::string& text) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return "Cannot create the file " + path + ": " + SystemError(errno);
    const size_t written = std::fwrite(text.data(), 1, text.size(), file);
    // errno is read right after the short write, before fclose can change it.
    int error = written == text.size() ? 0 : errno;
    // Buffered data reaches the disk only at the close, so its failure counts as well.
    if (std::fclose(file) != 0 && error == 0) error = errno;
    // A short write that left errno at 0 is reported as EIO, so the message always gives a reason.
    if (error != 0 || written != text.size()) {
        return "Cannot write the file " + path + ": " + SystemError(error != 0 ? error : EIO);
    }
    return {};
}

}  // namespace devod::usersettings

namespace devod {

UserPointEntry EntryOfUsbPoint(const usersettings::UserPoint& point) {
    UserPointEntry entry{};
    // A direction above 32767 becomes negative here; UsbPointOfEntry casts it back, so 40000
    // becomes -25536 and then 40000 again.
    entry.direction = static_cast<int16_t>(point.direction);
    entry.latitude = point.latitude;
    entry.longitude = point.longitude;
    return entry;
}

usersettings::UserPoint UsbPointOfEntry(const UserPointEntry& entry) {
    return {static_cast<uint16_t>(entry.direction), entry.latitude, entry.longitude};
}

}  // namespace devod
