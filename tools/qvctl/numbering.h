// A serial number from a pool onto a device: reserved for the device, written, read back, and
// only then marked used by the device's record. A number that was sent but not confirmed is made
// void, so that it is never handed out again.
#pragma once

#include <string>

#include "line/station_store.h"
#include "session.h"

namespace qvctl {

// Numbers the device on `s` (in download mode) from `pool`; the serial number it now holds. The
// device ID is read first unless the log knows it. Throws Failure when no number can be had
// (nothing was sent then), when the device refuses or does not confirm the number (it is void
// then), or when the confirmed number cannot be marked used.
std::string NumberDevice(Session& s, StationStore& station, const std::string& pool, JobLog& log);

}  // namespace qvctl
