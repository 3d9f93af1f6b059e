#include "orvixtool/devicelink/usb_link.h"

#include "orvixtool/devicelink/device_exchange.h"
#include "orvixtool/devicelink/pipe_bridge.h"
#include "orvixtool/devicelink/user_point_export.h"

namespace devod {

using namespace usersettings;

namespace {

// PipeBridge missing: the owner is not told (the operation ends as if never asked).
constexpr char kNoLibraryText[] = "";
constexpr char kGoneText[] = "the device cannot be reached on USB";

// Sets a flag for the life of one exchange, and puts back what it was (an exchange may start in
// the `done` of another).
class Holding {
public:
    explicit Holding(bool& flag) : flag_(flag), was_(flag) { flag_ = true; }
    ~Holding() { flag_ = was_; }
    Holding(const Holding&) = delete;
    Holding& operator=(const Holding&) = delete;

private:
    bool& flag_;
    bool was_;
};

}  // namespace

void UsbLink::ReadSettings(unsigned parts, const DeviceSettings& base, SettingsDone done) {
    DeviceSettings settings = base;
    settings.read_parts = 0;
    std::string error;
    {
        Holding hold(exchanging_);
        struct Part {
            unsigned part;
            RecordKind kind;
            std::span<uint8_t> dest;
            const char* missing;
        };
        const Part wanted[] = {
            {kSettingsRecordPart, kSettingsRecord, settings.record,
             "the device did not send its settings"},
            {kUserSpeedsPart, kUserSpeeds, settings.speeds,
             "the device did not send its user speeds"},
        };
        // Each part in an exchange of its own; a part that fails does not keep the next one
        // from being read, unless the device has gone.
        for (const Part& p : wanted) {
            if ((parts & p.part) == 0) continue;
            DeviceExchange exchange(connection_);
            if (!exchange.Begin()) {
                error = kNoLibraryText;
                break;
            }
            // Copies the reply only when the whole part came.
            const bool ok = RequestRecord(exchange, p.kind, p.dest);
            exchange.End();
            if (ok) {
                settings.read_parts |= p.part;
                continue;
            }
            if (connection_.Link() != this) {
                error = kGoneText;
                break;
            }
            error += (error.empty() ? "" : "\n") + std::string(p.missing);
        }
    }
    if (settings.read_parts == 0) {
        done(std::nullopt, error);
        return;
    }
    done(settings, settings.read_parts == (parts & kAllSettingsParts) ? "" : error);
}

void UsbLink::WriteSettings(const DeviceSettings& settings, unsigned parts, Done done) {
    Holding hold(exchanging_);
    Holding write(writing_);
    std::vector<Frame> frames;
    if ((parts & kSettingsRecordPart) != 0) frames.push_back(SettingsWriteFrame(settings.record));
    if ((parts & kUserSpeedsPart) != 0) frames.push_back(SpeedsWriteFrame(settings.speeds));
    // The last exchange stays open while `done` runs: the device counts as busy until the owner
    // has been told.
    std::optional<DeviceExchange> exchange;
    bool ok = true;
    std::string error;
    for (const Frame& frame : frames) {
        exchange.reset();
        exchange.emplace(connection_);
        if (!exchange->Begin()) {
            ok = false;
            error = kNoLibraryText;
            break;
        }
        if (!exchange->Open(/*probe=*/false, /*open_input=*/false)) {
            ok = false;
            error = kGoneText;
            break;
        }
        // A frame the device did not take is not told: the page shows nothing for it.
        ok = exchange->Send(frame);
        if (!ok) break;
    }
    done(ok, error);
}

void UsbLink::ReadUserPoints(PointsDone done) {
    std::optional<std::vector<UserPointEntry>> points;
    std::string error;
    {
        Holding hold(exchanging_);
        DeviceExchange exchange(connection_);
        if (!exchange.Begin()) {
            error = kNoLibraryText;
        } else if (!exchange.Open(/*probe=*/true, /*open_input=*/true)) {
            error = kGoneText;
        } else if (auto read = FetchUserPoints(exchange, &error)) {
            points.emplace();
            for (const UserPoint& p : *read) points->push_back(EntryOfUsbPoint(p));
        }
    }
    // The pipes are closed before `done`, which may start the next exchange.
    done(points, error);
}

}  // namespace devod
