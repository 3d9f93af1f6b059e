// Device links for tests that need a connected link without the Upgrade page: the USB link with a
// database write that never starts.
#pragma once

#include <memory>

#include "orvixtool/devicelink/usb_link.h"

namespace devod::testing {

class NoDatabaseWrite : public IDatabaseWrite {
public:
    bool Start(const std::string&) override { return false; }
    bool OnTimer(unsigned) override { return false; }
    bool Running() const override { return false; }
    void Stop() override {}
    void SetEndHandler(std::function<void(bool)>) override {}
};

inline std::unique_ptr<UsbLink> MakeUsbTestLink(ConnectionModel& connection) {
    return std::make_unique<UsbLink>(connection, std::make_unique<NoDatabaseWrite>());
}

}  // namespace devod::testing
