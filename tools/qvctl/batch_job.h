// One device's job in qvctl batch and watch: the device identified, then the steps the command
// line gives, on the device's own session.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "batch_display.h"
#include "line/station_store.h"

namespace qvctl {

// One step of a job, in the order the command line gives them.
struct BatchStep {
    enum Kind { kDownloadMode, kErase, kWrite, kCheckVersion, kReset, kSerial };
    Kind kind;
    std::string area;          // kErase and kWrite; kSerial: the pool
    std::string file;          // kWrite: an absolute path
    std::string Name() const;  // "erase db", "write db", "check-version", "serial", ...
};
using Job = std::vector<BatchStep>;

// Opens the port, identifies the device (download mode, device ID, serial number, versions) and
// runs the job's steps in order; the first failure ends the job. `refuse`, when given, is asked
// after the identification: a reason it returns skips the job, and the device is reset to normal
// operation. With `held` the caller has opened the port and closes it after the job. Each request
// ends by `timeout_s` after the job began. With a `station`, the job's record is kept there and a
// serial step numbers the device from it. Never throws.
using RefuseFn = std::function<std::string(const DeviceReport&)>;
DeviceReport RunJob(const std::string& model, int port, const Job& job, double timeout_s,
                    BatchEvents& events, const RefuseFn& refuse = nullptr, bool held = false,
                    StationStore* station = nullptr);

// Keeps the record of a job that ended as `report` says; false, told on standard error, when it
// was kept nowhere (neither in the store nor in the stage).
bool KeepRecord(StationStore* station, JobLog& log, const DeviceReport& report);

}  // namespace qvctl
