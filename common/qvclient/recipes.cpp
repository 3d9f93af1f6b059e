/*
 * Builds each recipe as Step values queued on a Runner, each pairing a request lambda with an end
 * that either stores what the library now holds through the caller's pointer or stops the run with
 * a reason given to Runner::Fail. The lambdas write through those pointers when their step ends,
 * not when it is queued. DownloadModeFirst queues its switch from inside the mode check's end with
 * AddNext, so the switch runs before every step queued after the check.
 */
#include "common/qvclient/recipes.h"

#include <memory>

namespace qvclient {

namespace {

// A step whose end must succeed, failing with `why` otherwise.
Step MustStep(std::string what, std::function<int(IQvApi&, int)> request, std::string why) {
    // The end returns the query's own outcome, so a failed step stops the run with `why` instead
    // of the runner's generic "the device reported a failure".
    return {std::move(what), std::move(request),
            [why = std::move(why)](const StepEnd& end, Runner& run) {
                if (!end.ok) run.Fail(why);
                return end.ok;
            }};
}

}  // namespace

void CheckDeviceAnswers(Runner& run, std::function<void(int mode, Runner& run)> then) {
    run.Add({"mode check", [](IQvApi& api, int port) { return api.ReqGetDeviceMode(port); },
             [then = std::move(then)](const StepEnd& end, Runner& r) {
                 // A query that did not end well is taken as mode 0, so a port with no device and
                 // a device reporting mode 0 fail alike.
                 const int mode = end.ok ? end.api.GetDeviceModeResult(end.port) : 0;
                 if (mode == 0) {
                     r.Fail("no device answers");
                     return false;
                 }
                 // `then` runs inside this step's end, so a step it puts in front with AddNext
                 // runs right after this check.
                 if (then) then(mode, r);
                 return true;
             }});
}

void DownloadModeFirst(Runner& run, int* mode, ModeRule rule) {
    run.Add({"mode check", [](IQvApi& api, int port) { return api.ReqGetDeviceMode(port); },
             [mode, rule](const StepEnd& end, Runner& r) {
                 // The mode is read even when the query failed; the switch's outcome then decides.
                 // In the "no device" test the check fails with mode 0, the switch fails, and the
                 // run fails as "no device answers".
                 const int found = end.api.GetDeviceModeResult(end.port);
                 // Written before any decision, so the caller also sees an unknown mode that then
                 // fails the run.
                 if (mode != nullptr) *mode = found;
                 if (found == 2) return true;
                 // Only negative values and values above 3 count as unknown. With the default rule
                 // a mode of 7 is switched from like mode 1; with unknown_mode_fails it fails here
                 // and no switch is sent.
                 if (rule.unknown_mode_fails && (found < 0 || found > 3)) {
                     r.Fail("the device reported an unknown mode");
                     return false;
                 }
                 // Putting the switch in front keeps the order check, switch, erase, write in
                 // UpdateDatabase, although the erase was queued first.
                 r.AddNext({"switch to download mode",
                            [](IQvApi& api, int port) { return api.ReqSetDeviceDNMode(port); },
                            [found, rule](const StepEnd& e, Runner& rr) {
                                // With switch_required false a failed switch passes, and the steps
                                // after it fail or succeed on their own.
                                if (e.ok || !rule.switch_required) return true;
                                // `found` is the mode captured from the check: 0 means the check
                                // saw no device, so the failure is put on the device's absence.
                                rr.Fail(found == 0 ? "no device answers"
                                                   : "the device did not enter download mode");
                                return false;
                            }});
                 return true;
             }});
}

void ReadIdentity(Runner& run, unsigned parts, Identity* out, bool required) {
    struct Part {
        IdentityPart part;
        const char* what;
        int (IQvApi::*request)(int);
        std::string Identity::*field;
    };
    // The table's order is the enumeration's order, and the steps are queued in it: firmware
    // before serial number when both bits are set.
    static const Part kParts[] = {
        {kFirmware, "firmware version", &IQvApi::ReqGetFWVersion, &Identity::firmware},
        {kDatabase, "database version", &IQvApi::ReqGetDBVersion, &Identity::database},
        {kVoice, "voice version", &IQvApi::ReqGetVOCVersion, &Identity::voice},
        {kDeviceId, "device ID", &IQvApi::ReqGetDeviceID, &Identity::device_id},
        {kSerialNumber, "serial number", &IQvApi::ReqGetSerialNumber, &Identity::serial_number},
    };
    for (const Part& p : kParts) {
        // Bits outside the five parts match no entry and are ignored.
        if ((parts & p.part) == 0) continue;
        run.Add({p.what,
                 [request = p.request](IQvApi& api, int port) { return (api.*request)(port); },
                 [out, field = p.field, required](const StepEnd& end, Runner&) {
                     // The field is written only on success; a failed optional part keeps what
                     // `out` held before. A required part that fails returns false without Fail,
                     // so its error reads "the device reported a failure".
                     if (end.ok) out->*field = end.api.GetVersionResult(end.port);
                     return end.ok || !required;
                 }});
    }
}

void UpdateDatabase(Runner& run, const std::string& path, ModeRule rule) {
    DownloadModeFirst(run, nullptr, rule);
    run.Add(MustStep(
        "erase db", [](IQvApi& api, int port) { return api.ReqEraseDB(port); },
        "the device did not erase its database"));
    Step write = MustStep(
        "write db", [path](IQvApi& api, int port) { return api.ReqWriteDB(port, path); },
        "the device did not accept the database");
    // Only the write reports progress; the mode check, switch and erase pass none on.
    write.reports_progress = true;
    run.Add(std::move(write));
}

void ReadSettings(Runner& run, SettingsLists* out) {
    run.Add({"settings read", [](IQvApi& api, int port) { return api.ReqGetUserSetting(port); },
             [out](const StepEnd& end, Runner& r) {
                 if (!end.ok) {
                     r.Fail("the device did not send its settings");
                     return false;
                 }
                 *out = end.api.GetSettings(end.port);
                 return true;
             }});
}

void WriteSettings(Runner& run, const SettingsLists& lists) {
    run.Add(MustStep(
        "settings write",
        [lists](IQvApi& api, int port) {
            // The lists are captured by value and handed to the session only when the step starts,
            // just before the request that sends them; a later change to the caller's lists does
            // not reach the device.
            api.SetSettings(port, lists);
            return api.ReqSetUserSetting(port);
        },
        "the device did not take the settings"));
}

void ReadUserPoints(Runner& run, std::vector<UserPointEntry>* out) {
    run.Add({"user point read", [](IQvApi& api, int port) { return api.ReqGetUserDB(port); },
             [out](const StepEnd& end, Runner& r) {
                 if (!end.ok) {
                     r.Fail("the device did not send its user points");
                     return false;
                 }
                 *out = end.api.GetUserPoints(end.port);
                 return true;
             }});
}

void WriteUserPoints(Runner& run, const std::vector<UserPointEntry>& points) {
    run.Add(MustStep(
        "user point write",
        [points](IQvApi& api, int port) {
            // As in WriteSettings: the points are copied when queued and set on the session just
            // before the request that sends them.
            api.SetUserPoints(port, points);
            return api.ReqSetUserDB(port);
        },
        "the device did not take the user points"));
}

}  // namespace qvclient
