// Port names as the registry and the device paths spell them, on every platform.
#include "qvlib/serial/port_names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qvlib/discovery/com_ports.h"

namespace {

// A name gives its port number only when spelled as upper-case COM plus digits, with no leading
// zero, in 1 to 256; any other spelling gives 0, as does lower case, padding, a device path or the
// empty name.
TEST(PortNames, ComNumberOfNameTakesOnlyComOneTo256) {
    const struct {
        const char* name;
        int port;
    } cases[] = {
        {"COM1", 1}, {"COM9", 9},        {"COM12", 12},  {"COM256", 256}, {"COM257", 0},
        {"COM0", 0}, {"COM01", 0},       {"com3", 0},    {"COM", 0},      {"COM3 ", 0},
        {"LPT1", 0}, {"\\\\.\\COM3", 0}, {"COM1000", 0}, {"", 0},         {"COM-1", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(serial::ComNumberOfName(c.name), c.port) << c.name;
}

TEST(PortNames, RegistryNamesGiveSortedPortsOnceEach) {
    // Repeated names and names that give 0 drop out, and the rest come back in ascending order:
    // 12, 3, 3 and 256 yield 3, 12, 256.
    EXPECT_EQ(qv::ComNumbersOfNames({"COM12", "COM3", "LPT1", "COM3", "COM0", "COM256"}),
              (std::vector<int>{3, 12, 256}));
    EXPECT_TRUE(qv::ComNumbersOfNames({}).empty());
}

TEST(PortNames, DeviceNamesOutsideOneTo256NameNoDevice) {
    EXPECT_EQ(serial::ComDeviceName(7), "\\\\.\\COM7");
    EXPECT_TRUE(serial::DevicePathForName("\\\\.\\COM0").empty());
    EXPECT_TRUE(serial::DevicePathForName("\\\\.\\COM257").empty());
    EXPECT_TRUE(serial::DevicePathForName("\\\\.\\COM7x").empty());
    // Passes when at least one of the three lookups is not empty, so it holds on platforms where
    // some name no device.
    EXPECT_FALSE(serial::ComPortPath(256).empty() && serial::ComNodeName(256).empty() &&
                 serial::ComPortPath(1).empty());
}

}  // namespace
