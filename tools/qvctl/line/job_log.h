// What one job did to one device, noted as it happens and turned into the device's record at the
// end. Single commands, batch and watch all note into a JobLog; Finish() is the one place a record
// is built. A JobLog belongs to the job's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "common/records/types.h"

namespace qvctl {

// Who runs the jobs, for every record.
struct StationInfo {
    std::string station;
    std::string operator_name;
};

// Wall-clock milliseconds since the epoch; tests give their own.
using WallClock = std::function<int64_t()>;
int64_t SystemWallMs();

class JobLog {
public:
    enum class Part { kFirmware, kDatabase, kVoice, kDeviceId, kSerialNumber };

    JobLog(const StationInfo& who, std::string port, WallClock clock = SystemWallMs);

    // The record's id, known from the start (a number is marked used by it before the end).
    const std::string& id() const { return record_.id; }
    const std::string& device_id() const { return record_.device_id; }
    // The serial number the device showed when identified (or was given by the job).
    const std::string& serial() const { return record_.serial; }

    // A part of the device's identity as read. Versions read before the first image was written
    // are the "before" versions, those read after it the "after" ones.
    void Note(Part part, const std::string& text);
    // A serial number the job stored on the device (read back and confirmed).
    void SetSerialNumber(const std::string& serial) { record_.serial = serial; }

    void StepStarted(const std::string& name);
    // Ends the step started last; `retries`: how many times it was tried again.
    void StepEnded(const std::string& outcome, int retries = 0);

    // An image written: its name, size and SHA-256, read from the file. False (and nothing
    // noted but the name) when the file cannot be read.
    bool AddImage(const std::string& name, const std::string& path);
    void SetQc(const std::string& verdict, const std::string& report);

    // A number reserved for the device, before it is sent: the open record names it.
    void SetReserved(const std::string& serial) { reserved_ = serial; }
    // The record as it stands while the job runs: outcome "interrupted", no end time, the port
    // and any number reserved named in the reason.
    records::Record Opened() const;

    // The record: outcome "passed", "failed", "aborted" or "skipped", with the reason when it did
    // not pass. A step still open ends with the outcome.
    records::Record Finish(const std::string& outcome, const std::string& reason);

private:
    struct Versions {
        std::string firmware, database, voice;
    };
    static std::string Text(const Versions& v);

    WallClock clock_;
    records::Record record_;
    Versions before_, after_;
    bool wrote_ = false;
    bool step_open_ = false;
    std::string reserved_;
};

// The SHA-256 of a file as 64 lower-case hex digits, and its size; false when it cannot be read.
bool FileDigest(const std::string& path, std::string* sha256, int64_t* size);

}  // namespace qvctl
