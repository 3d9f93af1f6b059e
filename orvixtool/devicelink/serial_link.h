// The device on a serial port, through QVLib: every operation is the client's steps run on one
// page timer, so the window keeps running while the device works. The link holds the port open
// from Open until it is destroyed.
#pragma once

#include <memory>
#include <string>

#include "orvixtool/devicelink/connection_model.h"
#include "orvixtool/devicelink/device_link.h"
#include "orvixtool/devicelink/qv_link.h"
#include "orvixtool/devicelink/timed_run.h"
#include "orvixtool/shell/dialog_host.h"

namespace devod {

class SerialLink : public IDeviceLink {
public:
    enum : unsigned { kTimerExchange = 4105 };
    static constexpr unsigned kTickMs = 20;
    // The library ends every request on its own; these only end one that never does.
    static constexpr uint64_t kRequestLimitMs = 15000;
    static constexpr uint64_t kPointsLimitMs = 300000;
    static constexpr char kNotAnsweredText[] = "the device did not answer";

    SerialLink(ITimers& timers, IQvLink& qv, ConnectionModel& connection, int port,
               std::string model, std::unique_ptr<IDatabaseWrite> write);
    // Stops what runs and gives the port back.
    ~SerialLink() override;
    SerialLink(const SerialLink&) = delete;
    SerialLink& operator=(const SerialLink&) = delete;

    // Opens the port as the model; the library's result (1 opened).
    int Open();

    int Kind() const override { return kSerialConnection; }
    int Port() const override { return port_; }
    std::string Label() const override { return "COM" + std::to_string(port_); }
    std::string Model() const override { return model_; }
    void Identify(FactsDone done) override;
    // One read gives both parts; the parts not asked for are taken from `base` all the same.
    void ReadSettings(unsigned parts, const DeviceSettings& base, SettingsDone done) override;
    void WriteSettings(const DeviceSettings& settings, unsigned parts, Done done) override;
    void ReadUserPoints(PointsDone done) override;
    bool CanWriteUserPoints() const override { return true; }
    void WriteUserPoints(const std::vector<UserPointEntry>& points, Done done) override;
    IDatabaseWrite& DatabaseWrite() override { return *write_; }
    bool Busy() const override { return run_.Running() || write_->Running(); }
    bool Writing() const override { return (run_.Running() && writing_) || write_->Running(); }
    bool OnTimer(unsigned id) override { return run_.OnTimer(id) || write_->OnTimer(id); }
    void Stop() override;

private:
    using Then = std::function<void(const qvclient::Runner& run)>;
    // Runs the steps with the device shown busy; `then` is told how they ended. Nothing runs,
    // and `then` is told at once, while another operation runs.
    void Run(const TimedRun::Build& build, uint64_t limit_ms, bool writing, Then then);
    void SetBusy(bool busy);

    IQvLink& qv_;
    ConnectionModel& connection_;
    int port_;
    std::string model_;
    std::unique_ptr<IDatabaseWrite> write_;
    TimedRun run_;
    bool open_ = false;
    bool writing_ = false;     // the operation that runs writes into the device
    bool shown_busy_ = false;  // the connection model shows the device busy for this link
    // The lists as last read or written, for a write that does not bring its own.
    std::optional<qvclient::SettingsLists> lists_;
};

// Why a run failed, as the owner is told.
std::string RunFailure(const qvclient::Runner& run);

}  // namespace devod
