// Reads what the owner is shown of a device on a serial port: its firmware and database versions
// and its serial number, the client's identity read run on a page timer. The device is put into
// download mode first when it is not there.
#pragma once

#include <functional>
#include <string>

#include "orvixtool/devicelink/qv_link.h"
#include "orvixtool/devicelink/timed_run.h"
#include "orvixtool/shell/dialog_host.h"

namespace devod {

struct SerialDeviceFacts {
    std::string firmware;  // empty when the device did not tell
    std::string database;
    std::string serial_number;

    // "FW 7.3  DB 2031.02.7  S/N Z31A0012345", leaving out what is not known.
    std::string Summary() const;
};

class SerialDeviceInfo {
public:
    enum : unsigned { kTimerInfo = 4105 };
    static constexpr unsigned kPollMs = 100;
    enum class What { kEverything, kDatabaseVersion };

    SerialDeviceInfo(ITimers& timers, IQvLink& qv) : run_(timers, qv, kTimerInfo, kPollMs) {}

    // `done` runs once, with what could be read (a failed query leaves its value empty).
    void Start(int port, What what, std::function<void(const SerialDeviceFacts&)> done);
    bool OnTimer(unsigned id) { return run_.OnTimer(id); }
    bool Running() const { return run_.Running(); }
    void Cancel() { run_.Cancel(); }

private:
    TimedRun run_;
};

}  // namespace devod
