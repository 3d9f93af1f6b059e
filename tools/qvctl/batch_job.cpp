#include "batch_job.h"

#include "session.h"

namespace qvctl {

std::string BatchStep::Name() const {
    switch (kind) {
        case kDownloadMode: return "download-mode";
        case kErase: return "erase " + area;
        case kWrite: return "write " + area;
        case kCheckVersion: return "check-version";
        case kReset: return "reset";
    }
    return "";
}

namespace {
// A job's request is looked at every 20 ms: its end is seen a little later than by a single
// command, which costs nothing beside steps of seconds, and sixteen jobs cost the host little.
constexpr auto kJobPollInterval = std::chrono::milliseconds(20);
}  // namespace

DeviceReport RunJob(const std::string& model, int port, const Job& job, double timeout_s,
                    BatchEvents& events, const RefuseFn& refuse, bool held) {
    DeviceReport report;
    report.port = port;
    const auto start = Clock::now();
    std::string step = "identify";
    events.StepStarted(port, step);
    try {
        Session s(model, port, timeout_s, held);
        s.SetPollInterval(kJobPollInterval);
        s.EnsureDownloadMode();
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
        events.StepEnded(port, true, report.device_id + " " + report.serial_number);
        if (refuse) {
            const std::string reason = refuse(report);
            if (!reason.empty()) {
                report.outcome = DeviceReport::kSkipped;
                report.error = reason;
                // Left as it came: out of download mode, back to its NMEA stream.
                if (s.Run("reset", &qvclient::IQvApi::ReqResetDevice) != 1) {
                    report.error += "; the reset failed, the device stays in download mode";
                }
                report.seconds = std::chrono::duration<double>(Clock::now() - start).count();
                events.DeviceEnded(report);
                return report;
            }
        }
        for (const BatchStep& next : job) {
            step = next.Name();
            events.StepStarted(port, step);
            if (next.kind != BatchStep::kReset && !download_mode) {
                s.EnsureDownloadMode();
                download_mode = true;
            }
            std::string detail;
            switch (next.kind) {
                case BatchStep::kDownloadMode: break;  // the device is in download mode now
                case BatchStep::kErase: s.MustRun(step, EraseRequests().at(next.area)); break;
                case BatchStep::kWrite: {
                    const WriteRequest request = WriteRequests().at(next.area);
                    const int result = s.Run(
                        step,
                        [&](qvclient::IQvApi& api, int p) { return (api.*request)(p, next.file); },
                        Session::ProgressFn([&](int64_t done, int64_t total) {
                            events.Progress(port, done, total);
                        }));
                    qvclient::IQvApi& api = s.api();
                    const int64_t bytes =
                        api.GetQueryProgressPos(port) - api.GetQueryProgressMin(port);
                    report.verdict = api.GetWriteVerdict(port);
                    if (result != 1) {
                        throw Failure{kExitDeviceFailure,
                                      "the device did not accept the " + next.area + " image" +
                                          (report.verdict.empty() ? "" : ": " + report.verdict)};
                    }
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
            }
            events.StepEnded(port, true, detail);
        }
        report.outcome = DeviceReport::kOk;
    } catch (const Failure& f) {
        report.outcome =
            f.code == kExitInterrupted ? DeviceReport::kStopped : DeviceReport::kFailed;
        report.failed_step = step;
        report.error = f.message;
        report.exit = f.code;
        events.StepEnded(port, false, f.message);
    } catch (const std::exception& e) {
        report.failed_step = step;
        report.error = e.what();
        report.exit = kExitDeviceFailure;
        events.StepEnded(port, false, e.what());
    }
    report.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    events.DeviceEnded(report);
    return report;
}

}  // namespace qvctl
