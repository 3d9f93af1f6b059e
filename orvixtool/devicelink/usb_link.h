// The device on USB, through PipeBridge's pipes: the settings record, the user speeds and the user
// points as frames of the USB exchange, and the database write of the link. Every exchange runs
// synchronously on the page's thread and shows the device busy while it runs; an exchange that
// finds the device gone drops the connection.
#pragma once

#include <memory>

#include "orvixtool/devicelink/connection_model.h"
#include "orvixtool/devicelink/device_link.h"
#include "orvixtool/devicelink/user_point_export.h"

namespace devod {

class UsbLink : public IDeviceLink {
public:
    static constexpr char kLabel[] = "USB";
    static constexpr char kNoPointWriteText[] = "user points cannot be written over USB";

    UsbLink(ConnectionModel& connection, std::unique_ptr<IDatabaseWrite> write)
        : connection_(connection), write_(std::move(write)) {}

    int Kind() const override { return kUsbConnection; }
    std::string Label() const override { return kLabel; }
    // The device tells nothing of itself over USB.
    void Identify(FactsDone done) override { done(true, {}); }
    void ReadSettings(unsigned parts, const DeviceSettings& base, SettingsDone done) override;
    void WriteSettings(const DeviceSettings& settings, unsigned parts, Done done) override;
    void ReadUserPoints(PointsDone done) override;
    bool CanWriteUserPoints() const override { return false; }
    void WriteUserPoints(const std::vector<UserPointEntry>&, Done done) override {
        done(false, kNoPointWriteText);
    }
    IDatabaseWrite& DatabaseWrite() override { return *write_; }
    bool Busy() const override { return exchanging_ || write_->Running(); }
    bool Writing() const override { return writing_ || write_->Running(); }
    bool OnTimer(unsigned id) override { return write_->OnTimer(id); }
    void Stop() override { write_->Stop(); }

private:
    ConnectionModel& connection_;
    std::unique_ptr<IDatabaseWrite> write_;
    // Set while an exchange runs; message boxes pump events, so the window may ask meanwhile.
    bool exchanging_ = false;
    bool writing_ = false;
};

}  // namespace devod
