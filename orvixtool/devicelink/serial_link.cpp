/*
 * Implements the device link over a serial port through the QVLib client. Each operation builds a
 * sequence of client steps on a Runner, and TimedRun drives it on a page timer. Only one operation
 * runs at a time: Run refuses a second one and marks busy and writing for the length of the one it
 * starts. The last settings lists read or written are cached in lists_, so that a later write
 * without lists still puts back the slots the page does not show.
 */
#include "orvixtool/devicelink/serial_link.h"

#include "common/qvclient/recipes.h"
#include "common/qvclient/settings_words.h"
#include "orvixtool/devicelink/serial_settings.h"

namespace devod {

// A failure the device caused gives the runner's own reason; any other cause gives
// kNotAnsweredText.
std::string RunFailure(const qvclient::Runner& run) {
    return run.FailureCause() == qvclient::Runner::Cause::kDevice ? run.Reason()
                                                                  : SerialLink::kNotAnsweredText;
}

SerialLink::SerialLink(ITimers& timers, IQvLink& qv, ConnectionModel& connection, int port,
                       std::string model, std::unique_ptr<IDatabaseWrite> write)
    : qv_(qv),
      connection_(connection),
      port_(port),
      model_(std::move(model)),
      write_(std::move(write)),
      run_(timers, qv, kTimerExchange, kTickMs) {}

// Stop runs first, so the write and the run are cancelled and busy is cleared before the port
// closes.
SerialLink::~SerialLink() {
    Stop();
    // Closing the port ends whatever request still runs on it.
    if (open_) qv_.CloseDevice(port_);
}

// open_ is set only on a result of 1, and only then does the destructor close the port. Every
// result goes back to the caller unchanged.
int SerialLink::Open() {
    const int result = qv_.OpenDevice(model_, port_);
    open_ = result == 1;
    return result;
}

// Stops in this order: the database write, then the timed run, then the busy mark.
void SerialLink::Stop() {
    write_->Stop();
    run_.Cancel();
    SetBusy(false);
}

void SerialLink::SetBusy(bool busy) {
    // shown_busy_ records what this link last showed, so a repeat call leaves the model untouched.
    if (busy == shown_busy_) return;
    shown_busy_ = busy;
    // A link that is no longer the connection's leaves the model alone.
    if (connection_.Link() == this && connection_.Busy() != busy) connection_.SetBusy(busy);
}

void SerialLink::Run(const TimedRun::Build& build, uint64_t limit_ms, bool writing, Then then) {
    // A refused operation is answered synchronously, through a Runner failed on the spot, and
    // leaves writing_ and the busy mark as they were.
    if (Busy()) {
        qvclient::Runner refused(qv_, port_);
        refused.Fail("the device is busy");
        then(refused);
        return;
    }
    // writing_ is set before the run starts, so Writing() is true for the whole run.
    writing_ = writing;
    SetBusy(true);
    // The callers' build lambdas capture their locals by reference, so they rely on Start calling
    // build before it returns.
    run_.Start(
        port_, build,
        [this, then = std::move(then)](const qvclient::Runner& run) {
            // Both marks are cleared before `then`, so whoever is told of the end already sees the
            // link idle and not writing.
            writing_ = false;
            SetBusy(false);
            then(run);
        },
        limit_ms);
}

void SerialLink::Identify(FactsDone done) {
    // The identity is shared, so it outlives Identify and the end handler can read what the steps
    // stored.
    auto read = std::make_shared<qvclient::Identity>();
    Run(
        [&](qvclient::Runner& run) {
            // One mode check; a port where nothing answers gets nothing more. A device in normal
            // operation is switched to download mode, and a switch that fails leaves it to the
            // queries: each one that fails leaves its value out.
            qvclient::CheckDeviceAnswers(run, [](int mode, qvclient::Runner& r) {
                // Mode 2 adds nothing. Any other mode gets the switch as the next step.
                if (mode == 2) return;
                r.AddNext({"switch to download mode",
                           [](IQvLink& api, int port) { return api.ReqSetDeviceDNMode(port); },
                           [](const qvclient::StepEnd&, qvclient::Runner&) { return true; }});
            });
            qvclient::ReadIdentity(
                run, qvclient::kFirmware | qvclient::kDatabase | qvclient::kSerialNumber,
                read.get(), /*required=*/false);
        },
        kRequestLimitMs, /*writing=*/false,
        [read, done = std::move(done)](const qvclient::Runner& run) {
            // Facts are handed over even when the run failed, with whatever was read before the
            // failure.
            const bool present = run.state() == qvclient::Runner::State::kDone;
            done(present, {read->firmware, read->database, read->serial_number});
        });
}

// `parts` is ignored: one read fetches every list, and `base` supplies what the lists do not
// carry.
void SerialLink::ReadSettings(unsigned, const DeviceSettings& base, SettingsDone done) {
    auto lists = std::make_shared<SerialSettings>();
    Run([&](qvclient::Runner& run) { qvclient::ReadSettings(run, lists.get()); }, kRequestLimitMs,
        /*writing=*/false,
        [this, lists, base, done = std::move(done)](const qvclient::Runner& run) {
            if (run.state() != qvclient::Runner::State::kDone) {
                done(std::nullopt, RunFailure(run));
                return;
            }
            // Slot by slot where the library tells it: its lists leave out the speeds without a
            // value, and a write of those would move the later speeds down.
            if (const auto words = qvclient::ReadSettingsWords(qv_, port_)) {
                *lists = qvclient::ListsOfWords(*words);
            }
            // The lists are cached for a later WriteSettings that comes without its own lists.
            lists_ = *lists;
            DeviceSettings read = usersettings::ViewOfSerialSettings(*lists, base);
            read.read_parts = kAllSettingsParts;  // one read gives every part
            done(read, "");
        });
}

void SerialLink::WriteSettings(const DeviceSettings& settings, unsigned parts, Done done) {
    // The untouched values come from the lists the settings carry, else from the last read or
    // write, else from empty lists.
    const SerialSettings device =
        settings.lists ? *settings.lists : lists_.value_or(SerialSettings{});
    const SerialSettings lists = usersettings::SerialSettingsOfView(settings, device, parts);
    Run([&](qvclient::Runner& run) { qvclient::WriteSettings(run, lists); }, kRequestLimitMs,
        /*writing=*/true,
        [this, lists, done = std::move(done)](const qvclient::Runner& run) {
            const bool ok = run.state() == qvclient::Runner::State::kDone;
            // The cache changes only on success, so a failed write leaves the last lists known to
            // be in the device.
            if (ok) lists_ = lists;
            done(ok, ok ? "" : RunFailure(run));
        });
}

void SerialLink::ReadUserPoints(PointsDone done) {
    auto points = std::make_shared<std::vector<UserPointEntry>>();
    Run([&](qvclient::Runner& run) { qvclient::ReadUserPoints(run, points.get()); }, kPointsLimitMs,
        /*writing=*/false,
        [points, done = std::move(done)](const qvclient::Runner& run) {
            if (run.state() == qvclient::Runner::State::kDone) {
                // A finished run hands over its points even when there are none.
                done(*points, "");
            } else {
                done(std::nullopt, RunFailure(run));
            }
        });
}

void SerialLink::WriteUserPoints(const std::vector<UserPointEntry>& points, Done done) {
    // Points use kPointsLimitMs instead of kRequestLimitMs. The reference to `points` is safe
    // because build runs inside Start.
    Run([&](qvclient::Runner& run) { qvclient::WriteUserPoints(run, points); }, kPointsLimitMs,
        /*writing=*/true,
        [done = std::move(done)](const qvclient::Runner& run) {
            const bool ok = run.state() == qvclient::Runner::State::kDone;
            done(ok, ok ? "" : RunFailure(run));
        });
}

}  // namespace devod
