/*
 * Converts between the library's settings lists and the record bytes and speeds the pages edit.
 * Each conversion touches only the fields its source holds, so anything else is carried through
 * unchanged.
 */
#include "orvixtool/devicelink/serial_settings.h"

#include <array>

#include "orvixtool/devicelink/settings_codec.h"

namespace devod::usersettings {

namespace {

// Warning mode m (1 to 5) corresponds to the entry at index m - 1.
constexpr std::array<int, 5> kWarningSeconds = {10, 15, 20, 25, 30};

// What the speed field shows for a list's slot.
uint8_t ShownSpeed(const std::vector<int>& speeds, size_t slot) {
    // A slot past the end of the list, or holding -1, shows as 0, and so does any value above 255.
    const int value = slot < speeds.size() ? speeds[slot] : -1;
    return value >= 0 && value <= 255 ? static_cast<uint8_t>(value) : 0;
}

}  // namespace

DeviceSettings ViewOfSerialSettings(const SerialSettings& lists, DeviceSettings view) {
    if (!lists.unit.empty()) view.record[kByteUnit] = lists.unit[0] == 0 ? 1 : 0;
    if (!lists.clock.empty()) view.record[kByteClock] = lists.clock[0] == 1 ? 0 : 1;
    if (!lists.summer.empty()) view.summer_time = lists.summer[0] == 1 ? 0 : 1;
    if (!lists.gmt.empty()) {
        // For example, a GMT entry of 330 minutes with summer list 1 (view summer_time 0) gives 5
        // + 1 = 6 hours.
        const int hours = lists.gmt[0] / 60 + (view.summer_time == 0 ? 1 : 0);
        view.record[kByteOffset] = EncodeOffset(hours);
    }
    if (!lists.warning.empty()) {
        uint8_t mode = 0;
        for (size_t i = 0; i < kWarningSeconds.size(); ++i) {
            // A number of seconds that is not in the table leaves mode 0, the distance warning.
            if (lists.warning[0] == kWarningSeconds[i]) mode = static_cast<uint8_t>(i + 1);
        }
        view.record[kByteWarningMode] = mode;
    }
    for (size_t i = 0; i < view.speeds.size(); ++i) view.speeds[i] = ShownSpeed(lists.speeds, i);
    view.lists = lists;
    return view;
}

SerialSettings SerialSettingsOfView(const DeviceSettings& view, const SerialSettings& device,
                                    unsigned parts) {
    SerialSettings lists = device;
    if ((parts & kSettingsRecordPart) != 0) {
        lists.unit = {view.record[kByteUnit] == 1 ? 0 : 1};
        lists.clock = {view.record[kByteClock] == 1 ? 0 : 1};
        lists.summer = {view.summer_time == 0 ? 1 : 0};
        const int hours = DecodeOffset(view.record[kByteOffset]) - (view.summer_time == 0 ? 1 : 0);
        // For example, with a device GMT of 330 and view hours of 5, the 330 is kept; with view
        // hours of 6 it becomes 360.
        if (device.gmt.empty() || device.gmt[0] / 60 != hours) lists.gmt = {hours * 60};
        const uint8_t mode = view.record[kByteWarningMode];
        if (mode >= 1 && mode <= kWarningSeconds.size()) {
            lists.warning = {kWarningSeconds[mode - 1]};
        } else {
            bool timed = false;
            for (int s : kWarningSeconds)
                timed |= !device.warning.empty() && device.warning[0] == s;
            // A warning value that is neither empty nor a timed setting is kept as the device has
            // it.
            if (device.warning.empty() || timed) lists.warning = {0};
        }
    }
    if ((parts & kUserSpeedsPart) != 0) {
        // Every slot in its place: a slot without a value goes as -1, which the library sends as
        // "no value" there, so the speeds after it do not move.
        for (size_t i = 0; i < view.speeds.size(); ++i) {
            // Unchanged slots keep their raw value, even -1 or a value above 255.
            if (view.speeds[i] == ShownSpeed(device.speeds, i)) continue;
            if (lists.speeds.size() <= i) lists.speeds.resize(i + 1, -1);
            lists.speeds[i] = view.speeds[i];
        }
    }
    return lists;
}

}  // namespace devod::usersettings
