#include "orvixtool/devicelink/serial_device_info.h"

#include <memory>

#include "common/qvclient/recipes.h"

namespace devod {

std::string SerialDeviceFacts::Summary() const {
    std::string text;
    auto add = [&](const char* label, const std::string& value) {
        if (value.empty()) return;
        if (!text.empty()) text += "  ";
        text += label;
        text += value;
    };
    add("FW ", firmware);
    add("DB ", database);
    add("S/N ", serial_number);
    return text;
}

void SerialDeviceInfo::Start(int port, What what,
                             std::function<void(const SerialDeviceFacts&)> done) {
    auto read = std::make_shared<qvclient::Identity>();
    run_.Start(
        port,
        [&](qvclient::Runner& run) {
            if (what == What::kEverything) {
                // A switch that fails leaves it to the queries: each one that fails leaves its
                // value out.
                qvclient::DownloadModeFirst(run, nullptr, {.switch_required = false});
                qvclient::ReadIdentity(
                    run, qvclient::kFirmware | qvclient::kDatabase | qvclient::kSerialNumber,
                    read.get(), /*required=*/false);
            } else {
                qvclient::ReadIdentity(run, qvclient::kDatabase, read.get(), /*required=*/false);
            }
        },
        [read, done = std::move(done)](const qvclient::Runner&) {
            // Also after a request the library did not take: what was read by then.
            if (done) done({read->firmware, read->database, read->serial_number});
        });
}

}  // namespace devod
