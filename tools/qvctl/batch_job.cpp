/*
 * Runs one device's whole job and returns its report. A record is opened first, then a Session on
 * the port enters download mode and identifies the device, and the optional refuse check may skip
 * it. Each step is then run in order, announced to both BatchEvents and the JobLog. A Failure or
 * std::exception stops the job at the step named in step. Every return goes through the end
 * lambda, which sets the time, keeps the record, may turn a success into a failure when that
 * record is lost, and reports DeviceEnded.
 */
#include "batch_job.h"

#include <filesystem>

#include "numbering.h"
#include "session.h"

namespace qvctl {

std::string BatchStep::Name() const {
    switch (kind) {
        case kDownloadMode: return "download-mode";
        // Area steps carry their area, e.g. "write db".
        case kErase: return "erase " + area;
        case kWrite: return "write " + area;
        case kCheckVersion: return "check-version";
        case kReset: return "reset";
        case kSerial: return "serial";
    }
    return "";
}

namespace {
// A job's request is looked at every 20 ms: its end is seen a little later than by a single
// command, which costs nothing beside steps of seconds, and sixteen jobs cost the host little.
constexpr auto kJobPollInterval = std::chrono::milliseconds(20);

const char* RecordOutcome(DeviceReport::Outcome outcome) {
    switch (outcome) {
        case DeviceReport::kOk: return "passed";
        case DeviceReport::kSkipped: return "skipped";
        // A stopped job is recorded as "aborted"; kFailed falls out of the switch to "failed".
        case DeviceReport::kStopped: return "aborted";
        case DeviceReport::kFailed: break;
    }
    return "failed";
}

}  // namespace

bool KeepRecord(StationStore* station, JobLog& log, const DeviceReport& report) {
    // Without a station there is no record to lose, so this counts as success.
    if (station == nullptr) return true;
    const std::string reason =
        report.failed_step.empty() ? report.error : report.failed_step + ": " + report.error;
    const records::Status s = station->Keep(log.Finish(RecordOutcome(report.outcome), reason));
    if (!s.ok()) {
        std::fprintf(stderr, "qvctl: COM%d: the record was not kept: %s\n", report.port,
                     s.message.c_str());
    }
    return s.ok();
}

DeviceReport RunJob(const std::string& model, int port, const Job& job, double timeout_s,
                    BatchEvents& events, const RefuseFn& refuse, bool held, StationStore* station) {
    DeviceReport report;
    report.port = port;
    const auto start = Clock::now();
    // With no station the log gets a default StationInfo and is never kept.
    JobLog log(station != nullptr ? station->who() : StationInfo{}, "COM" + std::to_string(port));
    // The single way out: it sets seconds, keeps the record and sends DeviceEnded once per job.
    // Called inside try on the skip path, so the Session is still open then.
    const auto end = [&] {
        report.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        // Only a job whose exit code is still success is changed. A job that already failed keeps
        // its own code and error.
        if (!KeepRecord(station, log, report) && report.exit == kExitOk) {
            // A record kept nowhere fails the device: the exit code must say so.
            if (report.outcome == DeviceReport::kOk || report.outcome == DeviceReport::kSkipped) {
                report.outcome = DeviceReport::kFailed;
                report.failed_step = "record";
                report.error = "the job's record was kept nowhere";
            }
            report.exit = kExitDeviceFailure;
        }
        events.DeviceEnded(report);
        return report;
    };
    // Kept up to date so that each catch block names the step in progress.
    std::string step = "identify";
    events.StepStarted(port, step);
    log.StepStarted(step);
    // The record is open before the first byte reaches the device: a job killed from here on
    // leaves it, saying "interrupted".
    if (station != nullptr) {
        // When the record cannot be opened, the job ends before any Session is made.
        if (const records::Status s = station->OpenJob(log.Opened()); !s.ok()) {
            report.outcome = DeviceReport::kFailed;
            report.failed_step = step;
            report.error =
                "the device was not touched: its record could not be opened: " + s.message;
            report.exit = kExitDeviceFailure;
            events.StepEnded(port, false, report.error);
            return end();
        }
    }
    try {
        // Constructed inside try, so a failure to open the port lands in the catch blocks with
        // step "identify".
        Session s(model, port, timeout_s, held);
        s.SetPollInterval(kJobPollInterval);
        s.SetLog(&log);
        s.EnsureDownloadMode();
        // Tracked because a reset step leaves download mode. The next step that is not a reset
        // enters it again, and two resets in a row do not.
        bool download_mode = true;
        report.device_id = s.Version(qvclient::kDeviceId);
        report.serial_number = s.Version(qvclient::kSerialNumber);
        const auto read_versions = [&] {
            Versions v;
            v.firmware = s.Version(qvclient::kFirmware);
            v.database = s.Version(qvclient::kDatabase);
            v.voice = s.Version(qvclient::kVoice);
            return v;
        };
        report.before = read_versions();
        // The detail is the device ID and serial number, separated by a space.
        events.StepEnded(port, true, report.device_id + " " + report.serial_number);
        events.Identified(port,
                          report.serial_number.empty() ? report.device_id : report.serial_number);
        log.StepEnded("passed");
        // An empty refuse function means every device is serviced.
        if (refuse) {
            const std::string reason = refuse(report);
            if (!reason.empty()) {
                report.outcome = DeviceReport::kSkipped;
                report.error = reason;
                // Left as it came: out of download mode, back to its NMEA stream.
                if (s.Run("reset", &qvclient::IQvApi::ReqResetDevice) != 1) {
                    report.error += "; the reset failed, the device stays in download mode";
                }
                return end();
            }
        }
        for (const BatchStep& next : job) {
            step = next.Name();
            events.StepStarted(port, step);
            log.StepStarted(step);
            if (next.kind != BatchStep::kReset && !download_mode) {
                s.EnsureDownloadMode();
                download_mode = true;
            }
            std::string detail;
            switch (next.kind) {
                case BatchStep::kDownloadMode: break;  // the device is in download mode now
                // at() throws std::out_of_range for an unknown area. The std::exception handler
                // catches it and fails the step with kExitDeviceFailure.
                case BatchStep::kErase: s.MustRun(step, EraseRequests().at(next.area)); break;
                case BatchStep::kWrite: {
                    const WriteRequest request = WriteRequests().at(next.area);
                    // Run rather than MustRun, so the byte count and the device's verdict are read
                    // even when the write is rejected, before the Failure is thrown.
                    const int result = s.Run(
                        step,
                        [&](qvclient::IQvApi& api, int p) { return (api.*request)(p, next.file); },
                        Session::ProgressFn([&](int64_t done, int64_t total) {
                            events.Progress(port, done, total);
                        }));
                    qvclient::IQvApi& api = s.api();
                    // Bytes sent are the progress position minus its minimum, e.g. min 0 and pos
                    // 262144 give 262144.
                    const int64_t bytes =
                        api.GetQueryProgressPos(port) - api.GetQueryProgressMin(port);
                    report.verdict = api.GetWriteVerdict(port);
                    // The image is logged even when the device rejects it.
                    log.AddImage(
                        next.area + ":" + std::filesystem::path(next.file).filename().string(),
                        next.file);
                    if (result != 1) {
                        throw Failure{kExitDeviceFailure,
                                      "the device did not accept the " + next.area + " image" +
                                          (report.verdict.empty() ? "" : ": " + report.verdict)};
                    }
                    // Added to the report only for an accepted image.
                    report.bytes += bytes;
                    detail = std::to_string(bytes) + " bytes";
                    break;
                }
                case BatchStep::kCheckVersion:
                    report.after = read_versions();
                    detail = VersionsText(report.after);
                    break;
                case BatchStep::kReset:
                    s.MustRun(step, &qvclient::IQvApi::ReqResetDevice);
                    download_mode = false;
                    break;
                case BatchStep::kSerial:
                    // Numbering needs the records store, so without one the job fails with a usage
                    // code.
                    if (station == nullptr) throw Failure{kExitUsage, "no records store"};
                    report.serial_number = NumberDevice(s, *station, next.area, log);
                    detail = report.serial_number;
                    events.Identified(port, report.serial_number);
                    break;
            }
            events.StepEnded(port, true, detail);
            log.StepEnded("passed");
        }
        report.outcome = DeviceReport::kOk;
    } catch (const Failure& f) {
        // Only an interrupt marks the device stopped; every other Failure marks it failed.
        report.outcome =
            f.code == kExitInterrupted ? DeviceReport::kStopped : DeviceReport::kFailed;
        report.failed_step = step;
        report.error = f.message;
        report.exit = f.code;
        events.StepEnded(port, false, f.message);
    } catch (const std::exception& e) {
        // outcome keeps its default, kFailed.
        report.failed_step = step;
        report.error = e.what();
        report.exit = kExitDeviceFailure;
        events.StepEnded(port, false, e.what());
    }
    return end();
}

}  // namespace qvctl
