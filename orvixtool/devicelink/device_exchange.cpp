#include "orvixtool/devicelink/device_exchange.h"

#include <algorithm>

#include "orvixtool/devicelink/pipe_bridge.h"
#include "orvixtool/devicelink/settings_codec.h"
#include "orvixtool/devicelink/user_point_export.h"
#include "qvlib/util/clock.h"

namespace devod::usersettings {

DeviceExchange::~DeviceExchange() { End(); }

bool DeviceExchange::Begin() {
    link_.emplace();
    if (!link_->Loaded()) {
        link_.reset();
        return false;
    }
    model_.SetBusy(true);
    return true;
}

bool DeviceExchange::Open(bool probe, bool open_input) {
    if (!link_) return false;
    if (link_->Open(probe, open_input)) return true;
    link_.reset();
    model_.Disconnect();
    return false;
}

void DeviceExchange::End() {
    if (!link_) return;
    link_.reset();
    model_.SetBusy(false);
}

bool RequestRecord(DeviceExchange& exchange, uint8_t kind, std::span<uint8_t> dest) {
    if (!exchange.Open(/*probe=*/true, /*open_input=*/true)) return false;
    if (!exchange.Send(ReadRequest(static_cast<RecordKind>(kind)))) return false;
    util::SleepMs(kReplyDelayMs);
    std::array<uint8_t, kReplySize> reply{};
    size_t received = 0;
    if (!exchange.Receive(reply, &received) || received < dest.size()) return false;
    std::copy_n(reply.begin(), dest.size(), dest.begin());
    return true;
}

std::optional<std::vector<UserPoint>> FetchUserPoints(DeviceExchange& exchange,
                                                      std::string* error) {
    if (!exchange.Send(ReadRequest(kUserPoints))) {
        *error = "Cannot ask the Z31 for the user DB: " + devod::LastErrorText();
        return std::nullopt;
    }
    util::SleepMs(kReplyDelayMs);
    std::array<uint8_t, kReplySize> reply{};
    size_t received = 0;
    if (!exchange.Receive(reply, &received)) {
        *error = devod::LastErrorText();
        return std::nullopt;
    }
    const size_t count = reply[0];
    if (count == 0) return std::vector<UserPoint>{};

    // Two reads of up to 512 bytes, 50 points in the first 500 bytes of each. A transfer too
    // short for the points the count gives it is a failed read: the points it lacks would
    // otherwise be saved as made-up zeros. What lies beyond the counted points may be missing.
    const size_t counted = std::min(count, kMaxUserPoints);
    PointBytes bytes{};
    for (size_t part = 0; part < 2; ++part) {
        std::array<uint8_t, kPointReadSize> block{};
        if (!exchange.Receive(block, &received)) {
            *error = "Cannot read the user DB from the Z31: " + devod::LastErrorText();
            return std::nullopt;
        }
        const size_t first = part * kPointsPerRead;
        const size_t needed =
            counted > first ? std::min(counted - first, kPointsPerRead) * kPointSize : 0;
        if (received < needed) {
            *error = "Cannot read the user DB from the Z31: " + std::to_string(received) +
                     " of the " + std::to_string(needed) + " bytes of its points arrived";
            return std::nullopt;
        }
        const size_t part_size = kPointsPerRead * kPointSize;
        std::copy_n(block.begin(), part_size, bytes.begin() + part * part_size);
    }
    // The device holds at most 100 points: a larger count gives the 100 received.
    return DecodeUserPoints(bytes, count);
}

}  // namespace devod::usersettings
