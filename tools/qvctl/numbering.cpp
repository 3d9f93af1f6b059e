#include "numbering.h"

namespace qvctl {

std::string NumberDevice(Session& s, StationStore& station, const std::string& pool, JobLog& log) {
    const std::string device_id =
        log.device_id().empty() ? s.Version(qvclient::kDeviceId) : log.device_id();
    // A device that holds a number already keeps it: none is reserved or voided for it. Read
    // now, not taken from the identification: a step before may have erased it.
    const std::string held = s.Version(qvclient::kSerialNumber);
    if (!held.empty()) {
        throw Failure{kExitDeviceFailure, "the device holds serial number " + held +
                                              " already: not numbered (erase it first)"};
    }
    auto taken = station.Take(pool, device_id);
    if (!taken.ok()) {
        throw Failure{kExitDeviceFailure, "no serial number: " + taken.status().message};
    }
    const std::string serial = taken->number.serial;
    // The open record names the number before it is sent, so that a job killed from here on
    // leaves a record of it.
    log.SetReserved(serial);
    if (const records::Status opened = station.OpenJob(log.Opened()); !opened.ok()) {
        const records::Status voided = station.Void(taken.value());
        throw Failure{kExitDeviceFailure, "the record could not name serial number " + serial +
                                              ": " + opened.message +
                                              (voided.ok() ? "; it is void, never sent" : "")};
    }
    // From here on the number may reach the device: whatever goes wrong makes it void.
    const auto void_it = [&](const std::string& why) {
        const records::Status s = station.Void(taken.value());
        return Failure{kExitDeviceFailure,
                       why + (s.ok() ? "; " + serial + " is void"
                                     : "; " + serial + " could not be made void: " + s.message)};
    };
    bool refused = false;
    std::string read_back;
    try {
        refused = s.Run("serial number write", [&](qvclient::IQvApi& api, int port) {
            return api.ReqSetSerialNumber(port, serial);
        }) != 1;
        if (!refused) read_back = s.Version(qvclient::kSerialNumber);
    } catch (const Failure& f) {
        Failure voided = void_it(f.message);
        voided.code = f.code;  // a time-out or an interruption stays one
        throw voided;
    }
    if (refused) {
        throw void_it("the device refused serial number " + serial +
                      " (one stored already? erase it first)");
    }
    if (read_back != serial) {
        throw void_it("the device reads back serial number \"" + read_back + "\", not " + serial);
    }
    // On the device now: the record says so, also when the mark below fails.
    log.SetSerialNumber(serial);
    if (const records::Status s = station.Confirm(taken.value(), log.id()); !s.ok()) {
        throw Failure{kExitDeviceFailure,
                      serial + " is on the device but was not marked used: " + s.message};
    }
    return serial;
}

}  // namespace qvctl
