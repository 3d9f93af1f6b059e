// The owner's search of the serial ports for a device of one model: the ports it will open are
// listed first (those another program holds are left out), then each is opened and asked for its
// mode once, one after the other on a page timer, until a device answers or the owner cancels.
// Nothing is sent to a port that is not on the list.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "orvixtool/devicelink/qv_link.h"
#include "orvixtool/devicelink/timed_run.h"
#include "orvixtool/shell/dialog_host.h"

namespace devod {

// A serial port as the search sees it.
struct SerialPortEntry {
    int port = 0;
    std::string path;    // the device behind the port number
    std::string holder;  // the other programs that hold it ("PID 812 (gpsd)"); empty when free
};

// The ports that lead to a device on this machine, with who holds each.
std::vector<SerialPortEntry> ListSerialPorts();

class SerialSearch {
public:
    enum : unsigned { kTimerSearch = 4103 };
    static constexpr unsigned kPollMs = 50;
    static constexpr uint64_t kProbeLimitMs = 10000;
    using Lister = std::function<std::vector<SerialPortEntry>()>;
    // The port being probed, for the status line.
    using Status = std::function<void(int port)>;
    // The port where a device answered (closed again, for the connection to open); nothing when
    // none did.
    using Done = std::function<void(std::optional<int> port)>;

    SerialSearch(ITimers& timers, IQvLink& qv, Lister lister = ListSerialPorts)
        : qv_(qv), lister_(std::move(lister)), run_(timers, qv, kTimerSearch, kPollMs) {}
    ~SerialSearch() { Cancel(); }

    // The ports a search would open (free ones) and those it leaves out (held ones).
    struct Plan {
        std::vector<SerialPortEntry> probe;
        std::vector<SerialPortEntry> held;
    };
    Plan MakePlan() const;
    // The ports left out, a line each: "COM5  /dev/ttyUSB0  PID 812 (gpsd)".
    static std::string HeldText(const Plan& plan);
    // The text that asks the owner to go on: what will be opened, what is left out.
    static std::string PlanText(const Plan& plan, const std::string& model);

    // Opens each port of `ports` in turn as `model` and asks for its mode; `done` runs once.
    void Start(std::vector<int> ports, std::string model, Status status, Done done);
    bool OnTimer(unsigned id) { return run_.OnTimer(id); }
    bool Running() const { return !ports_.empty() || run_.Running(); }
    // Stops the search and gives back the port it was probing; `done` is not told.
    void Cancel();

private:
    void ProbeNext();
    void CloseProbed();

    IQvLink& qv_;
    Lister lister_;
    TimedRun run_;
    std::vector<int> ports_;  // still to probe, in order
    std::string model_;
    Status status_;
    Done done_;
    int open_port_ = 0;  // the port opened for the probe that runs
};

}  // namespace devod
