// The holders of a port as the programs name them, on every system.
#include "common/portusers/port_users.h"

namespace qvports {

// Joins each holder in the given order; an empty list gives an empty string.
std::string NameUsers(const std::vector<PortUser>& users) {
    std::string text;
    for (const PortUser& u : users) {
        if (!text.empty()) text += ", ";
        text += "PID " + std::to_string(u.pid) + " (" + u.name + ")";
    }
    return text;
}

// The hint comes from the first user in list order whose command name equals one of the three
// services exactly; a differently spelled or cut name gets none.
std::string UserHint(const std::vector<PortUser>& users) {
    for (const PortUser& u : users) {
        if (u.name == "ModemManager") {
            return "ModemManager probes new serial ports; stop it (systemctl stop ModemManager) "
                   "or tell it to ignore the device (udev rule ENV{ID_MM_DEVICE_IGNORE}=\"1\")";
        }
        if (u.name == "gpsd") {
            return "gpsd takes GPS receivers it is told of; stop it (systemctl stop gpsd "
                   "gpsd.socket) or remove the device from its DEVICES";
        }
        if (u.name == "brltty") {
            return "brltty claims some USB serial adapters; stop it or remove its udev rules";
        }
    }
    return "";
}

}  // namespace qvports
