/*
 * Builds the device facts line the owner sees, joining each known value behind its label.
 */
#include "orvixtool/devicelink/device_link.h"

namespace devod {

std::string DeviceFacts::Summary() const {
    std::string text;
    auto add = [&](const char* label, const std::string& value) {
        if (value.empty()) return;
        // Entries are separated by two spaces, and the first gets none, so a left-out value leaves
        // no gap.
        if (!text.empty()) text += "  ";
        text += label;
        text += value;
    };
    add("FW ", firmware);
    add("DB ", database);
    add("S/N ", serial_number);
    return text;
}

}  // namespace devod
