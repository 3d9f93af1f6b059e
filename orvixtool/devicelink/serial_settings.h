// The settings of a device on a serial port, as QVLib holds them (six lists of values), in the
// shape the pages show and edit for every link (the settings record and the user speeds), and
// back. What the page cannot show is kept as the device has it.
#pragma once

#include "orvixtool/devicelink/device_link.h"
#include "orvixtool/devicelink/qv_link.h"

namespace devod::usersettings {

// Lists to view, starting from `view`: speed unit 0 is km/h; clock 1 is the 24-hour clock; the
// record's offset holds the hours with summer time included (as a USB device keeps it); warning
// seconds 10 to 30 are the modes 1 to 5, anything else the distance warning; a user speed without
// a value, or one the field cannot show, shows as 0. Values a list does not hold keep what `view`
// had. The lists themselves are kept in the view's `lists`.
DeviceSettings ViewOfSerialSettings(const SerialSettings& lists, DeviceSettings view);
// View to lists, starting from the device's lists, for the parts given: a GMT offset in minutes
// that the view's hours still match (a half-hour zone) is kept; a user speed that still shows what
// the device's slot shows keeps the slot as it is (no value stays no value), every other speed goes
// into its own slot.
SerialSettings SerialSettingsOfView(const DeviceSettings& view, const SerialSettings& device,
                                    unsigned parts = kAllSettingsParts);

}  // namespace devod::usersettings
