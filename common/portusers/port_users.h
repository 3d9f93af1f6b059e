// Which processes hold a serial device open: what qvctl names when a port is in use, and the ports
// DevodTool leaves out because another program holds them. Found by looking through
// /proc/PID/fd, as fuser does.
#pragma once

#include <string>
#include <vector>

namespace qvports {

struct PortUser {
    int pid = 0;
    std::string name;  // /proc/PID/comm
};

// Every process with a descriptor on what `path` resolves to (links followed, so a comN link or
// a /dev/serial/by-id name finds the holders of the real node): a character device is matched by
// its device number, anything else by its inode. This process counts too. A process that also
// holds the master side of a pseudo-terminal is the far end of the line (a simulated device, a
// terminal program), not a user, and counts only with `with_far_end`. Processes whose
// descriptors this user may not read are not seen; nothing when `path` does not exist.
std::vector<PortUser> ProcessesUsing(const std::string& path, bool with_far_end = false);

// "PID 812 (gpsd)", several joined by ", ".
std::string NameUsers(const std::vector<PortUser>& users);

// A hint for programs known to grab serial ports (ModemManager, gpsd, brltty), else empty.
std::string UserHint(const std::vector<PortUser>& users);

}  // namespace qvports
